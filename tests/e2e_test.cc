// Runs the built crau-unpack on archives assembled in memory and compares
// everything a user sees: standard output byte for byte, the exit status,
// standard error and the files in the working directory afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/failure.h"
#include "cli/messages.h"
#include "testing/archive_builder.h"
#include "tool_runner.h"

namespace crau::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The fixed failure texts that reach the diagnostic.

// Everything under a directory: files with their bytes, directories as
// "name/" with no content, symbolic links as "-> target".
using Files = std::map<std::string, std::string>;

// Walks the tree below `dir` and keys each entry by its path relative to it, so "work/sub/" and
// "work/boot.img" appear as such. The map is ordered by key, which makes the result independent of
// the order the file system lists entries in. The iterator is the throwing kind: a directory that
// cannot be walked ends the test with an exception, not with a partial map.
Files files_in(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    // The link test has to come first, because is_directory() follows links: a link to a directory
    // would otherwise be recorded as a directory, and a link to a file by the bytes of its target.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      // The trailing slash keeps an empty directory apart from an empty file of the same name,
      // since both have no content.
      files[name + "/"] = "";
    } else {
      // A file that cannot be read is recorded with empty content, so it fails the comparison
      // wherever the expected file has bytes.
      files[name] = read_file(entry.path().string()).value_or("");
    }
  }
  return files;
}

// `base` with `more` added.
Files with(Files base, const Files& more) {
  // On a name that is in both maps, `more` wins. `base` is a copy, so the caller's map stays as it
  // was.
  for (const auto& [name, bytes] : more) base[name] = bytes;
  return base;
}

// Prints file maps by name and size, not by their (binary) content.
std::string describe(const Files& files) {
  // Two maps that differ in content alone, with equal names and sizes, give the same text here;
  // the comparison itself is made on the bytes by expect_files.
  std::string text;
  for (const auto& [name, bytes] : files) {
    text += "  " + name + " (" + std::to_string(bytes.size()) + " bytes)\n";
  }
  return text.empty() ? "  (nothing)\n" : text;
}

// Demands that the whole tree equals `expected`: a leftover or unexpected file fails it just as a
// missing or altered one does. This is how the tests show that a run wrote nothing beyond what
// they name. The maps are compared inside EXPECT_TRUE because EXPECT_EQ would print the binary
// contents.
void expect_files(const std::string& dir, const Files& expected) {
  const Files actual = files_in(dir);
  EXPECT_TRUE(actual == expected) << "files:\n"
                                  << describe(actual) << "expected:\n"
                                  << describe(expected);
}

// Adds a partition that check_partition refuses by `check`: a MOVE
// operation for unsupported_op, a gap in its blocks for not_contiguous.
void add_failing(ArchiveBuilder& builder, const std::string& name,
                 Check check) {
  // 8192 bytes cut at 4096 give two operations, on destination blocks 0 and 1. The second one must
  // exist for the edits below, which leave the first one valid.
  builder.partition(name, test_image(8192, 90), InstallOperation::REPLACE,
                    4096);
  InstallOperation& second = *builder.last_partition().mutable_operations(1);
  if (check == Check::unsupported_op) {
    second.set_type(InstallOperation::MOVE);
  } else {
    // The first operation covers block 0, so moving the second from block 1 to block 2 leaves
    // block 1 uncovered. Every check other than unsupported_op takes this branch.
    second.mutable_dst_extents(0)->set_start_block(2);
  }
}

// Two partitions, plain and xz, as most command-line cases use them.
const std::string kBoot = test_image(5000, 1);
// At an operation size of 4096, these 12288 bytes become three xz operations, while the 5000 bytes
// of kBoot stay one plain operation that does not fill its last block.
const std::string kVendor = test_image(3 * 4096, 2);

// The order of the two calls matters: the tests expect names, progress texts and extraction in
// archive order, boot before vendor.
std::string two_partitions() {
  return ArchiveBuilder()
      .partition("boot", kBoot)
      .partition("vendor", kVendor, InstallOperation::REPLACE_XZ, 4096)
      .build();
}

