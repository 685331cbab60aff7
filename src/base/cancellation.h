#ifndef CRAU_BASE_CANCELLATION_H_
#define CRAU_BASE_CANCELLATION_H_

// The one way to stop work nobody wants any more. The run owns one
// Cancellation, which the thread that runs the extraction sets; an image's
// writer has one beneath it, which the engine sets when it drops the image;
// each operation that a worker decodes has one beneath its image's, which
// the scheduler sets when the image no longer wants it. Every thread of the
// run reads them, and every wait that a stop should end watches one.

#include <atomic>
#include <exception>
#include <string>

#include "base/notifier.h"
#include "base/thread_annotations.h"

namespace crau {

// Thrown inside the extraction's threads once the work they do is no longer
// wanted; it never leaves the extraction.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// Set once the outcome of a piece of work is known, or once nobody wants it:
// then it, and every Cancellation beneath it, is set, and every wait that
// watches one of them is woken. Loops over stored data and output check it
// once per piece.
class Cancellation {
 public:
  Cancellation() = default;
  // Set whenever `parent` is, which it may outlive.
  explicit Cancellation(const Cancellation* parent) EXCLUDES(watch_lists);
  ~Cancellation() EXCLUDES(watch_lists);
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Call holding no lock but the caller's own.
  void set() EXCLUDES(watch_lists);
  bool is_set() const { return flag_.is_set(); }
  void check() const {
    if (is_set()) throw Cancelled();
  }
  // What a wait watches to be woken when this is set.
  const Notifier& notifier() const { return flag_; }

 private:
  // A flag whose setter can reach it while holding the watch lists.
  struct SettableFlag : Flag {
    void set_under_lock() REQUIRES(watch_lists) { set_locked(); }
  };
  void set_locked() REQUIRES(watch_lists);

  SettableFlag flag_;
  // The tree, guarded by the watch lists as the watches are.
  const Cancellation* parent_ GUARDED_BY(watch_lists) = nullptr;
  mutable Cancellation* first_child_ GUARDED_BY(watch_lists) = nullptr;
  Cancellation* previous_sibling_ GUARDED_BY(watch_lists) = nullptr;
  Cancellation* next_sibling_ GUARDED_BY(watch_lists) = nullptr;
};

// Waits until `flag` is set; throws Cancelled once `cancel` is.
void wait_until_set(const Flag& flag, const Cancellation& cancel);

// Inside a catch block: the exception being handled, to be carried to the
// thread that runs the extraction. Running out of memory becomes an
// OutOfMemory that says what was being done (`where`, never empty), so that
// no carried failure is a bare std::bad_alloc.
std::exception_ptr current_failure(const std::string& where) noexcept;

// Whether `failure` (from current_failure) is running out of memory.
bool is_out_of_memory(const std::exception_ptr& failure) noexcept;

}  // namespace crau

#endif  // CRAU_BASE_CANCELLATION_H_
