// The buffers of the pieces of output: made by the thread that decodes for
// a Charge (a worker, a writer), given back by whichever thread lets go of
// a piece last (its image's writer or digest), and kept for later pieces
// within the budget, all under the scheduler's lock (see scheduler.h).

#include <array>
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
  std::unique_ptr<std::string> buffer;
  if (!full && charged <= charge.held_.queue) {
    // Within the room the decoding holds: the budget holds it already.
    charge.held_.queue -= charged;
  } else {
    const MutexLock lock(mutex_);
    if (full && !spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    } else {
      const std::uint64_t room = std::min(charge.held_.queue, charged);
      charge.held_.queue -= room;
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
  // Should the control block not be had, shared_ptr calls the deleter.
  return SharedPiece(buffer.release(),
                     [this, charged](const std::string* piece) {
                       recycle(const_cast<std::string*>(piece), charged);
                     });
}

void Scheduler::recycle(std::string* piece, std::uint64_t charged) {
  std::unique_ptr<std::string> buffer(piece);
  Wakes wakes;
  {
    const MutexLock lock(mutex_);
    // A kept buffer stays in the budget, and is as good as free.
    if (charged == kOutputPiece && spare_.size() < kSparePieces) {
      spare_.push_back(std::move(buffer));
    } else {
      used_ -= charged;
    }
    wakes = after_release();
  }
  wake(wakes);
}

void Scheduler::free_spare_for(
    std::uint64_t cost,
    std::array<std::unique_ptr<std::string>, kSparePieces>& freed) {
  for (std::size_t i = 0; !spare_.empty() && used_ + cost > budget_now(); ++i) {
    freed[i] = std::move(spare_.back());
    spare_.pop_back();
    used_ -= kOutputPiece;
  }
}

}  // namespace crau