// The help text as help_text() makes it (its bytes are pinned in
// src/cli/messages_test.cc), showing the word that each case expects.
TEST(CommandLine, ShowsHelpWithoutOpeningAnything) {
  // `shown` is the word that the help text is expected to name. With one to three arguments it is
  // the last of them, and with none or with four and more it is empty.
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // The table also marks where the option words stop selecting a mode: -d with one or two
  // arguments after it fewer or more than its name and path gives help, and so does -l followed by
  // two words instead of a path alone. "missing.bin" gives a successful run because the help path
  // does not open the file it names.
  const Case kCases[] = {
      {{}, ""},
      {{"-h"}, "-h"},
      {{"--help"}, "--help"},
      {{"-d"}, "-d"},
      {{"-l"}, "-l"},
      {{"-h", "u.bin"}, "u.bin"},
      {{"--help", "u.bin"}, "u.bin"},
      {{"-h", "missing.bin"}, "missing.bin"},
      {{"-h", ""}, ""},
      {{"-d", "u.bin"}, "u.bin"},
      {{"-h", "boot", "u.bin"}, "u.bin"},
      {{"--help", "a", "b"}, "b"},
      {{"-l", "boot", "u.bin"}, "u.bin"},
      {{"-l", "u.bin", "b"}, "b"},
      {{"-h", "-d", "boot", "u.bin"}, ""},
      {{"-d", "boot", "u.bin", "u.bin"}, ""},
      {{"-l", "u.bin", "u.bin", "u.bin"}, ""},
      {{"--help", "a", "b", "c", "d"}, ""},
  };
  const std::string archive = two_partitions();
  for (const Case& c : kCases) {
    // The brackets make empty words and the case without arguments readable in a failure message.
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    TempDir dir;
    write_file(dir / "u.bin", archive);
    expect_success(run_tool(c.args, {.cwd = dir.path()}), help_text(c.shown));
    // The archive is there to be extracted, so finding it alone afterwards shows that help did not
    // start any work on it.
    expect_files(dir.path(), {{"u.bin", archive}});
  }
}

// A single argument that is not one of the exact option spellings is taken as the path of an
// archive to extract. Letter case counts, and "--" does not end the options; it is a file name
// like the others here.
TEST(CommandLine, OtherWordsInPlaceOneAreArchivePaths) {
  const std::string archive = two_partitions();
  // The file is created under the very word that is passed, so the run succeeds only if the tool
  // opens the word unchanged.
  for (const std::string word : {"-H", "-L", "-D", "--HELP", "-x", "--"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    write_file(dir / word, archive);
    expect_success(run_tool({word}, {.cwd = dir.path()}),
                   start_text(word) + progress("boot") + progress("vendor") +
                       end_text(word));
    expect_files(
        dir.path(),
        {{word, archive}, {"boot.img", kBoot}, {"vendor.img", kVendor}});
  }
}

// Covers the modes by the number and position of the words. The last word is the archive's path; a
// sole path extracts everything, "-l" before it lists, "-d" and a name before it extract by name,
// and other combinations of two or three arguments check the partitions without printing or
// writing anything between the two messages.
TEST(Run, PrintsTheFrameOfEachMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;  // between the start and the end message
    Files written;
  };
  // A name that matches no partition is not an error: the frame is printed and the run succeeds.
  // Names are compared exactly, so "BOOT" does not select "boot", and an empty name selects
  // nothing here because both partitions have names.
  const Case kCases[] = {
      {"extract_all",
       {"u.bin"},
       progress("boot") + progress("vendor"),
       {{"boot.img", kBoot}, {"vendor.img", kVendor}}},
      {"list_names", {"-l", "u.bin"}, "boot\nvendor\n", {}},
      {"extract_named",
       {"-d", "vendor", "u.bin"},
       progress("vendor"),
       {{"vendor.img", kVendor}}},
      {"extract_named, no match", {"-d", "nothing", "u.bin"}, "", {}},
      {"extract_named, other letter case", {"-d", "BOOT", "u.bin"}, "", {}},
      {"extract_named, empty name", {"-d", "", "u.bin"}, "", {}},
      {"check_only, three words", {"x", "u.bin"}, "", {}},
      {"check_only, four words", {"x", "y", "u.bin"}, "", {}},
      {"check_only, hyphenated word", {"-x", "u.bin"}, "", {}},
      {"check_only, options after word 1", {"x", "-l", "u.bin"}, "", {}},
      {"check_only, path first", {"u.bin", "-d", "u.bin"}, "", {}},
  };
  const std::string archive = two_partitions();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "u.bin", archive);
    expect_success(run_tool(c.args, {.cwd = dir.path()}),
                   start_text("u.bin") + c.body + end_text("u.bin"));
    // The archive itself is part of the expected files, so each case also shows that its bytes
    // were left alone.
    expect_files(dir.path(), with({{"u.bin", archive}}, c.written));
  }
}

// An option word counts as an option in first place only. After a path, "-l" is the last word and
// therefore the archive to open, which these two halves show by its absence and by its presence.
TEST(CommandLine, PathThenDashLChecksAFileNamedDashL) {
  const std::string archive = two_partitions();
  {
    SCOPED_TRACE("no file named -l");
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // The start message is already on standard output when the open fails, and the end message
    // does not follow. The diagnostic must contain both the path as typed and the system's text
    // for ENOENT.
    expect_failure(run_tool({"u.bin", "-l"}, {.cwd = dir.path()}),
                   start_text("-l"), {"-l", std::strerror(ENOENT)});
    expect_files(dir.path(), {{"u.bin", archive}});
  }
  {
    SCOPED_TRACE("a file named -l");
    TempDir dir;
    write_file(dir / "u.bin", archive);
    write_file(dir / "-l", archive);
    // Two words without a leading option select the checking mode, so there are no progress texts
    // and no images even though the archive is a full one.
    expect_success(run_tool({"u.bin", "-l"}, {.cwd = dir.path()}),
                   start_text("-l") + end_text("-l"));
    expect_files(dir.path(), {{"u.bin", archive}, {"-l", archive}});
  }
}

