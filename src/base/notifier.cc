#include "base/notifier.h"

namespace crau {

void Notifier::notify_watches() const {
  // Pairs with the fence of a Watch being made: either that watch is
  // counted here, or its wait, testing its condition after the fence, sees
  // the change made before this one.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (watches_.load(std::memory_order_relaxed) == 0) return;
  const MutexLock lock(watch_lists);
  notify_watches_locked();
}

void Notifier::notify_watches_locked() const {
  for (Watch* watch = first_; watch != nullptr; watch = watch->next_) {
    // A wait between testing its condition and waiting holds this mutex.
    { const MutexLock held(watch->changed_.mutex()); }
    watch->changed_.notify_all();
  }
}

Watch::Watch(const Notifier& notifier, CondVar& changed)
    : notifier_(notifier), changed_(changed) {
  {
    const MutexLock lock(watch_lists);
    next_ = notifier_.first_;
    if (next_ != nullptr) next_->previous_ = this;
    notifier_.first_ = this;
    notifier_.watches_.fetch_add(1, std::memory_order_relaxed);
  }
  // Before the wait tests its condition (see notify_watches()).
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

Watch::~Watch() {
  const MutexLock lock(watch_lists);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    notifier_.first_ = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  notifier_.watches_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace crau
