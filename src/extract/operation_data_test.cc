/*
 * Runs data_for_op against archives built in a temporary directory and checks what its sink
 * receives when the stored data is bad. One test damages the archive after its manifest is made,
 * so the digest check has to fail; the other stores a stream that is already damaged, so the
 * decoder has to reject it. Both take stored data on each side of kHeldStoredData, because held
 * data and data read in pieces follow separate paths.
 */
#include "extract/operation_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "archive/failure.h"
#include "extract/memory_budget.h"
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

class DataForOp : public testing::ArchiveInTempDir {};

TEST_F(DataForOp, NothingReachesTheSinkBeforeTheDigestMatches) {
  const std::string small = test_image(100000, 27);
  // 1000000 bytes over the limit, so this case is digested in one pass over the file and sent on
  // in a second.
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
    ArchiveBuilder builder;
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    const InstallOperation& op =
        builder.operation(partition, c.type, c.stored, 0, 1);
    // Must come before the byte is flipped: the operation's digest has to describe the undamaged
    // data.
    open(builder);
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
      EXPECT_EQ(failure.what(), std::string(kOperationHashMismatch));
    }
    EXPECT_EQ(received, 0u);
  }
}

// For output that cannot be taken back: a compressed stream is decoded to its
// end before anything of it goes out, then goes out once.
TEST_F(DataForOp, VerifyFirstSendsNothingOfRejectedData) {
  // 3 MiB is three pieces of kOutputPiece, so output sent while decoding would reach the sink well
  // before the check at the block's end fails.
  const std::string output = pattern_image(3 << 20);
  const std::string good = xz_compress_fast(output);
  // Rejected only at the block's check, after all of the output.
  const std::string bad = flip_byte(good, xz_index_start(good) - 1);
  // Pads to 33554433 bytes, one more than is held, to force reading in pieces. The filler follows
  // the end of the xz stream, where decoding stops, so the good stream must still succeed. A
  // stream longer than that total would make the subtraction wrap.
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
    ArchiveBuilder builder;
    PartitionUpdate& partition = *builder.manifest().add_partitions();
    const InstallOperation& op =
        builder.operation(partition, kXz, c.stored, 0, 1);
    open(builder);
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
    // Catches output sent twice as well: both decodings reaching the sink would give 6 MiB.
    EXPECT_EQ(received.size(), c.rejected ? 0 : output.size());
    // Compared as a bool, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(c.rejected || received == output);
  }
}

}  // namespace
}  // namespace crau