TEST(CommandLine, FiveWordsOrAnEmptyWordOpenTheEmptyPath) {
  // The words are counted with the program's own name, so four arguments make five words. From
  // there on the arguments are not interpreted, and the path is empty just as for the single empty
  // argument in the last case.
  const std::vector<std::string> kCases[] = {
      {"u.bin", "u.bin", "u.bin", "u.bin"},
      {"x", "-l", "-d", "boot", "u.bin"},
      {""},
  };
  const std::string archive = two_partitions();
  for (const auto& args : kCases) {
    SCOPED_TRACE(args.size());
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // Opening an empty path fails with ENOENT. The valid u.bin beside it is what the run would
    // find if one of the words were used as a path after all.
    expect_failure(run_tool(args, {.cwd = dir.path()}), start_text(""),
                   {std::strerror(ENOENT)});
    expect_files(dir.path(), {{"u.bin", archive}});
  }
}

TEST(Run, FailsBeforeThePartitions) {
  // What to put at a.bin before the run: a file with the case's bytes, nothing, or a directory.
  enum class Make { file, nothing, directory };
  struct Case {
    const char* name;
    Make make;
    std::string bytes;
    std::vector<std::string> parts;  // of the diagnostic
  };
  // A valid manifest, from which the last case below cuts three bytes while its header still
  // announces the full size.
  const std::string manifest =
      ArchiveBuilder().partition("boot", kBoot).manifest().SerializeAsString();
  // The cases follow the order in which the file is read: open, magic, version, manifest size,
  // signature size, manifest. The byte-swapped version puts 2 into the top byte of a big-endian
  // 64-bit number, which is 2 * 2^56 = 144115188075855872. In the overlong manifest, a one-byte
  // key, a length of 5 and the two bytes "ab" make the announced 4 bytes, three short of the
  // length. The literals with zero bytes need the s suffix, or they would end at the first zero.
  const Case kCases[] = {
      {"no such file", Make::nothing, "", {"a.bin", std::strerror(ENOENT)}},
      {"a directory", Make::directory, "", {"a.bin", std::strerror(EISDIR)}},
      {"empty file", Make::file, "", {"magic"}},
      {"three bytes of the magic", Make::file, "CrA", {"magic"}},
      {"magic in upper case",
       Make::file,
       "CRAU" + be64(2) + be64(0) + be32(0),
       {"magic"}},
      {"version 3", Make::file, fixed_header(3, 0, 0), {"version", "3"}},
      {"version 2 stored little-endian",
       Make::file,
       "CrAU" + "\x02"s + std::string(7, '\0') + be64(0) + be32(0),
       {"version", "144115188075855872"}},
      {"file ends in the version",
       Make::file,
       "CrAU\0\0\0\0\0"s,
       {"short integer read"}},
      {"file ends in the manifest size",
       Make::file,
       "CrAU" + be64(2) + "\0\0"s,
       {"short integer read"}},
      {"file ends in the signature size",
       Make::file,
       "CrAU" + be64(2) + be64(0) + "\0\0\0"s,
       {"short integer read"}},
      {"manifest length runs past its end",
       Make::file,
       fixed_header(2, 4, 0) + key(13, 2) + varint(5) + "ab",
       {"manifest", "decode"}},
      {"manifest with wire type 7",
       Make::file,
       fixed_header(2, 1, 0) + key(1, 7),
       {"manifest", "decode"}},
      {"file ends inside a partition",
       Make::file,
       fixed_header(2, manifest.size(), 0) +
           manifest.substr(0, manifest.size() - 3),
       {"manifest", "decode"}},
  };
  // Extraction and listing are expected to fail alike, since both stop before a partition is
  // reached.
  const std::vector<std::string> kModes[] = {{"a.bin"}, {"-l", "a.bin"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files before;
    if (c.make == Make::file) {
      write_file(dir / "a.bin", c.bytes);
      before["a.bin"] = c.bytes;
    } else if (c.make == Make::directory) {
      fs::create_directory(dir / "a.bin");
      before["a.bin/"] = "";
    }
    // Both modes run in the same directory, which works because a failed run must leave it as it
    // was; the check after each run confirms that before the next one starts.
    for (const auto& args : kModes) {
      SCOPED_TRACE(args.front());
      expect_failure(run_tool(args, {.cwd = dir.path()}), start_text("a.bin"),
                     c.parts);
      expect_files(dir.path(), before);
    }
  }
}

// With nothing in `partitions` there is nothing to print between the two messages, whatever the
// mode, and even "-d boot" succeeds without a match.
TEST(Run, ManifestWithoutPartitionsPrintsOnlyTheFrame) {
  ArchiveBuilder with_signature;
  with_signature.signature("signature");
  // MOVE is refused with unsupported_op when it stands in a partition, so success here shows that
  // these lists are not run through the same check.
  ArchiveBuilder top_level_operations;
  // Operations outside `partitions` are never looked at, not even checked.
  top_level_operations.manifest().add_install_operations()->set_type(
      InstallOperation::MOVE);
  top_level_operations.manifest().add_kernel_install_operations()->set_type(
      InstallOperation::BSDIFF);
  // The smallest valid archive is the fixed header alone: 4 bytes of magic, 8 of version, 8 of
  // manifest size and 4 of signature size, with both sizes zero.
  const std::pair<const char*, std::string> kArchives[] = {
      {"the 24-byte archive", fixed_header(2, 0, 0)},
      {"block size and signature", with_signature.build()},
      {"top-level operations only", top_level_operations.build()},
  };
  const std::vector<std::string> kModes[] = {
      {"e.bin"}, {"-l", "e.bin"}, {"-d", "boot", "e.bin"}, {"x", "e.bin"}};
  for (const auto& [name, archive] : kArchives) {
    SCOPED_TRACE(name);
    for (const auto& args : kModes) {
      SCOPED_TRACE(args.front());
      TempDir dir;
      write_file(dir / "e.bin", archive);
      // The text is spelled out, not built with start_text and end_text, so this expectation does
      // not move along when those functions change.
      expect_success(run_tool(args, {.cwd = dir.path()}),
                     "开始解析e.bin文件……\n\n\n解析e.bin文件完成。\n");
      expect_files(dir.path(), {{"e.bin", archive}});
    }
  }
}

// Partitions are checked one after another in archive order, whether or not the mode selects them,
// and the first refusal ends the run. What was printed and written for earlier partitions stays.
TEST(Run, FailingPartitionEndsTheWalk) {
  // a and b pass, c fails its check, d would pass.
  const std::string kA = test_image(4096, 11);
  const std::string kB = test_image(6000, 12);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;  // after the start message
    Files written;
  };
  // Asking for "d" yields nothing although d is valid, because the walk stops at c. Asking for "a"
  // extracts it and still fails, because the walk goes on after a match. No progress text for c
  // appears: the check comes before the extraction begins.
  const Case kCases[] = {
      {"list_names", {"-l", "u.bin"}, "a\nb\n", {}},
      {"extract_all",
       {"u.bin"},
       progress("a") + progress("b"),
       {{"a.img", kA}, {"b.img", kB}}},
      {"check_only", {"x", "u.bin"}, "", {}},
      {"extract_named before the failure",
       {"-d", "a", "u.bin"},
       progress("a"),
       {{"a.img", kA}}},
      {"extract_named of the failing one", {"-d", "c", "u.bin"}, "", {}},
      {"extract_named after the failure", {"-d", "d", "u.bin"}, "", {}},
      {"extract_named matching nothing", {"-d", "z", "u.bin"}, "", {}},
  };
  // The whole table runs once for each way to make c invalid, so the outcome must not depend on
  // which check refuses it.
  for (const Check check : {Check::unsupported_op, Check::not_contiguous}) {
    const std::string message(check_text(check));
    SCOPED_TRACE(message);
    ArchiveBuilder builder;
    builder.partition("a", kA).partition("b", kB, InstallOperation::REPLACE_BZ);
    // The order of the calls puts c between the valid partitions; add_failing edits the last
    // partition, so it has to finish before d is added.
    add_failing(builder, "c", check);
    builder.partition("d", test_image(4096, 14));
    const std::string archive = builder.build();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      write_file(dir / "u.bin", archive);
      expect_failure(run_tool(c.args, {.cwd = dir.path()}),
                     start_text("u.bin") + c.body, {message});
      expect_files(dir.path(), with({{"u.bin", archive}}, c.written));
    }
  }
}

