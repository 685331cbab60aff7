#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_file.h"
#include "archive/failure.h"
#include "extract/engine.h"
#include "extract/memory_budget.h"
#include "extract/operation_data.h"
#include "testing/archive_builder.h"
#include "testing/archive_in_temp_dir.h"
#include "testing/recording_reporter.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveInTempDir;
using testing::bzip2_compress;
using testing::flip_byte;
using testing::list_dir;
using testing::lzma_alone_compress;
using testing::pattern_image;
using testing::read_file;
using testing::RecordingReporter;
using testing::sha256_of;
using testing::test_image;
using testing::write_file;
using testing::xz_compress;
using testing::xz_compress_fast;
using testing::xz_index_start;
using Type = InstallOperation::Type;

constexpr Type kReplace = InstallOperation::REPLACE;
constexpr Type kBz = InstallOperation::REPLACE_BZ;
constexpr Type kXz = InstallOperation::REPLACE_XZ;
constexpr const char* kOk = "ok";

std::string check(std::string_view message) {
  return "check: " + std::string(message);
}

// Whether file `path` holds exactly `expected`; on failure says where they
// part rather than printing megabytes.
::testing::AssertionResult file_holds(const std::string& path,
                                      std::string_view expected) {
  const auto bytes = read_file(path);
  if (!bytes) return ::testing::AssertionFailure() << path << " is missing";
  if (*bytes == expected) return ::testing::AssertionSuccess();
  std::size_t same = 0;
  while (same < bytes->size() && same < expected.size() &&
         (*bytes)[same] == expected[same]) {
    ++same;
  }
  return ::testing::AssertionFailure()
         << path << " holds " << bytes->size() << " bytes, expected "
         << expected.size() << "; they differ from byte " << same;
}

class DumpPart : public ArchiveInTempDir {
 protected:
  // Runs dump_part and says how it ended: "ok", "check: <what>" or
  // "system: <what>".
  std::string dump(const PartitionUpdate& partition) {
    RecordingReporter reporter;
    reporter.on_start = [&](const std::string& name) {
      image_existed_at_start_ = fs::exists(name + std::string(kImageSuffix));
    };
    std::string outcome = kOk;
    try {
      dump_part(partition, *archive_, data_offset_, reporter);
    } catch (const CheckFailure& failure) {
      outcome = check(failure.what());
    } catch (const SystemFailure& failure) {
      outcome = "system: " + std::string(failure.what());
    }
    EXPECT_EQ(reporter.calls,
              (std::vector<std::string>{
                  "run", "start " + partition.partition_name(), "end"}));
    return outcome;
  }

  static std::string image_name(const PartitionUpdate& partition) {
    return partition.partition_name() + std::string(kImageSuffix);
  }

  // A new partition named `name` whose expected image is `image`.
  static PartitionUpdate& add_partition(ArchiveBuilder& builder,
                                        const std::string& name,
                                        std::string_view image) {
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    partition.set_partition_name(name);
    partition.mutable_new_partition_info()->set_size(image.size());
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    return partition;
  }

  // Appends an operation storing `stored` as `type`; destination blocks
  // follow the operation's index.
  static InstallOperation& add_op(ArchiveBuilder& builder,
                                  PartitionUpdate& partition, Type type,
                                  std::string_view stored) {
    return builder.operation(partition, type, stored,
                             partition.operations_size(), 1);
  }

  bool image_existed_at_start_ = false;
};

TEST_F(DumpPart, WritesTheOutputOfEachStoredForm) {
  const std::string image = test_image(150000, 1);
  const std::string other = test_image(70000, 2);
  const std::string big = test_image((5 << 20) / 2, 3);  // several pieces
  const std::string xz = xz_compress(image);
  const std::string bz = bzip2_compress(image);
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    std::string output;
  };
  const Case kCases[] = {
      {"replace", kReplace, image, image},
      {"bzip2", kBz, bz, image},
      {"xz", kXz, xz, image},
      {"legacy lzma in an xz operation", kXz, lzma_alone_compress(image),
       image},
      {"bzip2 output of several pieces", kBz, bzip2_compress(big), big},
      {"xz output of several pieces", kXz, xz_compress_fast(big), big},
      {"concatenated bzip2 streams give the first", kBz,
       bz + bzip2_compress(other), image},
      {"concatenated xz streams give the first", kXz, xz + xz_compress(other),
       image},
      {"bytes after a bzip2 stream", kBz, bz + "trailing bytes", image},
      {"bytes after an xz stream", kXz, xz + "trailing bytes", image},
      {"bytes after a legacy lzma stream", kXz,
       lzma_alone_compress(image) + "trailing bytes", image},
      {"xz stream without its footer", kXz, xz.substr(0, xz.size() - 12),
       image},
      {"xz stream cut after its block", kXz, xz.substr(0, xz_index_start(xz)),
       image},
      {"bzip2 stream cut in its trailer", kBz, bz.substr(0, bz.size() - 4),
       image},
      {"empty replace data", kReplace, "", ""},
      {"empty bzip2 data", kBz, "", ""},
      {"empty xz data", kXz, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    PartitionUpdate& partition = add_partition(builder, "boot", c.output);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_FALSE(image_existed_at_start_);
    EXPECT_TRUE(file_holds("boot.img", c.output));
    fs::remove("boot.img");
  }
}

