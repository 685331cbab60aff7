// Tests of an outcome set on one thread and waited on by another: a
// std::thread sets it, the main thread waits.

#include "base/outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cancellation.h"

namespace crau {
namespace {

// failed() and failure() tell of the failure without throwing it; value() and take() throw it.
TEST(Outcome, GivesWhatItWasSetWith) {
  const auto failure = std::make_exception_ptr(std::runtime_error("bad"));
  struct Case {
    const char* name;
    std::function<void(Outcome<int>&)> set;
    bool failed;
  };
  const Case kCases[] = {
      {"succeeded", [](Outcome<int>& o) { o.succeed(7); }, false},
      {"failed", [&](Outcome<int>& o) { o.fail(failure); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome<int> outcome;
    EXPECT_FALSE(outcome.is_set());
    c.set(outcome);
    EXPECT_TRUE(outcome.is_set());
    EXPECT_EQ(outcome.failed(), c.failed);
    if (c.failed) {
      // An exception_ptr compares equal only when it refers to the same exception object, so this
      // shows the failure is handed on, not made anew.
      EXPECT_EQ(outcome.failure(), failure);
      EXPECT_THROW(outcome.value(), std::runtime_error);
      // Rethrowing leaves failure_ stored, so take() throws the same failure after value() has.
      EXPECT_THROW(outcome.take(), std::runtime_error);
    } else {
      EXPECT_EQ(outcome.failure(), nullptr);
      EXPECT_EQ(outcome.value(), 7);
      // take() comes last, since it moves the stored value out.
      EXPECT_EQ(outcome.take(), 7);
    }
  }

  // take() moves the value out: it works for what cannot be copied.
  Outcome<std::unique_ptr<int>> owned;
  owned.succeed(std::make_unique<int>(7));
  EXPECT_EQ(*owned.value(), 7);
  const std::unique_ptr<int> taken = owned.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Outcome, EveryWayToWaitEndsOnceAnotherThreadSetsIt) {
  struct Case {
    const char* name;
    std::function<void(const Outcome<int>&)> wait;
  };
  // Not set by anything here, so the wait that watches it can end only by the outcome being set.
  const Cancellation never;
  const Case kCases[] = {
      {"wait", [](const Outcome<int>& o) { o.wait(); }},
      {"wait watching a cancellation",
       [&](const Outcome<int>& o) { o.wait(never); }},
      {"value", [](const Outcome<int>& o) { EXPECT_EQ(o.value(), 7); }},
      {"failure", [](const Outcome<int>& o) { EXPECT_FALSE(o.failure()); }},
      {"its notifier",
       [](const Outcome<int>& o) {
         Mutex mutex;
         CondVar changed{&mutex};
         // Made before the mutex is taken, and dropped after it is let go because locals are
         // destroyed in reverse order, as Watch demands.
         const Watch watch(o.notifier(), changed);
         const MutexLock lock(mutex);
         while (!o.is_set()) changed.wait();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome<int> outcome;
    // Nothing orders the setter against the wait: the outcome may be set before, while or after
    // the wait begins, and each wait must end in all three cases.
    std::thread setter([&] { outcome.succeed(7); });
    c.wait(outcome);
    setter.join();
    EXPECT_EQ(outcome.value(), 7);
  }
}

TEST(Outcome, WaitWatchingACancellationThrowsOnceItIsSet) {
  struct Case {
    const char* name;
    bool set_before;
    bool parent;
  };
  const Case kCases[] = {
      {"set while waiting", false, false},
      {"its parent set while waiting", false, true},
      {"set before the wait", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Cancellation run;
    Cancellation cancel{&run};
    if (c.set_before) cancel.set();
    // Left unset throughout, so the wait can end only by throwing.
    const Outcome<> outcome;
    // In the last case this sets `cancel` a second time, after the wait may already have thrown.
    std::thread setter([&] { (c.parent ? run : cancel).set(); });
    EXPECT_THROW(outcome.wait(cancel), Cancelled);
    setter.join();
    EXPECT_FALSE(outcome.is_set());
  }
}

TEST(Outcome, AWaiterMayDestroyItAsSoonAsItSeesItSet) {
  // The setter's last touch of the outcome must come before a waiter can
  // see it set; a sanitizer sees any after. Repeated, for the setter to be
  // caught at different points.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "succeeded");
    for (int i = 0; i < 200; ++i) {
      // A new outcome each round, on the heap, so that a touch after reset() is a touch of freed
      // memory.
      auto outcome = std::make_unique<Outcome<>>();
      std::thread setter([o = outcome.get(), fail] {
        if (fail) {
          o->fail(std::make_exception_ptr(std::runtime_error("bad")));
        } else {
          o->succeed();
        }
      });
      // wait() reads set_ under mutex_, which the setter holds from storing the result until it
      // has notified.
      outcome->wait();
      // Destroyed before the join on purpose: the setter's thread may still be on its way out of
      // succeed() or fail().
      outcome.reset();
      setter.join();
    }
  }
}

}  // namespace
}  // namespace crau