// The sizes are chosen around block and operation borders: kBz makes five operations of 12288
// bytes, kXz one of 65536 and one of 4464, and kMixed ends 100 bytes into its fourth block. The
// images must come out at their exact length, without padding to whole blocks.
TEST(Run, ExtractsEveryImageExactly) {
  const std::string kPlain = test_image(10000, 21);
  const std::string kBz = test_image(5 * 3 * 4096, 22);
  const std::string kXz = test_image(70000, 23);
  const std::string kLzma = test_image(9000, 24);
  const std::string kMixed = test_image(3 * 4096 + 100, 25);
  ArchiveBuilder builder;
  builder.partition("plain", kPlain)
      .partition("bz", kBz, InstallOperation::REPLACE_BZ, 3 * 4096)
      .partition("xz", kXz, InstallOperation::REPLACE_XZ, 16 * 4096)
      .partition("empty", "");
  // The xz decoder also takes the older lzma container.
  builder.partition("lzma", "");
  // 9000 bytes need three blocks of 4096, hence the extent (0, 3). The operation is appended by
  // hand because partition() compresses REPLACE_XZ data as xz.
  builder.operation(builder.last_partition(), InstallOperation::REPLACE_XZ,
                    lzma_alone_compress(kLzma), 0, 3);
  // partition() was given an empty image, so its digest has to be replaced by that of the
  // decompressed bytes, or the final verification would refuse the image.
  builder.last_partition().mutable_new_partition_info()->set_hash(
      sha256_of(kLzma));
  // One operation of each kind in a single partition.
  builder.partition("mixed", "");
  PartitionUpdate& mixed = builder.last_partition();
  builder.operation(mixed, InstallOperation::REPLACE_BZ,
                    bzip2_compress(kMixed.substr(0, 4096)), 0, 1);
  builder.operation(mixed, InstallOperation::REPLACE, kMixed.substr(4096, 4096),
                    1, 1);
  // The remaining 4196 bytes take blocks 2 and 3. Together the three extents run from block 0 to 3
  // without a gap, as the contiguity check demands.
  builder.operation(mixed, InstallOperation::REPLACE_XZ,
                    xz_compress(kMixed.substr(8192)), 2, 2);
  mixed.mutable_new_partition_info()->set_hash(sha256_of(kMixed));
  // The signature lies between the manifest and the data, so a nonempty one moves the data by 100
  // bytes. The images come out right only if the tool counts its size in.
  builder.signature(std::string(100, '\x7f'));
  const std::string archive = builder.build();

  TempDir dir;
  write_file(dir / "u.bin", archive);
  // An existing image file longer than its image ends up holding the image
  // alone.
  write_file(dir / "plain.img", std::string(50000, 'x'));
  // The empty partition gets its progress text and an empty image file like any other.
  expect_success(run_tool({"u.bin"}, {.cwd = dir.path()}),
                 start_text("u.bin") + progress("plain") + progress("bz") +
                     progress("xz") + progress("empty") + progress("lzma") +
                     progress("mixed") + end_text("u.bin"));
  expect_files(dir.path(), {{"u.bin", archive},
                            {"plain.img", kPlain},
                            {"bz.img", kBz},
                            {"xz.img", kXz},
                            {"empty.img", ""},
                            {"lzma.img", kLzma},
                            {"mixed.img", kMixed}});
}

