#ifndef CRAU_BASE_THREAD_POOL_H_
#define CRAU_BASE_THREAD_POOL_H_

// Threads that live for the run and take tasks one at a time: the image
// writers and digests. Owned by the engine, which creates and ends it on the
// thread that runs the extraction; tasks are posted from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/notifier.h"
#include "base/thread_annotations.h"
#include "base/threads.h"

namespace crau {

class ThreadPool {
 public:
  // At most `max_threads` threads named `name`, with stacks of `stack`
  // bytes, started as tasks need them, of which at most `running` run the
  // tasks posted as they come (all of them by default): a task posted while
  // that many are busy waits in the pool's queue, by its rank, until one is
  // done. `freed`, where given, is posted each time a thread has ended its
  // task and can take another; it must outlive the pool.
  ThreadPool(const char* name, std::size_t max_threads, std::size_t stack,
             EventCount* freed = nullptr, std::size_t running = 0)
      : name_(name),
        max_threads_(max_threads),
        running_(running == 0 ? max_threads : std::min(running, max_threads)),
        stack_(stack),
        freed_(freed) {
    // Room for every thread, so that one started is never lost to an
    // allocation that fails.
    threads_.reserve(max_threads);
  }
  // Waits for the tasks running and lets the threads end; tasks posted and
  // not started are dropped, which only a run that ends early leaves.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on an idle thread or a new one, or queues it while the
  // threads that run posted tasks are all busy; the queue is taken lowest
  // `rank` first, in the order posted among equal ranks. False, leaving
  // `task` unrun, when the tasks running and queued would then be more than
  // the threads, or no thread can be started for it. `task` must not
  // throw. Returns a ticket for hurry().
  std::optional<std::uint64_t> try_post(std::function<void()> task,
                                        std::uint64_t rank = 0)
      EXCLUDES(mutex_);
  // Whether try_post() would take a task now (unless the system will not
  // start a thread for it).
  bool has_room() const EXCLUDES(mutex_);
  // The task of `ticket`, where it still waits in the queue, runs next and
  // at once, on a thread beyond those that run posted tasks if they are all
  // busy: its poster cannot go on without it.
  void hurry(std::uint64_t ticket) EXCLUDES(mutex_);

 private:
  struct Task {
    std::uint64_t rank = 0;
    std::uint64_t ticket = 0;
    bool hurried = false;
    std::function<void()> run;
  };

  void serve() EXCLUDES(mutex_);
  // Queued tasks that a thread may start now: the hurried ones, and the
  // rest while fewer than running_ threads are busy.
  std::size_t startable() const REQUIRES(mutex_);
  // Threads between tasks that are on their way to the queue: awake, or
  // woken and not yet back.
  std::size_t coming() const REQUIRES(mutex_) {
    return idle_ - sleeping_ + woken_;
  }
  std::size_t busy() const REQUIRES(mutex_) { return threads_.size() - idle_; }
  // Has a thread come for a task that one may start now and none is on its
  // way to: a sleeping one is woken (woken: the caller notifies once
  // unlocked), or left to the thread on its way, which wakes it; else one
  // is started, up to `limit` threads in all (coming), where the system
  // starts one (none where it does not).
  enum class Brought { woken, coming, none };
  Brought bring_thread(std::size_t limit) REQUIRES(mutex_);

  const char* const name_;
  const std::size_t max_threads_;
  const std::size_t running_;
  const std::size_t stack_;
  EventCount* const freed_;
  mutable Mutex mutex_;
  CondVar changed_{&mutex_};
  // Ordered by rank, then ticket; the hurried ones first.
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  // Threads between tasks, of which `sleeping_` wait on `changed_`, of
  // which `woken_` have been woken and are not yet back.
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  std::size_t sleeping_ GUARDED_BY(mutex_) = 0;
  std::size_t woken_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started by try_post() or hurry() on whichever thread calls it, joined by
  // the destructor.
  std::vector<Thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_BASE_THREAD_POOL_H_
