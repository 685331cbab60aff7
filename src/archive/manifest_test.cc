/*
 * Pins down how wire bytes become a manifest, mostly with messages assembled by hand from key(),
 * varint() and the field helpers, so that a test can hold data which the generated classes would
 * not write. The bytes go through decode_manifest(), and the tests look either at the decoded
 * fields or at the text of the SystemFailure. decode_failure() and one of the tests repeat the
 * decoding through DecodedManifest, which has to agree. The inputs are small enough to pass the
 * cost check, so the failures expected here come from the protobuf parser.
 */
#include "archive/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "testing/archive_builder.h"

namespace crau {
namespace {

using namespace std::string_literals;
using testing::bytes_field;
using testing::key;
using testing::varint;
using testing::varint_field;

// Field numbers of the schema.
constexpr std::uint32_t kManifestInstallOperations = 1;
constexpr std::uint32_t kManifestKernelInstallOperations = 2;
constexpr std::uint32_t kManifestBlockSize = 3;
constexpr std::uint32_t kManifestMinorVersion = 12;
// A key is the field number shifted left by 3, plus the wire type: 13 with type 2 gives 106, which
// fits one byte. Numbers from 16 on need two bytes or more.
constexpr std::uint32_t kManifestPartitions = 13;
constexpr std::uint32_t kPartitionName = 1;
constexpr std::uint32_t kPartitionNewInfo = 7;
constexpr std::uint32_t kPartitionOperations = 8;
constexpr std::uint32_t kInfoSize = 1;
constexpr std::uint32_t kInfoHash = 2;
constexpr std::uint32_t kOpType = 1;
constexpr std::uint32_t kOpDataOffset = 2;
constexpr std::uint32_t kOpDataLength = 3;
constexpr std::uint32_t kOpDstExtents = 6;
constexpr std::uint32_t kOpDataHash = 8;
constexpr std::uint32_t kExtentStart = 1;
constexpr std::uint32_t kExtentCount = 2;

// Wire types.
constexpr std::uint32_t kVarint = 0;
// Eight bytes follow such a key, and four follow a kFixed32 one, with no length before them.
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLength = 2;
// A group carries no length: it runs until a kEndGroup key with the same field number, so a
// missing end key makes it malformed.
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

// The partition field is repeated, so joining the results of several calls gives a manifest with
// that many partitions, in the order of the calls.
std::string partition_with(std::string_view fields) {
  return bytes_field(kManifestPartitions, fields);
}

// A manifest holding one partition that holds one operation of `op_fields`.
std::string one_operation(std::string_view op_fields) {
  return partition_with(bytes_field(kPartitionOperations, op_fields));
}

// The failure's what(), or "decoded" when `bytes` decode; the same from a
// decoding into an arena.
std::string decode_failure(std::string_view bytes) {
  // Takes the decoding as a callable so that both ways share one handler. Just SystemFailure is
  // turned into text; an exception of another type leaves the helper and fails the test.
  const auto failure = [&](auto decode) -> std::string {
    try {
      decode();
    } catch (const SystemFailure& e) {
      return e.what();
    }
    return "decoded";
  };
  const std::string on_heap = failure([&] { decode_manifest(bytes); });
  // Each use of this helper thus also checks the arena constructor. A mismatch is recorded without
  // ending the test, and the caller still gets the heap result.
  EXPECT_EQ(failure([&] { DecodedManifest decoded(bytes); }), on_heap);
  return on_heap;
}

TEST(DecodeManifest, DecodesWhatTheMessageTypesEncode) {
  testing::ArchiveBuilder builder;
  builder.partition("boot", testing::test_image(9000, 1))
      .partition("system", testing::test_image(5000, 2),
                 InstallOperation::REPLACE_XZ, 4096);
  // SerializePartialAsString() is used since it does not insist on required fields, just as the
  // decoding does not.
  const DeltaArchiveManifest manifest =
      decode_manifest(builder.manifest().SerializePartialAsString());
  ASSERT_EQ(manifest.partitions_size(), 2);
  EXPECT_EQ(manifest.partitions(0).partition_name(), "boot");
  EXPECT_EQ(manifest.partitions(1).partition_name(), "system");
  // An ASSERT, because operations(1) below would index past the end if fewer were decoded.
  ASSERT_EQ(manifest.partitions(1).operations_size(), 2);
  const InstallOperation& op = manifest.partitions(1).operations(1);
  EXPECT_EQ(op.type(), InstallOperation::REPLACE_XZ);
  // Comparing the serialized operations also covers the fields that have no check of their own
  // here, such as extents and the digest.
  EXPECT_EQ(op.SerializePartialAsString(), builder.manifest()
                                               .partitions(1)
                                               .operations(1)
                                               .SerializePartialAsString());
}

// Zero bytes are a valid protobuf message with no field set, so this decodes rather than fails,
// and the getters give the schema's defaults.
TEST(DecodeManifest, EmptyBytesHaveNoPartitions) {
  const DeltaArchiveManifest manifest = decode_manifest("");
  EXPECT_EQ(manifest.partitions_size(), 0);
  EXPECT_EQ(manifest.block_size(), 4096u);
  EXPECT_EQ(manifest.minor_version(), 0u);
}

TEST(DecodeManifest, BlockSizeDefaultsTo4096) {
  EXPECT_EQ(decode_manifest(partition_with("")).block_size(), 4096u);
  EXPECT_EQ(decode_manifest(varint_field(kManifestBlockSize, 512)).block_size(),
            512u);
  // A stored 0 is a present field, so the default of 4096 does not replace it. Code that divides
  // by block_size() has to expect zero.
  EXPECT_EQ(decode_manifest(varint_field(kManifestBlockSize, 0)).block_size(),
            0u);
}

// An empty nested message still counts as an element: the extent is a key and a length of 0, yet
// dst_extents_size() is 1. Reading new_partition_info() when it is absent gives a default
// instance, so its getters can be called without a has_ check.
TEST(DecodeManifest, MissingFieldsReadAsDefaults) {
  // A partition with neither name nor info, holding an operation with
  // nothing but one empty extent: required fields are not enforced.
  const DeltaArchiveManifest manifest = decode_manifest(partition_with(
      bytes_field(kPartitionOperations, bytes_field(kOpDstExtents, ""))));
  ASSERT_EQ(manifest.partitions_size(), 1);
  const PartitionUpdate& partition = manifest.partitions(0);
  EXPECT_EQ(partition.partition_name(), "");
  EXPECT_EQ(partition.new_partition_info().hash(), "");
  EXPECT_EQ(partition.new_partition_info().size(), 0u);
  ASSERT_EQ(partition.operations_size(), 1);
  const InstallOperation& op = partition.operations(0);
  EXPECT_EQ(op.type(), InstallOperation::REPLACE);
  EXPECT_EQ(op.data_offset(), 0u);
  EXPECT_EQ(op.data_length(), 0u);
  EXPECT_EQ(op.data_sha256_hash(), "");
  ASSERT_EQ(op.dst_extents_size(), 1);
  EXPECT_EQ(op.dst_extents(0).start_block(), 0u);
  EXPECT_EQ(op.dst_extents(0).num_blocks(), 0u);
}

// Fields 1 and 2 of the manifest hold operations directly. They land in lists of their own and
// must not show up as partitions, even when there are no partitions at all.
TEST(DecodeManifest, OperationsOutsidePartitionsAreNotPartitions) {
  const std::string op = varint_field(kOpType, InstallOperation::MOVE);
  const DeltaArchiveManifest manifest =
      decode_manifest(bytes_field(kManifestInstallOperations, op) +
                      bytes_field(kManifestKernelInstallOperations, op));
  EXPECT_EQ(manifest.partitions_size(), 0);
  EXPECT_EQ(manifest.install_operations_size(), 1);
  EXPECT_EQ(manifest.kernel_install_operations_size(), 1);
}

// The elements of a repeated field need not be adjacent on the wire. Here the block size and minor
// version stand between partitions, and a second name stands between the two operations of "b";
// the lists still come out in wire order.
TEST(DecodeManifest, RepeatedEntriesKeepTheirOrderWhenSplit) {
  const std::string bytes =
      partition_with(bytes_field(kPartitionName, "a")) +
      varint_field(kManifestBlockSize, 512) +
      partition_with(
          bytes_field(kPartitionName, "b") +
          bytes_field(kPartitionOperations, varint_field(kOpDataOffset, 1)) +
          bytes_field(kPartitionName, "b") +
          bytes_field(kPartitionOperations, varint_field(kOpDataOffset, 2))) +
      varint_field(kManifestMinorVersion, 3) +
      partition_with(bytes_field(kPartitionName, "c"));
  const DeltaArchiveManifest manifest = decode_manifest(bytes);
  ASSERT_EQ(manifest.partitions_size(), 3);
  EXPECT_EQ(manifest.partitions(0).partition_name(), "a");
  EXPECT_EQ(manifest.partitions(1).partition_name(), "b");
  EXPECT_EQ(manifest.partitions(2).partition_name(), "c");
  ASSERT_EQ(manifest.partitions(1).operations_size(), 2);
  EXPECT_EQ(manifest.partitions(1).operations(0).data_offset(), 1u);
  EXPECT_EQ(manifest.partitions(1).operations(1).data_offset(), 2u);
}

TEST(DecodeManifest, EveryCutBetweenOrInsidePartitions) {
  // 300 takes two varint bytes, AC 02, so some cut falls inside a varint and not just between
  // fields. This partition is 13 bytes long and the second one 15.
  const std::string first = partition_with(
      bytes_field(kPartitionName, "boot") +
      bytes_field(kPartitionOperations, varint_field(kOpDataLength, 300)));
  const std::string second = partition_with(
      bytes_field(kPartitionName, "system") +
      bytes_field(kPartitionNewInfo, bytes_field(kInfoHash, "h")));
  const std::string bytes = first + second;
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string_view prefix = std::string_view(bytes).substr(0, cut);
    // A prefix decodes only if it ends where a top-level field ends: at 0, 13 or 28 bytes. At the
    // other 26 cuts a key lacks its length, or a length promises more bytes than are left.
    if (cut == 0 || cut == first.size() || cut == bytes.size()) {
      const DeltaArchiveManifest manifest = decode_manifest(prefix);
      const int expected = cut == 0 ? 0 : cut == first.size() ? 1 : 2;
      ASSERT_EQ(manifest.partitions_size(), expected);
      if (expected > 0) {
        EXPECT_EQ(manifest.partitions(0).partition_name(), "boot");
        EXPECT_EQ(manifest.partitions(0).operations(0).data_length(), 300u);
      }
    } else {
      EXPECT_THROW(decode_manifest(prefix), SystemFailure);
    }
  }
}

TEST(DecodeManifest, SkipsUndeclaredFieldsAtEveryLevel) {
  // One of each wire type, under numbers no message declares.
  const std::string unknown =
      varint_field(99, 7) + bytes_field(100, "junk") + key(101, kFixed64) +
      "12345678" + key(102, kFixed32) + "1234" + key(103, kStartGroup) +
      varint_field(1, 5) + bytes_field(2, "x") + key(103, kEndGroup);
  // The second run of unknown fields comes after the start block on purpose. Its group holds a
  // field 1 with value 5, which would overwrite start_block if the group's contents leaked into
  // the extent; the test expects 4.
  const std::string extent = unknown + varint_field(kExtentStart, 4) +
                             varint_field(3, 1) + unknown +
                             varint_field(kExtentCount, 2);
  const std::string op = unknown + varint_field(kOpType, 8) +
                         varint_field(10, 1) +
                         bytes_field(kOpDstExtents, extent) + unknown +
                         bytes_field(kOpDataHash, "digest");
  // The unknown fields come first here, so the digest is found only if the parser steps over them
  // by exactly their length and picks up at the next key.
  const std::string info = unknown + bytes_field(kInfoHash, "image digest");
  const std::string partition = unknown + bytes_field(kPartitionName, "boot") +
                                varint_field(10, 1) +
                                bytes_field(kPartitionNewInfo, info) + unknown +
                                bytes_field(kPartitionOperations, op);
  const std::string bytes = unknown + varint_field(14, 1) +
                            bytes_field(kManifestPartitions, partition) +
                            unknown;

  const DeltaArchiveManifest manifest = decode_manifest(bytes);
  // An arena holds the same messages, and the same fields set aside.
  EXPECT_EQ(DecodedManifest(bytes).get().SerializePartialAsString(),
            manifest.SerializePartialAsString());
  ASSERT_EQ(manifest.partitions_size(), 1);
  const PartitionUpdate& p = manifest.partitions(0);
  EXPECT_EQ(p.partition_name(), "boot");
  EXPECT_EQ(p.new_partition_info().hash(), "image digest");
  ASSERT_EQ(p.operations_size(), 1);
  EXPECT_EQ(p.operations(0).type(), InstallOperation::REPLACE_XZ);
  EXPECT_EQ(p.operations(0).data_sha256_hash(), "digest");
  ASSERT_EQ(p.operations(0).dst_extents_size(), 1);
  EXPECT_EQ(p.operations(0).dst_extents(0).start_block(), 4u);
  EXPECT_EQ(p.operations(0).dst_extents(0).num_blocks(), 2u);
}

TEST(DecodeManifest, DeclaredNumberWithWrongWireTypeIsSetAside) {
  // The misfit values differ from the good ones, so reading them would show: start_block would
  // turn from 4 to 5, and num_blocks from 0 to 9. The s suffix keeps the zero bytes, at which a
  // plain literal would be cut short when made into a string.
  const std::string extent =
      varint_field(kExtentStart, 4) + bytes_field(kExtentStart, "\x05") +
      key(kExtentCount, kFixed64) + "\x09\0\0\0\0\0\0\0"s;
  // Read in spite of their wire types, the bytes value 8 would make the type REPLACE_XZ and the
  // fixed32 value would make the offset 32. The type must stay REPLACE_BZ and the offset 16.
  const std::string op =
      varint_field(kOpType, InstallOperation::REPLACE_BZ) +
      bytes_field(kOpType, "\x08") + varint_field(kOpDataOffset, 16) +
      key(kOpDataOffset, kFixed32) + "\x20\0\0\0"s +
      varint_field(kOpDataHash, 3) + bytes_field(kOpDstExtents, extent);
  // A varint under the number of a message field creates no message. has_new_partition_info()
  // therefore stays false, and the operations list holds just the one that is length-delimited.
  const std::string partition = bytes_field(kPartitionName, "boot") +
                                varint_field(kPartitionName, 7) +
                                varint_field(kPartitionNewInfo, 1) +
                                varint_field(kPartitionOperations, 1) +
                                bytes_field(kPartitionOperations, op);
  const std::string bytes = varint_field(kManifestBlockSize, 512) +
                            bytes_field(kManifestBlockSize, "\x01") +
                            varint_field(kManifestPartitions, 1) +
                            partition_with(partition);

  const DeltaArchiveManifest manifest = decode_manifest(bytes);
  EXPECT_EQ(manifest.block_size(), 512u);
  ASSERT_EQ(manifest.partitions_size(), 1);
  const PartitionUpdate& p = manifest.partitions(0);
  EXPECT_EQ(p.partition_name(), "boot");
  EXPECT_FALSE(p.has_new_partition_info());
  ASSERT_EQ(p.operations_size(), 1);
  const InstallOperation& o = p.operations(0);
  EXPECT_EQ(o.type(), InstallOperation::REPLACE_BZ);
  EXPECT_EQ(o.data_offset(), 16u);
  EXPECT_EQ(o.data_sha256_hash(), "");
  ASSERT_EQ(o.dst_extents_size(), 1);
  EXPECT_EQ(o.dst_extents(0).start_block(), 4u);
  EXPECT_EQ(o.dst_extents(0).num_blocks(), 0u);
}

// The operation type as decoded from one or more stored type fields. An
// enum travels as an int32 varint: wider varints are cut to their low 32
// bits before the range test, so 2^32 + 1 is the number 1, not an unknown
// one. A number that is not a declared value leaves the field as it was
// (absent: REPLACE), and of repeated fields the last declared number counts.
TEST(DecodeManifest, OperationTypeNumbers) {
  constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    // Written in this order as separate type fields of one operation.
    std::vector<std::uint64_t> stored;
    int type;
  };
  const Case kCases[] = {
      {"0", {0}, InstallOperation::REPLACE},
      {"1", {1}, InstallOperation::REPLACE_BZ},
      {"2", {2}, InstallOperation::MOVE},
      {"3", {3}, InstallOperation::BSDIFF},
      {"6", {6}, InstallOperation::ZERO},
      {"8", {8}, InstallOperation::REPLACE_XZ},
      {"9", {9}, InstallOperation::PUFFDIFF},
      {"10, undeclared", {10}, InstallOperation::REPLACE},
      {"1000", {1000}, InstallOperation::REPLACE},
      {"2^31-1", {0x7FFFFFFF}, InstallOperation::REPLACE},
      {"-1 as an int32", {~std::uint64_t{0}}, InstallOperation::REPLACE},
      {"2^32+1", {k2to32 + 1}, InstallOperation::REPLACE_BZ},
      {"2^32+8", {k2to32 + 8}, InstallOperation::REPLACE_XZ},
      {"2^33+2", {(k2to32 << 1) + 2}, InstallOperation::MOVE},
      {"2^32+10", {k2to32 + 10}, InstallOperation::REPLACE},
      {"8 then 10", {8, 10}, InstallOperation::REPLACE_XZ},
      {"2 then 1000", {2, 1000}, InstallOperation::MOVE},
      {"10 then 1", {10, 1}, InstallOperation::REPLACE_BZ},
      {"8 then 0", {8, 0}, InstallOperation::REPLACE},
      {"1 then 8 then 11", {1, 8, 11}, InstallOperation::REPLACE_XZ},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string op;
    // For {1, 8, 11} the type goes to REPLACE_BZ, then REPLACE_XZ, and 11 is set aside, which
    // leaves REPLACE_XZ. For {8, 0} the 0 is a declared value, so it does replace the 8.
    for (const std::uint64_t number : c.stored) {
      op += varint_field(kOpType, number);
    }
    const DeltaArchiveManifest manifest = decode_manifest(one_operation(op));
    EXPECT_EQ(manifest.partitions(0).operations(0).type(), c.type);
  }
}

