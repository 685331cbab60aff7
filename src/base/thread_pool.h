#ifndef CRAU_BASE_THREAD_POOL_H_
#define CRAU_BASE_THREAD_POOL_H_

// Threads that live for the run and take tasks one at a time: the image
// writers and digests. Owned by the engine, which creates and ends it on the
// thread that runs the extraction; tasks are posted from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/notifier.h"
#include "base/thread_annotations.h"
#include "base/threads.h"

namespace crau {

class ThreadPool {
 public:
  // At most `max_threads` threads named `name`, with stacks of `stack`
  // bytes, started as tasks need them. `freed`, where given, is posted each
  // time a thread has ended its task and can take another; it must outlive
  // the pool.
  ThreadPool(const char* name, std::size_t max_threads, std::size_t stack,
             EventCount* freed = nullptr)
      : name_(name), max_threads_(max_threads), stack_(stack), freed_(freed) {
    // Room for every thread, so that one started is never lost to an
    // allocation that fails.
    threads_.reserve(max_threads);
  }
  // Waits for the tasks running and lets the threads end; tasks posted and
  // not started are dropped, which only a run that ends early leaves.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on an idle thread, or on a new one; false, leaving `task`
  // unrun, when every thread is busy and no other can be started. `task`
  // must not throw.
  bool try_post(std::function<void()> task) EXCLUDES(mutex_);
  // Whether a task posted now would find a thread, idle or new (unless the
  // system will not start one).
  bool has_room() const EXCLUDES(mutex_);

 private:
  void serve() EXCLUDES(mutex_);
  // Tasks queued that no thread is on its way to take.
  std::size_t uncovered() const REQUIRES(mutex_);

  const char* const name_;
  const std::size_t max_threads_;
  const std::size_t stack_;
  EventCount* const freed_;
  mutable Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  // Threads between tasks, of which `sleeping_` wait on `changed_`, of
  // which `woken_` have been woken and are not yet back.
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  std::size_t sleeping_ GUARDED_BY(mutex_) = 0;
  std::size_t woken_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started by try_post() on whichever thread posts, joined by the
  // destructor.
  std::vector<Thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_BASE_THREAD_POOL_H_
