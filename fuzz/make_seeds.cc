// Writes the seed corpus of the fuzz targets into a directory: small valid
// archives of every operation type, and the malformed shapes that the tests
// build (bad headers, cut regions, manifests that do not decode, refused
// operation types and extents, wrong digests, refused names, data that the
// decoders reject). Every archive comes from the in-memory builder, so
// running this again reproduces fuzz/seeds/ byte for byte.
//
//   make_seeds DIR
#include <lzma.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/archive_builder.h"

namespace {

using crau::InstallOperation;
using crau::PartitionUpdate;
using crau::testing::ArchiveBuilder;
namespace t = crau::testing;

// One corpus entry. `name` becomes the file name inside DIR, so it must be unique: a second entry
// of the same name would overwrite the first. `make` builds the bytes only when main calls it.
struct Seed {
  const char* name;
  std::function<std::string()> make;
};

std::string image(std::size_t size, std::uint32_t seed) {
  return t::test_image(size, seed);
}

// A builder holding one partition "boot" with a REPLACE image of 8 KiB in two
// operations, for seeds that then break one thing.
ArchiveBuilder boot() {
  ArchiveBuilder builder;
  // Chunks of 4 KiB split the 8 KiB image into operations 0 and 1. Callers change operation 1 by
  // index without checking that it exists, so the split must keep giving at least two.
  builder.partition("boot", image(8 * 1024, 1), InstallOperation::REPLACE,
                    4 * 1024);
  return builder;
}

// `archive` with byte `at` replaced by `value`.
std::string with_byte(std::string archive, std::size_t at, char value) {
  // `at` must lie inside the archive; there is no bounds check. The archive is taken by value, so
  // the caller's copy keeps its byte.
  archive[at] = value;
  return archive;
}

// A partition "ext" whose operations have `extents` (start, count),
// one extent per operation, each storing one REPLACE byte.
std::string with_extents(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
  ArchiveBuilder builder;
  PartitionUpdate& p = *builder.manifest().add_partitions();
  p.set_partition_name("ext");
  for (const auto& [start, count] : extents) {
    builder.operation(p, InstallOperation::REPLACE, "x", start, count);
  }
  // The digest covers one "x" per operation whatever the block counts say: {0, 10} and {11, 5}
  // together give the digest of "xx". The extents are thus the only thing out of the ordinary.
  p.mutable_new_partition_info()->set_hash(
      t::sha256_of(std::string(extents.size(), 'x')));
  return builder.build();
}

// One partition with a single operation of `type` storing `stored` as is.
std::string single_op(InstallOperation::Type type, std::string_view stored,
                      std::string_view output) {
  ArchiveBuilder builder;
  PartitionUpdate& p = *builder.manifest().add_partitions();
  p.set_partition_name("one");
  p.mutable_new_partition_info()->set_size(output.size());
  // Size and digest describe `output`, the bytes the decoder ought to give. Nothing here checks
  // that `stored` decodes to them, which lets the failure seeds pass in data that does not.
  p.mutable_new_partition_info()->set_hash(t::sha256_of(output));
  // Blocks of 4096 bytes, rounded up: 8192 bytes of output take 2 blocks, 1 byte takes 1, and
  // empty output takes 0.
  builder.operation(p, type, stored, 0, (output.size() + 4095) / 4096);
  return builder.build();
}

// xz data from xz_compress with its block's LZMA2 dictionary declared as
// `property` instead: after the 12-byte stream header, the block header holds
// its size, flags 0, filter id 0x21, property size 1, the property, padding
// and its CRC32.
std::string with_xz_dictionary(std::string xz, unsigned char property) {
  // Counting from byte 12: size, flags, filter id, property size, then the property at 16. This
  // holds only while the flags are 0, as the optional compressed and uncompressed sizes would push
  // the filter further back.
  xz[16] = static_cast<char>(property);
  // The size byte holds the header's length in units of four bytes, less one: a value of 2 means
  // 12 bytes. The last four of them are the CRC32, so the sum runs over size - 4 bytes.
  const std::size_t size = (static_cast<unsigned char>(xz[12]) + 1) * 4;
  const std::uint32_t crc = lzma_crc32(
      reinterpret_cast<const std::uint8_t*>(xz.data() + 12), size - 4, 0);
  // The CRC32 is stored little-endian, lowest byte first. With the old sum left in place, a
  // decoder would reject the header as corrupt and never get to judge the dictionary property.
  for (int i = 0; i < 4; ++i)
    xz[12 + size - 4 + i] = static_cast<char>(crc >> 8 * i);
  return xz;
}

// Legacy lzma data with `dictionary` declared (bytes 1 to 4, little-endian).
std::string with_lzma_dictionary(std::string lzma, std::uint32_t dictionary) {
  // 64 << 20 is 0x04000000, so bytes 1 to 4 become 00 00 00 04. The legacy header carries no
  // checksum, so nothing else needs to change with it.
  for (int i = 0; i < 4; ++i)
    lzma[1 + i] = static_cast<char>(dictionary >> 8 * i);
  return lzma;
}

// One partition of two operations that store the same compressed data.
std::string twice(InstallOperation::Type type, std::string_view stored,
                  std::string_view output) {
  ArchiveBuilder builder;
  PartitionUpdate& p = *builder.manifest().add_partitions();
  p.set_partition_name("twice");
  p.mutable_new_partition_info()->set_hash(
      t::sha256_of(std::string(output) + std::string(output)));
  // The second operation starts where the first one ends. For 4096 bytes of output the extents are
  // (0, 1) and (1, 1), and the image is the output twice over, as the digest above expects.
  const std::uint64_t blocks = (output.size() + 4095) / 4096;
  builder.operation(p, type, stored, 0, blocks);
  builder.operation(p, type, stored, blocks, blocks);
  return builder.build();
}

// The table is built on the first call and kept for the life of the program. Its lambdas capture
// nothing, so each archive depends only on the constants in its own body and the helpers above. An
// entry's place in the table only sets when its file is written.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> kSeeds = {
      // Valid archives.
      {"valid-minimal", [] { return t::fixed_header(2, 0, 0); }},
      {"valid-replace",
       [] {
         return ArchiveBuilder()
             .partition("boot", image(8 * 1024, 1), InstallOperation::REPLACE)
             .build();
       }},
      {"valid-replace-bz",
       [] {
         // 12 KiB in chunks of 4 KiB gives three separately compressed operations.
         return ArchiveBuilder()
             .partition("vendor", image(12 * 1024, 2),
                        InstallOperation::REPLACE_BZ, 4 * 1024)
             .build();
       }},
      {"valid-replace-xz",
       [] {
         return ArchiveBuilder()
             .partition("system", image(16 * 1024, 3),
                        InstallOperation::REPLACE_XZ, 4 * 1024)
             .build();
       }},
      {"valid-lzma-alone",
       [] {
         const std::string out = image(8 * 1024, 4);
         // Legacy lzma has no operation type of its own; it travels as REPLACE_XZ, and the data
         // itself tells the two formats apart.
         return single_op(InstallOperation::REPLACE_XZ,
                          t::lzma_alone_compress(out), out);
       }},
      {"valid-three-partitions",
       [] {
         // The 64 signature bytes are filler. They make the signature size in the header nonzero,
         // so the data blob no longer starts right after the manifest but 64 bytes later.
         return ArchiveBuilder()
             .partition("boot", image(4 * 1024, 5), InstallOperation::REPLACE)
             .partition("vendor", image(8 * 1024, 6),
                        InstallOperation::REPLACE_BZ)
             .partition("system", image(8 * 1024, 7),
                        InstallOperation::REPLACE_XZ, 4 * 1024)
             .signature(std::string(64, '\x5a'))
             .build();
       }},
      {"valid-xz-dictionary-64m",
       [] {
         // Beyond the decoders' memory share: they wait for their turn.
         const std::string out = image(4096, 28);
         // Property 28 declares (2 | 0) << (28 / 2 + 11) = 2 << 25 bytes, which is 64 MiB. The two
         // operations declare 128 MiB together, below the limits at which the extraction fuzz
         // target skips an input.
         return twice(InstallOperation::REPLACE_XZ,
                      with_xz_dictionary(t::xz_compress(out), 28), out);
       }},
      {"valid-lzma-alone-dictionary-64m",
       [] {
         const std::string out = image(4096, 29);
         // The same 64 MiB for the legacy format, where the size is written out in bytes. It is a
         // power of two, one of the shapes that are recognised as a legacy header.
         return twice(
             InstallOperation::REPLACE_XZ,
             with_lzma_dictionary(t::lzma_alone_compress(out), 64 << 20), out);
       }},
      {"valid-zeros-xz",
       [] {
         // 1 MiB of zeros spans 256 blocks but compresses to very little, so the output is many
         // times the input. It stays under the fuzz target's 4 MiB output cap, so the run can
         // finish.
         const std::string out(1 << 20, '\0');
         return single_op(InstallOperation::REPLACE_XZ, t::xz_compress(out),
                          out);
       }},
      {"valid-zeros-bz",
       [] {
         const std::string out(1 << 20, '\0');
         return single_op(InstallOperation::REPLACE_BZ, t::bzip2_compress(out),
                          out);
       }},
      {"valid-empty-partition",
       [] {
         // With no operations at all the image is empty, and its digest must be that of the empty
         // string, not an unset field.
         ArchiveBuilder builder;
         PartitionUpdate& p = *builder.manifest().add_partitions();
         p.set_partition_name("empty");
         p.mutable_new_partition_info()->set_hash(t::sha256_of(""));
         return builder.build();
       }},
      {"valid-empty-name",
       [] {
         // An empty name holds no refused character, so the image file is called just ".img".
         return ArchiveBuilder()
             .partition("", image(4 * 1024, 8), InstallOperation::REPLACE)
             .build();
       }},
      {"valid-same-name-twice",
       [] {
         // Both images go to dup.img. The second is shorter, 4 KiB after 8 KiB, so any bytes left
         // over from the first would show up as a wrong digest.
         return ArchiveBuilder()
             .partition("dup", image(8 * 1024, 9), InstallOperation::REPLACE)
             .partition("dup", image(4 * 1024, 10), InstallOperation::REPLACE)
             .build();
       }},
      {"valid-shared-and-reordered-data",
       [] {
         // The second operation's data comes first in the blob, and the
         // third reuses the first's.
         ArchiveBuilder builder;
         const std::string a = image(4096, 11);
         const std::string b = image(4096, 12);
         const std::uint32_t at_b = builder.add_data(b);
         const std::uint32_t at_a = builder.add_data(a);
         PartitionUpdate& p = *builder.manifest().add_partitions();
         p.set_partition_name("shared");
         p.mutable_new_partition_info()->set_hash(t::sha256_of(a + b + a));
         const std::pair<std::uint32_t, const std::string*> ops[] = {
             {at_a, &a}, {at_b, &b}, {at_a, &a}};
         // The target blocks run 0, 1, 2 in operation order, so the extents are ordinary and only
         // the data offsets jump about. The image is a, b, a, which is what the digest above is
         // taken over.
         std::uint64_t block = 0;
         for (const auto& [at, bytes] : ops) {
           InstallOperation& op = *p.add_operations();
           op.set_type(InstallOperation::REPLACE);
           op.set_data_offset(at);
           op.set_data_length(static_cast<std::uint32_t>(bytes->size()));
           op.set_data_sha256_hash(t::sha256_of(*bytes));
           auto& extent = *op.add_dst_extents();
           extent.set_start_block(block++);
           extent.set_num_blocks(1);
         }
         return builder.build();
       }},
      {"valid-zero-and-no-extents",
       [] {
         ArchiveBuilder builder;
         PartitionUpdate& p = *builder.manifest().add_partitions();
         p.set_partition_name("extents");
         // Three ways to have an extent that covers nothing: a count of 0 here, a second extent
         // with num_blocks left unset on operation 1, and no extent at all on the last operation.
         // The image is still all six stored bytes in operation order, "abcdef".
         builder.operation(p, InstallOperation::REPLACE, "ab", 0, 0);
         builder.operation(p, InstallOperation::REPLACE, "cd", 0, 1);
         p.mutable_operations(1)->add_dst_extents()->set_start_block(1);
         InstallOperation& none = *p.add_operations();
         none.set_type(InstallOperation::REPLACE);
         // Added by hand, because an operation made through the builder gets an extent.
         none.set_data_offset(builder.add_data("ef"));
         none.set_data_length(2);
         none.set_data_sha256_hash(t::sha256_of("ef"));
         p.mutable_new_partition_info()->set_hash(t::sha256_of("abcdef"));
         return builder.build();
       }},
      {"valid-empty-compressed-data",
       [] {
         ArchiveBuilder builder;
         PartitionUpdate& p = *builder.manifest().add_partitions();
         p.set_partition_name("nothing");
         // Zero stored bytes are not a complete xz or bzip2 stream, yet the seed counts as valid:
         // both operations yield nothing, and the image digest is that of the empty string.
         builder.operation(p, InstallOperation::REPLACE_XZ, "", 0, 0);
         builder.operation(p, InstallOperation::REPLACE_BZ, "", 0, 0);
         p.mutable_new_partition_info()->set_hash(t::sha256_of(""));
         return builder.build();
       }},
      {"valid-unknown-fields-and-type",
       [] {
         // An operation type 10 reads as REPLACE; unknown fields everywhere.
         const std::string data = "plain";
         // Written field by field, since the generated classes offer no setters for fields the
         // schema lacks. Protobuf files an enum value it does not know under the unknown fields,
         // so the type counts as unset and takes its default.
         const std::string op =
             t::varint_field(1, 10) + t::varint_field(2, 0) +
             t::varint_field(3, data.size()) +
             t::bytes_field(6, t::varint_field(1, 0) + t::varint_field(2, 1)) +
             t::bytes_field(8, t::sha256_of(data)) + t::varint_field(99, 7);
         // Field 8, the operation, comes before field 7, the partition info. Protobuf parsers
         // accept fields in any order.
         const std::string partition =
             t::bytes_field(1, "odd") + t::bytes_field(8, op) +
             t::bytes_field(7, t::bytes_field(2, t::sha256_of(data))) +
             t::bytes_field(42, "unknown");
         const std::string manifest = t::varint_field(3, 512) +
                                      t::bytes_field(13, partition) +
                                      t::bytes_field(20, "more");
         return t::fixed_header(2, manifest.size(), 0) + manifest + data;
       }},
      {"valid-data-offset-over-32-bits",
       [] {
         // data_offset stored as 2^32 + 3 reads as 3.
         const std::string data = "xyzDATA";
         // Protobuf keeps the low 32 bits of an oversized varint in a 32-bit field. Offset 3 with
         // length 4 then selects "DATA" out of "xyzDATA"; the full value would point far past the
         // end.
         const std::string op =
             t::varint_field(1, 0) +
             t::varint_field(2, (std::uint64_t{1} << 32) + 3) +
             t::varint_field(3, 4) + t::bytes_field(8, t::sha256_of("DATA"));
         const std::string partition =
             t::bytes_field(1, "wide") + t::bytes_field(8, op) +
             t::bytes_field(7, t::bytes_field(2, t::sha256_of("DATA")));
         const std::string manifest = t::bytes_field(13, partition);
         return t::fixed_header(2, manifest.size(), 0) + manifest + data;
       }},
      {"valid-install-operations-only",
       [] {
         // These operations sit in the manifest itself and not in a partition. With no partitions
         // there is nothing to extract, so types that a partition may not use do no harm here.
         ArchiveBuilder builder;
         InstallOperation& op = *builder.manifest().add_install_operations();
         op.set_type(InstallOperation::BSDIFF);
         builder.manifest().add_kernel_install_operations()->set_type(
             InstallOperation::MOVE);
         return builder.build();
       }},

