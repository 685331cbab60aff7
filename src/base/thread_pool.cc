// The run's pools: owned by the engine; tasks are posted from any thread
// and run by serve() on the pool's threads (see thread_pool.h).

#include "base/thread_pool.h"

#include <algorithm>
#include <utility>

namespace crau {

ThreadPool::~ThreadPool() {
  std::vector<Thread> threads;
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    threads.swap(threads_);
  }
  changed_.notify_all();
  threads.clear();  // joins
}

bool ThreadPool::try_post(std::function<void()> task) {
  bool wake = false;
  {
    const MutexLock lock(mutex_);
    if (idle_ <= tasks_.size()) {
      if (threads_.size() >= max_threads_) return false;
      auto thread = Thread::try_start(name_, stack_, [this] { serve(); });
      if (!thread) return false;
      threads_.push_back(std::move(*thread));
      // Idle from here, not from when it runs: a thread freed meanwhile may
      // take the task queued for it, and has_room() is to see this one then.
      ++idle_;
      tasks_.push_back(std::move(task));
      return true;
    }
    tasks_.push_back(std::move(task));
    // One sleeping thread at most is woken from here, and only when no
    // other is on its way to the queue: the thread that takes a task wakes
    // those that the tasks left behind it need, so that a poster of many
    // tasks in a row pays for one wake-up.
    wake = uncovered() > 0 && woken_ == 0 && sleeping_ > 0;
    if (wake) ++woken_;
  }
  // An idle thread is woken once the lock is let go of, so that it does not
  // wake only to wait for the lock.
  if (wake) changed_.notify_one();
  return true;
}

std::size_t ThreadPool::uncovered() const {
  // Threads that will come to the queue: those between tasks that are not
  // asleep, and those woken and not yet back.
  const std::size_t coming = idle_ - sleeping_ + woken_;
  return tasks_.size() > coming ? tasks_.size() - coming : 0;
}

bool ThreadPool::has_room() const {
  const MutexLock lock(mutex_);
  return idle_ > tasks_.size() || threads_.size() < max_threads_;
}

void ThreadPool::serve() {
  for (bool served = false;; served = true) {
    std::function<void()> task;
    // A new thread was counted idle by try_post().
    if (served) {
      {
        const MutexLock lock(mutex_);
        ++idle_;
      }
      // What is told outlives the pool: the thread is idle, as has_room()
      // now sees.
      if (freed_ != nullptr) freed_->post();
    }
    std::size_t wakes = 0;
    {
      const MutexLock lock(mutex_);
      while (!stopping_ && tasks_.empty()) {
        ++sleeping_;
        changed_.wait();
        --sleeping_;
        if (woken_ > 0) --woken_;
      }
      --idle_;
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // The tasks queued behind this one that no thread is on its way to.
      wakes = std::min(uncovered(), sleeping_ - woken_);
      woken_ += wakes;
    }
    for (std::size_t i = 0; i < wakes; ++i) changed_.notify_one();
    task();
  }
}

}  // namespace crau
