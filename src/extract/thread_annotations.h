#ifndef CRAU_EXTRACT_THREAD_ANNOTATIONS_H_
#define CRAU_EXTRACT_THREAD_ANNOTATIONS_H_

// Clang's thread-safety annotations, and a mutex and lock that carry them
// (libstdc++'s std::mutex carries none). Clang checks them with
// -Wthread-safety; other compilers see plain code. Usable from any thread.

#include <chrono>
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

class MutexLock;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction; waits on condition
// variables with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex while waiting; holds it again on return.
  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  template <typename Duration>
  void wait_for(std::condition_variable& changed, Duration duration) {
    changed.wait_for(lock_, duration);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_THREAD_ANNOTATIONS_H_
