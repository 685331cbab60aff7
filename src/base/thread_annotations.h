#ifndef CRAU_BASE_THREAD_ANNOTATIONS_H_
#define CRAU_BASE_THREAD_ANNOTATIONS_H_

// Clang's thread-safety annotations, and a mutex, lock and condition
// variable that carry them (libstdc++'s std::mutex carries none). Clang
// checks them with -Wthread-safety; other compilers see plain code. Usable
// from any thread.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CRAU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CRAU_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CRAU_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CRAU_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CRAU_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CRAU_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CRAU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CRAU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CRAU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CRAU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) CRAU_THREAD_ANNOTATION(lock_returned(x))

namespace crau {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable bound to the one mutex that guards what it signals,
// so that a wait cannot name another lock.
class CondVar {
 public:
  explicit CondVar(Mutex* mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Call holding the mutex it was built on (as leveldb's port::CondVar,
  // the analysis cannot tell that `mutex_` is the caller's mutex, so the
  // waits carry no annotation). Lets go of the mutex while waiting for a
  // notification; holds it again on return (which may also come without
  // one: callers test their condition in a loop).
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // As wait(), returning after `duration` at the latest: only for waits
  // whose end is a time, never in place of a notification.
  template <typename Duration>
  void wait_for(Duration duration) {
    std::unique_lock<std::mutex> lock(mutex_->mutex_, std::adopt_lock);
    changed_.wait_for(lock, duration);
    lock.release();
  }
  void notify_one() { changed_.notify_one(); }
  void notify_all() { changed_.notify_all(); }

  Mutex& mutex() const RETURN_CAPABILITY(*mutex_) { return *mutex_; }

 private:
  std::condition_variable changed_;
  Mutex* const mutex_;
};

}  // namespace crau

#endif  // CRAU_BASE_THREAD_ANNOTATIONS_H_