// The bytes that `hex` spells, two digits each.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Reads pairs from the left: "cd10" gives the bytes 205 and 16. A single digit left at the end
  // is ignored, and std::stoi throws if a pair does not start with a number.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// An image past 4 GiB: offsets, sizes and the digest's length past 32 bits,
// as a 32-bit build must handle them. Zeros compressed by xz make the bulk
// (16 MiB each, a few kB stored); the last block, at 4 GiB exactly, is
// stored as it is, where a position cut to 32 bits would put it at 0. Its
// digest is given, not computed, which would take minutes under an emulator:
//   { head -c 4294967296 /dev/zero;
//     yes abcdefghijklmnopqrstuvw | tr -d '\n' | head -c 4096; } | sha256sum
TEST(LargeImage, PastFourGiBIsWrittenWholeAndVerified) {
  // 16 MiB times 256 is 4294967296 bytes, and each chunk spans 16777216 / 4096 = 4096 blocks. The
  // 64-bit type is what keeps these products whole on a 32-bit build.
  constexpr std::uint64_t kChunk = std::uint64_t{16} << 20;
  constexpr std::uint64_t kChunks = 256;
  constexpr std::uint64_t kBlocksPerChunk = kChunk / 4096;
  constexpr std::uint64_t kFourGiB = kChunk * kChunks;
  // One chunk is compressed once and used for all 256 operations, which keeps both the test's
  // memory and its running time small.
  const std::string stored =
      xz_compress_fast(std::string(static_cast<std::size_t>(kChunk), '\0'));
  const std::string tail = pattern_image(4096);
  ArchiveBuilder builder;
  builder.partition("large", "");
  PartitionUpdate& large = builder.last_partition();
  // Chunk i starts at block i * 4096, so the last one, 255, starts at block 1044480 and ends right
  // before block 1048576, where the tail goes.
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    builder.operation(large, InstallOperation::REPLACE_XZ, stored,
                      i * kBlocksPerChunk, kBlocksPerChunk);
  }
  builder.operation(large, InstallOperation::REPLACE, tail,
                    kChunks * kBlocksPerChunk, 1);
  large.mutable_new_partition_info()->set_size(kFourGiB + 4096);
  // This digest belongs to exactly these zeros followed by pattern_image(4096). A change to the
  // chunk sizes, the count or the pattern calls for a new one, made with the command above.
  large.mutable_new_partition_info()->set_hash(from_hex(
      "cd101402739e2bdbc737a4beca33be641f4340ac1ba0f5c0342461b25b98b695"));

  TempDir dir;
  write_file(dir / "u.bin", builder.build());
  // The tool verifies the digest of the whole image: success says that
  // every byte is in place.
  expect_success(run_tool({"u.bin"}, {.cwd = dir.path(), .quiet_seconds = 900}),
                 start_text("u.bin") + progress("large") + end_text("u.bin"));
  const std::string image = dir / "large.img";
  std::error_code error;
  // The image is not compared through expect_files, which would load it whole into a string; a
  // 32-bit process has no room for that. Its size and the window below are checked instead.
  EXPECT_EQ(fs::file_size(image, error), kFourGiB + 4096) << error.message();
  // And so do the blocks on each side of 4 GiB, read back.
  std::ifstream in(image, std::ios::binary);
  // The filler is neither zero nor meant to match, so bytes that the read does not deliver cannot
  // pass for the expected zeros.
  std::string around(8192, 'x');
  // The window starts at 4294963200 and its 8192 bytes end exactly at the end of the file. The
  // stream stays good because the read does not try to go past it.
  in.seekg(static_cast<std::streamoff>(kFourGiB - 4096));
  in.read(around.data(), static_cast<std::streamsize>(around.size()));
  EXPECT_TRUE(in.good());
  EXPECT_TRUE(around == std::string(4096, '\0') + tail);
}

