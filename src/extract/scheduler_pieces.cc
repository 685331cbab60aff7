// The pieces of output in the budget: made by the thread that decodes for a
// Charge (a worker, a writer), their buffers taken from and given back to
// the piece pool; what a piece holds of the budget is given back on
// whichever thread lets go of it last, its image's writer or digest (see
// scheduler.h and piece_pool.h).

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "extract/scheduler.h"

namespace crau {

SharedPiece Scheduler::make_piece(std::span<const char> bytes, Charge& charge) {
  // A full piece goes into a buffer of kOutputPiece, kept or new; a shorter
  // one (an operation's last) into a buffer of its size, so that the budget
  // holds what each buffer takes. A kept buffer counts already; a new one
  // takes up the room for output that the decoding holds, then more.
  const bool full = bytes.size() == kOutputPiece;
  const std::uint64_t charged = full ? kOutputPiece : bytes.size();
  PiecePool::Buffer buffer;
  if (!full && charged <= charge.held_.queue) {
    // Within the room the decoding holds: the budget holds it already.
    charge.held_.queue -= charged;
  } else if (!full || (buffer = pieces_.take_kept()) == nullptr) {
    const std::uint64_t room = std::min(charge.held_.queue, charged);
    charge.held_.queue -= room;
    if (room < charged) {
      const MutexLock lock(mutex_);
      used_ += charged - room;
    }
  }
  try {
    if (!buffer) {
      buffer = std::make_unique<std::string>();
      buffer->reserve(charged);
    }
    buffer->assign(bytes.data(), bytes.size());
  } catch (...) {
    give_back(charged);
    throw;
  }
  return pieces_.share(std::move(buffer), charged);
}

void Scheduler::piece_returned(std::uint64_t bytes, bool kept) {
  Wakes wakes;
  {
    const MutexLock lock(mutex_);
    // A kept buffer stays in the budget, and is as good as free.
    if (!kept) used_ -= bytes;
    wakes = after_release();
  }
  wake(wakes);
}

void Scheduler::free_spare_for(std::uint64_t cost, Freed& freed) {
  for (std::size_t i = 0; i < freed.size() && used_ + cost > budget_now();
       ++i) {
    freed[i] = pieces_.take_kept();
    if (freed[i] == nullptr) break;
    used_ -= kOutputPiece;
  }
}

}  // namespace crau
