/*
 * Picks one figure out of the calling thread's scheduler statistics, or gives 0 if they cannot be
 * read.
 */
#include "base/cpu_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/file_descriptor.h"

namespace crau {

std::int64_t time_waited_for_cpu() {
  // The path resolves to whichever thread opens it, so each thread needs its own descriptor.
  thread_local const FileDescriptor schedstat(
      ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  if (!schedstat.valid()) return 0;
  char text[96];
  const ssize_t got = ::pread(schedstat.get(), text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  // From "120 4500 7" this takes 4500.
  const char* at = std::strchr(text, ' ');
  return at == nullptr ? 0 : std::strtoll(at + 1, nullptr, 10);
}

}  // namespace crau
