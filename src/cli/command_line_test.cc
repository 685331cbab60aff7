/*
 * Pins down how words map to a mode, a path and a partition name. The tables are split by word
 * count, because the count decides both whether a path is taken and whether an option is complete.
 * Each row goes through expect_parses, which compares all three results, and a last test covers
 * the argc/argv form.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crau {
namespace {

// Gives modes as text, so that a failed comparison prints "list_names" rather than a bare number.
const char* mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::show_help:
      return "show_help";
    case RunMode::extract_all:
      return "extract_all";
    case RunMode::list_names:
      return "list_names";
    case RunMode::extract_named:
      return "extract_named";
    case RunMode::check_only:
      return "check_only";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Brackets make empty words and stray spaces visible in a failure: the words "crau-unpack" and "-l
// " give "n=2: [crau-unpack] [-l ]".
std::string describe(const std::vector<std::string>& words) {
  std::string out = "n=" + std::to_string(words.size()) + ":";
  for (const std::string& word : words) out += " [" + word + "]";
  return out;
}

// One row of a table: the words given and the three results expected of them. An absent file_name
// differs from an empty one, which "-d" with an empty word 2 yields.
struct Case {
  std::vector<std::string> words;  // word 0 included
  RunMode mode;
  std::string file;
  std::optional<std::string> file_name;
};

void expect_parses(const Case& c) {
  // Every row shares the expectations below, so the trace is what tells which row failed.
  SCOPED_TRACE(describe(c.words));
  const CommandLine parsed = parse_command_line(c.words);
  EXPECT_STREQ(mode_name(parsed.mode), mode_name(c.mode));
  EXPECT_EQ(parsed.file, c.file);
  EXPECT_EQ(parsed.file_name, c.file_name);
}

constexpr auto kHelp = RunMode::show_help;
constexpr auto kAll = RunMode::extract_all;
constexpr auto kList = RunMode::list_names;
constexpr auto kNamed = RunMode::extract_named;
constexpr auto kCheck = RunMode::check_only;
// Stands for no partition name, expected in every mode but extract_named.
const std::optional<std::string> kNone;

// With two words, word 1 is both the option and the last word, so "-h" is expected as the file as
// well. Neither "-d" nor "-l" has enough words here, and both fall back to help.
TEST(ParseCommandLine, OneOrTwoWords) {
  const Case kCases[] = {
      {{}, kHelp, "", kNone},
      {{"crau-unpack"}, kHelp, "", kNone},
      {{"crau-unpack", "-h"}, kHelp, "-h", kNone},
      {{"crau-unpack", "--help"}, kHelp, "--help", kNone},
      {{"crau-unpack", "-d"}, kHelp, "-d", kNone},
      {{"crau-unpack", "-l"}, kHelp, "-l", kNone},
      {{"crau-unpack", "update.bin"}, kAll, "update.bin", kNone},
      {{"crau-unpack", ""}, kAll, "", kNone},
      // Options compare whole and case-sensitively; the rest are paths.
      {{"crau-unpack", "-H"}, kAll, "-H", kNone},
      {{"crau-unpack", "--HELP"}, kAll, "--HELP", kNone},
      {{"crau-unpack", "-L"}, kAll, "-L", kNone},
      {{"crau-unpack", "-D"}, kAll, "-D", kNone},
      {{"crau-unpack", "-help"}, kAll, "-help", kNone},
      {{"crau-unpack", "-l "}, kAll, "-l ", kNone},
      {{"crau-unpack", "-"}, kAll, "-", kNone},
      {{"crau-unpack", "--"}, kAll, "--", kNone},
      // No trimming or expansion of the path.
      {{"crau-unpack", " ~/a b.bin\t"}, kAll, " ~/a b.bin\t", kNone},
  };
  for (const Case& c : kCases) expect_parses(c);
}

// Three words complete "-l" but not "-d", which shows help while "boot" still lands in file. A
// first word that is no option now means check_only, where alone it meant extract_all.
TEST(ParseCommandLine, ThreeWords) {
  const Case kCases[] = {
      {{"crau-unpack", "-h", "update.bin"}, kHelp, "update.bin", kNone},
      {{"crau-unpack", "--help", "update.bin"}, kHelp, "update.bin", kNone},
      {{"crau-unpack", "-d", "boot"}, kHelp, "boot", kNone},
      {{"crau-unpack", "-l", "update.bin"}, kList, "update.bin", kNone},
      {{"crau-unpack", "-l", ""}, kList, "", kNone},
      {{"crau-unpack", "-l", "-l"}, kList, "-l", kNone},
      {{"crau-unpack", "-l", "-h"}, kList, "-h", kNone},
      // An option after word 1 is an ordinary word: here the path.
      {{"crau-unpack", "update.bin", "-l"}, kCheck, "-l", kNone},
      {{"crau-unpack", "update.bin", "-h"}, kCheck, "-h", kNone},
      {{"crau-unpack", "x", "update.bin"}, kCheck, "update.bin", kNone},
      {{"crau-unpack", "", ""}, kCheck, "", kNone},
      {{"crau-unpack", "-L", "update.bin"}, kCheck, "update.bin", kNone},
      {{"crau-unpack", "--HELP", "update.bin"}, kCheck, "update.bin", kNone},
  };
  for (const Case& c : kCases) expect_parses(c);
}

// Only "-d" is complete with four words: word 2 is the partition name and word 3 the path, even
// when they look like options. "-l" has one word too many and shows help.
TEST(ParseCommandLine, FourWords) {
  const Case kCases[] = {
      {{"crau-unpack", "-h", "a", "b"}, kHelp, "b", kNone},
      {{"crau-unpack", "--help", "a", "b"}, kHelp, "b", kNone},
      {{"crau-unpack", "-d", "boot", "update.bin"},
       kNamed,
       "update.bin",
       "boot"},
      {{"crau-unpack", "-d", "", ""}, kNamed, "", ""},
      {{"crau-unpack", "-d", "-l", "-h"}, kNamed, "-h", "-l"},
      {{"crau-unpack", "-d", "-d", "-d"}, kNamed, "-d", "-d"},
      {{"crau-unpack", "-l", "a", "update.bin"}, kHelp, "update.bin", kNone},
      {{"crau-unpack", "x", "-d", "update.bin"}, kCheck, "update.bin", kNone},
      {{"crau-unpack", "-D", "boot", "update.bin"},
       kCheck,
       "update.bin",
       kNone},
      {{"crau-unpack", "", "", ""}, kCheck, "", kNone},
  };
  for (const Case& c : kCases) expect_parses(c);
}

// Beyond four words the file stays empty, but the mode is still chosen: the options give help and
// anything else check_only.
TEST(ParseCommandLine, FiveOrMoreWordsHaveNoPath) {
  const Case kCases[] = {
      {{"crau-unpack", "-h", "a", "b", "c"}, kHelp, "", kNone},
      {{"crau-unpack", "--help", "a", "b", "c"}, kHelp, "", kNone},
      {{"crau-unpack", "-d", "boot", "update.bin", "c"}, kHelp, "", kNone},
      {{"crau-unpack", "-l", "a", "b", "update.bin"}, kHelp, "", kNone},
      {{"crau-unpack", "x", "a", "b", "update.bin"}, kCheck, "", kNone},
      {{"crau-unpack", "-h", "a", "b", "c", "d"}, kHelp, "", kNone},
      {{"crau-unpack", "--help", "a", "b", "c", "d"}, kHelp, "", kNone},
      {{"crau-unpack", "-d", "boot", "a", "b", "update.bin"}, kHelp, "", kNone},
      {{"crau-unpack", "-l", "a", "b", "c", "update.bin"}, kHelp, "", kNone},
      {{"crau-unpack", "x", "a", "b", "c", "update.bin"}, kCheck, "", kNone},
  };
  for (const Case& c : kCases) expect_parses(c);
}

// Covers the overload that copies argv into words, with the one mode that fills every field.
TEST(ParseCommandLine, ArgvFormMatchesWords) {
  const char* const argv[] = {"crau-unpack", "-d", "system", "update.bin"};
  const CommandLine parsed = parse_command_line(4, argv);
  EXPECT_EQ(parsed.mode, RunMode::extract_named);
  EXPECT_EQ(parsed.file, "update.bin");
  EXPECT_EQ(parsed.file_name, "system");
}

}  // namespace
}  // namespace crau