// Fields that occur twice follow two rules. Scalars and strings take the last value, while a
// singular message is merged field by field: the second info has a hash but no size, so the result
// pairs the size 5 of the first with the hash "new" of the second.
TEST(DecodeManifest, LastScalarWinsAndMessagesMerge) {
  const std::string partition =
      bytes_field(kPartitionName, "first") +
      bytes_field(kPartitionNewInfo,
                  varint_field(kInfoSize, 5) + bytes_field(kInfoHash, "old")) +
      bytes_field(kPartitionName, "second") +
      bytes_field(kPartitionNewInfo, bytes_field(kInfoHash, "new")) +
      bytes_field(kPartitionOperations, varint_field(kOpDataOffset, 5) +
                                            varint_field(kOpDataOffset, 7));
  const DeltaArchiveManifest manifest = decode_manifest(
      varint_field(kManifestBlockSize, 512) + partition_with(partition) +
      varint_field(kManifestBlockSize, 1024));
  EXPECT_EQ(manifest.block_size(), 1024u);
  const PartitionUpdate& p = manifest.partitions(0);
  EXPECT_EQ(p.partition_name(), "second");
  EXPECT_EQ(p.new_partition_info().size(), 5u);
  EXPECT_EQ(p.new_partition_info().hash(), "new");
  EXPECT_EQ(p.operations(0).data_offset(), 7u);
}

