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

std::optional<std::uint64_t> ThreadPool::try_post(std::function<void()> task,
                                                  std::uint64_t rank) {
  bool wake = false;
  std::uint64_t ticket = 0;
  {
    const MutexLock lock(mutex_);
    if (busy() + tasks_.size() >= max_threads_) return std::nullopt;
    ticket = next_ticket_++;
    const auto at = std::find_if(
        tasks_.begin(), tasks_.end(),
        [&](const Task& t) { return !t.hurried && t.rank > rank; });
    const auto posted = tasks_.insert(
        at, Task{.rank = rank, .ticket = ticket, .run = std::move(task)});
    if (startable() > coming()) {
      const Brought brought = bring_thread(max_threads_);
      // A thread that the system would not start: the task is not taken,
      // as where the pool is full.
      if (brought == Brought::none) {
        tasks_.erase(posted);
        return std::nullopt;
      }
      wake = brought == Brought::woken;
    }
  }
  // An idle thread is woken once the lock is let go of, so that it does not
  // wake only to wait for the lock.
  if (wake) changed_.notify_one();
  return ticket;
}

void ThreadPool::hurry(std::uint64_t ticket) {
  bool wake = false;
  {
    const MutexLock lock(mutex_);
    const auto at =
        std::find_if(tasks_.begin(), tasks_.end(),
                     [&](const Task& t) { return t.ticket == ticket; });
    if (at == tasks_.end() || at->hurried) return;
    Task task = std::move(*at);
    tasks_.erase(at);
    task.hurried = true;
    tasks_.insert(std::find_if(tasks_.begin(), tasks_.end(),
                               [](const Task& t) { return !t.hurried; }),
                  std::move(task));
    // Where no thread can be started now, the task waits at the front for
    // the first thread that is done.
    if (startable() > coming()) {
      wake = bring_thread(max_threads_) == Brought::woken;
    }
  }
  if (wake) changed_.notify_one();
}

ThreadPool::Brought ThreadPool::bring_thread(std::size_t limit) {
  if (sleeping_ > woken_) {
    // One sleeping thread at most is woken from here, and only when no
    // other is on its way to the queue: the thread that takes a task wakes
    // those that the tasks left behind it need, so that a poster of many
    // tasks in a row pays for one wake-up.
    if (coming() > 0) return Brought::coming;
    ++woken_;
    return Brought::woken;
  }
  if (threads_.size() >= limit) return Brought::none;
  auto thread = Thread::try_start(name_, stack_, [this] { serve(); });
  if (!thread) return Brought::none;
  threads_.push_back(std::move(*thread));
  // Idle from here, not from when it runs: a thread freed meanwhile may
  // take the task queued for it, and has_room() is to see this one then.
  ++idle_;
  return Brought::coming;
}

std::size_t ThreadPool::startable() const {
  std::size_t hurried = 0;
  while (hurried < tasks_.size() && tasks_[hurried].hurried) ++hurried;
  const std::size_t slots = running_ > busy() ? running_ - busy() : 0;
  return hurried + std::min(tasks_.size() - hurried, slots);
}

bool ThreadPool::has_room() const {
  const MutexLock lock(mutex_);
  return busy() + tasks_.size() < max_threads_;
}

void ThreadPool::serve() {
  for (bool served = false;; served = true) {
    std::function<void()> task;
    // A new thread was counted idle when it was started.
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
      // A task that waits for a thread of those that run posted tasks is
      // left to them; a hurried one is taken by any.
      while (!stopping_ && (tasks_.empty() ||
                            (!tasks_.front().hurried && busy() >= running_))) {
        ++sleeping_;
        changed_.wait();
        --sleeping_;
        if (woken_ > 0) --woken_;
      }
      if (stopping_) return;
      --idle_;
      task = std::move(tasks_.front().run);
      tasks_.pop_front();
      // The tasks queued behind this one that may start and no thread is on
      // its way to.
      const std::size_t uncovered =
          startable() > coming() ? startable() - coming() : 0;
      wakes = std::min(uncovered, sleeping_ - woken_);
      woken_ += wakes;
    }
    for (std::size_t i = 0; i < wakes; ++i) changed_.notify_one();
    task();
  }
}

}  // namespace crau
