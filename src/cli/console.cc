#include "cli/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/failure.h"
#include "base/system_call.h"

namespace crau {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte starts none.
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// The embeddings, overrides and isolates of the bidirectional algorithm
// (U+202A-U+202E, U+2066-U+2069), with which a name could reorder the text
// shown around it.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether `fd` can take bytes within `timeout_ms` milliseconds.
bool writable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  return retry_interrupted([&] { return ::poll(&entry, 1, timeout_ms); }) ==
             1 &&
         (entry.revents & POLLOUT) != 0;
}

// The terminal on descriptor 2 opened anew, non-blocking, or nothing.
FileDescriptor reopen_stderr_terminal() {
  // The master side of a pseudo-terminal would open as a new terminal.
  int number = 0;
  if (::ioctl(2, TIOCGPTN, &number) == 0) return {};
  FileDescriptor fd(
      ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat was {};
  struct stat is {};
  if (!fd.valid() || ::fstat(2, &was) < 0 || ::fstat(fd.get(), &is) < 0 ||
      !S_ISCHR(is.st_mode) || is.st_rdev != was.st_rdev) {
    return {};
  }
  return fd;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, c);
    if (length == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
        is_bidi_control(c)) {
      safe += '?';
      text.remove_prefix(length == 0 ? 1 : length);
    } else {
      safe.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return safe;
}

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

Console::Console()
    : stdout_terminal_(::isatty(1) == 1), stderr_terminal_(::isatty(2) == 1) {
  if (!stderr_terminal_) return;
  status_fd_ = reopen_stderr_terminal();
  struct stat out {};
  struct stat err {};
  same_terminal_ = stdout_terminal_ && ::fstat(1, &out) == 0 &&
                   ::fstat(2, &err) == 0 && out.st_rdev == err.st_rdev;
}

void Console::line(std::string_view text) {
  std::string out(text);
  out += '\n';
  raw(out);
}

void Console::raw(std::string_view text) {
  clear_status();
  if (same_terminal_ && !unsent_.empty()) {
    write_all(1, unsent_);
    unsent_.clear();
  }
  if (write_all(1, text) < text.size()) {
    throw SystemFailure(
        describe_errno("cannot write to standard output", errno));
  }
}

std::string Console::name(std::string_view text) const {
  return stdout_terminal_ ? terminal_safe(text) : std::string(text);
}

void Console::diagnostic(std::string_view text) {
  clear_status();
  std::string out = std::move(unsent_);
  unsent_.clear();
  out += stderr_terminal_ ? terminal_safe(text) : std::string(text);
  out += '\n';
  write_all(2, out);
}

void Console::status(std::string_view text) {
  if (!stderr_terminal_ || !send_unsent()) return;
  // Back to the start of the row, the new text, then the rest of the row
  // cleared of any longer text shown before.
  unsent_ = std::string("\r").append(text).append("\033[K");
  status_shown_ = true;
  send_unsent();
}

void Console::clear_status() {
  if (!status_shown_) return;
  status_shown_ = false;
  unsent_ += "\r\033[K";
  const auto deadline = std::chrono::steady_clock::now() + kEraseWait;
  while (!send_unsent()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !writable(2, static_cast<int>(left.count()))) {
      return;
    }
  }
}

bool Console::send_unsent() {
  while (!unsent_.empty()) {
    ssize_t done;
    if (status_fd_.valid()) {
      done = retry_interrupted([&] {
        return ::write(status_fd_.get(), unsent_.data(), unsent_.size());
      });
    } else {
      // Descriptor 2 blocks; a terminal that polls writable has room, and a
      // line is short, so that at worst the write waits for the terminal to
      // drain a little.
      if (!writable(2, 0)) return false;
      done = retry_interrupted(
          [&] { return ::write(2, unsent_.data(), unsent_.size()); });
    }
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (done <= 0) {
      unsent_.clear();  // the terminal is gone; nothing more will show
      break;
    }
    unsent_.erase(0, static_cast<std::size_t>(done));
  }
  return true;
}

int Console::stderr_columns() const {
  winsize size{};
  if (!stderr_terminal_ || ::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace crau
