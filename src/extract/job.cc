// The hand-off of a run of operations' output: the worker pushes, ends each
// operation and finishes, the writer claims and pops, the scheduler abandons
// (see job.h).

#include "extract/job.h"

#include <optional>

namespace crau {

void Job::push(Output output) {
  const std::size_t size = output.piece == nullptr ? 0 : output.piece->size();
  // The cancellation is watched only once the worker is to wait: a watch
  // takes the lock of every notifier's list.
  std::optional<Watch> cancelled;
  for (;;) {
    {
      const MutexLock lock(mutex_);
      check_wanted();
      if (queued_ == 0 || queued_ < queue_room_) {
        queued_ += size;
        pieces_.push_back(std::move(output));
        break;
      }
      if (cancelled) {
        while (queued_ != 0 && queued_ >= queue_room_) {
          changed_.wait();
          check_wanted();
        }
        continue;
      }
    }
    cancelled.emplace(cancel_.notifier(), changed_);
    room_waits_.post();
  }
  changed_.notify_all();
}

void Job::end_operation() {
  Output end{nullptr, {0}};
  {
    const MutexLock lock(mutex_);
    pieces_.push_back(std::move(end));  // takes no room
  }
  changed_.notify_all();
}

void Job::wait_for_memory() {
  const Watch cancelled(cancel_.notifier(), changed_);
  const Watch turn(*turn_, changed_);
  const MutexLock lock(mutex_);
  check_wanted();
  while (!claimed_ || !turn_->is_set()) {
    changed_.wait();
    check_wanted();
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

bool Job::pop(Output& output) {
  // The last piece goes back to the scheduler before this takes its lock.
  output = {};
  // Watched only once the writer is to wait, as in push().
  std::optional<Watch> cancelled;
  for (;;) {
    {
      const MutexLock lock(mutex_);
      if (!pieces_.empty() || finished_) {
        if (pieces_.empty()) return false;
        output = std::move(pieces_.front());
        pieces_.pop_front();
        if (output.piece != nullptr) queued_ -= output.piece->size();
        break;
      }
      if (cancelled) {
        while (pieces_.empty() && !finished_) {
          check_wanted();
          changed_.wait();
        }
        continue;
      }
    }
    cancelled.emplace(cancel_.notifier(), changed_);
  }
  changed_.notify_all();
  return true;
}

}  // namespace crau
