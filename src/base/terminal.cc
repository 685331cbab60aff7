/*
 * Writes to standard output and standard error in two ways. The stream functions work on the
 * descriptor itself and write a whole text, throwing or dropping the rest on failure.
 * ErrorTerminal instead offers bytes and reports how many were taken, so its caller can use
 * wait_for_room() and try again with what is left.
 */
#include "base/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/failure.h"
#include "base/system_call.h"

namespace crau {
namespace {

int descriptor(StandardStream stream) { return static_cast<int>(stream); }

// Whether `fd` can take bytes within `timeout_ms` milliseconds.
bool writable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  // Poll also returns 1 for an error or a hang-up alone, so the count does not show that there is
  // room.
  return retry_interrupted([&] { return ::poll(&entry, 1, timeout_ms); }) ==
             1 &&
         (entry.revents & POLLOUT) != 0;
}

}  // namespace

bool is_terminal(StandardStream stream) {
  return ::isatty(descriptor(stream)) == 1;
}

// Compares device numbers, which tell terminals apart but not regular files, so both streams must
// be known to be terminals first.
bool same_terminal() {
  struct stat out {};
  struct stat err {};
  return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

int terminal_columns(StandardStream stream) {
  winsize size{};
  if (::ioctl(descriptor(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void write_stream(StandardStream stream, std::string_view bytes) {
  if (write_all(descriptor(stream), bytes) < bytes.size()) {
    // Reads the errno that write_all() left, so no other call may come between.
    throw SystemFailure(describe_errno(stream == StandardStream::output
                                           ? "cannot write to standard output"
                                           : "cannot write to standard error",
                                       errno));
  }
}

void write_stream_or_drop(StandardStream stream,
                          std::string_view bytes) noexcept {
  write_all(descriptor(stream), bytes);
}

ErrorTerminal ErrorTerminal::reopened() {
  // The master side of a pseudo-terminal would open as a new terminal.
  int number = 0;
  if (::ioctl(2, TIOCGPTN, &number) == 0) return {};
  FileDescriptor fd(
      ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat was {};
  struct stat is {};
  // Keeps the new descriptor only if it is a character device with the same number as descriptor
  // 2.
  if (!fd.valid() || ::fstat(2, &was) < 0 || ::fstat(fd.get(), &is) < 0 ||
      !S_ISCHR(is.st_mode) || is.st_rdev != was.st_rdev) {
    return {};
  }
  return ErrorTerminal(std::move(fd));
}

std::optional<std::size_t> ErrorTerminal::write_now(std::string_view bytes) {
  ssize_t done;
  if (fd_.valid()) {
    done = retry_interrupted(
        [&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
  } else {
    // A terminal that polls writable has room, and the caller's texts are
    // short, so that at worst the write waits for the terminal to drain a
    // little.
    if (!writable(2, 0)) return 0;
    done = retry_interrupted(
        [&] { return ::write(2, bytes.data(), bytes.size()); });
  }
  if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // Zero bytes written also counts as gone, which is why `bytes` must not be empty.
  if (done <= 0) return std::nullopt;
  return static_cast<std::size_t>(done);
}

// Polls descriptor 2 even when fd_ is open, since both lead to the same terminal.
bool ErrorTerminal::wait_for_room(std::chrono::milliseconds timeout) const {
  return writable(2, static_cast<int>(timeout.count()));
}

}  // namespace crau
