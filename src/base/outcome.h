#ifndef CRAU_BASE_OUTCOME_H_
#define CRAU_BASE_OUTCOME_H_

// The outcome of work done on one thread for another: set once by the thread
// that does the work, waited on and read by the one that owns the work.

#include <exception>
#include <optional>
#include <utility>

#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/thread_annotations.h"

namespace crau {

// What work that yields nothing but success or failure yields.
struct Done {};

template <typename T = Done>
class Outcome {
 public:
  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;

  // Either, once. The watches are woken first; the waiters on the outcome
  // itself last, under the lock, so that one of them may destroy it as soon
  // as it sees it set.
  void succeed(T value = T{}) EXCLUDES(mutex_) {
    done_.set();
    const MutexLock lock(mutex_);
    value_.emplace(std::move(value));
    set_ = true;
    changed_.notify_all();
  }
  void fail(std::exception_ptr failure) EXCLUDES(mutex_) {
    done_.set();
    const MutexLock lock(mutex_);
    failure_ = std::move(failure);
    set_ = true;
    changed_.notify_all();
  }

  // Whether it is set, or about to be: value() and failed() wait no longer
  // than it takes to store it.
  bool is_set() const { return done_.is_set(); }
  // What a wait on something else watches to be woken when this is set.
  const Notifier& notifier() const { return done_; }

  // Waits until it is set.
  void wait() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    while (!set_) changed_.wait();
  }
  // Waits until it is set; throws Cancelled once `cancel` is.
  void wait(const Cancellation& cancel) const EXCLUDES(mutex_) {
    const Watch cancelled(cancel.notifier(), changed_);
    const MutexLock lock(mutex_);
    while (!set_) {
      cancel.check();
      changed_.wait();
    }
  }

  // Once set: the value, or the failure thrown.
  const T& value() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    while (!set_) changed_.wait();
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }
  // Once set, once: the value moved out, or the failure thrown.
  T take() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    while (!set_) changed_.wait();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }
  // Once set: what it failed with, or null.
  std::exception_ptr failure() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    while (!set_) changed_.wait();
    return failure_;
  }
  bool failed() const { return failure() != nullptr; }

 private:
  Flag done_;  // set by the thread that sets the outcome
  mutable Mutex mutex_;
  mutable CondVar changed_{&mutex_};
  bool set_ GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  std::optional<T> value_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_BASE_OUTCOME_H_
