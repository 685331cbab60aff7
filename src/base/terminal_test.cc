#include "base/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/file_descriptor.h"

namespace crau {
namespace {

using std::chrono::milliseconds;

// A pseudo-terminal: its master side, and the terminal that it drives.
struct PseudoTerminal {
  FileDescriptor master;
  FileDescriptor terminal;
};

bool open_pseudo_terminal(PseudoTerminal& pty) {
  pty.master = FileDescriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    return false;
  }
  pty.terminal = FileDescriptor(
      ::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  return pty.terminal.valid();
}

// Points descriptor 2 at `target` for its lifetime.
class StderrRedirect {
 public:
  explicit StderrRedirect(int target) : saved_(::dup(2)) { ::dup2(target, 2); }
  ~StderrRedirect() { ::dup2(saved_.get(), 2); }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  FileDescriptor saved_;
};

// What `fd` has to read within a second; empty when nothing came.
std::string read_some(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 1000) != 1) return "";
  char buffer[256];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// Both ways of writing tell a terminal that takes bytes from one that takes
// none now (output suspended, as Ctrl-S does) and from one that is gone.
TEST(ErrorTerminal, TellsTakenFromNoneNowFromGone) {
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "reopened" : "descriptor 2");
    PseudoTerminal pty;
    if (!open_pseudo_terminal(pty)) {
      GTEST_SKIP() << "no pseudo-terminal available";
    }
    const StderrRedirect redirect(pty.terminal.get());
    ErrorTerminal terminal =
        reopen ? ErrorTerminal::reopened() : ErrorTerminal();

    EXPECT_EQ(terminal.write_now("ab"), 2u);
    EXPECT_EQ(read_some(pty.master.get()), "ab");

    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOOFF), 0);
    EXPECT_EQ(terminal.write_now("c"), 0u);
    EXPECT_FALSE(terminal.wait_for_room(milliseconds(10)));
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOON), 0);
    EXPECT_TRUE(terminal.wait_for_room(milliseconds(1000)));
    EXPECT_EQ(terminal.write_now("c"), 1u);
    EXPECT_EQ(read_some(pty.master.get()), "c");

    pty.master.close();
    EXPECT_EQ(terminal.write_now("d"), std::nullopt);
  }
}

// Opened anew, the master side would be a new pseudo-terminal, whose bytes
// no one reads.
TEST(ErrorTerminal, ReopenedWritesAMasterSideItself) {
  PseudoTerminal pty;
  if (!open_pseudo_terminal(pty)) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  std::optional<std::size_t> taken;
  {
    const StderrRedirect redirect(pty.master.get());
    taken = ErrorTerminal::reopened().write_now("x\n");
  }
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(read_some(pty.terminal.get()), "x\n");
}

}  // namespace
}  // namespace crau
