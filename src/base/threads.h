#ifndef CRAU_BASE_THREADS_H_
#define CRAU_BASE_THREADS_H_

// Threads and the CPUs they may use. A Thread is owned by whoever starts it,
// which joins it; the CPU count is read on the thread that runs the
// extraction; a thread lowers its own priority on itself.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace crau {

// A joinable thread. Joined on destruction.
class Thread {
 public:
  // Starts `body` on a new thread named `name` (at most 15 characters, as
  // top -H and debuggers show it) with a stack of `stack` bytes, or returns
  // nothing when the system will not start one (a limit on processes or
  // memory): callers go on with the threads they have. `body` must not
  // throw.
  static std::optional<Thread> try_start(const char* name, std::size_t stack,
                                         std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  ~Thread();

  void join();

 private:
  // The system's handle of the thread, which a port defines; null once
  // joined or moved from.
  struct Native;
  explicit Thread(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// Lowers the calling thread's priority one step below what it has, where
// the system sets it per thread; elsewhere does nothing (a port must not
// lower the whole process's instead).
void lower_own_priority();

// How many CPUs this process may run on: those of its affinity mask, fewer
// where a cgroup (v2) CPU quota allows less. At least 1.
int usable_cpus();

// The CPU count that a cgroup's "cpu.max" text ("QUOTA PERIOD" or "max
// PERIOD") allows, rounded up and at most INT_MAX; nothing when it sets no
// limit or cannot be read.
std::optional<int> cpus_of_quota(std::string_view cpu_max);

}  // namespace crau

#endif  // CRAU_BASE_THREADS_H_