      // Headers.
      {"header-empty", [] { return std::string(); }},
      {"header-magic-only", [] { return std::string("CrAU"); }},
      {"header-three-bytes", [] { return std::string("CrA"); }},
      {"header-lower-case-magic",
       [] { return with_byte(t::fixed_header(2, 0, 0), 1, 'R'); }},
      {"header-version-1", [] { return t::fixed_header(1, 0, 0); }},
      {"header-version-little-endian",
       [] {
         // The fixed header is 4 bytes of magic, 8 of version, 8 of manifest size and 4 of
         // signature size, all big-endian. Shifting 2 to the top byte stores 02 first, so the
         // version reads as 2^57. The cuts at 9, 17 and 22 bytes below each fall inside one of the
         // three numbers.
         return "CrAU" + t::be64(std::uint64_t{2} << 56) + t::be64(0) +
                t::be32(0);
       }},
      {"header-short-version",
       [] { return t::fixed_header(2, 0, 0).substr(0, 9); }},
      {"header-short-manifest-size",
       [] { return t::fixed_header(2, 0, 0).substr(0, 17); }},
      {"header-short-signature-size",
       [] { return t::fixed_header(2, 0, 0).substr(0, 22); }},
      {"header-manifest-size-huge",
       [] {
         const std::string archive = boot().build();
         // Both sizes are the largest their fields can hold. Summed with the 24 header bytes in 64
         // bits, this manifest size wraps round to 23, which would look like it fits. The real
         // manifest and data follow unchanged.
         return t::fixed_header(2, ~std::uint64_t{0}, 0xFFFFFFFF) +
                archive.substr(24);
       }},
      {"header-cut-inside-manifest",
       [] {
         const std::string archive = boot().build();
         // Ten manifest bytes stay, while the header still declares the full length.
         return archive.substr(0, 24 + 10);
       }},
      {"header-cut-between-partitions",
       [] {
         ArchiveBuilder builder;
         builder.partition("first", image(4096, 13));
         // Measured before the second partition is added, so the cut falls between the two. The
         // bytes that remain would parse by themselves as a manifest of one partition; only the
         // declared size shows that something is gone.
         const std::size_t first =
             builder.manifest().SerializePartialAsString().size();
         builder.partition("second", image(4096, 14));
         return builder.build().substr(0, 24 + first);
       }},
      {"header-cut-inside-signature",
       [] {
         ArchiveBuilder builder = boot();
         builder.signature(std::string(256, 's'));
         const std::size_t manifest =
             builder.manifest().SerializePartialAsString().size();
         // Keeps the whole manifest and 100 of the 256 signature bytes.
         return builder.build().substr(0, 24 + manifest + 100);
       }},

