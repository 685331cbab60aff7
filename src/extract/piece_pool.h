#ifndef CRAU_EXTRACT_PIECE_POOL_H_
#define CRAU_EXTRACT_PIECE_POOL_H_

// The buffers of the pieces of output. Owned by the scheduler, which makes
// pieces through it on the thread that decodes for a charge (a worker, a
// writer) and takes kept buffers back from it under its own lock. A piece
// comes back to the pool on whichever thread lets go of it last, its image's
// writer or its digest, and the pool tells its Budget there. The pool's lock
// guards the kept buffers only; it is taken alone or under the scheduler's
// lock, never before it, and the Budget is told with it let go of.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/thread_annotations.h"
#include "extract/run_sizes.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/output_piece.h"

namespace crau {

class PiecePool {
 public:
  using Buffer = std::unique_ptr<std::string>;

  // What the pieces' buffers count in. Told, on the thread that let go of a
  // piece, of the `bytes` its buffer held: given back to the budget, or
  // (`kept`) kept for a later piece, when they stay in the budget but are
  // as good as free.
  class Budget {
   public:
    virtual void piece_returned(std::uint64_t bytes, bool kept) = 0;

   protected:
    ~Budget() = default;
  };

  explicit PiecePool(Budget& budget) : budget_(budget) {}
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  // A kept buffer of kOutputPiece bytes, or null when none is kept.
  Buffer take_kept() EXCLUDES(mutex_);
  // How many buffers are kept; moved under the pool's lock, read without it.
  std::size_t kept() const { return kept_count_.load(); }
  // Moves kept buffers into `freed`, as many as fit, for the caller to let
  // go of; how many it moved.
  std::size_t take_all_kept(std::span<Buffer> freed) EXCLUDES(mutex_);

  // `buffer`, which holds `charged` bytes of the budget, as a piece that
  // comes back to the pool once the last of its holders lets go of it. The
  // pool must outlive the piece. Should the piece not be made (no memory
  // for its count), the buffer comes back at once and this throws.
  SharedPiece share(Buffer buffer, std::uint64_t charged);

 private:
  // Keeps a full piece's buffer while fewer than kSparePieces are kept, and
  // lets go of any other; then tells the budget.
  void returned(std::string* piece, std::uint64_t charged) noexcept
      EXCLUDES(mutex_);

  Budget& budget_;
  Mutex mutex_;
  // Fixed, so that keeping a buffer never allocates on the way back.
  std::array<Buffer, kSparePieces> kept_ GUARDED_BY(mutex_);
  // Written under mutex_ as kept_ fills and empties; read by the scheduler.
  std::atomic<std::size_t> kept_count_{0};
};

}  // namespace crau

#endif  // CRAU_EXTRACT_PIECE_POOL_H_