// A uint32 field given a wider varint drops the high bits without an error: 2^32 + 16 reads as 16.
// The block size of 2^32 becomes 0 and not the default 4096, because the field is present.
TEST(DecodeManifest, Uint32FieldsKeepTheLow32Bits) {
  const std::uint64_t k2to32 = std::uint64_t{1} << 32;
  const DeltaArchiveManifest manifest = decode_manifest(
      varint_field(kManifestBlockSize, k2to32) +
      one_operation(varint_field(kOpDataOffset, k2to32 + 16) +
                    varint_field(kOpDataLength, ~std::uint64_t{0})));
  EXPECT_EQ(manifest.block_size(), 0u);
  const InstallOperation& op = manifest.partitions(0).operations(0);
  EXPECT_EQ(op.data_offset(), 16u);
  EXPECT_EQ(op.data_length(), 0xFFFFFFFFu);
}

// A varint byte carries 7 bits, so nine bytes hold 63 and the 64th bit needs a tenth. This is the
// longest varint that the parser accepts.
TEST(DecodeManifest, Uint64FieldsTakeTenByteVarints) {
  const std::string extent = varint_field(kExtentStart, ~std::uint64_t{0});
  ASSERT_EQ(extent.size(), 11u);  // key and 10 bytes
  const DeltaArchiveManifest manifest =
      decode_manifest(one_operation(bytes_field(kOpDstExtents, extent)));
  EXPECT_EQ(manifest.partitions(0).operations(0).dst_extents(0).start_block(),
            ~std::uint64_t{0});
}

