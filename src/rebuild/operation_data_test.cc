#include "rebuild/operation_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "rebuild/memory_sizes.h"
#include "testing/archive_builder.h"
#include "testing/archive_in_temp_dir.h"
#include "testing/temp_file.h"

namespace crau {
namespace {

using testing::ArchiveBuilder;
using testing::bzip2_compress;
using testing::flip_byte;
using testing::pattern_image;
using testing::test_image;
using testing::write_file;
using testing::xz_compress;
using testing::xz_compress_fast;
using testing::xz_index_start;
using Type = InstallOperation::Type;

constexpr Type kReplace = InstallOperation::REPLACE;
constexpr Type kBz = InstallOperation::REPLACE_BZ;
constexpr Type kXz = InstallOperation::REPLACE_XZ;

class DataForOp : public testing::ArchiveInTempDir {
 protected:
  // Writes and opens an archive of one partition of one operation of
  // `type` whose stored data is `stored`; the operation lives until the
  // next call.
  const InstallOperation& open_one(Type type, std::string_view stored) {
    builder_.emplace();
    PartitionUpdate& partition = *builder_->manifest().add_partitions();
    const InstallOperation& op =
        builder_->operation(partition, type, stored, 0, 1);
    open(*builder_);
    return op;
  }

  std::optional<ArchiveBuilder> builder_;
};

TEST_F(DataForOp, NothingReachesTheSinkBeforeTheDigestMatches) {
  const std::string small = test_image(100000, 27);
  const std::string large = test_image(kHeldStoredData + 1000000, 28);
  struct Case {
    const char* name;
    Type type;
    std::string stored;
  };
  const Case kCases[] = {
      {"held replace", kReplace, small},
      {"held xz", kXz, xz_compress(small)},
      {"held bzip2", kBz, bzip2_compress(small)},
      {"replace read twice", kReplace, large},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InstallOperation& op = open_one(c.type, c.stored);
    // The last stored byte, at the archive's end, differs from the digest's.
    write_file("update.bin",
               flip_byte(archive_bytes_, archive_bytes_.size() - 1));
    std::uint64_t received = 0;
    try {
      data_for_op(
          op, *archive_, data_offset_, "here",
          [&](std::span<const char> piece) { received += piece.size(); });
      ADD_FAILURE() << "no failure";
    } catch (const CheckFailure& failure) {
      EXPECT_EQ(failure.check(), Check::operation_hash_mismatch);
    }
    EXPECT_EQ(received, 0u);
  }
}

// What an xz decoder says it takes follows the dictionary its stream
// declares, not the share it may take without asking.
TEST_F(DataForOp, XzDecoderSaysWhatItTakes) {
  const std::string output = test_image(300000, 31);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* name;
    std::string stored;
    std::uint64_t dictionary;
  };
  const Case kCases[] = {
      {"preset 0", xz_compress_fast(output), 256 << 10},
      {"preset 6", xz_compress(output), 8 * kMiB},
      {"legacy lzma, preset 6", testing::lzma_alone_compress(output), 8 * kMiB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InstallOperation& op = open_one(kXz, c.stored);
    std::uint64_t heard = 0;
    OperationHooks hooks;
    hooks.decoder_memory = [&](std::uint64_t bytes) { heard = bytes; };
    std::uint64_t received = 0;
    data_for_op(
        op, *archive_, data_offset_, "here",
        [&](std::span<const char> piece) { received += piece.size(); }, hooks);
    EXPECT_EQ(received, output.size());
    EXPECT_GE(heard, c.dictionary);
    EXPECT_LT(heard, c.dictionary + kMiB);
  }
}

// For output that cannot be taken back: a compressed stream is decoded to its
// end before anything of it goes out, then goes out once.
TEST_F(DataForOp, VerifyFirstSendsNothingOfRejectedData) {
  const std::string output = pattern_image(3 << 20);
  const std::string good = xz_compress_fast(output);
  // Rejected only at the block's check, after all of the output.
  const std::string bad = flip_byte(good, xz_index_start(good) - 1);
  const auto padded = [](const std::string& stream) {
    return stream + std::string(kHeldStoredData + 1 - stream.size(), 'p');
  };
  struct Case {
    const char* name;
    std::string stored;
    bool rejected;
  };
  const Case kCases[] = {
      {"held", good, false},
      {"held, rejected", bad, true},
      {"read again", padded(good), false},
      {"read again, rejected", padded(bad), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InstallOperation& op = open_one(kXz, c.stored);
    std::string received;
    bool failed = false;
    OperationHooks hooks;
    hooks.verify_first = true;
    try {
      data_for_op(
          op, *archive_, data_offset_, "here",
          [&](std::span<const char> piece) {
            received.append(piece.data(), piece.size());
          },
          hooks);
    } catch (const SystemFailure&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.rejected);
    EXPECT_EQ(received.size(), c.rejected ? 0 : output.size());
    EXPECT_TRUE(c.rejected || received == output);
  }
}

// Stored data too large to hold is read once for its digest and again for
// its output: an archive that changes in between is a failure, never output
// that no digest has seen.
TEST_F(DataForOp, ArchiveChangedBetweenReadingsFails) {
  const std::string plain = test_image(kHeldStoredData + 3000000, 29);
  const std::string output = pattern_image(3 << 20);
  const std::string xz =
      xz_compress_fast(output) + std::string(kHeldStoredData, 'p');
  struct Case {
    const char* name;
    Type type;
    const std::string& stored;
    bool tapped;     // the first reading goes to a tap, as for an image
    bool truncated;  // the file ends early, rather than a byte changing
  };
  const Case kCases[] = {
      {"replace, byte changed", kReplace, plain, false, false},
      {"replace, file cut short", kReplace, plain, false, true},
      {"replace tapped, byte changed", kReplace, plain, true, false},
      {"replace tapped, file cut short", kReplace, plain, true, true},
      {"xz, byte changed", kXz, xz, false, false},
      {"xz, file cut short", kXz, xz, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const InstallOperation& op = open_one(c.type, c.stored);
    OperationHooks hooks;
    std::uint64_t tapped = 0;
    if (c.tapped) {
      hooks.stored_tap = [&](std::span<const char> piece) {
        tapped += piece.size();
      };
    }
    // Once the second reading has begun, the archive changes under it.
    bool changed = false;
    const auto change = [&] {
      if (changed) return;
      changed = true;
      const std::size_t size = archive_bytes_.size();
      if (c.truncated) {
        ASSERT_EQ(::truncate("update.bin", static_cast<off_t>(size - 5000000)),
                  0);
      } else {
        write_file("update.bin", flip_byte(archive_bytes_, size - 10));
      }
    };
    std::uint64_t received = 0;
    try {
      data_for_op(
          op, *archive_, data_offset_, "here",
          [&](std::span<const char> piece) {
            change();
            received += piece.size();
          },
          hooks);
      ADD_FAILURE() << "no failure; " << received << " bytes of output";
    } catch (const SystemFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find("changed while being read"),
                std::string::npos)
          << failure.what();
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(tapped, c.tapped ? c.stored.size() : 0);
  }
}

}  // namespace
}  // namespace crau