      // Manifests that do not decode.
      {"manifest-truncated-varint",
       [] {
         // Both 0xFF bytes have the continuation bit set, so the varint asks for another byte
         // where the manifest ends.
         const std::string manifest = t::key(3, 0) + "\xFF\xFF";
         return t::fixed_header(2, manifest.size(), 0) + manifest;
       }},
      {"manifest-length-past-end",
       [] {
         // The field declares 1000 bytes and only two follow.
         const std::string manifest = t::key(13, 2) + t::varint(1000) + "ab";
         return t::fixed_header(2, manifest.size(), 0) + manifest;
       }},
      {"manifest-wire-type-7",
       [] {
         // Protobuf defines wire types 0 to 5, so 7 gives no way to tell how long the field is.
         const std::string manifest = t::key(13, 7) + "abc";
         return t::fixed_header(2, manifest.size(), 0) + manifest;
       }},
      {"manifest-eleven-byte-varint",
       [] {
         // A 64-bit varint takes at most ten bytes; here the tenth still has its continuation bit
         // set.
         const std::string manifest =
             t::key(4, 0) + std::string(10, '\xFF') + "\x01";
         return t::fixed_header(2, manifest.size(), 0) + manifest;
       }},
      {"manifest-wrong-wire-type-for-partitions",
       [] {
         // Unlike the four before it, this one is well formed on the wire: a varint of 5. It only
         // clashes with the schema, where field 13 is a length-delimited message.
         const std::string manifest = t::varint_field(13, 5);
         return t::fixed_header(2, manifest.size(), 0) + manifest;
       }},