TEST(DecodeManifest, MalformedWireDataFails) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 0x18 is the key of field 3, the block size, as a varint (3 << 3 | 0). Ten bytes with the
  // continuation bit and a last one make 11, one more than a 64-bit value can need.
  const std::string eleven_byte_varint =
      "\x18" + std::string(10, '\x80') + "\x01";
  // In "length past the enclosing message" the name claims 10 bytes and its partition has 2 left.
  // The 22 bytes of field 14 that follow would be enough to fill it, so the case fails only if
  // lengths are held to the enclosing message and not to the whole input.
  const Case kCases[] = {
      {"truncated varint", key(kManifestBlockSize, kVarint) + "\x80"},
      {"key without value", key(kManifestBlockSize, kVarint)},
      {"truncated multi-byte tag", key(1000, kVarint).substr(0, 1)},
      {"varint of 11 bytes", eleven_byte_varint},
      {"varint of 11 bytes in an extent",
       one_operation(bytes_field(kOpDstExtents,
                                 "\x08" + std::string(10, '\xFF') + "\x01"))},
      {"wire type 6", key(14, 6)},
      {"wire type 7", key(14, 7)},
      {"wire type 6 on a declared number", key(kManifestBlockSize, 6)},
      {"wire type 7 inside an operation", one_operation(key(kOpType, 7))},
      {"length past the end",
       key(kManifestPartitions, kLength) + varint(5) + "ab"},
      {"length past the enclosing message",
       partition_with(key(kPartitionName, kLength) + varint(10) + "ab") +
           bytes_field(14, std::string(20, 'x'))},
      {"truncated fixed64", key(20, kFixed64) + "1234"},
      {"truncated fixed32", key(20, kFixed32) + "12"},
      {"unterminated group", key(20, kStartGroup) + varint_field(1, 1)},
      {"operation ending inside a varint",
       one_operation(key(kOpDataOffset, kVarint) + "\xAC")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string what = decode_failure(c.bytes);
    // The prefix tells a parse failure from "manifest too large to decode" and from the "decoded"
    // that the helper returns on success.
    EXPECT_TRUE(what.starts_with("manifest does not decode")) << what;
  }
}

