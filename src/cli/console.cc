#include "cli/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "archive/failure.h"
#include "archive/system_call.h"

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
    : stdout_terminal_(::isatty(1) == 1), stderr_terminal_(::isatty(2) == 1) {}

void Console::line(std::string_view text) {
  std::string out(text);
  out += '\n';
  raw(out);
}

void Console::raw(std::string_view text) {
  clear_status();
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
  std::string out = stderr_terminal_ ? terminal_safe(text) : std::string(text);
  out += '\n';
  write_all(2, out);
}

void Console::status(std::string_view text) {
  if (!stderr_terminal_) return;
  // Back to the start of the row, the new text, then the rest of the row
  // cleared of any longer text shown before.
  std::string out = "\r";
  out += text;
  out += "\033[K";
  status_shown_ = true;
  write_all(2, out);
}

void Console::clear_status() {
  if (!status_shown_) return;
  status_shown_ = false;
  write_all(2, "\r\033[K");
}

int Console::stderr_columns() const {
  winsize size{};
  if (!stderr_terminal_ || ::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace crau
