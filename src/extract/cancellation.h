#ifndef CRAU_EXTRACT_CANCELLATION_H_
#define CRAU_EXTRACT_CANCELLATION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

namespace crau {

// Thrown inside the extraction's threads once the work they do is no longer
// wanted; it never leaves the extraction.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// Set once the outcome of a run is known, so that no thread goes on with
// work nobody wants. Loops over stored data and output check it once per
// piece; waits look at it at least every kCancelPoll.
class CancelFlag {
 public:
  static constexpr auto kCancelPoll = std::chrono::milliseconds(20);

  void set() { set_.store(true); }
  bool is_set() const { return set_.load(std::memory_order_relaxed); }
  void check() const {
    if (is_set()) throw Cancelled();
  }

  // Waits on `changed` until `ready()`; throws Cancelled once set.
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock,
            std::condition_variable& changed, Ready ready) const {
    while (!ready()) {
      check();
      changed.wait_for(lock, kCancelPoll);
    }
  }

 private:
  std::atomic<bool> set_{false};
};

// Inside a catch block: the exception being handled, to be carried to the
// thread that runs the extraction. Running out of memory becomes a
// SystemFailure that says what was being done (`where`).
std::exception_ptr current_failure(const std::string& where) noexcept;

}  // namespace crau

#endif  // CRAU_EXTRACT_CANCELLATION_H_
