/*
 * Starts and joins threads over pthreads, lowers the calling thread's priority, and works out how
 * many CPUs the process may use. A thread's body travels to the new thread as a raw heap pointer,
 * which run_body takes back into an owner. The CPU count starts from the affinity mask and is then
 * capped by the smallest cgroup quota, each quota text being parsed by cpus_of_quota.
 */
#include "base/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "base/system_limits.h"

namespace crau {
namespace {

void* run_body(void* raw) {
  // Owns the body from here on, so it is destroyed on the new thread once it has run.
  const std::unique_ptr<std::function<void()>> body(
      static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

// The smallest quota of the process's cgroup (v2) and of every cgroup above
// it.
std::optional<int> cgroup_cpus() {
  std::optional<int> cpus;
  for (const std::string& dir : own_cgroup_dirs("")) {
    if (const auto text = read_text(dir + "/cpu.max")) {
      if (const auto here = cpus_of_quota(*text)) {
        // The tightest level wins: quotas of 4, none and 2 CPUs give 2. Levels without a limit
        // leave the result as it was.
        cpus = cpus ? std::min(*cpus, *here) : *here;
      }
    }
  }
  return cpus;
}

}  // namespace

struct Thread::Native {
  pthread_t id{};
};

std::optional<Thread> Thread::try_start(const char* name, std::size_t stack,
                                        std::function<void()> body) {
  std::unique_ptr<Native> native(new (std::nothrow) Native);
  if (native == nullptr) return std::nullopt;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attributes, stack);
  // Ownership cannot pass through pthread_create's void pointer, so the body is released by
  // run_body if the thread starts and deleted below if it does not.
  auto* raw = new (std::nothrow) std::function<void()>(std::move(body));
  const bool started =
      raw != nullptr &&
      pthread_create(&native->id, &attributes, run_body, raw) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete raw;
    return std::nullopt;
  }
  // The id stays valid even if the body has already returned, since the thread has not been
  // joined.
  pthread_setname_np(native->id, name);
  return Thread(std::move(native));
}

Thread::Thread(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be joined before its handle is overwritten.
    join();
    native_ = std::move(other.native_);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (native_ != nullptr) pthread_join(native_->id, nullptr);
  native_.reset();
}

std::optional<int> cpus_of_quota(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  // The file's text ends in a newline, which would fail the whole-text check in parse.
  while (!period_text.empty() &&
         (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  std::int64_t quota = 0;
  std::int64_t period = 0;
  const auto parse = [](std::string_view text, std::int64_t& value) {
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring a value above 0 also keeps a zero period out of the division below.
    return error == std::errc() && end == text.data() + text.size() &&
           value > 0;
  };
  if (!parse(quota_text, quota) || !parse(period_text, period)) {
    return std::nullopt;  // "max": no limit
  }
  // Rounded up without quota + period, which could pass 2^63. A quota of
  // more CPUs than an int counts limits nothing that the affinity mask
  // does not.
  const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(
      std::min<std::int64_t>(cpus, std::numeric_limits<int>::max()));
}

void lower_own_priority() {
#ifdef __linux__
  // Linux applies a process's priority to the calling thread alone.
  errno = 0;
  // -1 is also a valid nice value, so only errno tells a failure apart.
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) setpriority(PRIO_PROCESS, 0, nice + 1);
#endif
}

int usable_cpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  // A failed affinity call leaves 0, which counts as one CPU.
  if (cpus <= 0) cpus = 1;
  if (const auto quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1);
}

}  // namespace crau
