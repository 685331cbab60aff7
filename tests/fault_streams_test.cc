// Standard streams that refuse what is written to them, and partition names
// shown on a terminal. Every case runs the real executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fault_helpers.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

// ---------------------------------------------------------------------------
// Standard streams that refuse what is written to them.

TEST(FaultStandardStreams, FailedWriteIsNeverSuccess) {
  TempDir store;
  ArchiveBuilder builder;
  builder.partition("boot", test_image(1000, 6));
  write_file(store / "update.bin", builder.build());
  const std::string archive = store / "update.bin";
  const std::string missing = store / "missing.bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream out;
    Stream err;
  };
  const Case cases[] = {
      {"help, stdout closed", {"-h"}, Stream::closed, Stream::pipe},
      {"help, stdout a closed pipe", {"-h"}, Stream::broken_pipe, Stream::pipe},
      {"list, stdout closed", {"-l", archive}, Stream::closed, Stream::pipe},
      {"list, stdout a closed pipe",
       {"-l", archive},
       Stream::broken_pipe,
       Stream::pipe},
      {"extract, stdout closed", {archive}, Stream::closed, Stream::pipe},
      {"extract, stdout a closed pipe",
       {archive},
       Stream::broken_pipe,
       Stream::pipe},
      {"extract, both closed", {archive}, Stream::closed, Stream::closed},
      {"failure, stderr closed", {missing}, Stream::pipe, Stream::closed},
      {"failure, stderr a closed pipe",
       {missing},
       Stream::pipe,
       Stream::broken_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const RunResult r =
        run_tool(c.args, {.cwd = work.path(), .out = c.out, .err = c.err});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    if (c.out == Stream::pipe) {
      EXPECT_EQ(r.out, start_text(missing));
    }
    if (c.err == Stream::pipe) {
      EXPECT_EQ(r.err.rfind("crau-unpack: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The run stops at its first message: nothing is extracted.
    EXPECT_TRUE(list_dir(work.path()).empty());
  }
}
// ---------------------------------------------------------------------------
// Partition names on a terminal.

// The terminal's output processing turns "\n" into "\r\n"; undo it.
std::string from_terminal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Drops what the status line on a terminal's standard error writes during a
// long extraction: each "\r", text, "\033[K" (after from_terminal, so the
// "\r" starts no line break).
std::string without_status_line(std::string text) {
  for (std::size_t at; (at = text.find('\r')) != std::string::npos;) {
    const std::size_t end = text.find("\033[K", at);
    text.erase(at, end == std::string::npos ? 1 : end + 3 - at);
  }
  return text;
}

// Whether `text` holds a control character other than the line break: a byte
// 0x00-0x1F or 0x7F, or U+0080 to U+009F in UTF-8 (C2 80 to C2 9F).
bool has_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

struct ShownName {
  std::string raw;
  std::string on_terminal;
};

const std::vector<ShownName>& shown_names() {
  static const std::vector<ShownName> names = {
      {"\x1b]0;x\x07", "?]0;x?"},
      {"\x1b[2J\x1b[31mred", "?[2J?[31mred"},
      {"a\x01"
       "b\x1f\x7f",
       "a?b??"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"\tcr\r", "?cr?"},
      {"c1\xc2\x80\xc2\x85\xc2\x9f", "c1???"},
      // Bidirectional overrides and isolates, which reorder what follows.
      {"txt.\xe2\x80\xae"
       "gpj",
       "txt.?gpj"},
      {"\xe2\x81\xa7x\xe2\x81\xa9\xe2\x80\xaay\xe2\x80\xac", "?x??y?"},
      // Not control characters: shown as they are.
      {"系统\xc2\xa0é…", "系统\xc2\xa0é…"},
      {"plain", "plain"},
  };
  return names;
}

TEST(TerminalNames, ListedNames) {
  ArchiveBuilder builder;
  std::string raw_lines;
  std::string terminal_lines;
  for (const ShownName& name : shown_names()) {
    builder.partition(name.raw, "");
    raw_lines += name.raw + "\n";
    terminal_lines += name.on_terminal + "\n";
  }
  TempDir store;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());
  const std::string frame_start = start_text(archive);
  const std::string frame_end = end_text(archive);

  const RunResult piped = run_tool({"-l", archive});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, frame_start + raw_lines + frame_end);

  const RunResult shown =
      run_tool({"-l", archive}, {.cwd = "", .out = Stream::terminal});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(from_terminal(shown.out), frame_start + terminal_lines + frame_end);
  EXPECT_FALSE(has_control(from_terminal(shown.out)));
}

// The progress line follows standard output, the diagnostic standard error,
// each by whether its own stream is a terminal; the image files keep the raw
// names.
TEST(TerminalNames, ProgressLineAndDiagnostic) {
  const std::string good = "\x1b[2J\xc2\x9bgood";
  const std::string good_shown = "?[2J?good";
  const std::string bad = "bad\x1b]0;x\x07";
  const std::string bad_shown = "bad?]0;x?";
  const std::string image = test_image(3000, 9);
  ArchiveBuilder builder;
  builder.partition(good, image).partition(bad, image);
  builder.last_partition().mutable_new_partition_info()->set_hash(
      sha256_of("other"));
  TempDir store;
  const std::string archive = store / "update.bin";
  write_file(archive, builder.build());

  struct Case {
    const char* name;
    Stream out, err;
  };
  const Case cases[] = {
      {"both pipes", Stream::pipe, Stream::pipe},
      {"both terminals", Stream::terminal, Stream::terminal},
      {"stdout a terminal", Stream::terminal, Stream::pipe},
      {"stderr a terminal", Stream::pipe, Stream::terminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const RunResult r =
        run_tool({archive}, {.cwd = work.path(), .out = c.out, .err = c.err});
    const bool out_tty = c.out == Stream::terminal;
    const bool err_tty = c.err == Stream::terminal;

    RunResult seen = r;
    seen.out = out_tty ? from_terminal(r.out) : r.out;
    seen.err = err_tty ? without_status_line(from_terminal(r.err)) : r.err;
    expect_failure(seen,
                   start_text(archive) + progress(out_tty ? good_shown : good) +
                       progress(out_tty ? bad_shown : bad),
                   {std::string(check_text(Check::partition_hash_mismatch)),
                    err_tty ? bad_shown : bad});
    EXPECT_FALSE(out_tty && has_control(seen.out));
    EXPECT_FALSE(err_tty && has_control(seen.err));
    expect_file(work / (good + ".img"), image);
    expect_file(work / (bad + ".img"), image);
    EXPECT_EQ(list_dir(work.path()).size(), 2u);
  }
}

}  // namespace
}  // namespace crau::testing
