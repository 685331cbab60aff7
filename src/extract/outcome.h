#ifndef CRAU_EXTRACT_OUTCOME_H_
#define CRAU_EXTRACT_OUTCOME_H_

// The outcome of work done on one thread for another: set once by the thread
// that does the work, waited on and read by the one that owns the work.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "extract/cancellation.h"
#include "extract/thread_annotations.h"

namespace crau {

// What work that yields nothing but success or failure yields.
struct Done {};

template <typename T = Done>
class Outcome {
 public:
  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;

  // Either, once. The waiters are woken under the lock, so that one of them
  // may destroy the outcome as soon as it sees it set.
  void succeed(T value = T{}) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    value_.emplace(std::move(value));
    set_ = true;
    changed_.notify_all();
  }
  void fail(std::exception_ptr failure) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    failure_ = std::move(failure);
    set_ = true;
    changed_.notify_all();
  }

  bool is_set() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return set_;
  }

  // Waits until it is set; throws Cancelled once `cancel` is.
  void wait(const CancelFlag& cancel) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!set_) cancel.wait_step(lock, changed_);
  }
  // Waits until it is set, calling `tick` every `interval` meanwhile (without
  // the lock).
  template <typename Duration>
  void wait(Duration interval, const std::function<void()>& tick) const
      EXCLUDES(mutex_) {
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (set_) return;
        lock.wait_for(changed_, interval);
        if (set_) return;
      }
      if (tick) tick();
    }
  }

  // Once set: the value, or the failure thrown.
  const T& value() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!set_) lock.wait(changed_);
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }
  // Once set: what it failed with, or null.
  std::exception_ptr failure() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!set_) lock.wait(changed_);
    return failure_;
  }
  // Once set: whether it failed.
  bool failed() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!set_) lock.wait(changed_);
    return failure_ != nullptr;
  }

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  std::optional<T> value_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_EXTRACT_OUTCOME_H_
