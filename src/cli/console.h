#ifndef CRAU_CLI_CONSOLE_H_
#define CRAU_CLI_CONSOLE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/terminal.h"

namespace crau {

// `text` with every control character (bytes 0x00-0x1F and 0x7F, U+0080 to
// U+009F), every bidirectional control (U+202A to U+202E, U+2066 to U+2069)
// and every byte that is not part of valid UTF-8 shown as '?', so that
// outside text cannot send escape sequences to a terminal or reorder what it
// shows.
std::string terminal_safe(std::string_view text);

// Standard output and standard error of the run, written unbuffered as raw
// UTF-8 bytes, so that every message is out before the next step begins and
// before any diagnostic. Outside text (partition names) passes through
// `name()`, which makes it terminal_safe when standard output is a terminal.
// When standard error is a terminal it may also carry one transient status
// line, which is erased before anything else is written to either stream, so
// that the terminal ends up showing only the lines of a run without one. The
// status line never holds the run up: it is written only as far as the
// terminal takes it at once, and a terminal that does not read (output
// suspended with Ctrl-S) misses updates instead.
class Console {
 public:
  // How long clear_status() waits for a terminal that does not read.
  static constexpr std::chrono::milliseconds kEraseWait{200};

  Console();  // looks at whether fd 1 and fd 2 are terminals

  // Writes `text` and a line break to standard output. Throws SystemFailure
  // when the write fails (a closed stream or pipe, a full disk).
  void line(std::string_view text);
  // Writes `text` as it stands to standard output.
  void raw(std::string_view text);
  // A partition name as it should appear on standard output.
  std::string name(std::string_view text) const;
  // Writes one diagnostic line to standard error, however long the terminal
  // takes to read it; never throws.
  void diagnostic(std::string_view text);

  // Shows `text` as the status line on standard error, in place of the one
  // shown before; does nothing unless standard error is a terminal. `text`
  // must hold no control characters and fit in one row of the terminal.
  // Never blocks: when the terminal cannot take the bytes now, the update is
  // skipped, or, once begun, its rest waits for the next call. Never throws;
  // a failed write is ignored.
  void status(std::string_view text);
  // Erases the status line, if one is shown; line(), raw() and diagnostic()
  // call it before they write. Waits at most kEraseWait for the terminal to
  // take the erase; what it has not taken by then is written before the
  // next diagnostic (or stdout text, on the same terminal), or dropped.
  // Never throws.
  void clear_status();
  // Width in columns of the terminal on standard error; 0 when unknown.
  int stderr_columns() const;

  bool stdout_is_terminal() const { return stdout_terminal_; }
  bool stderr_is_terminal() const { return stderr_terminal_; }

 private:
  // Writes as much of unsent_ as the terminal takes now; true once all is out.
  bool send_unsent();

  bool stdout_terminal_;
  bool stderr_terminal_;
  // Both streams on one terminal, which then shows their bytes in one order.
  bool same_terminal_ = false;
  // Where the status line goes, when standard error is a terminal.
  ErrorTerminal status_terminal_;
  bool status_shown_ = false;
  // Status bytes the terminal has not taken yet: the rest of a line begun,
  // or an erase. A line cut short would leave an escape sequence unfinished,
  // so no other bytes go to the terminal before these.
  std::string unsent_;
};

}  // namespace crau

#endif  // CRAU_CLI_CONSOLE_H_