TEST(DecodeManifest, NestingBeyondTheLibraryLimitFails) {
  // Groups are the only way to nest past the schema's four levels; the
  // library stops at its recursion limit instead of exhausting the stack.
  const auto nested_groups = [](std::size_t depth) {
    std::string bytes;
    // The end keys match the start keys in number, so the data is well formed at any depth and
    // only the nesting can make it fail. Field 20 needs a two-byte key, so a depth of 1,000,000
    // takes 4,000,000 bytes.
    for (std::size_t i = 0; i < depth; ++i) bytes += key(20, kStartGroup);
    for (std::size_t i = 0; i < depth; ++i) bytes += key(20, kEndGroup);
    return bytes;
  };
  // Shows that groups as such are accepted, so the failures below are due to depth.
  EXPECT_EQ(decode_failure(nested_groups(10)), "decoded");
  EXPECT_TRUE(decode_failure(nested_groups(1000000))
                  .starts_with("manifest does not decode"));
  // Starts the nesting inside a declared message, where the parser is already a level down, to
  // show that the limit holds there too.
  const std::string deep_in_partition = partition_with(nested_groups(100000));
  EXPECT_TRUE(decode_failure(deep_in_partition)
                  .starts_with("manifest does not decode"));
}

TEST(DecodeManifest, FailureIsNamed) {
  // The other tests match just the beginning of the message; this one fixes its whole text.
  EXPECT_EQ(decode_failure(key(14, 7)),
            "manifest does not decode: malformed protobuf data");
}

}  // namespace
}  // namespace crau
