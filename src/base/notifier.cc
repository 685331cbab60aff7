#include "base/notifier.h"

namespace crau {

void Notifier::notify_watches() const {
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
  const MutexLock lock(watch_lists);
  next_ = notifier_.first_;
  if (next_ != nullptr) next_->previous_ = this;
  notifier_.first_ = this;
}

Watch::~Watch() {
  const MutexLock lock(watch_lists);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    notifier_.first_ = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

}  // namespace crau
