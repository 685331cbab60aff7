#ifndef CRAU_EXTRACT_CANCELLATION_H_
#define CRAU_EXTRACT_CANCELLATION_H_

// The end of work nobody wants any more. The flag is owned by the run (the
// thread that runs the extraction sets it); every thread of the run reads it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <string>

#include "extract/thread_annotations.h"

namespace crau {

// Thrown inside the extraction's threads once the work they do is no longer
// wanted; it never leaves the extraction.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// Set once the outcome of a run is known, so that no thread goes on with
// work nobody wants; one of a piece of work (an image worked on ahead) is
// also set when its parent, the run's, is. Loops over stored data and output
// check it once per piece; waits look at it at least every kCancelPoll.
class CancelFlag {
 public:
  static constexpr auto kCancelPoll = std::chrono::milliseconds(20);

  CancelFlag() = default;
  // `parent` must outlive this flag.
  explicit CancelFlag(const CancelFlag* parent) : parent_(parent) {}
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void set() { set_.store(true); }
  bool is_set() const {
    return set_.load(std::memory_order_relaxed) ||
           (parent_ != nullptr && parent_->is_set());
  }
  void check() const {
    if (is_set()) throw Cancelled();
  }

  // One step of a wait on `changed` under `lock`, to be repeated until what
  // is waited for holds: throws Cancelled once set, else waits until woken
  // or kCancelPoll has passed.
  void wait_step(MutexLock& lock, std::condition_variable& changed) const {
    check();
    lock.wait_for(changed, kCancelPoll);
  }

 private:
  const CancelFlag* const parent_ = nullptr;
  std::atomic<bool> set_{false};
};

// Inside a catch block: the exception being handled, to be carried to the
// thread that runs the extraction. Running out of memory becomes an
// OutOfMemory that says what was being done (`where`).
std::exception_ptr current_failure(const std::string& where) noexcept;

// Whether `failure` (from current_failure) is running out of memory.
bool is_out_of_memory(const std::exception_ptr& failure) noexcept;

}  // namespace crau

#endif  // CRAU_EXTRACT_CANCELLATION_H_
