// Tests of the pieces' pool: the main thread makes pieces, which come back
// to the pool on it or on a std::thread that holds them last.

#include "extract/piece_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace crau {
namespace {

// Records what the pool tells it, from whichever thread tells it.
class RecordingBudget : public PiecePool::Budget {
 public:
  struct Returned {
    std::uint64_t bytes;
    bool kept;
    bool operator==(const Returned&) const = default;
  };

  void piece_returned(std::uint64_t bytes, bool kept) override {
    const MutexLock lock(mutex_);
    returned_.push_back({bytes, kept});
  }

  std::vector<Returned> returned() {
    const MutexLock lock(mutex_);
    return returned_;
  }

 private:
  Mutex mutex_;
  std::vector<Returned> returned_ GUARDED_BY(mutex_);
};

PiecePool::Buffer buffer_of(std::size_t size) {
  auto buffer = std::make_unique<std::string>(size, 'x');
  return buffer;
}

TEST(PiecePool, KeepsFullBuffersUpToItsBoundAndGivesBackTheRest) {
  RecordingBudget budget;
  PiecePool pool(budget);
  EXPECT_EQ(pool.take_kept(), nullptr);

  // A short piece, and one over the bound of full ones kept.
  std::vector<SharedPiece> pieces;
  pieces.push_back(pool.share(buffer_of(100), 100));
  for (std::size_t i = 0; i <= kSparePieces; ++i) {
    pieces.push_back(pool.share(buffer_of(kOutputPiece), kOutputPiece));
  }
  pieces.clear();

  const std::vector<RecordingBudget::Returned> returned = budget.returned();
  ASSERT_EQ(returned.size(), kSparePieces + 2);
  EXPECT_EQ(returned.front(), (RecordingBudget::Returned{100, false}));
  for (std::size_t i = 1; i <= kSparePieces; ++i) {
    EXPECT_EQ(returned[i], (RecordingBudget::Returned{kOutputPiece, true}));
  }
  EXPECT_EQ(returned.back(), (RecordingBudget::Returned{kOutputPiece, false}));
  EXPECT_EQ(pool.kept(), kSparePieces);

  // A kept buffer is handed out again, as it was, and counted out.
  const PiecePool::Buffer again = pool.take_kept();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->size(), kOutputPiece);
  EXPECT_EQ(pool.kept(), kSparePieces - 1);

  // The rest leave at once, as many as there is room for.
  std::array<PiecePool::Buffer, 4> freed;
  EXPECT_EQ(pool.take_all_kept(freed), freed.size());
  EXPECT_EQ(pool.kept(), kSparePieces - 1 - freed.size());
  std::vector<PiecePool::Buffer> all(kSparePieces);
  EXPECT_EQ(pool.take_all_kept(all), kSparePieces - 1 - freed.size());
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.take_kept(), nullptr);
}

TEST(PiecePool, APieceComesBackOnceOnTheThreadThatLetsGoOfItLast) {
  RecordingBudget budget;
  PiecePool pool(budget);
  SharedPiece writer = pool.share(buffer_of(kOutputPiece), kOutputPiece);
  std::thread digest([piece = writer]() mutable {
    EXPECT_EQ(piece->size(), kOutputPiece);
    piece.reset();
  });
  writer.reset();
  digest.join();
  EXPECT_EQ(budget.returned(),
            (std::vector<RecordingBudget::Returned>{{kOutputPiece, true}}));
  EXPECT_EQ(pool.kept(), 1u);
}

}  // namespace
}  // namespace crau