TEST(Run, PartitionWithoutNameIsTheEmptyName) {
  const std::string kImage = test_image(4096, 35);
  ArchiveBuilder builder;
  builder.partition("", kImage);
  // Removes the field altogether, which differs on the wire from a name set to "". Protobuf's
  // accessor returns the empty string for both, so the image is called ".img" and "-d" with an
  // empty word selects it.
  builder.last_partition().clear_partition_name();
  const std::string archive = builder.build();
  struct Case {
    std::vector<std::string> args;
    std::string body;
    Files written;
  };
  const Case kCases[] = {
      {{"-l", "u.bin"}, "\n", {}},
      {{"u.bin"}, progress(""), {{".img", kImage}}},
      {{"-d", "", "u.bin"}, progress(""), {{".img", kImage}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    write_file(dir / "u.bin", archive);
    expect_success(run_tool(c.args, {.cwd = dir.path()}),
                   start_text("u.bin") + c.body + end_text("u.bin"));
    expect_files(dir.path(), with({{"u.bin", archive}}, c.written));
  }
}

// Names need not be unique. Each match is extracted in archive order into the same file, so the
// last one decides its content.
TEST(Run, SharedNameWritesTheLaterImage) {
  // The first image is longer than the second, 12000 bytes against 5000, so a file that was not
  // cut before the second was written would show a leftover tail.
  const std::string kFirst = test_image(12000, 31);
  const std::string kSecond = test_image(5000, 32);
  const std::string kOther = test_image(4096, 33);
  const std::string archive =
      ArchiveBuilder()
          .partition("boot", kFirst, InstallOperation::REPLACE_XZ)
          .partition("other", kOther)
          .partition("boot", kSecond, InstallOperation::REPLACE_BZ)
          .build();
  {
    SCOPED_TRACE("extract_named");
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // Two progress texts are expected: extraction by name does not stop at the first match.
    expect_success(run_tool({"-d", "boot", "u.bin"}, {.cwd = dir.path()}),
                   start_text("u.bin") + progress("boot") + progress("boot") +
                       end_text("u.bin"));
    expect_files(dir.path(), {{"u.bin", archive}, {"boot.img", kSecond}});
  }
  {
    SCOPED_TRACE("extract_all");
    TempDir dir;
    write_file(dir / "u.bin", archive);
    expect_success(run_tool({"u.bin"}, {.cwd = dir.path()}),
                   start_text("u.bin") + progress("boot") + progress("other") +
                       progress("boot") + end_text("u.bin"));
    expect_files(
        dir.path(),
        {{"u.bin", archive}, {"boot.img", kSecond}, {"other.img", kOther}});
  }
}

TEST(Run, RefusesImageNamesOutsideTheWorkingDirectory) {
  const std::string kBootImage = test_image(4096, 41);
  // The last name holds a zero byte and needs the s suffix; without it the string would end after
  // "a" and be a valid name.
  const std::string kNames[] = {"sub/x", "../escape", "a\\b", "a\0b"s};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string archive = ArchiveBuilder()
                                    .partition("boot", kBootImage)
                                    .partition(name, test_image(4096, 42))
                                    .partition("after", test_image(4096, 43))
                                    .build();
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // The directory that "sub/x" points into does exist, so the refusal cannot come from a missing
    // directory.
    fs::create_directories(dir / "work/sub");
    // The tool runs one level below the directory that is compared, so a file written through
    // "../escape" would be seen. The progress text for the bad name is expected because the
    // refusal comes once its extraction has begun; boot's image stays and "after" is not reached.
    // The wording of the diagnostic is left open.
    expect_failure(run_tool({"../u.bin"}, {.cwd = dir / "work"}),
                   start_text("../u.bin") + progress("boot") + progress(name),
                   {});
    expect_files(dir.path(), {{"u.bin", archive},
                              {"work/", ""},
                              {"work/sub/", ""},
                              {"work/boot.img", kBootImage}});
  }
}

// The output name of partition "boot" leads to the archive being read, by the same path, another
// spelling, a hard link or a symbolic link. Opening it for writing would destroy the input, and
// comparing path texts would miss most of these cases.
TEST(Run, NeverWritesTheArchive) {
  enum class Make { archive_is_image, hard_link, symlink };
  struct Case {
    const char* name;
    Make make;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"archive named boot.img", Make::archive_is_image, {"boot.img"}},
      {"written another way", Make::archive_is_image, {"./boot.img"}},
      {"extract_named", Make::archive_is_image, {"-d", "boot", "boot.img"}},
      {"boot.img a hard link to it", Make::hard_link, {"u.bin"}},
      {"boot.img a symbolic link to it", Make::symlink, {"u.bin"}},
  };
  const std::string archive = ArchiveBuilder()
                                  .partition("boot", test_image(4096, 51))
                                  .partition("after", test_image(4096, 52))
                                  .build();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.make == Make::archive_is_image) {
      write_file(dir / "boot.img", archive);
    } else {
      write_file(dir / "u.bin", archive);
      if (c.make == Make::hard_link) {
        fs::create_hard_link(dir / "u.bin", dir / "boot.img");
      } else {
        // The target is relative and resolves from the link's own directory, where u.bin lies.
        fs::create_symlink("u.bin", dir / "boot.img");
      }
    }
    // Taken after the links are made. Comparing with it later shows that the archive kept its
    // bytes, that the link is still a link, and that after.img was not made.
    const Files before = files_in(dir.path());
    expect_failure(run_tool(c.args, {.cwd = dir.path()}),
                   start_text(c.args.back()) + progress("boot"), {});
    expect_files(dir.path(), before);
  }
}