      // Checks.
      {"check-move",
       [] {
         // Operation 0 and all digests stay right, so the type of operation 1 is the only fault.
         ArchiveBuilder builder = boot();
         builder.last_partition().mutable_operations(1)->set_type(
             InstallOperation::MOVE);
         return builder.build();
       }},
      {"check-puffdiff-and-gap",
       [] {
         ArchiveBuilder builder = boot();
         PartitionUpdate& p = builder.last_partition();
         // Two faults in one archive: operation 0 no longer starts at block 0, and operation 1 has
         // a refused type. The order of the checks decides which is reported.
         p.mutable_operations(0)->mutable_dst_extents(0)->set_start_block(1);
         p.mutable_operations(1)->set_type(InstallOperation::PUFFDIFF);
         return builder.build();
       }},
      {"check-gap",
       [] {
         // The first extent ends before block 10 and the next starts at 11, so block 10 is never
         // written.
         return with_extents({{0, 10}, {11, 5}});
       }},
      {"check-overlap",
       [] {
         // Blocks 5 to 9 are covered twice.
         return with_extents({{0, 10}, {5, 5}});
       }},
      {"check-not-from-zero",
       [] {
         return with_extents({{5, 3}});
       }},
      {"check-out-of-order",
       [] {
         // Together the extents cover blocks 0 to 7 exactly once, so only their order is wrong.
         return with_extents({{4, 4}, {0, 4}});
       }},
      {"check-zero-counts",
       [] {
         // The empty extent ends where it starts, so the next one may start at 0 again without a
         // gap.
         return with_extents({{0, 0}, {0, 4}});
       }},
      {"check-wrap-then-end",
       [] {
         // The first extent ends at 2^64 - 1 and the second starts exactly there, but its own end,
         // 2^64 + 1, wraps round to 1 in 64 bits.
         return with_extents({{0, ~std::uint64_t{0}}, {~std::uint64_t{0}, 2}});
       }},
      {"check-wrap-then-more",
       [] {
         // The third extent starts at 1, just where the wrapped end of the second lands, so in
         // 64-bit arithmetic the row looks unbroken.
         return with_extents(
             {{0, ~std::uint64_t{0}}, {~std::uint64_t{0}, 2}, {1, 1}});
       }},
      {"check-second-partition-fails",
       [] {
         ArchiveBuilder builder = boot();
         builder.partition("later", image(4096, 15));
         // last_partition is now "later"; "boot" before it stays valid.
         builder.last_partition().mutable_operations(0)->set_type(
             InstallOperation::ZERO);
         return builder.build();
       }},

