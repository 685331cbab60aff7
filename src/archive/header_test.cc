/*
 * Tests the integer decoders on literal bytes, then read_header() on archives written to temporary
 * files. Most header cases go through read_file(), which returns the parsed result or lets the
 * failure out; table-driven refusals use outcome_of(), which turns that failure into a Result to
 * compare. The expected data offsets are worked out from the 24 header bytes plus what the file
 * really holds, since announced sizes may be far larger. The last tests open their own ArchiveFile
 * because they need sparse sizes, later reads or a pipe.
 */
#include "archive/header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "testing/archive_builder.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

using namespace std::string_literals;
using testing::be32;
using testing::be64;
using testing::fixed_header;
using testing::TempFile;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The archive and its temporary file are gone on return; the result owns its magic and manifest
// strings, so it stays valid.
HeaderAndManifest read_file(std::string_view bytes) {
  const TempFile file(bytes);
  ArchiveFile archive(file.path());
  return read_header(archive);
}

// Sorts results by how they must be told apart: a short read is a SystemFailure too, but tests
// expect it separately from others such as an oversized manifest.
enum class Outcome { accepted, check_failure, short_read, other };

// Gives the outcome as text, so that a failed EXPECT_STREQ prints a readable name instead of a
// number.
const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::accepted:
      return "accepted";
    case Outcome::check_failure:
      return "CheckFailure";
    case Outcome::short_read:
      return "short integer read";
    case Outcome::other:
      return "other failure";
  }
  // Reached only by a value outside the enumerators; without it the function could end without
  // returning.
  return "?";
}

// One attempt at reading a header. `read` is filled only on success, and `what` stays empty then;
// `check` means nothing unless the outcome is check_failure, so tests assert the outcome first.
struct Result {
  Outcome outcome = Outcome::accepted;
  std::string what;    // the failure's what()
  Check check{};       // CheckFailure only
  std::string detail;  // CheckFailure only
  HeaderAndManifest read;
};

// Runs read_file() and records what it threw. Exceptions other than the two caught here pass
// through and fail the test.
Result outcome_of(std::string_view bytes) {
  Result result;
  try {
    result.read = read_file(bytes);
  } catch (const CheckFailure& e) {
    result.outcome = Outcome::check_failure;
    result.what = e.what();
    result.check = e.check();
    result.detail = e.detail();
  } catch (const SystemFailure& e) {
    result.what = e.what();
    // Only the message tells the two kinds of SystemFailure apart. Matching the prefix leaves room
    // for the field name that follows in parentheses, which callers look for in `what`.
    result.outcome = result.what.starts_with("short integer read")
                         ? Outcome::short_read
                         : Outcome::other;
  }
  return result;
}

TEST(U32, DecodesBigEndian) {
  EXPECT_EQ(u32("\x01\x02\x03\x04"), 0x01020304u);
  // The s suffix matters: converted from a plain literal, the view would end at the first zero
  // byte, here with length 0, and the decoder would throw.
  EXPECT_EQ(u32("\0\0\0\0"s), 0u);
  // A top byte of 0x80 shows that the high bit is neither lost nor treated as a sign.
  EXPECT_EQ(u32("\x80\0\0\0"s), 0x80000000u);
  EXPECT_EQ(u32("\xFF\xFF\xFF\xFE"), 0xFFFFFFFEu);
}