// A failed extraction does not remove its image file. What remains is the output of the operations
// that finished, and the partitions that follow are not touched.
TEST(Run, ExtractionFailureKeepsWhatWasWritten) {
  const std::string kImage = test_image(3 * 4096, 61);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(PartitionUpdate&);
    std::string left;  // content of the image file afterwards
    std::vector<std::string> parts;
  };
  // The image is three operations of 4096 bytes. A wrong or absent partition digest is noticed
  // after the last of them, so the full image is left; a fault in the second operation leaves the
  // first 4096 bytes. Data past the end of the file is expected as an operation digest mismatch,
  // not as a read error.
  const Case kCases[] = {
      {"image digest differs",
       [](PartitionUpdate& p) {
         p.mutable_new_partition_info()->set_hash(sha256_of("other"));
       },
       kImage,
       {std::string(check_text(Check::partition_hash_mismatch))}},
      {"no new_partition_info",
       [](PartitionUpdate& p) { p.clear_new_partition_info(); },
       kImage,
       {std::string(check_text(Check::partition_hash_mismatch))}},
      {"second operation's digest differs",
       [](PartitionUpdate& p) {
         p.mutable_operations(1)->set_data_sha256_hash(sha256_of("other"));
       },
       kImage.substr(0, 4096),
       {std::string(check_text(Check::operation_hash_mismatch))}},
      {"second operation's data past the end of the file",
       [](PartitionUpdate& p) {
         p.mutable_operations(1)->set_data_offset(1u << 31);
       },
       kImage.substr(0, 4096),
       {std::string(check_text(Check::operation_hash_mismatch))}},
      {"second operation not bzip2 data",
       [](PartitionUpdate& p) {
         // The digest still matches: the decoder is what refuses the data.
         p.mutable_operations(1)->set_type(InstallOperation::REPLACE_BZ);
       },
       kImage.substr(0, 4096),
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string kBefore = test_image(4096, 62);
    ArchiveBuilder builder;
    builder.partition("first", kBefore)
        .partition("boot", kImage, InstallOperation::REPLACE, 4096);
    // At this point the last partition is "boot"; the edit has to come before "after" is added.
    c.edit(builder.last_partition());
    builder.partition("after", test_image(4096, 63));
    const std::string archive = builder.build();
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // What an earlier run left, longer than the image: none of it stays.
    write_file(dir / "boot.img", std::string(kImage.size() + 4096, 'o'));
    expect_failure(run_tool({"u.bin"}, {.cwd = dir.path()}),
                   start_text("u.bin") + progress("first") + progress("boot"),
                   c.parts);
    expect_files(
        dir.path(),
        {{"u.bin", archive}, {"first.img", kBefore}, {"boot.img", c.left}});
  }
}

