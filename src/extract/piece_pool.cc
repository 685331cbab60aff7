// The pieces' buffers: taken and filled by the thread that decodes, given
// back by whichever of an image's writer and digest lets go of a piece last
// (see piece_pool.h).

#include "extract/piece_pool.h"

#include <utility>

namespace crau {

PiecePool::Buffer PiecePool::take_kept() {
  const MutexLock lock(mutex_);
  const std::size_t count = kept_count_.load();
  if (count == 0) return nullptr;
  kept_count_.store(count - 1);
  return std::move(kept_[count - 1]);
}

std::size_t PiecePool::take_all_kept(std::span<Buffer> freed) {
  const MutexLock lock(mutex_);
  std::size_t count = kept_count_.load();
  std::size_t moved = 0;
  for (; count > 0 && moved < freed.size(); ++moved) {
    freed[moved] = std::move(kept_[--count]);
  }
  kept_count_.store(count);
  return moved;
}

SharedPiece PiecePool::share(Buffer buffer, std::uint64_t charged) {
  // Should the control block not be had, shared_ptr calls the deleter.
  return SharedPiece(buffer.release(),
                     [this, charged](const std::string* piece) {
                       returned(const_cast<std::string*>(piece), charged);
                     });
}

void PiecePool::returned(std::string* piece, std::uint64_t charged) noexcept {
  Buffer buffer(piece);
  bool kept = false;
  if (charged == kOutputPiece) {
    const MutexLock lock(mutex_);
    const std::size_t count = kept_count_.load();
    if (count < kept_.size()) {
      kept_[count] = std::move(buffer);
      kept_count_.store(count + 1);
      kept = true;
    }
  }
  budget_.piece_returned(charged, kept);
  // A buffer not kept is let go of here, with no lock held.
}

}  // namespace crau
