/*
 * Builds update archives in memory for tests, along with the encoders and images they are made of.
 * An ArchiveBuilder gathers a manifest, the stored bytes of its operations and a signature, and
 * build() joins them behind a fixed header. Adding an operation appends its stored bytes to one
 * shared data area and records their offset, length and digest in the manifest, so the two stay in
 * step. The free functions also make raw protobuf fields and damaged copies of data.
 */
#include "testing/archive_builder.h"

#include <bzlib.h>
#include <lzma.h>

#include <stdexcept>

#include "rebuild/sha256.h"

namespace crau::testing {
namespace {

constexpr std::uint64_t kBlock = 4096;

// The whole input goes through one lzma_code call, so the output buffer must hold the entire
// result. If it ran out, the call would not return LZMA_STREAM_END and this throws.
std::string lzma_compress(std::string_view data, bool legacy) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret;
  if (legacy) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    ret = lzma_alone_encoder(&stream, &options);
  } else {
    ret = lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64);
  }
  if (ret != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  return out;
}

}  // namespace

std::string be32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value);
  return out;
}

std::string be64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value);
  return out;
}

// Big-endian fields after the magic: 4 + 8 + 8 + 4, 24 bytes in all.
std::string fixed_header(std::uint64_t version, std::uint64_t manifest_size,
                         std::uint32_t signature_size) {
  return "CrAU" + be64(version) + be64(manifest_size) + be32(signature_size);
}

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 gives 0xAC 0x02.
// The loop tests at its end so that 0 still yields one byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    out += static_cast<char>(value != 0 ? (low | 0x80) : low);
  } while (value != 0);
  return out;
}

std::string key(std::uint32_t field, std::uint32_t wire_type) {
  // Widened before the shift so that no high bits of the field number are lost. Field 1 with wire
  // type 2 gives 0x0A.
  return varint(std::uint64_t{field} << 3 | wire_type);
}

std::string varint_field(std::uint32_t field, std::uint64_t value) {
  return key(field, 0) + varint(value);
}

std::string bytes_field(std::uint32_t field, std::string_view bytes) {
  return key(field, 2) + varint(bytes.size()) + std::string(bytes);
}

std::string xz_compress(std::string_view data) {
  return lzma_compress(data, false);
}

std::string lzma_alone_compress(std::string_view data) {
  return lzma_compress(data, true);
}

std::string bzip2_compress(std::string_view data) {
  // Room for bzip2's worst case, as incompressible input grows: 100000 bytes get 101600. The call
  // takes size as the capacity and leaves the compressed length in it.
  unsigned int size =
      static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  const int ret = BZ2_bzBuffToBuffCompress(
      out.data(), &size, const_cast<char*>(data.data()),
      static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (ret != BZ_OK) throw std::runtime_error("bzip2 encode");
  out.resize(size);
  return out;
}

std::string sha256_of(std::string_view data) { return sha256(data); }

// The footer's bytes 4 to 7 hold, little-endian, the index size in four-byte units less one. A
// stored 1 means 8 bytes, so in a 100-byte stream the index starts at 80. The input must be one
// whole stream with nothing after its footer.
std::size_t xz_index_start(std::string_view xz) {
  const std::string_view footer = xz.substr(xz.size() - 12);
  std::uint32_t backward = 0;
  for (int i = 7; i >= 4; --i) {
    backward = backward << 8 | static_cast<unsigned char>(footer[i]);
  }
  return xz.size() - 12 - (std::size_t{backward} + 1) * 4;
}

std::string flip_byte(std::string bytes, std::size_t at) {
  // XOR with a nonzero value always changes the byte, and flipping it again restores it. `at` must
  // lie inside `bytes`.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

std::string xz_compress_fast(std::string_view data) {
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  // The encoder starts writing at this position and advances it to the end of its output.
  std::size_t size = 0;
  if (lzma_easy_buffer_encode(
          0, LZMA_CHECK_CRC64, nullptr,
          reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
          reinterpret_cast<std::uint8_t*>(out.data()), &size,
          out.size()) != LZMA_OK) {
    throw std::runtime_error("xz encode");
  }
  out.resize(size);
  return out;
}

// The same size and seed always give the same bytes. Runs of 1 to 64 bytes either repeat one value
// or vary, so the result is neither trivial to compress nor pure noise.
std::string test_image(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t i = 0;
  while (i < size) {
    state = state * 1664525u + 1013904223u;
    const std::size_t run = 1 + (state >> 24) % 64;
    const char value = static_cast<char>(state >> 16);
    const bool repeat = (state >> 8) % 4 == 0;
    for (std::size_t k = 0; k < run && i < size; ++k, ++i) {
      if (repeat) {
        out[i] = value;
      } else {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<char>(state >> 24);
      }
    }
  }
  return out;
}

std::string pattern_image(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + i % 23);
  }
  return out;
}