TEST(U64, DecodesBigEndian) {
  EXPECT_EQ(u64("\x01\x02\x03\x04\x05\x06\x07\x08"), 0x0102030405060708u);
  EXPECT_EQ(u64("\0\0\0\0\0\0\0\x02"s), 2u);
  // The byte 2 in the most significant place is 2 * 2^56 = 2^57; a little-endian decoder would
  // give 2.
  EXPECT_EQ(u64("\x02\0\0\0\0\0\0\0"s), std::uint64_t{1} << 57);
  EXPECT_EQ(u64("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), kU64Max);
  EXPECT_EQ(u64("\x80\0\0\0\0\0\0\x7F"s), 0x800000000000007Fu);
}

TEST(U32, RefusesAnyOtherWidth) {
  // The lengths above 4 show that longer input is refused as well, not cut down to its first
  // bytes.
  for (const std::size_t length : {0, 1, 3, 5, 8}) {
    SCOPED_TRACE(length);
    EXPECT_THROW(u32(std::string(length, '\x01')), SystemFailure);
  }
}

TEST(U64, RefusesAnyOtherWidth) {
  for (const std::size_t length : {0, 1, 4, 7, 9, 16}) {
    SCOPED_TRACE(length);
    EXPECT_THROW(u64(std::string(length, '\x01')), SystemFailure);
  }
}

TEST(U64, ShortReadNamesTheField) {
  try {
    // Seven characters, one short of the eight needed.
    u64("1234567", "manifest size");
    FAIL() << "no failure";
  } catch (const SystemFailure& e) {
    EXPECT_STREQ(e.what(), "short integer read (manifest size)");
  }
  try {
    // With the default empty field name the message carries no parentheses.
    u32("");
    FAIL() << "no failure";
  } catch (const SystemFailure& e) {
    EXPECT_STREQ(e.what(), "short integer read");
  }
}

TEST(ReadHeader, AcceptsTheMinimalArchive) {
  // The s suffix applies to the joined literal as a whole, so its zero bytes are kept.
  const std::string bytes =
      "\x43\x72\x41\x55"
      "\0\0\0\0\0\0\0\x02"
      "\0\0\0\0\0\0\0\0"
      "\0\0\0\0"s;
  // Confirms that the zero bytes survived; a string cut at the first of them would hold only the 4
  // bytes of the magic.
  ASSERT_EQ(bytes.size(), 24u);
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.header.magic, "CrAU");
  EXPECT_EQ(read.header.file_format_version, 2u);
  EXPECT_EQ(read.header.manifest_size, 0u);
  EXPECT_EQ(read.header.metadata_signature_size, 0u);
  EXPECT_EQ(read.header.data_offset, 24u);
  EXPECT_EQ(read.manifest, "");
}

// A CheckFailure of its own check, whose detail gives the version read.
TEST(ReadHeader, RefusesBadMagicAndVersion) {
  constexpr Check kBadMagic = Check::bad_magic;
  constexpr Check kBadVersion = Check::unsupported_version;
  struct Case {
    const char* name;
    std::string bytes;
    Check check;
    const char* number;  // of the version, as the detail shows it
  };
  // For archives put together by hand, where fixed_header() would write complete fields in the
  // right byte order.
  const std::string crau = "CrAU";
  // The 12-byte case must fail on its version, which proves the check comes before the sizes are
  // read. The 2^32+2 case has 2 in its low 32 bits, so a reader that truncated the version would
  // accept it.
  const Case kCases[] = {
      {"upper case R (43 52 41 55)",
       fixed_header(2, 0, 0).replace(0, 4, "CRAU"), kBadMagic, nullptr},
      {"lower case c", fixed_header(2, 0, 0).replace(0, 1, "c"), kBadMagic,
       nullptr},
      {"lower case u", fixed_header(2, 0, 0).replace(3, 1, "u"), kBadMagic,
       nullptr},
      {"byte 1 differs", fixed_header(2, 0, 0).replace(1, 1, "\0"s), kBadMagic,
       nullptr},
      {"byte 2 differs", fixed_header(2, 0, 0).replace(2, 1, "B"), kBadMagic,
       nullptr},
      {"version 0", fixed_header(0, 0, 0), kBadVersion, "0"},
      {"version 1, 12 bytes", crau + be64(1), kBadVersion, "1"},
      {"version 1 with sizes", fixed_header(1, 0, 0), kBadVersion, "1"},
      {"version 3", fixed_header(3, 0, 0), kBadVersion, "3"},
      {"version 2 little-endian (2^57)",
       crau + "\x02\0\0\0\0\0\0\0"s + be64(0) + be32(0), kBadVersion,
       "144115188075855872"},
      {"version 2^64-1", fixed_header(kU64Max, 0, 0), kBadVersion,
       "18446744073709551615"},
      {"version 2^32+2", fixed_header((std::uint64_t{1} << 32) + 2, 0, 0),
       kBadVersion, "4294967298"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result result = outcome_of(c.bytes);
    // Stops the test here on any other outcome, as `check` and `detail` below are set only for a
    // CheckFailure.
    ASSERT_STREQ(outcome_name(result.outcome),
                 outcome_name(Outcome::check_failure))
        << result.what;
    EXPECT_EQ(result.check, c.check);
    // The magic cases have no version to look for.
    if (c.number != nullptr) {
      EXPECT_NE(result.detail.find(c.number), std::string::npos)
          << result.detail;
    }
  }
}

// Every way the file can end inside the fixed header: the magic check, then a
// short read naming the field that the file ends in.
TEST(ReadHeader, EveryPrefixOfTheMinimalArchive) {
  const std::string header = fixed_header(2, 0, 0);
  // The bound is inclusive, so the last round takes all 24 bytes and must be accepted.
  for (std::size_t length = 0; length <= header.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Result result = outcome_of(header.substr(0, length));
    Outcome expected = Outcome::accepted;
    const char* field = nullptr;
    // From here on a prefix is matched with the first field it cannot fill: length 11 leaves 7 of
    // the 8 version bytes, while length 12 completes the version and fails on the manifest size.
    if (length < 4) {
      expected = Outcome::check_failure;
    } else if (length < 12) {
      expected = Outcome::short_read, field = "version";
    } else if (length < 20) {
      expected = Outcome::short_read, field = "manifest size";
    } else if (length < 24) {
      expected = Outcome::short_read, field = "signature size";
    }
    EXPECT_STREQ(outcome_name(result.outcome), outcome_name(expected))
        << result.what;
    if (expected == Outcome::check_failure) {
      EXPECT_EQ(result.check, Check::bad_magic);
    }
    // Set for the short reads only; the names are fragments of the field names that read_header()
    // passes on.
    if (field != nullptr) {
      EXPECT_NE(result.what.find(field), std::string::npos) << result.what;
    }
    if (expected == Outcome::accepted) {
      EXPECT_EQ(result.read.header.data_offset, 24u);
    }
  }
}

TEST(ReadHeader, ManifestLargerThanTheFileTakesTheRest) {
  // Announces 100 + 8 bytes but holds 3, so reading stops at 27. The header must still report the
  // sizes as announced.
  const std::string bytes = fixed_header(2, 100, 8) + "abc";
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.manifest, "abc");
  EXPECT_EQ(read.header.manifest_size, 100u);
  EXPECT_EQ(read.header.metadata_signature_size, 8u);
  EXPECT_EQ(read.header.data_offset, bytes.size());
}

TEST(ReadHeader, FileEndingInsideTheSignature) {
  // The manifest is complete, but only 3 of 10 signature bytes exist: the offset is 24 + 3 + 3 =
  // 30, not 37.
  const std::string bytes = fixed_header(2, 3, 10) + "abc" + "sig";
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.manifest, "abc");
  EXPECT_EQ(read.header.data_offset, bytes.size());
}