TEST_F(DumpPart, CutStreamYieldsWhatWasDecodedAndTheImageDigestDecides) {
  // bzip2 hands out whole blocks (900 kB of input at most), so the cut
  // stream must have several.
  const std::string bz_image = test_image(2500000, 4);
  const std::string xz_image = test_image(300000, 5);
  const std::string bz = bzip2_compress(bz_image);
  const std::string xz = xz_compress(xz_image);
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    std::string full;
  };
  const Case kCases[] = {
      {"bzip2", kBz, bz.substr(0, bz.size() * 4 / 5), bz_image},
      {"xz", kXz, xz.substr(0, xz.size() / 2), xz_image},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    PartitionUpdate& partition = add_partition(builder, "cut", c.full);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), check(kPartitionHashMismatch));
    const std::string image = read_file("cut.img").value_or("");
    EXPECT_GT(image.size(), 0u);
    EXPECT_LT(image.size(), c.full.size());
    EXPECT_EQ(image, c.full.substr(0, image.size()));

    // With the digest of what comes out, the same data extracts.
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_TRUE(file_holds("cut.img", image));
  }
}

TEST_F(DumpPart, WritesMixedOperationsBackToBack) {
  const std::string image = test_image(200001, 6);
  // Pieces of sizes that are no multiple of the block size.
  const std::string_view whole = image;
  const std::string_view pieces[] = {
      whole.substr(0, 30001), whole.substr(30001, 50000),
      whole.substr(80001, 40000), whole.substr(120001, 45000),
      whole.substr(165001, 35000)};
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "system", image);
  add_op(builder, partition, kReplace, pieces[0]);
  add_op(builder, partition, kBz, bzip2_compress(pieces[1]));
  add_op(builder, partition, kXz, xz_compress(pieces[2]));
  add_op(builder, partition, kXz, lzma_alone_compress(pieces[3]));
  // Destination extents play no part in where output goes.
  add_op(builder, partition, kReplace, pieces[4]).clear_dst_extents();
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("system.img", image));
}

