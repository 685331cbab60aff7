#ifndef CRAU_BASE_TERMINAL_H_
#define CRAU_BASE_TERMINAL_H_

// The process's standard output and standard error, and the terminals they
// may be on, as the console writes to them. Called on the thread that runs
// the extraction, the console's only thread.
//
// A port gives: whether a stream is a terminal, whether the two streams are
// one terminal, and its width; writes of a whole text that wait for as long
// as the stream needs; and a way to write to the terminal on standard error
// no further than it takes bytes at once, with a bounded wait for room.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/file_descriptor.h"

namespace crau {

// The values are the streams' descriptors.
enum class StandardStream { output = 1, error = 2 };

bool is_terminal(StandardStream stream);

// Whether standard output and standard error, both terminals, are the same
// terminal, which then shows the bytes of the two in the order written.
bool same_terminal();

// Width in columns of the terminal on `stream`; 0 when unknown.
int terminal_columns(StandardStream stream);

// Writes all of `bytes` to `stream`, in as many writes as it takes: signals,
// and a descriptor set non-blocking by whoever shares it, only delay it.
// Throws SystemFailure ("cannot write to standard output: <reason>", or
// standard error) when a write fails: a closed stream or pipe, a full disk.
void write_stream(StandardStream stream, std::string_view bytes);

// Like write_stream(), for bytes whose loss could be told to no one: a
// failed write ends it, unreported. Never throws.
void write_stream_or_drop(StandardStream stream,
                          std::string_view bytes) noexcept;

// The terminal on standard error, written only as far as it takes bytes at
// once, so that a terminal that does not read (output suspended with
// Ctrl-S) never holds the writer up.
class ErrorTerminal {
 public:
  // Writes descriptor 2 itself, which blocks, and only when it polls
  // writable: a terminal with room takes a short text at once, or after
  // draining a little.
  ErrorTerminal() = default;
  // The terminal on standard error opened once more, non-blocking: an open
  // file description of our own, as O_NONBLOCK set on descriptor 2 would
  // also hold for the shell and every process sharing it. Where that cannot
  // be done (no /proc; the master side of a pseudo-terminal, which would
  // open as a new terminal), the same as ErrorTerminal(). Call it only when
  // standard error is a terminal.
  static ErrorTerminal reopened();

  // Writes as much of `bytes` (not empty) as the terminal takes now.
  // Returns how many bytes it took, 0 when it takes none now, or nothing
  // when the write failed: the terminal is gone and nothing more will show.
  std::optional<std::size_t> write_now(std::string_view bytes);

  // Whether the terminal can take bytes within `timeout`.
  bool wait_for_room(std::chrono::milliseconds timeout) const;

 private:
  explicit ErrorTerminal(FileDescriptor fd) : fd_(std::move(fd)) {}

  FileDescriptor fd_;  // not open: descriptor 2 is written
};

}  // namespace crau

#endif  // CRAU_BASE_TERMINAL_H_