TEST(ReadHeader, DataBlobFollowsManifestAndSignature) {
  struct Case {
    const char* name;
    std::string signature;
  };
  // The signature is skipped without being looked at, so its content must make no difference to
  // the offset.
  const Case kCases[] = {
      {"no signature", ""},
      {"zeros", std::string(7, '\0')},
      {"arbitrary bytes", "\xFF\x01sig\x80\x7F"},
  };
  const std::string manifest = "0123456789";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The trailing DATA keeps the blob's start apart from the end of the file; without it, an
    // offset that simply ran to the end would pass too.
    const std::string bytes =
        fixed_header(2, manifest.size(),
                     static_cast<std::uint32_t>(c.signature.size())) +
        manifest + c.signature + "DATA";
    const HeaderAndManifest read = read_file(bytes);
    EXPECT_EQ(read.manifest, manifest);
    EXPECT_EQ(read.header.data_offset,
              24 + manifest.size() + c.signature.size());
  }
}

// Checks the offset by use: the blob read from it has to equal the data that the builder stored.
TEST(ReadHeader, BuiltArchiveLocatesManifestAndData) {
  testing::ArchiveBuilder builder;
  builder.partition("boot", testing::test_image(10000, 1))
      .partition("system", testing::test_image(5000, 2),
                 InstallOperation::REPLACE_XZ)
      .signature("metadata signature");
  const std::string bytes = builder.build();
  const TempFile file(bytes);
  ArchiveFile archive(file.path());
  const HeaderAndManifest read = read_header(archive);

  const std::string encoded = builder.manifest().SerializePartialAsString();
  EXPECT_EQ(read.manifest, encoded);
  EXPECT_EQ(read.header.data_offset,
            24 + encoded.size() + std::string("metadata signature").size());
  // read_at() fills a buffer of fixed size, so the string is sized beforehand.
  std::string blob(builder.data().size(), '\0');
  // Takes an absolute offset, so it does not depend on where read_header() left the read position.
  EXPECT_EQ(archive.read_at(read.header.data_offset, blob), blob.size());
  EXPECT_EQ(blob, builder.data());
}

