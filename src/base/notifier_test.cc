// Tests of waking waits through watches: each wait runs on a std::thread of
// its own, on its own mutex and condition variable, and the main thread
// changes what it waits for once the wait is known to be waiting.

#include "base/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"

namespace crau {
namespace {

// A wait for `done` that only a Watch on `notifier` can wake. Made once the
// thread is in its wait, having tested `done` under its mutex; joined once
// it sees `done`.
class Waiter {
 public:
  Waiter(const Notifier& notifier, std::function<bool()> done)
      : thread_([this, &notifier, done = std::move(done)] {
          const Watch watch(notifier, changed_);
          const MutexLock lock(mutex_);
          waiting_ = true;
          ready_.notify_all();
          while (!done()) changed_.wait();
        }) {
    // The thread holds the mutex from its test of `done` until it waits.
    const MutexLock lock(mutex_);
    while (!waiting_) ready_.wait();
  }
  ~Waiter() { thread_.join(); }

 private:
  Mutex mutex_;
  CondVar changed_{&mutex_};
  CondVar ready_{&mutex_};
  bool waiting_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once the rest is made
};

TEST(Watch, WakesAWaitWhenItsNotifierTellsOfAChange) {
  struct Notifiers {
    Flag flag;
    EventCount events;
    Notifier plain;
    std::atomic<bool> plain_changed{false};
  };
  struct Case {
    const char* name;
    const Notifier& (*notifier)(const Notifiers&);
    bool (*done)(const Notifiers&);
    void (*change)(Notifiers&);
  };
  const Case kCases[] = {
      {"flag set", [](const Notifiers& n) -> const Notifier& { return n.flag; },
       [](const Notifiers& n) { return n.flag.is_set(); },
       [](Notifiers& n) { n.flag.set(); }},
      {"event posted",
       [](const Notifiers& n) -> const Notifier& { return n.events; },
       [](const Notifiers& n) { return n.events.count() == 1; },
       [](Notifiers& n) { n.events.post(); }},
      {"notifier told",
       [](const Notifiers& n) -> const Notifier& { return n.plain; },
       [](const Notifiers& n) { return n.plain_changed.load(); },
       [](Notifiers& n) {
         n.plain_changed = true;
         n.plain.notify_watches();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Notifiers notifiers;
    const Waiter waiter(c.notifier(notifiers),
                        [&] { return c.done(notifiers); });
    c.change(notifiers);
  }
}

// A notifier takes no lock while nothing watches it. A change made while a
// watch is being made, with no order between them, must still end the
// wait: a wakeup lost here would hang the test.
TEST(Watch, AChangeRacingTheWatchIsNeverMissed) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    Flag flag;
    EventCount events;
    Notifier plain;
    std::atomic<bool> plain_changed{false};
    const auto wait_for = [](const Notifier& notifier,
                             const std::function<bool()>& done) {
      Mutex mutex;
      CondVar changed{&mutex};
      const Watch watch(notifier, changed);
      const MutexLock lock(mutex);
      while (!done()) changed.wait();
    };
    std::thread waiter([&] {
      wait_for(flag, [&] { return flag.is_set(); });
      wait_for(events, [&] { return events.count() != 0; });
      wait_for(plain, [&] { return plain_changed.load(); });
    });
    flag.set();
    events.post();
    plain_changed = true;
    plain.notify_watches();
    waiter.join();
  }
}

TEST(Notifier, WakesEveryWatchLeftOnIt) {
  // Watches are linked newest first: dropping the one made first, in the
  // middle or last unlinks the end, the middle or the head of the list.
  for (const int dropped : {0, 1, 2}) {
    SCOPED_TRACE(dropped);
    EventCount events;
    const auto posted = [&] { return events.count() != 0; };
    Mutex mutex;
    CondVar unwatched{&mutex};
    std::unique_ptr<Watch> gone;  // on the heap, where a sanitizer sees it
    std::unique_ptr<Waiter> waiters[3];
    for (int i = 0; i < 3; ++i) {
      if (i == dropped) {
        gone = std::make_unique<Watch>(events, unwatched);
      } else {
        waiters[i] = std::make_unique<Waiter>(events, posted);
      }
    }
    gone.reset();
    events.post();
    for (auto& waiter : waiters) waiter.reset();
  }
}

}  // namespace
}  // namespace crau
