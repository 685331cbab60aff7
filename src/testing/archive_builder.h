#ifndef CRAU_TESTING_ARCHIVE_BUILDER_H_
#define CRAU_TESTING_ARCHIVE_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/manifest.h"

namespace crau::testing {

// Big-endian integers and the 24-byte fixed header, with the magic "CrAU".
std::string be32(std::uint32_t value);
std::string be64(std::uint64_t value);
std::string fixed_header(std::uint64_t version, std::uint64_t manifest_size,
                         std::uint32_t signature_size);

// Pieces of protobuf wire data, for manifests that the message types cannot
// express (truncated varints, wrong wire types, unknown fields).
std::string varint(std::uint64_t value);
std::string key(std::uint32_t field, std::uint32_t wire_type);
std::string varint_field(std::uint32_t field, std::uint64_t value);
std::string bytes_field(std::uint32_t field, std::string_view bytes);

// Compressed forms, deterministic.
std::string xz_compress(std::string_view data);
std::string lzma_alone_compress(std::string_view data);  // legacy .lzma
std::string bzip2_compress(std::string_view data);
// xz at the fastest preset, for inputs of several MiB that xz_compress's
// preset would take seconds over.
std::string xz_compress_fast(std::string_view data);

std::string sha256_of(std::string_view data);

// Where the index of a one-stream xz file begins: its stream footer ends
// with CRC32 (4), backward size (4, little-endian, index size / 4 - 1),
// stream flags (2) and "YZ". The block's check comes right before it.
std::size_t xz_index_start(std::string_view xz);

// `bytes` with the byte at `at` changed.
std::string flip_byte(std::string bytes, std::size_t at);

// A deterministic pseudo-random test image of `size` bytes that still
// compresses (runs of repeated bytes among noise).
std::string test_image(std::size_t size, std::uint32_t seed);
// `size` bytes of a short repeating pattern, which xz at any preset
// compresses quickly and to a few bytes.
std::string pattern_image(std::size_t size);

// Assembles an update archive in memory: a manifest edited through the
// generated message types, a metadata signature and a data blob.
class ArchiveBuilder {
 public:
  ArchiveBuilder();

  // Adds a partition whose image is `image`, cut into operations of
  // `op_size` bytes (0: one operation), each stored as `type` with correct
  // digests, contiguous 4096-byte destination blocks and new_partition_info.
  ArchiveBuilder& partition(
      const std::string& name, std::string_view image,
      InstallOperation::Type type = InstallOperation::REPLACE,
      std::size_t op_size = 0);

  // Appends an operation that stores `stored` as is (compress it yourself),
  // with its digest, data offset and length, and destination extent
  // (start, count). Returns it for further edits.
  InstallOperation& operation(PartitionUpdate& partition,
                              InstallOperation::Type type,
                              std::string_view stored, std::uint64_t start,
                              std::uint64_t count);

  // Appends `bytes` to the data blob; returns their offset in it.
  std::uint32_t add_data(std::string_view bytes);

  ArchiveBuilder& signature(std::string bytes);

  DeltaArchiveManifest& manifest() { return manifest_; }
  PartitionUpdate& last_partition();
  const std::string& data() const { return data_; }

  // The whole archive.
  std::string build() const;
  // The archive with `manifest_bytes` in place of the encoded manifest.
  std::string build_with_manifest(std::string_view manifest_bytes) const;

 private:
  DeltaArchiveManifest manifest_;
  std::string signature_;
  std::string data_;
};

}  // namespace crau::testing

#endif  // CRAU_TESTING_ARCHIVE_BUILDER_H_
