// The hand-off of one operation's output: the worker pushes and finishes,
// the writer claims and pops, the scheduler abandons (see job.h).

#include "extract/job.h"

#include "extract/memory_budget.h"

namespace crau {

void Job::check_wanted(const CancelFlag& cancel) const {
  cancel.check();
  if (abandoned_.load()) throw Cancelled();
}

void Job::push(SharedPiece piece, const CancelFlag& cancel) {
  {
    MutexLock lock(mutex_);
    check_wanted(cancel);
    while (queued_ >= kJobQueue) {
      cancel.wait_step(lock, changed_);
      check_wanted(cancel);
    }
    queued_ += piece->size();
    pieces_.push_back(std::move(piece));
  }
  changed_.notify_all();
}

void Job::wait_for_turn(const CancelFlag& cancel) {
  MutexLock lock(mutex_);
  check_wanted(cancel);
  while (!claimed_ || !turn_->load()) {
    cancel.wait_step(lock, changed_);
    check_wanted(cancel);
  }
}

void Job::finish(std::exception_ptr failure) {
  if (failure) {
    outcome_.fail(std::move(failure));
  } else {
    outcome_.succeed();
  }
  {
    const MutexLock lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void Job::claim() {
  {
    const MutexLock lock(mutex_);
    claimed_ = true;
  }
  changed_.notify_all();
}

bool Job::pop(SharedPiece& piece, const CancelFlag& cancel) {
  {
    MutexLock lock(mutex_);
    while (pieces_.empty() && !finished_) cancel.wait_step(lock, changed_);
    if (pieces_.empty()) return false;
    piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= piece->size();
  }
  changed_.notify_all();
  return true;
}

}  // namespace crau
