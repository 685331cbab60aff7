// Tests of the pool's threads as the engine meets them: the main thread
// posts, a pool thread runs the task.

#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/thread_annotations.h"

namespace crau {
namespace {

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

}  // namespace
}  // namespace crau
