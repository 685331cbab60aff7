#include "cli/console.h"

#include <chrono>
#include <optional>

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

Console::Console()
    : stdout_terminal_(is_terminal(StandardStream::output)),
      stderr_terminal_(is_terminal(StandardStream::error)) {
  if (!stderr_terminal_) return;
  status_terminal_ = ErrorTerminal::reopened();
  same_terminal_ = stdout_terminal_ && same_terminal();
}

void Console::line(std::string_view text) {
  std::string out(text);
  out += '\n';
  raw(out);
}

void Console::raw(std::string_view text) {
  clear_status();
  if (same_terminal_ && !unsent_.empty()) {
    write_stream_or_drop(StandardStream::output, unsent_);
    unsent_.clear();
  }
  write_stream(StandardStream::output, text);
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
  write_stream_or_drop(StandardStream::error, out);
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
    if (left.count() <= 0 || !status_terminal_.wait_for_room(left)) return;
  }
}

bool Console::send_unsent() {
  while (!unsent_.empty()) {
    const std::optional<std::size_t> taken =
        status_terminal_.write_now(unsent_);
    if (!taken) {
      unsent_.clear();  // the terminal is gone; nothing more will show
      break;
    }
    if (*taken == 0) return false;
    unsent_.erase(0, *taken);
  }
  return true;
}

int Console::stderr_columns() const {
  return stderr_terminal_ ? terminal_columns(StandardStream::error) : 0;
}

}  // namespace crau
