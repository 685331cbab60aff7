// Tests of the pool's threads as the engine meets them: the main thread
// posts, a pool thread runs the task.

#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/thread_annotations.h"

namespace crau {
namespace {

// Waits until `events` has counted `count`, woken by its posts.
void wait_for_count(const EventCount& events, std::uint64_t count) {
  Mutex mutex;
  CondVar changed{&mutex};
  const Watch watch(events, changed);
  const MutexLock lock(mutex);
  while (events.count() < count) changed.wait();
}

TEST(ThreadPool, SaysWhenAThreadHasEndedItsTaskAndCanTakeAnother) {
  EventCount freed;
  ThreadPool pool("test-pool", 1, std::size_t{1} << 20, &freed);
  EXPECT_TRUE(pool.has_room());
  const Cancellation never;
  Flag release;
  ASSERT_TRUE(pool.try_post([&] { wait_until_set(release, never); }));
  // Its one thread is busy: nothing more is taken.
  EXPECT_FALSE(pool.has_room());
  EXPECT_FALSE(pool.try_post([] {}));
  EXPECT_EQ(freed.count(), 0U);

  Mutex mutex;
  CondVar changed{&mutex};
  {
    const Watch watch(freed, changed);
    release.set();
    const MutexLock lock(mutex);
    while (freed.count() == 0) changed.wait();
  }
  // Told once the thread can take the next task, not before.
  EXPECT_TRUE(pool.has_room());
  EXPECT_TRUE(pool.try_post([] {}));
}

TEST(ThreadPool, FullPoolRefusesTasksUntilAThreadIsFreedAndThenTakesOne) {
  for (const std::size_t max_threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(max_threads);
    EventCount freed;
    EventCount ran;
    std::atomic<int> refused_ran{0};
    const Cancellation never;
    const auto releases = std::make_unique<Flag[]>(max_threads + 1);
    const auto held_until = [&](Flag& release) {
      return [&ran, &never, &release] {
        wait_until_set(release, never);
        ran.post();
      };
    };
    const auto refused = [&] { ++refused_ran; };
    {
      ThreadPool pool("test-pool", max_threads, std::size_t{1} << 20, &freed);
      for (std::size_t i = 0; i < max_threads; ++i) {
        EXPECT_TRUE(pool.has_room());
        ASSERT_TRUE(pool.try_post(held_until(releases[i])));
      }
      EXPECT_FALSE(pool.has_room());
      EXPECT_FALSE(pool.try_post(refused));

      releases[0].set();
      wait_for_count(freed, 1);
      EXPECT_TRUE(pool.has_room());
      ASSERT_TRUE(pool.try_post(held_until(releases[max_threads])));
      // The idle thread is spoken for as soon as the task is posted, before
      // it has woken to take it.
      EXPECT_FALSE(pool.has_room());
      EXPECT_FALSE(pool.try_post(refused));
      EXPECT_EQ(freed.count(), 1U);

      for (std::size_t i = 1; i <= max_threads; ++i) releases[i].set();
      wait_for_count(ran, max_threads + 1);
    }
    EXPECT_EQ(ran.count(), max_threads + 1);
    EXPECT_EQ(refused_ran, 0);
  }
}

// A poster wakes at most one sleeping thread for tasks posted in a row; the
// threads that take them wake the others. Each task here ends only once all
// of the batch run at once, so a thread left asleep would hang the test.
TEST(ThreadPool, TasksPostedTogetherAllRunAtOnce) {
  constexpr std::size_t kThreads = 4;
  EventCount freed;
  EventCount ran;
  ThreadPool pool("test-pool", kThreads, std::size_t{1} << 20, &freed);
  std::uint64_t started = 0;
  for (int round = 0; round < 200; ++round) {
    // Every thread is idle, and most are asleep, as the batch comes.
    wait_for_count(freed, started);
    const std::uint64_t all = ran.count() + kThreads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(pool.try_post([&ran, all] {
        ran.post();
        wait_for_count(ran, all);
      }));
    }
    started += kThreads;
    wait_for_count(ran, all);
  }
  wait_for_count(freed, started);
}

// Past the threads that run posted tasks, tasks wait in the queue and are
// taken lowest rank first, one at a time here, by the thread that is done;
// the queue takes no more than the pool has threads for.
TEST(ThreadPool, TasksPastTheRunningThreadsWaitAndRunByRank) {
  EventCount ran;
  const Cancellation never;
  Flag release;
  Mutex mutex;
  std::vector<int> order;  // GUARDED_BY(mutex)
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
  const auto task = [&](int name) {
    return [&, name] {
      const int now = ++at_once;
      most_at_once = std::max(most_at_once.load(), now);
      if (name == 0) wait_until_set(release, never);
      {
        const MutexLock lock(mutex);
        order.push_back(name);
      }
      --at_once;
      ran.post();
    };
  };
  {
    ThreadPool pool("test-pool", 4, std::size_t{1} << 20, nullptr, 1);
    ASSERT_TRUE(pool.try_post(task(0), 5));
    ASSERT_TRUE(pool.try_post(task(9), 9));
    ASSERT_TRUE(pool.try_post(task(7), 7));
    EXPECT_TRUE(pool.has_room());
    ASSERT_TRUE(pool.try_post(task(8), 7));
    EXPECT_FALSE(pool.has_room());
    EXPECT_FALSE(pool.try_post(task(1), 1));
    release.set();
    wait_for_count(ran, 4);
  }
  const MutexLock lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 7, 8, 9}));
  EXPECT_EQ(most_at_once, 1);
}

// A hurried task runs at once, beside the busy threads that run posted
// tasks; the thread started for it then leaves the queue to them.
TEST(ThreadPool, HurriedTaskRunsBesideTheBusyThreads) {
  EventCount ran;
  EventCount freed;
  const Cancellation never;
  Flag release;
  std::atomic<bool> released{false};
  std::atomic<bool> later_saw_release{false};
  {
    ThreadPool pool("test-pool", 3, std::size_t{1} << 20, &freed, 1);
    ASSERT_TRUE(pool.try_post([&] {
      wait_until_set(release, never);
      ran.post();
    }));
    const std::optional<std::uint64_t> queued =
        pool.try_post([&] { ran.post(); }, 3);
    ASSERT_TRUE(queued);
    pool.hurry(*queued);
    // It ran while the first task still waits.
    wait_for_count(ran, 1);
    wait_for_count(freed, 1);
    pool.hurry(*queued);  // done: nothing to hurry
    ASSERT_TRUE(pool.try_post([&] {
      later_saw_release = released.load();
      ran.post();
    }));
    released = true;
    release.set();
    wait_for_count(ran, 3);
  }
  EXPECT_TRUE(later_saw_release);
}

}  // namespace
}  // namespace crau
