/*
 * Stopping work travels down a tree of cancellations, linked through first child and siblings
 * under the one watch_lists lock. Setting a node sets its flag and then those beneath it, which
 * wakes the waits watching them. The exception helpers at the end prepare a failure for another
 * thread and classify it there.
 */
#include "base/cancellation.h"

#include <new>

#include "base/failure.h"

namespace crau {

Cancellation::Cancellation(const Cancellation* parent) {
  // Linking and the check below share one hold of the lock, so a concurrent set() of the parent
  // either finds this child in the list or has already set the parent's flag.
  const MutexLock lock(watch_lists);
  parent_ = parent;
  next_sibling_ = parent->first_child_;
  if (next_sibling_ != nullptr) next_sibling_->previous_sibling_ = this;
  parent->first_child_ = this;
  // Set before this joined it: it is set too.
  if (parent->is_set()) flag_.set_under_lock();
}

Cancellation::~Cancellation() {
  const MutexLock lock(watch_lists);
  for (Cancellation* child = first_child_; child != nullptr;) {
    Cancellation* const next = child->next_sibling_;
    // An orphan becomes a root, so its own destructor later returns early instead of touching a
    // list that is gone.
    child->parent_ = nullptr;
    child->previous_sibling_ = child->next_sibling_ = nullptr;
    child = next;
  }
  if (parent_ == nullptr) return;
  if (previous_sibling_ != nullptr) {
    previous_sibling_->next_sibling_ = next_sibling_;
  } else {
    parent_->first_child_ = next_sibling_;
  }
  if (next_sibling_ != nullptr) {
    next_sibling_->previous_sibling_ = previous_sibling_;
  }
}

void Cancellation::set() {
  const MutexLock lock(watch_lists);
  set_locked();
}

void Cancellation::set_locked() {
  flag_.set_under_lock();
  for (Cancellation* child = first_child_; child != nullptr;
       child = child->next_sibling_) {
    child->set_locked();
  }
}

void wait_until_set(const Flag& flag, const Cancellation& cancel) {
  Mutex mutex;
  CondVar changed(&mutex);
  const Watch set(flag, changed);
  const Watch cancelled(cancel.notifier(), changed);
  const MutexLock lock(mutex);
  // Both watches exist before this first test, leaving no gap for a set to go unseen. The flag is
  // tested first: if both are set, the wait returns normally.
  while (!flag.is_set()) {
    cancel.check();
    changed.wait();
  }
}

std::exception_ptr current_failure(const std::string& where) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // Handlers of the same try do not catch this throw, hence the outer try.
      throw out_of_memory(where);
    }
  } catch (...) {
    return std::current_exception();
  }
}

bool is_out_of_memory(const std::exception_ptr& failure) noexcept {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const OutOfMemory&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace crau