// Names and checks come from the manifest, so an archive cut right after its metadata is enough
// for listing, for checking and for a name that matches nothing.
TEST(Run, ListingAndCheckingNeedNoDataBlob) {
  ArchiveBuilder builder;
  builder
      .partition("boot", test_image(8192, 71), InstallOperation::REPLACE, 4096)
      .partition("system", test_image(20000, 72), InstallOperation::REPLACE_XZ);
  // The data blob is the tail of the archive, so dropping data().size() bytes from the end leaves
  // the header, manifest and signature.
  const std::string whole = builder.build();
  // The file ends where the data blob would begin.
  const std::string archive =
      whole.substr(0, whole.size() - builder.data().size());
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const Case kCases[] = {
      {{"-l", "u.bin"}, "boot\nsystem\n"},
      {{"x", "u.bin"}, ""},
      {{"-d", "nothing", "u.bin"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    write_file(dir / "u.bin", archive);
    expect_success(run_tool(c.args, {.cwd = dir.path()}),
                   start_text("u.bin") + c.body + end_text("u.bin"));
    expect_files(dir.path(), {{"u.bin", archive}});
  }
  {
    SCOPED_TRACE("extraction does need it");
    TempDir dir;
    write_file(dir / "u.bin", archive);
    // The first read of stored data comes up short, which shows as a digest mismatch of the first
    // operation.
    expect_failure(run_tool({"u.bin"}, {.cwd = dir.path()}),
                   start_text("u.bin") + progress("boot"),
                   {std::string(check_text(Check::operation_hash_mismatch))});
    // The image file is created before the data is read, so an empty boot.img remains.
    expect_files(dir.path(), {{"u.bin", archive}, {"boot.img", ""}});
  }
}

// The offset is not part of what the partition check refuses, so "gone" passes it. The run then
// succeeds only because the data of a partition that was not asked for is left unread.
TEST(Run, ExtractNamedReadsOnlyTheDataOfItsPartitions) {
  const std::string kWanted = test_image(6000, 81);
  ArchiveBuilder builder;
  builder.partition("gone", test_image(4096, 82));
  // Stored data far beyond the end of the file: reading it could only fail.
  builder.last_partition().mutable_operations(0)->set_data_offset(1u << 31);
  builder.partition("wanted", kWanted, InstallOperation::REPLACE_BZ);
  const std::string archive = builder.build();
  TempDir dir;
  write_file(dir / "u.bin", archive);
  expect_success(run_tool({"-d", "wanted", "u.bin"}, {.cwd = dir.path()}),
                 start_text("u.bin") + progress("wanted") + end_text("u.bin"));
  expect_files(dir.path(), {{"u.bin", archive}, {"wanted.img", kWanted}});
}

TEST(Sample, ListsItsPartitions) {
  TempDir dir;
  expect_success(run_tool({"-l", sample_path()}, {.cwd = dir.path()}),
                 start_text(sample_path()) + "boot\nvendor\nsystem\n" +
                     end_text(sample_path()));
  // The sample lies outside the working directory, so an empty directory means that listing wrote
  // nothing.
  expect_files(dir.path(), {});
}

// The expected images are made anew from their sizes and seeds, so a change to test_image also
// breaks this test until the sample is made again.
TEST(Sample, ExtractsItsThreeImages) {
  TempDir dir;
  expect_success(run_tool({sample_path()}, {.cwd = dir.path()}),
                 start_text(sample_path()) + progress("boot") +
                     progress("vendor") + progress("system") +
                     end_text(sample_path()));
  // The images that make_sample.cc stores.
  expect_files(dir.path(), {{"boot.img", test_image(8 * 1024, 1)},
                            {"vendor.img", test_image(16 * 1024, 2)},
                            {"system.img", test_image(48 * 1024, 3)}});
}

// Guards the stored sample against drifting from its generator: after a change to make-sample or
// to the builder it uses, the sample has to be generated again.
TEST(Sample, EqualsWhatItsGeneratorWrites) {
  // The generator is looked for beside the tool's own binary, so both must be built into the same
  // directory.
  const std::string generator =
      (fs::path(tool_path()).parent_path() / "make-sample").string();
  ASSERT_TRUE(fs::exists(generator))
      << generator << " is missing: build the make-sample target";
  TempDir dir;
  const std::string output = dir / "sample.bin";
  // `words` owns the strings that argv points into and has to stay alive and unchanged until the
  // child has called execv.
  const std::vector<std::string> words = command_of(generator, {output});
  std::vector<char*> argv;
  for (const auto& word : words)
    argv.push_back(const_cast<char*>(word.c_str()));
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without flushing the output buffers copied from
    // the parent or running its exit handlers, and 127 makes the status check below fail.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // A signal can interrupt the wait before the child has ended; the loop then waits again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string made = read_file(output).value_or("");
  const std::string committed = read_file(sample_path()).value_or("");
  EXPECT_TRUE(made == committed)
      << "examples/sample-update.bin (" << committed.size()
      << " bytes) differs from the make-sample output (" << made.size()
      << " bytes)";
}

// The other tests pin the output byte for byte. A terminal's settings may rewrite line ends, so
// here the text is searched for one name instead.
TEST(Tool, StdoutOnTerminal) {
  TempDir dir;
  const RunResult r = run_tool({"-l", sample_path()},
                               {.cwd = dir.path(), .out = Stream::terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vendor"), std::string::npos);
}

}  // namespace
}  // namespace crau::testing
