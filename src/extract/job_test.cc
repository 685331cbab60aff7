// Tests of the hand-off between a worker and a writer: the main thread is
// the writer, a std::thread the worker.

#include "extract/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "rebuild/memory_sizes.h"

namespace crau {
namespace {

SharedPiece piece_of(std::size_t size) {
  return std::make_shared<const std::string>(size, 'x');
}

TEST(Job, QueuesUpToItsRoomAndAlwaysTakesOnePiece) {
  PartitionUpdate partition;
  partition.add_operations();
  const Cancellation run;
  const auto turn = std::make_shared<Flag>();
  Job job(partition, 0, 0, turn, run, false, 2 * kOutputPiece);
  // Within the room: neither push waits for the writer.
  job.push(piece_of(kOutputPiece));
  job.push(piece_of(kOutputPiece));
  std::atomic<bool> pushed{false};
  std::thread worker([&] {
    job.push(piece_of(kOutputPiece));
    pushed = true;
    job.finish(nullptr);
  });
  // The third piece waits until the writer takes one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed);
  int pieces = 0;
  for (SharedPiece piece; job.pop(piece);) ++pieces;
  worker.join();
  EXPECT_EQ(pieces, 3);

  // A job without room still queues a piece at a time.
  Job empty(partition, 0, 0, turn, run, false, 0);
  empty.push(piece_of(kOutputPiece));
  empty.finish(nullptr);
  SharedPiece piece;
  EXPECT_TRUE(empty.pop(piece));
  EXPECT_FALSE(empty.pop(piece));
}

// A run of three operations whose last fails partway: the writer takes the
// first two whole, and the failure with the third.
TEST(Job, GivesEachOperationOfARunItsOwnEndAndTheFailureToTheOneItEnded) {
  PartitionUpdate partition;
  for (int i = 0; i < 3; ++i) partition.add_operations();
  const Cancellation run;
  const auto turn = std::make_shared<Flag>();
  Job job(partition, 0, 2, turn, run, false, 8 * kOutputPiece);
  for (const std::size_t size : {100, 200}) {
    job.push(piece_of(size));
    job.end_operation();
  }
  job.push(piece_of(300));
  job.finish(std::make_exception_ptr(std::runtime_error("third fails")));

  for (const std::size_t size : {100, 200}) {
    SharedPiece piece;
    ASSERT_TRUE(job.pop(piece));
    EXPECT_EQ(piece->size(), size);
    EXPECT_FALSE(job.pop(piece));
    EXPECT_TRUE(job.ended_operation());
    EXPECT_NO_THROW(job.rethrow_failure());
  }
  SharedPiece piece;
  ASSERT_TRUE(job.pop(piece));
  EXPECT_EQ(piece->size(), 300u);
  EXPECT_FALSE(job.pop(piece));
  EXPECT_FALSE(job.ended_operation());
  EXPECT_THROW(job.rethrow_failure(), std::runtime_error);
}

}  // namespace
}  // namespace crau
