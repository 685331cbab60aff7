// Tests of the cancellation tree and of the waits that watch it: the main
// thread waits, a std::thread sets.

#include "base/cancellation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/failure.h"
#include "base/notifier.h"

namespace crau {
namespace {

// root -> {a -> {a1, a2}, b}
struct Tree {
  Cancellation root;
  Cancellation a{&root};
  Cancellation b{&root};
  Cancellation a1{&a};
  Cancellation a2{&a};
};

TEST(Cancellation, SetReachesEveryCancellationBeneathAndNoOther) {
  struct Case {
    const char* name;
    Cancellation Tree::*set;
    bool root, a, b, a1, a2;
  };
  const Case kCases[] = {
      {"root", &Tree::root, true, true, true, true, true},
      {"inner", &Tree::a, false, true, false, true, true},
      {"leaf made first", &Tree::a1, false, false, false, true, false},
      {"leaf made last", &Tree::a2, false, false, false, false, true},
      {"leaf beside a subtree", &Tree::b, false, false, true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    (tree.*c.set).set();
    EXPECT_EQ(tree.root.is_set(), c.root);
    EXPECT_EQ(tree.a.is_set(), c.a);
    EXPECT_EQ(tree.b.is_set(), c.b);
    EXPECT_EQ(tree.a1.is_set(), c.a1);
    EXPECT_EQ(tree.a2.is_set(), c.a2);
    // One made beneath a cancellation already set is set from the start.
    const Cancellation late(&tree.a);
    EXPECT_EQ(late.is_set(), c.a);
    if (c.a) {
      EXPECT_THROW(late.check(), Cancelled);
    } else {
      EXPECT_NO_THROW(late.check());
    }
  }
}

TEST(Cancellation, ChildrenDroppedOrOutlivingTheParentLeaveTheRestLinked) {
  // Children are linked newest first: dropping the one made first, in the
  // middle or last unlinks the end, the middle or the head of the list.
  for (const int dropped : {0, 1, 2}) {
    SCOPED_TRACE(dropped);
    // On the heap, where a sanitizer sees a cancellation used once dropped.
    auto parent = std::make_unique<Cancellation>();
    std::unique_ptr<Cancellation> children[3];
    for (auto& child : children) {
      child = std::make_unique<Cancellation>(parent.get());
    }
    const Cancellation grandchild(children[(dropped + 1) % 3].get());
    children[dropped].reset();
    parent->set();
    for (int i = 0; i < 3; ++i) {
      if (i != dropped) {
        EXPECT_TRUE(children[i]->is_set()) << i;
      }
    }
    EXPECT_TRUE(grandchild.is_set());
    // The rest outlive it.
    parent.reset();
  }

  // A child that outlives its parent can still be set, with what is beneath
  // it, and dropped.
  auto parent = std::make_unique<Cancellation>();
  auto first = std::make_unique<Cancellation>(parent.get());
  auto second = std::make_unique<Cancellation>(parent.get());
  const Cancellation beneath(second.get());
  parent.reset();
  EXPECT_FALSE(second->is_set());
  second->set();
  EXPECT_TRUE(beneath.is_set());
  EXPECT_FALSE(first->is_set());
  first.reset();
  second.reset();
  EXPECT_TRUE(beneath.is_set());
}

TEST(WaitUntilSet, EndsWhenTheFlagOrTheCancellationIsSet) {
  struct Objects {
    Flag flag;
    Cancellation run;
    Cancellation cancel{&run};
  };
  struct Case {
    const char* name;
    std::function<void(Objects&)> set_before;
    std::function<void(Objects&)> set_from_thread;
    bool cancelled;
  };
  const auto nothing = [](Objects&) {};
  const Case kCases[] = {
      {"flag set", nothing, [](Objects& o) { o.flag.set(); }, false},
      {"cancellation set", nothing, [](Objects& o) { o.cancel.set(); }, true},
      {"its parent set", nothing, [](Objects& o) { o.run.set(); }, true},
      {"cancelled before the wait", [](Objects& o) { o.cancel.set(); }, nothing,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Objects objects;
    c.set_before(objects);
    std::thread setter([&] { c.set_from_thread(objects); });
    bool cancelled = false;
    try {
      wait_until_set(objects.flag, objects.cancel);
    } catch (const Cancelled&) {
      cancelled = true;
    }
    setter.join();
    EXPECT_EQ(cancelled, c.cancelled);
  }
}

TEST(CurrentFailure, RunningOutOfMemorySaysWhatWasBeingDone) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool out_of_memory;
    const char* what_starts;
  };
  const Case kCases[] = {
      // A bad_alloc says nothing: it becomes one that names the place.
      {"bad_alloc", [] { throw std::bad_alloc(); }, true, "writing boot"},
      // The rest pass as they are.
      {"OutOfMemory", [] { throw OutOfMemory("decoding: out of memory"); },
       true, "decoding: out of memory"},
      {"SystemFailure", [] { throw SystemFailure("read failed"); }, false,
       "read failed"},
      {"CheckFailure",
       [] { throw CheckFailure(Check::operation_hash_mismatch, "op 1"); },
       false, "operation data hash mismatch"},
      {"Cancelled", [] { throw Cancelled(); }, false, "cancelled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr failure;
    try {
      c.raise();
    } catch (...) {
      failure = current_failure("writing boot");
    }
    EXPECT_EQ(is_out_of_memory(failure), c.out_of_memory);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(dynamic_cast<const OutOfMemory*>(&e) != nullptr,
                c.out_of_memory);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.what_starts)) << e.what();
    }
  }
  EXPECT_FALSE(is_out_of_memory(nullptr));
}

}  // namespace
}  // namespace crau