      // Extraction failures.
      {"extract-no-data-hash",
       [] {
         // Operation 0 keeps its digest, so the fault shows only at the second operation.
         ArchiveBuilder builder = boot();
         builder.last_partition()
             .mutable_operations(1)
             ->clear_data_sha256_hash();
         return builder.build();
       }},
      {"extract-no-partition-info",
       [] {
         ArchiveBuilder builder = boot();
         builder.last_partition().clear_new_partition_info();
         return builder.build();
       }},
      {"extract-wrong-image-hash",
       [] {
         // Every operation's own digest is right, so the image gets written whole before the
         // mismatch can show. That is the case the extraction fuzz target repairs by setting the
         // image digest anew.
         ArchiveBuilder builder = boot();
         builder.last_partition().mutable_new_partition_info()->set_hash(
             t::sha256_of("other"));
         return builder.build();
       }},
      {"extract-data-past-end",
       [] {
         ArchiveBuilder builder = boot();
         InstallOperation& op = *builder.last_partition().mutable_operations(1);
         // The length becomes 4096 + 1000 = 5096, while the data digest remains that of the 4096
         // stored bytes.
         op.set_data_length(op.data_length() + 1000);
         return builder.build();
       }},
      {"extract-data-length-large",
       [] {
         ArchiveBuilder builder = boot();
         InstallOperation& op = *builder.last_partition().mutable_operations(1);
         // The largest value the 32-bit field can hold; added to any nonzero offset in 32 bits, it
         // would wrap.
         op.set_data_length(0xFFFFFFFF);
         return builder.build();
       }},
      {"extract-many-lengths-past-end",
       [] {
         // 1000 operations that each declare 32 MiB of stored data at the
         // start of a 100-byte blob; the digests are those of the 100 bytes.
         // Costs as little as 1000 operations of 100 bytes.
         ArchiveBuilder builder;
         const std::string blob(100, 'x');
         const std::uint32_t at = builder.add_data(blob);
         PartitionUpdate& p = *builder.manifest().add_partitions();
         p.set_partition_name("p");
         std::string out;
         for (int i = 0; i < 1000; ++i) {
           InstallOperation& op = *p.add_operations();
           op.set_type(InstallOperation::REPLACE);
           op.set_data_offset(at);
           op.set_data_length(32 << 20);
           op.set_data_sha256_hash(t::sha256_of(blob));
           auto& extent = *op.add_dst_extents();
           extent.set_start_block(i);
           extent.set_num_blocks(1);
           // The expected image is what the file can really supply: 1000 times 100 bytes, or
           // 100,000 bytes, against more than 31 GiB declared.
           out += blob;
         }
         p.mutable_new_partition_info()->set_hash(t::sha256_of(out));
         return builder.build();
       }},
      {"extract-name-with-slash",
       [] {
         return ArchiveBuilder().partition("../up", image(4096, 16)).build();
       }},
      {"extract-name-too-long",
       [] {
         // No character here is refused, but 300 bytes exceed the 255 that common Linux file
         // systems allow in a file name, so it is creating the image file that fails.
         return ArchiveBuilder()
             .partition(std::string(300, 'n'), image(4096, 31))
             .build();
       }},
      {"extract-name-with-backslash",
       [] {
         return ArchiveBuilder().partition("a\\b", image(4096, 17)).build();
       }},
      {"extract-name-with-nul",
       [] {
         // The explicit length 3 keeps the NUL; built from the pointer alone, the string would end
         // at "a".
         return ArchiveBuilder()
             .partition(std::string("a\0b", 3), image(4096, 18))
             .build();
       }},
      {"extract-name-is-the-archive",
       [] {
         // The fuzz target stores its input as "archive.img".
         return ArchiveBuilder().partition("archive", image(4096, 19)).build();
       }},
      {"extract-bz-not-bzip2",
       [] {
         const std::string out = image(4096, 20);
         return single_op(InstallOperation::REPLACE_BZ, out, out);
       }},
      {"extract-xz-not-xz",
       [] {
         const std::string out = image(4096, 21);
         return single_op(InstallOperation::REPLACE_XZ, out, out);
       }},
      {"extract-xz-bad-options",
       [] {
         // LZMA2 dictionary property 41 is out of range; the block header's
         // CRC32 still matches.
         const std::string out = image(4096, 30);
         // Property 40 is the highest the format defines. The helper renews the CRC32, so the
         // decoder gets as far as the property itself.
         return single_op(InstallOperation::REPLACE_XZ,
                          with_xz_dictionary(t::xz_compress(out), 41), out);
       }},
      {"extract-xz-corrupt",
       [] {
         const std::string out = image(8192, 22);
         std::string stored = t::xz_compress(out);
         // XOR with a nonzero value is certain to change the byte. It happens before the operation
         // is built, so the data digest matches the damaged bytes and the decoder is left to find
         // the fault.
         stored[stored.size() / 2] ^= 0x55;
         return single_op(InstallOperation::REPLACE_XZ, stored, out);
       }},
      {"extract-bz-corrupt",
       [] {
         const std::string out = image(8192, 23);
         std::string stored = t::bzip2_compress(out);
         stored[stored.size() / 2] ^= 0x55;
         return single_op(InstallOperation::REPLACE_BZ, stored, out);
       }},
      {"extract-xz-cut-short",
       [] {
         const std::string out = image(8192, 24);
         const std::string stored = t::xz_compress(out);
         return single_op(InstallOperation::REPLACE_XZ,
                          stored.substr(0, stored.size() / 2), out);
       }},
      {"extract-xz-trailing-bytes",
       [] {
         const std::string out = image(4096, 25);
         // The format allows streams to be joined like this, but an operation takes just one. The
         // image digest covers the first stream's output only.
         return single_op(InstallOperation::REPLACE_XZ,
                          t::xz_compress(out) + t::xz_compress("second"), out);
       }},
      {"extract-bz-two-streams",
       [] {
         const std::string out = image(4096, 26);
         return single_op(InstallOperation::REPLACE_BZ,
                          t::bzip2_compress(out) + t::bzip2_compress("second"),
                          out);
       }},
      {"extract-lzma-alone-cut-short",
       [] {
         const std::string out = image(8192, 27);
         const std::string stored = t::lzma_alone_compress(out);
         // A third of the data still holds the 13-byte legacy header, so decoding starts and then
         // runs out of input.
         return single_op(InstallOperation::REPLACE_XZ,
                          stored.substr(0, stored.size() / 3), out);
       }},
  };
  return kSeeds;
}

}  // namespace

// DIR must already exist. Files of the same names are overwritten and others are left alone, so a
// seed dropped from the table stays on disk until someone removes it. Returns 2 for wrong usage
// and 1 at the first file that fails, with the earlier ones kept.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  for (const Seed& seed : seeds()) {
    const std::string bytes = seed.make();
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // The order matters: each step runs only if the one before worked. fclose is checked too,
    // because buffered bytes may reach the disk only then. The empty seed passes, as fwrite
    // returns 0 for 0 bytes.
    if (out == nullptr ||
        std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