ArchiveBuilder::ArchiveBuilder() { manifest_.set_block_size(kBlock); }

// An op_size of 0 puts the whole image in one operation; an empty image gets none. With 10000
// bytes and an op_size of 8192, the pieces take 2 blocks from block 0 and 1 from block 2. The
// partition's hash covers the plain image, each operation's the stored bytes.
ArchiveBuilder& ArchiveBuilder::partition(const std::string& name,
                                          std::string_view image,
                                          InstallOperation::Type type,
                                          std::size_t op_size) {
  PartitionUpdate& p = *manifest_.add_partitions();
  p.set_partition_name(name);
  p.mutable_new_partition_info()->set_size(image.size());
  p.mutable_new_partition_info()->set_hash(sha256(image));
  if (op_size == 0) op_size = image.size();
  std::uint64_t block = 0;
  for (std::size_t at = 0; at < image.size(); at += op_size) {
    const std::string_view piece = image.substr(at, op_size);
    std::string stored(piece);
    if (type == InstallOperation::REPLACE_XZ) stored = xz_compress(piece);
    if (type == InstallOperation::REPLACE_BZ) stored = bzip2_compress(piece);
    const std::uint64_t count = (piece.size() + kBlock - 1) / kBlock;
    operation(p, type, stored, block, count);
    block += count;
  }
  return *this;
}

// Nothing checks that `stored` suits `type` or fills `count` blocks, so a test can describe a
// mismatch. The partition owns the returned operation, which can still be altered before build().
InstallOperation& ArchiveBuilder::operation(PartitionUpdate& partition,
                                            InstallOperation::Type type,
                                            std::string_view stored,
                                            std::uint64_t start,
                                            std::uint64_t count) {
  InstallOperation& op = *partition.add_operations();
  op.set_type(type);
  op.set_data_offset(add_data(stored));
  op.set_data_length(static_cast<std::uint32_t>(stored.size()));
  op.set_data_sha256_hash(sha256(stored));
  Extent& extent = *op.add_dst_extents();
  extent.set_start_block(start);
  extent.set_num_blocks(count);
  return op;
}

std::uint32_t ArchiveBuilder::add_data(std::string_view bytes) {
  // Taken before the append, and counted from the start of the data area, not of the archive.
  const auto offset = static_cast<std::uint32_t>(data_.size());
  data_.append(bytes);
  return offset;
}

ArchiveBuilder& ArchiveBuilder::signature(std::string bytes) {
  signature_ = std::move(bytes);
  return *this;
}

PartitionUpdate& ArchiveBuilder::last_partition() {
  // Needs at least one partition; with none the index would be -1.
  return *manifest_.mutable_partitions(manifest_.partitions_size() - 1);
}

std::string ArchiveBuilder::build() const {
  // Partial serialization skips the check for required fields, so an incomplete manifest can still
  // be built.
  return build_with_manifest(manifest_.SerializePartialAsString());
}

std::string ArchiveBuilder::build_with_manifest(
    std::string_view manifest_bytes) const {
  // The manifest size comes from the bytes passed in, so even a malformed manifest is framed
  // correctly.
  return fixed_header(2, manifest_bytes.size(),
                      static_cast<std::uint32_t>(signature_.size())) +
         std::string(manifest_bytes) + signature_ + data_;
}

}  // namespace crau::testing
