// Tests of the hand-off between a worker and a writer: the main thread is
// the writer, a std::thread the worker.

#include "extract/job.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/notifier.h"
#include "base/thread_annotations.h"
#include "rebuild/memory_sizes.h"

namespace crau {
namespace {

Job::Output piece_of(std::size_t size) {
  return {std::make_shared<const std::string>(size, 'x'), {}};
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
  EXPECT_EQ(job.room_waits().count(), 0U);
  Flag pushed;
  std::thread worker([&] {
    job.push(piece_of(kOutputPiece));
    pushed.set();
    job.finish(nullptr);
  });
  // The third piece waits until the writer takes one: the worker says it
  // waits, or, were it to queue the piece, that it has.
  {
    Mutex mutex;
    CondVar changed{&mutex};
    const Watch waits(job.room_waits(), changed);
    const Watch done(pushed, changed);
    const MutexLock lock(mutex);
    while (job.room_waits().count() == 0 && !pushed.is_set()) changed.wait();
  }
  EXPECT_FALSE(pushed.is_set());
  int pieces = 0;
  for (Job::Output output; job.pop(output);) ++pieces;
  worker.join();
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(job.room_waits().count(), 1U);

  // A job without room still queues a piece at a time.
  Job empty(partition, 0, 0, turn, run, false, 0);
  empty.push(piece_of(kOutputPiece));
  EXPECT_EQ(empty.room_waits().count(), 0U);
  empty.finish(nullptr);
  Job::Output output;
  EXPECT_TRUE(empty.pop(output));
  EXPECT_FALSE(empty.pop(output));
}

}  // namespace
}  // namespace crau