TEST_F(DumpPart, ChecksTheStoredDataByItsDigest) {
  const std::string data = "stored data of the operation";
  const std::string bz = bzip2_compress(data);
  constexpr std::uint32_t kMaxLength = 0xFFFFFFFF;
  struct Case {
    const char* name;
    Type type;
    std::string stored;  // the last bytes of the archive
    std::function<void(InstallOperation&)> edit;
    std::optional<std::string> output;  // nullopt: operation hash mismatch
  };
  const Case kCases[] = {
      {"runs past the end, digest of the bytes there", kReplace, data,
       [&](InstallOperation& op) { op.set_data_length(data.size() + 100); },
       data},
      {"runs past the end, digest of the full length", kReplace, data,
       [&](InstallOperation& op) {
         op.set_data_length(data.size() + 5);
         op.set_data_sha256_hash(sha256_of(data + "12345"));
       },
       std::nullopt},
      {"bzip2 data running past the end", kBz, bz,
       [&](InstallOperation& op) { op.set_data_length(bz.size() + 100); },
       data},
      {"longest length running past the end", kReplace, data,
       [&](InstallOperation& op) { op.set_data_length(kMaxLength); }, data},
      {"wholly past the end, digest of empty input", kReplace, data,
       [&](InstallOperation& op) {
         op.set_data_offset(op.data_offset() + data.size() + 10);
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"wholly past the end with the longest length", kXz, data,
       [&](InstallOperation& op) {
         op.set_data_offset(op.data_offset() + data.size());
         op.set_data_length(kMaxLength);
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"no digest", kReplace, data,
       [](InstallOperation& op) { op.clear_data_sha256_hash(); }, std::nullopt},
      {"no digest, no data", kReplace, data,
       [](InstallOperation& op) {
         op.clear_data_sha256_hash();
         op.clear_data_length();
       },
       std::nullopt},
      {"no length, digest of empty input", kBz, bz,
       [](InstallOperation& op) {
         op.clear_data_length();
         op.set_data_sha256_hash(sha256_of(""));
       },
       ""},
      {"no length, digest of the data", kBz, bz,
       [](InstallOperation& op) { op.clear_data_length(); }, std::nullopt},
      {"digest cut to 31 bytes", kReplace, data,
       [&](InstallOperation& op) {
         op.set_data_sha256_hash(sha256_of(data).substr(0, 31));
       },
       std::nullopt},
      {"digest with a byte more", kReplace, data,
       [&](InstallOperation& op) {
         op.set_data_sha256_hash(sha256_of(data) + '\0');
       },
       std::nullopt},
      {"digest of other data", kXz, xz_compress(data),
       [&](InstallOperation& op) { op.set_data_sha256_hash(sha256_of(data)); },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.add_data("bytes of another operation");
    PartitionUpdate& partition =
        add_partition(builder, "misc", c.output.value_or("never"));
    c.edit(add_op(builder, partition, c.type, c.stored));
    open(builder);
    if (c.output) {
      EXPECT_EQ(dump(partition), kOk);
      EXPECT_TRUE(file_holds("misc.img", *c.output));
    } else {
      EXPECT_EQ(dump(partition), check(kOperationHashMismatch));
      EXPECT_TRUE(file_holds("misc.img", ""));
    }
  }
}

// Four operations of different types; the one at `failing` has a wrong
// digest or data its decoder rejects.
class FailingOperation {
 public:
  FailingOperation()
      : outputs_{test_image(40000, 7), test_image(50000, 8),
                 test_image(60000, 9), test_image(30000, 10)} {}

  // Builds the partition with operation `failing` storing the given bytes as
  // the given type (with their digest), or, without them, with its digest
  // broken.
  PartitionUpdate& build(
      ArchiveBuilder& builder, int failing,
      std::optional<std::pair<Type, std::string>> stored) const {
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    partition.set_partition_name("vendor_boot");
    std::string image;
    for (const auto& output : outputs_) image += output;
    partition.mutable_new_partition_info()->set_hash(sha256_of(image));
    const std::pair<Type, std::string> ops[] = {
        {kReplace, outputs_[0]},
        {kXz, xz_compress(outputs_[1])},
        {kBz, bzip2_compress(outputs_[2])},
        {kReplace, outputs_[3]}};
    for (int i = 0; i < 4; ++i) {
      const auto& [type, bytes] = i == failing && stored ? *stored : ops[i];
      InstallOperation& op = builder.operation(partition, type, bytes, i, 1);
      if (i == failing && !stored) {
        op.set_data_sha256_hash(flip_byte(op.data_sha256_hash(), 5));
      }
    }
    return partition;
  }

  // The outputs of the operations before `failing`.
  std::string before(int failing) const {
    std::string image;
    for (int i = 0; i < failing; ++i) image += outputs_[i];
    return image;
  }

 private:
  std::string outputs_[4];
};

TEST_F(DumpPart, OperationHashMismatchKeepsTheEarlierOperations) {
  const FailingOperation fixture;
  for (const int failing : {0, 1, 2, 3}) {
    SCOPED_TRACE(failing);
    ArchiveBuilder builder;
    const PartitionUpdate& partition = fixture.build(builder, failing, {});
    open(builder);
    EXPECT_EQ(dump(partition), check(kOperationHashMismatch));
    EXPECT_TRUE(file_holds("vendor_boot.img", fixture.before(failing)));
  }
}

TEST_F(DumpPart, DecoderFailureKeepsTheEarlierOperations) {
  // Large outputs, so that pieces of them reach the image before the decoder
  // finds the fault at the end of the stream.
  const std::string xz_big = xz_compress(pattern_image(3 << 20));
  const std::string bz_big = bzip2_compress(test_image(2 << 20, 11));
  const std::string xz = xz_compress(test_image(200000, 12));
  const std::string bz = bzip2_compress(test_image(200000, 13));
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    const char* decoder;
  };
  const Case kCases[] = {
      {"xz with a corrupt check", kXz,
       flip_byte(xz_big, xz_index_start(xz_big) - 1), "xz"},
      {"xz with a corrupt middle", kXz, flip_byte(xz, xz.size() / 2), "xz"},
      {"xz header, then other bytes", kXz,
       xz.substr(0, 12) + std::string(1000, '\x5a'), "xz"},
      {"not xz data", kXz, "plain bytes, not compressed", "xz"},
      // The stream's combined CRC fills the second-to-last byte.
      {"bzip2 with a corrupt stream CRC", kBz,
       flip_byte(bz_big, bz_big.size() - 2), "bzip2"},
      {"bzip2 with a corrupt block", kBz, flip_byte(bz, bz.size() / 2),
       "bzip2"},
      {"not bzip2 data", kBz, "plain bytes, not compressed", "bzip2"},
  };
  const FailingOperation fixture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    const PartitionUpdate& partition =
        fixture.build(builder, 2, std::make_pair(c.type, c.stored));
    open(builder);
    const std::string outcome = dump(partition);
    EXPECT_EQ(outcome.rfind("system: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("\"vendor_boot\""), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("operation 2"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find(c.decoder), std::string::npos) << outcome;
    EXPECT_TRUE(file_holds("vendor_boot.img", fixture.before(2)));
  }
}

TEST_F(DumpPart, ImageDigestIsComparedAfterTheWholeImage) {
  const std::string image = test_image(100000, 14);
  struct Case {
    const char* name;
    std::function<void(PartitionUpdate&)> edit;
  };
  const Case kCases[] = {
      {"no partition info",
       [](PartitionUpdate& p) { p.clear_new_partition_info(); }},
      {"no hash",
       [](PartitionUpdate& p) {
         p.mutable_new_partition_info()->clear_hash();
       }},
      {"hash of another image",
       [](PartitionUpdate& p) {
         p.mutable_new_partition_info()->set_hash(sha256_of("another"));
       }},
      {"hash cut to 31 bytes",
       [&](PartitionUpdate& p) {
         p.mutable_new_partition_info()->set_hash(
             sha256_of(image).substr(0, 31));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.partition("system", image, kXz, 30000);
    c.edit(builder.last_partition());
    open(builder);
    EXPECT_EQ(dump(builder.last_partition()), check(kPartitionHashMismatch));
    EXPECT_TRUE(file_holds("system.img", image));
  }
}

TEST_F(DumpPart, PartitionWithoutOperationsWritesAnEmptyImage) {
  write_file("empty.img", "old content");
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "empty", "");
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("empty.img", ""));

  write_file("empty.img", "old content");
  partition.clear_new_partition_info();
  EXPECT_EQ(dump(partition), check(kPartitionHashMismatch));
  EXPECT_TRUE(file_holds("empty.img", ""));
}

TEST_F(DumpPart, TruncatesAnExistingImage) {
  write_file("boot.img", std::string(300000, 'x'));
  const std::string image = test_image(5000, 15);
  ArchiveBuilder builder;
  builder.partition("boot", image);
  open(builder);
  EXPECT_EQ(dump(builder.last_partition()), kOk);
  EXPECT_TRUE(image_existed_at_start_);
  EXPECT_TRUE(file_holds("boot.img", image));
}

TEST_F(DumpPart, EmptyNameWritesDotImg) {
  const std::string image = test_image(5000, 16);
  ArchiveBuilder builder;
  builder.partition("", image, kBz);
  open(builder);
  EXPECT_EQ(dump(builder.last_partition()), kOk);
  EXPECT_TRUE(file_holds(".img", image));
}

TEST_F(DumpPart, RefusesNamesThatAreNotPlainFileNames) {
  const std::string image = test_image(5000, 17);
  const std::string kNames[] = {
      "sub/boot",          "../boot", "/",
      "sub\\boot",         "\\",      std::string("b\0t", 3),
      std::string(1, '\0')};
  ArchiveBuilder builder;
  for (const std::string& name : kNames) builder.partition(name, image);
  open(builder);
  // Work one level down, so that the parent directory is the test's own.
  fs::create_directories("work/sub");
  fs::current_path("work");
  const auto before = list_dir();
  const auto parent_before = list_dir("..");
  for (const PartitionUpdate& partition : builder.manifest().partitions()) {
    SCOPED_TRACE(::testing::PrintToString(partition.partition_name()));
    EXPECT_EQ(dump(partition).rfind("check: ", 0), 0u);
  }
  EXPECT_EQ(list_dir(), before);
  EXPECT_TRUE(list_dir("sub").empty());
  EXPECT_EQ(list_dir(".."), parent_before);
}

TEST_F(DumpPart, RefusesToOverwriteTheArchive) {
  struct Case {
    const char* name;
    const char* archive;  // file the archive is written to
    const char* open_as;  // path it is opened by
    const char* link;     // another name for it, or nullptr
    bool symbolic;
    const char* partition;
  };
  const Case kCases[] = {
      {"archive named as the image", "x.img", "x.img", nullptr, false, "x"},
      {"opened by a ./ path", "y.img", "./y.img", nullptr, false, "y"},
      {"opened by an absolute path", "w.img", nullptr, nullptr, false, "w"},
      {"image name is a hard link", "update.bin", "update.bin", "h.img", false,
       "h"},
      {"image name is a symbolic link", "update.bin", "update.bin", "s.img",
       true, "s"},
  };
  const std::string image = test_image(5000, 18);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    builder.partition(c.partition, image);
    const std::string open_as =
        c.open_as != nullptr ? c.open_as
                             : (fs::path(dir_.path()) / c.archive).string();
    open(builder, c.archive, open_as);
    if (c.link != nullptr) {
      if (c.symbolic) {
        fs::create_symlink(c.archive, c.link);
      } else {
        fs::create_hard_link(c.archive, c.link);
      }
    }
    EXPECT_EQ(dump(builder.last_partition()).rfind("check: ", 0), 0u);
    EXPECT_TRUE(file_holds(c.archive, archive_bytes_));
    archive_.reset();
    fs::remove(c.archive);
    if (c.link != nullptr) fs::remove(c.link);
  }
}

TEST_F(DumpPart, SameStoredBytesServeSeveralOperations) {
  const std::string first = test_image(20000, 19);
  const std::string second = test_image(30000, 20);
  ArchiveBuilder builder;
  PartitionUpdate& partition =
      add_partition(builder, "reuse", second + first + first + second);
  // Stored out of order: the first operation's data lies after the second's.
  const InstallOperation& xz_op =
      add_op(builder, partition, kXz, xz_compress(first));
  InstallOperation bz_op =
      add_op(builder, partition, kBz, bzip2_compress(second));
  const InstallOperation xz_copy = xz_op;
  partition.clear_operations();
  *partition.add_operations() = bz_op;
  *partition.add_operations() = xz_copy;
  *partition.add_operations() = xz_copy;
  *partition.add_operations() = bz_op;
  open(builder);
  EXPECT_EQ(dump(partition), kOk);
  EXPECT_TRUE(file_holds("reuse.img", second + first + first + second));
}

TEST_F(DumpPart, StoredDataLargerThanHeldIsReadTwice) {
  const std::string small = test_image(10000, 21);
  const std::string large = test_image(kHeldStoredData + 1000000, 22);
  // Compressed streams longer than a read piece, padded past the limit.
  const std::string bz_image = test_image(6 << 20, 23);
  const std::string xz_image = test_image(6 << 20, 24);
  const auto padded = [](std::string stream) {
    return stream + std::string(kHeldStoredData + 1 - stream.size(), 'p');
  };
  struct Case {
    const char* name;
    Type type;
    std::string stored;
    const std::string& output;
  };
  const Case kCases[] = {
      {"replace", kReplace, large, large},
      {"bzip2", kBz, padded(bzip2_compress(bz_image)), bz_image},
      {"xz", kXz, padded(xz_compress_fast(xz_image)), xz_image},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.stored.size(), kHeldStoredData);
    ArchiveBuilder builder;
    PartitionUpdate& partition =
        add_partition(builder, "big", small + c.output);
    add_op(builder, partition, kReplace, small);
    add_op(builder, partition, c.type, c.stored);
    open(builder);
    EXPECT_EQ(dump(partition), kOk);
    EXPECT_TRUE(file_holds("big.img", small + c.output));
  }
}

TEST_F(DumpPart, LargeStoredDataWithAWrongDigestWritesNothingOfIt) {
  const std::string small = test_image(10000, 25);
  const std::string large = test_image(kHeldStoredData + 1000000, 26);
  ArchiveBuilder builder;
  PartitionUpdate& partition = add_partition(builder, "big", small + large);
  add_op(builder, partition, kReplace, small);
  add_op(builder, partition, kReplace, large);
  open(builder);
  // Only the archive's last byte differs from what the digest covers.
  write_file("update.bin",
             flip_byte(archive_bytes_, archive_bytes_.size() - 1));
  EXPECT_EQ(dump(partition), check(kOperationHashMismatch));
  EXPECT_TRUE(file_holds("big.img", small));
}

}  // namespace
}  // namespace crau
