/*
 * Runs terminal_safe over a table of byte strings, and Console against real descriptors. Each
 * Console test opens a target, puts it in place of descriptor 1 with StdoutRedirect, and builds
 * its Console inside that scope. Results are kept in locals and checked after the scope ends,
 * because gtest prints its failures to standard output and they would otherwise go to the target.
 */
#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace crau {
namespace {

using namespace std::string_literals;

TEST(TerminalSafe, ReplacesControlsAndInvalidUtf8) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, so that the "nul" case keeps all three of its bytes; a C
    // string would end after "a".
    std::string text;
    std::string safe;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\xFF"
  // directly before "b" would be read as one escape, FFB.
  const Case kCases[] = {
      {"empty", "", ""},
      {"ascii", "system_a-1.img", "system_a-1.img"},
      {"space and punctuation", " !~/", " !~/"},
      {"cjk", "系统分区", "系统分区"},
      {"ellipsis", "……", "……"},
      {"no-break space U+00A0", "\xC2\xA0", "\xC2\xA0"},
      {"U+FFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"title escape", "\x1b]0;title\x07", "?]0;title?"},
      {"clear screen", "a\x1b[2Jb", "a?[2Jb"},
      {"tab newline return", "a\tb\nc\rd", "a?b?c?d"},
      {"nul", "a\0b"s, "a?b"},
      {"DEL 0x7F", "\x7f", "?"},
      {"NEL U+0085 is one character", "\xC2\x85", "?"},
      {"CSI U+009B",
       "x\xC2\x9B"
       "31m",
       "x?31m"},
      {"U+0080", "\xC2\x80", "?"},
      {"U+009F", "\xC2\x9F", "?"},
      {"lone continuation", "\x80", "?"},
      {"0xFF",
       "a\xFF"
       "b",
       "a?b"},
      {"0xFE", "\xFE", "?"},
      {"truncated two-byte at end", "ab\xC3", "ab?"},
      {"truncated cjk", "\xE4\xB8", "??"},
      {"bad continuation", "\xC3(", "?("},
      {"overlong slash C0 AF", "\xC0\xAF", "??"},
      {"overlong C1 BF", "\xC1\xBF", "??"},
      {"overlong NUL C0 80", "\xC0\x80", "??"},
      {"overlong three-byte slash", "\xE0\x80\xAF", "???"},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", "???"},
      {"overlong four-byte slash", "\xF0\x80\x80\xAF", "????"},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", "????"},
      {"surrogate U+D800", "\xED\xA0\x80", "???"},
      {"surrogate U+DFFF", "\xED\xBF\xBF", "???"},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80",
       "??????"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"lead F5", "\xF5\x80\x80\x80", "????"},
      {"valid after invalid", "\xFF系统", "?系统"},
      {"LRE U+202A",
       "a\xE2\x80\xAA"
       "b",
       "a?b"},
      {"RLE U+202B", "\xE2\x80\xAB", "?"},
      {"PDF U+202C", "\xE2\x80\xAC", "?"},
      {"LRO U+202D", "\xE2\x80\xAD", "?"},
      {"RLO U+202E reversing a name",
       "txt.\xE2\x80\xAE"
       "gpj",
       "txt.?gpj"},
      {"LRI U+2066", "\xE2\x81\xA6", "?"},
      {"RLI U+2067", "\xE2\x81\xA7", "?"},
      {"FSI U+2068", "\xE2\x81\xA8", "?"},
      {"PDI U+2069", "\xE2\x81\xA9", "?"},
      // Neighbours of the bidirectional controls are shown as they are.
      {"U+2029 paragraph separator", "\xE2\x80\xA9", "\xE2\x80\xA9"},
      {"U+202F narrow no-break space", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"U+2065", "\xE2\x81\xA5", "\xE2\x81\xA5"},
      {"U+206A", "\xE2\x81\xAA", "\xE2\x81\xAA"},
      {"LRM U+200E, not an override", "\xE2\x80\x8E", "\xE2\x80\x8E"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.text), c.safe);
  }
}

// Points file descriptor 1 at `target` for its lifetime.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int target) {
    // Text still in stdio's buffer belongs to the old standard output; unflushed, it could come
    // out later in `target`.
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(target, 1);
  }
  // Puts the earlier standard output back even when the scope is left by an exception.
  ~StdoutRedirect() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

// Owns a descriptor. A negative one is allowed and never closed, so a test can wrap the result of
// a failed open first and look at get() afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Holds three things to replace: the ESC that opens a title sequence, the BEL that ends it, and a
// byte that no UTF-8 text contains.
const std::string kHostile = "boot\x1b]0;x\x07\xFF";

TEST(ConsoleName, PassesTextUnchangedWhenStdoutIsNoTerminal) {
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(null.get(), 0);
  // Starts as the opposite of what is expected, so that only the Console's answer can make the
  // check pass.
  bool terminal = true;
  std::string name;
  {
    const StdoutRedirect redirect(null.get());
    const Console console;
    terminal = console.stdout_is_terminal();
    name = console.name(kHostile);
  }
  EXPECT_FALSE(terminal);
  EXPECT_EQ(name, kHostile);
}

// Uses a pseudo-terminal, so the test needs no real terminal on standard output. The master has to
// be granted and unlocked before its other side can be opened, and O_NOCTTY keeps either side from
// becoming the controlling terminal.
TEST(ConsoleName, MakesTextSafeWhenStdoutIsATerminal) {
  const Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 ||
      ::unlockpt(master.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const Fd terminal_fd(
      ::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(terminal_fd.get(), 0);
  bool terminal = false;
  std::string name;
  {
    const StdoutRedirect redirect(terminal_fd.get());
    const Console console;
    terminal = console.stdout_is_terminal();
    name = console.name(kHostile);
  }
  EXPECT_TRUE(terminal);
  // ESC, BEL and FF each turn into one question mark; the printable rest of the sequence, "]0;x",
  // stays.
  EXPECT_EQ(name, "boot?]0;x??");
}

// Rewinds first: a descriptor made by dup2 shares its file offset with the original, so after a
// redirected write `fd` stands at the end of the text. A read error ends the loop just as the end
// of the file does.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(ConsoleLine, WritesTextAndOneLineBreak) {
  std::string path = ::testing::TempDir() + "console_XXXXXX";
  // mkstemp writes the chosen name over the X's, hence the writable data(). The name is removed at
  // once, and the file lives on until its last descriptor is closed.
  const Fd file(::mkstemp(path.data()));
  ASSERT_GE(file.get(), 0);
  ::unlink(path.c_str());
  {
    const StdoutRedirect redirect(file.get());
    Console console;
    console.line("开始解析a.bin文件……\n");
    console.raw("x");
    console.line("");
  }
  // The first call's own break is followed by the one line() adds, raw() adds none, and the empty
  // line() therefore just ends the "x".
  EXPECT_EQ(read_all(file.get()), "开始解析a.bin文件……\n\nx\n");
}

TEST(ConsoleLine, ThrowsWhenTheWriteFails) {
  // Opening /dev/full succeeds, but each write to it fails with ENOSPC.
  const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full.get() < 0) GTEST_SKIP() << "no /dev/full";
  bool threw = false;
  {
    const StdoutRedirect redirect(full.get());
    Console console;
    try {
      console.line("text");
    } catch (const SystemFailure&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace crau
