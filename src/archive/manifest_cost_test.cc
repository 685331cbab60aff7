/*
 * Checks the memory bound from both sides. A manifest shaped like a real one, scaled up to 64 MiB,
 * must stay under kMaxDecodedManifest, while a few megabytes of wire data that hold millions of
 * empty messages must go over it. A table then compares the bound with the limit and, for the
 * inputs to be refused, checks that decode_manifest() fails on size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "archive/manifest.h"
#include "base/failure.h"
#include "testing/archive_builder.h"

namespace crau {
namespace {

using testing::key;
using testing::varint;

// The cost bound stays within what the decoded manifest can take, refuses
// millions of empty messages, and passes real manifests of the largest size
// the header allows.
TEST(DecodeManifest, CostOfDecodingIsBoundedBeforeDecoding) {
  // A real manifest's operation: one extent and a digest.
  DeltaArchiveManifest real;
  PartitionUpdate& partition = *real.add_partitions();
  partition.set_partition_name("system");
  partition.mutable_new_partition_info()->set_hash(std::string(32, 'h'));
  for (int i = 0; i < 10000; ++i) {
    InstallOperation& operation = *partition.add_operations();
    operation.set_type(InstallOperation::REPLACE_XZ);
    operation.set_data_offset(static_cast<std::uint32_t>(i) * 100000);
    operation.set_data_length(90000);
    operation.set_data_sha256_hash(std::string(32, 'd'));
    Extent& extent = *operation.add_dst_extents();
    extent.set_start_block(static_cast<std::uint64_t>(i) * 512);
    extent.set_num_blocks(512);
  }
  const std::string real_bytes = real.SerializeAsString();
  // The limit is 2^30 and 64 MiB is 2^26, so the whole quotient of cost and wire bytes may be at
  // most 15.
  const std::uint64_t real_cost = decoded_manifest_cost(real_bytes);
  // At the header's 64 MiB, such a manifest would still be accepted.
  EXPECT_LT(real_cost / real_bytes.size() * (std::uint64_t{64} << 20),
            kMaxDecodedManifest);
  EXPECT_EQ(decode_manifest(real_bytes).partitions(0).operations_size(), 10000);

  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const std::string empty_partition = key(13, 2) + varint(0);
  const std::string empty_extent = key(6, 2) + varint(0);
  std::string extents;
  // At two wire bytes and 64 fixed bytes each, the extents count 792,000,000; sizeof(Extent) has
  // to carry the sum past 1,073,741,824.
  for (int i = 0; i < 12'000'000; ++i) extents += empty_extent;
  const std::string operation_of_extents =
      key(8, 2) + varint(extents.size()) + extents;
  std::string partitions;
  // Each counts 64 + 3 * 48 = 208 bytes before sizeof(PartitionUpdate), so six million come to
  // 1,248,000,000, over the limit already.
  for (int i = 0; i < 6'000'000; ++i) partitions += empty_partition;
  const Case kCases[] = {
      {"empty manifest", "", false},
      {"millions of empty partitions", partitions, true},
      {"millions of empty extents in one operation",
       key(13, 2) + varint(operation_of_extents.size()) + operation_of_extents,
       true},
      {"a few empty partitions", empty_partition + empty_partition, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_manifest_cost(c.bytes) > kMaxDecodedManifest, c.refused);
    if (c.refused) {
      try {
        decode_manifest(c.bytes);
        ADD_FAILURE() << "decoded";
      } catch (const SystemFailure& failure) {
        EXPECT_NE(std::string(failure.what()).find("manifest too large"),
                  std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace crau