TEST(ReadHeader, ArchiveCutBetweenPartitionsKeepsTheFirst) {
  testing::ArchiveBuilder builder;
  builder.partition("boot", "boot image").partition("system", "system image");
  const std::string whole = builder.build();
  // A copy, so that removing the partition leaves the builder's manifest as it was.
  DeltaArchiveManifest first_only = builder.manifest();
  first_only.mutable_partitions()->RemoveLast();
  // block_size comes first, then the partitions in order, so the encoding of
  // the first partition alone is a prefix of the whole manifest.
  const std::size_t cut = 24 + first_only.SerializePartialAsString().size();
  // Makes sure that the cut really removes something; otherwise the test would read an undamaged
  // archive.
  ASSERT_LT(cut, whole.size());

  // The header still announces the full manifest size, so the manifest read ends early at the cut
  // and nothing is left for the signature.
  const std::string bytes = whole.substr(0, cut);
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.header.data_offset, bytes.size());
  const DeltaArchiveManifest manifest = decode_manifest(read.manifest);
  ASSERT_EQ(manifest.partitions_size(), 1);
  EXPECT_EQ(manifest.partitions(0).partition_name(), "boot");
}

TEST(ReadHeader, DataOffsetIsThePositionReachedNotTheSum) {
  // 24 + (2^64 - 24) + 30 wraps to 30; the file holds 40 bytes of manifest.
  const std::string bytes =
      fixed_header(2, kU64Max - 23, 30) + std::string(40, 'm');
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.manifest, std::string(40, 'm'));
  // 24 header bytes and 40 of manifest; the 30 signature bytes announced are not there to be
  // skipped.
  EXPECT_EQ(read.header.data_offset, 64u);
}

TEST(ReadHeader, HugeAnnouncedSizesAreNotAllocated) {
  // Would need 16 EiB if the buffer followed the announced size.
  const std::string bytes = fixed_header(2, kU64Max, 0xFFFFFFFF) + "tiny";
  const HeaderAndManifest read = read_file(bytes);
  EXPECT_EQ(read.manifest, "tiny");
  EXPECT_EQ(read.header.manifest_size, kU64Max);
  // 24 + 4 = 28: skipping a signature announced as 2^32-1 bytes also stops at the end of the file.
  EXPECT_EQ(read.header.data_offset, bytes.size());
}

TEST(ReadHeader, ManifestOfTheLargestSizeIsRead) {
  // Announces 2^64-1 bytes but holds exactly the limit after the header, so this passes only if
  // the bytes read are what is measured.
  const TempFile file(fixed_header(2, kU64Max, 0));
  file.extend_to(kFixedHeaderSize + kMaxManifestBytes);
  ArchiveFile archive(file.path());
  const HeaderAndManifest read = read_header(archive);
  EXPECT_EQ(read.manifest.size(), kMaxManifestBytes);
  EXPECT_EQ(read.header.data_offset, kFixedHeaderSize + kMaxManifestBytes);
}

TEST(ReadHeader, ManifestOverTheLargestSizeFails) {
  struct Case {
    const char* name;
    std::uint64_t manifest_size;
  };
  // Both files hold the same number of bytes and differ only in the size announced.
  const Case kCases[] = {
      {"one byte over", kMaxManifestBytes + 1},
      {"announced 2^64-1", kU64Max},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempFile file(fixed_header(2, c.manifest_size, 0));
    // The one extra byte is needed: with the limit alone in the file, the second case would be
    // accepted, as in the test above.
    file.extend_to(kFixedHeaderSize + kMaxManifestBytes + 1);
    ArchiveFile archive(file.path());
    EXPECT_THROW(read_header(archive), SystemFailure);
  }
}

TEST(ReadHeader, PipeHasNoReadPosition) {
  const testing::TempDir dir;
  const std::string fifo = dir / "archive";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  Result result;
  {
    // The archive opens the read end without waiting for a writer; with a
    // reader present, opening the write end does not block either.
    ArchiveFile archive(fifo);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // These 33 bytes fit in the pipe's buffer, so the write completes although nothing has been
    // read yet.
    const std::string bytes = fixed_header(2, 3, 2) + "abcsg" + "DATA";
    const bool written = ::write(writer, bytes.data(), bytes.size()) ==
                         static_cast<ssize_t>(bytes.size());
    ::close(writer);
    // Asserted only after the close, as a failed ASSERT returns at once and would leave the
    // descriptor open.
    ASSERT_TRUE(written);
    try {
      // Header, manifest and signature can all be read from the pipe, the signature by reading
      // instead of seeking; the failure comes from the position() call after them.
      read_header(archive);
      result.outcome = Outcome::accepted;
    } catch (const SystemFailure& e) {
      result.outcome = Outcome::other;
      result.what = e.what();
    }
  }
  EXPECT_EQ(result.outcome, Outcome::other);
  // Tells this failure from other SystemFailures, such as a read error, which would share the same
  // outcome.
  EXPECT_NE(result.what.find("position"), std::string::npos) << result.what;
}

}  // namespace
}  // namespace crau
