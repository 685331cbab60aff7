#ifndef CRAU_BASE_SYSTEM_CALL_H_
#define CRAU_BASE_SYSTEM_CALL_H_

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace crau {

// Calls `call`, a system call that returns -1 and sets errno on failure
// (read, pread, write, open), again for as long as a signal handler
// interrupts it (EINTR); returns what the last call returned, errno set.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Like retry_interrupted, for a read or write on `fd`: also waits, by poll
// for `events` (POLLIN, POLLOUT), for as long as the call finds `fd` not
// ready (EAGAIN), which a descriptor set non-blocking by whoever shares it
// does; returns what the last call returned, errno set.
template <typename Call>
auto retry_io(int fd, short events, Call call) -> decltype(call()) {
  for (;;) {
    const auto result = retry_interrupted(call);
    if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return result;
    }
    pollfd entry{fd, events, 0};
    if (retry_interrupted([&] { return ::poll(&entry, 1, -1); }) < 0) {
      return result;
    }
  }
}

// Writes all of `bytes` to `fd`, in as many write(2) calls as it takes.
// Returns the number of bytes written: all of them, or fewer when a call
// failed, errno set by it. Signals and a descriptor that is not ready
// (EAGAIN) only delay it.
inline std::size_t write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = retry_io(fd, POLLOUT, [&] {
      return ::write(fd, bytes.data() + done, bytes.size() - done);
    });
    if (wrote < 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  return done;
}

}  // namespace crau

#endif  // CRAU_BASE_SYSTEM_CALL_H_
