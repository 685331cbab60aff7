#ifndef CRAU_BASE_NOTIFIER_H_
#define CRAU_BASE_NOTIFIER_H_

// Waking a wait on something other than its own condition variable: a
// Notifier wakes every Watch registered with it, a Flag is a Notifier
// that is set once, and an EventCount one that counts what it tells of. Usable
// from any thread: a Watch belongs to the thread that waits, which makes and
// drops it holding no lock; a Notifier is notified, a Flag set and an event
// posted by whichever thread changes what it stands for.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"

namespace crau {

class Watch;

// Guards every Notifier's list of watches. Taken before a watch's own mutex,
// never after one.
inline Mutex watch_lists;

class Notifier {
 public:
  Notifier() = default;
  ~Notifier() = default;  // no Watch may be left on it
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every wait that watches this: each watch's mutex is taken and let
  // go, so that a wait that tested its condition before the change is
  // waiting by then, and its condition variable is notified. Call it after
  // the change, holding none of the watches' mutexes. Takes no lock while
  // nothing watches: a Watch made before the change is seen, and a wait
  // that starts watching after it sees the change.
  void notify_watches() const EXCLUDES(watch_lists);

 protected:
  void notify_watches_locked() const REQUIRES(watch_lists);

 private:
  friend class Watch;
  mutable Watch* first_ GUARDED_BY(watch_lists) = nullptr;
  // The watches on the list; moved by Watch under watch_lists, read by
  // notify_watches() without it.
  mutable std::atomic<std::size_t> watches_{0};
};

// For as long as it lives, `notifier` wakes the waits on `changed`. Made
// before the wait takes the mutex of `changed`, dropped after it let go.
class Watch {
 public:
  Watch(const Notifier& notifier, CondVar& changed) EXCLUDES(watch_lists);
  ~Watch() EXCLUDES(watch_lists);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  friend class Notifier;
  const Notifier& notifier_;
  CondVar& changed_;
  Watch* previous_ GUARDED_BY(watch_lists) = nullptr;
  Watch* next_ GUARDED_BY(watch_lists) = nullptr;
};

// Set once, by any thread; seen set from then on by every thread, and its
// watches woken.
class Flag : public Notifier {
 public:
  void set() EXCLUDES(watch_lists) {
    set_.store(true, std::memory_order_release);
    notify_watches();
  }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 protected:
  void set_locked() REQUIRES(watch_lists) {
    set_.store(true, std::memory_order_release);
    notify_watches_locked();
  }

 private:
  // Written by set(); readers see everything done before it.
  std::atomic<bool> set_{false};
};

// Counts events, from any thread, and wakes the watches of each: a wait
// that remembers the count it last saw learns of every event after it,
// however many came while it was not waiting.
class EventCount : public Notifier {
 public:
  void post() EXCLUDES(watch_lists) {
    count_.fetch_add(1, std::memory_order_release);
    notify_watches();
  }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  // Written by post(); readers see everything done before it.
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace crau

#endif  // CRAU_BASE_NOTIFIER_H_
