// Writes large update archives for timing and measuring the extraction:
//
//   make-bench-archive --xz-ops GIB OUTPUT       several partitions of 2 MiB
//                                                REPLACE_XZ operations
//   make-bench-archive --one-xz GIB OUTPUT       one REPLACE_XZ operation whose
//                                                output is GIB GiB
//   make-bench-archive --one-replace GIB OUTPUT  one REPLACE operation of GIB
//                                                GiB stored data
//   make-bench-archive --replace-ops GIB OUTPUT  one partition of REPLACE
//                                                operations of 32 MiB, the
//                                                most stored data held whole
//   make-bench-archive --small-parts N OUTPUT    N partitions of 16-40 KiB, one
//                                                operation each
//   make-bench-archive --small-ops N OUTPUT      one partition of N operations
//                                                of 4 KiB
//
// GIB may be fractional (0.25). The small-work archives mix REPLACE_XZ,
// REPLACE_BZ and REPLACE operations, so that what they measure is the cost
// of each partition or operation (files, threads, decoder set-up, hand-over
// in order), not the bytes. The archive is streamed to OUTPUT: neither it
// nor an image is ever held whole in memory. The manifest is built before the
// data blob is written, from digests worked out ahead: the xz operations
// reuse a pool of compressed chunks whose digests are known, and the stored
// data of the REPLACE operation is generated twice, once for its digest.
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/manifest.h"
#include "base/threads.h"
#include "bench_support.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/sha256.h"
#include "testing/archive_builder.h"

namespace {

using crau::DeltaArchiveManifest;
using crau::describe_errno;
using crau::InstallOperation;
using crau::PartitionUpdate;
using crau::bench::seconds_since;
using crau::bench::write_all;

using crau::bench::kBlock;
using crau::bench::kGiB;
using crau::bench::kMaxBlobOffset;
using crau::bench::kMiB;
using crau::bench::kOpSize;

constexpr std::size_t kPoolChunks = 64;
// Pieces in which generated images are produced and written.
constexpr std::size_t kPiece = kMiB;

// --- Deterministic content -------------------------------------------------

// splitmix64: fast, and each seed gives its own stream.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  void fill(std::span<char> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
    if (i < out.size()) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, out.size() - i);
    }
  }

 private:
  std::uint64_t state_;
};

// What a chunk of a system image looks like to a compressor.
enum class Kind { random, text, records, sparse, zero };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::random:
      return "random";
    case Kind::text:
      return "text";
    case Kind::records:
      return "records";
    case Kind::sparse:
      return "sparse";
    case Kind::zero:
      return "zero";
  }
  return "?";
}

// Words of a made-up language, picked with a skew towards the first ones.
std::string text_chunk(std::size_t size, Random& random) {
  std::vector<std::string> words(2000);
  for (auto& word : words) {
    const std::size_t length = 2 + random.below(9);
    for (std::size_t i = 0; i < length; ++i) {
      word += static_cast<char>('a' + random.below(26));
    }
  }
  std::string out;
  out.reserve(size + 16);
  std::size_t line = 0;
  while (out.size() < size) {
    const std::uint64_t r = random.below(words.size());
    out += words[r * r / words.size()];
    if (++line % 12 == 0) {
      out += ".\n";
    } else {
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

// Fixed-width records: a counter, small numbers, a name, zero padding.
std::string records_chunk(std::size_t size, Random& random) {
  std::string out(size, '\0');
  static constexpr std::array<std::string_view, 8> kNames = {
      "libc.so",       "libm.so",       "surfaceflinger", "init.rc",
      "framework.jar", "services.odex", "fonts.xml",      "build.prop"};
  std::uint32_t counter = static_cast<std::uint32_t>(random.next());
  for (std::size_t at = 0; at + 64 <= size; at += 64) {
    char* record = out.data() + at;
    ++counter;
    std::memcpy(record, &counter, 4);
    const std::uint32_t mode =
        0100644 + static_cast<std::uint32_t>(random.below(4));
    std::memcpy(record + 4, &mode, 4);
    const std::uint64_t length = random.below(1 << 20);
    std::memcpy(record + 8, &length, 8);
    const std::string_view name = kNames[random.below(kNames.size())];
    std::memcpy(record + 16, name.data(), name.size());
  }
  return out;
}

// Mostly empty blocks, with a block of noise here and there.
std::string sparse_chunk(std::size_t size, Random& random) {
  std::string out(size, '\0');
  for (std::size_t at = 0; at + kBlock <= size; at += kBlock) {
    if (random.below(10) == 0) {
      random.fill({out.data() + at, static_cast<std::size_t>(kBlock)});
    }
  }
  return out;
}

std::string make_chunk(Kind kind, std::size_t size, std::uint64_t seed) {
  Random random(seed);
  switch (kind) {
    case Kind::random: {
      std::string out(size, '\0');
      random.fill(out);
      return out;
    }
    case Kind::text:
      return text_chunk(size, random);
    case Kind::records:
      return records_chunk(size, random);
    case Kind::sparse:
      return sparse_chunk(size, random);
    case Kind::zero:
      return std::string(size, '\0');
  }
  return {};
}

// --- Output ----------------------------------------------------------------

class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw std::runtime_error(describe_errno("cannot create " + path, errno));
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes) {
    write_all(fd_, bytes, path_);
    written_ += bytes.size();
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) < 0)
      throw std::runtime_error(describe_errno("cannot close " + path_, errno));
  }
  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Stands in for a metadata signature: opaque bytes of a plausible size.
std::string fake_signature() {
  std::string signature(267, '\0');
  Random(0x5167).fill(signature);
  return signature;
}

// Writes the fixed header, `manifest`, a signature, then has `write_blob`
// append the data blob.
void write_archive(const std::string& path,
                   const DeltaArchiveManifest& manifest,
                   const std::function<void(OutputFile&)>& write_blob) {
  const std::string manifest_bytes = manifest.SerializeAsString();
  const std::string signature = fake_signature();
  OutputFile out(path);
  out.write(crau::testing::fixed_header(
      2, manifest_bytes.size(), static_cast<std::uint32_t>(signature.size())));
  out.write(manifest_bytes);
  out.write(signature);
  const std::uint64_t blob_start = out.written();
  write_blob(out);
  out.close();
  std::fprintf(stderr,
               "wrote %s: %" PRIu64 " bytes (manifest %zu, data blob %" PRIu64
               ")\n",
               path.c_str(), out.written(), manifest_bytes.size(),
               out.written() - blob_start);
}

PartitionUpdate& add_partition(DeltaArchiveManifest& manifest,
                               const std::string& name, std::uint64_t size,
                               const std::string& hash) {
  PartitionUpdate& partition = *manifest.add_partitions();
  partition.set_partition_name(name);
  partition.mutable_new_partition_info()->set_size(size);
  partition.mutable_new_partition_info()->set_hash(hash);
  return partition;
}

void add_operation(PartitionUpdate& partition, InstallOperation::Type type,
                   std::uint64_t offset, std::uint64_t length,
                   const std::string& stored_hash, std::uint64_t start_block,
                   std::uint64_t output_size) {
  InstallOperation& op = *partition.add_operations();
  op.set_type(type);
  op.set_data_offset(static_cast<std::uint32_t>(offset));
  op.set_data_length(static_cast<std::uint32_t>(length));
  op.set_data_sha256_hash(stored_hash);
  crau::Extent& extent = *op.add_dst_extents();
  extent.set_start_block(start_block);
  extent.set_num_blocks((output_size + kBlock - 1) / kBlock);
}

// --- --xz-ops ----------------------------------------------------------------

struct PoolChunk {
  Kind kind = Kind::random;
  std::string image;   // kOpSize bytes
  std::string stored;  // xz-compressed image
  std::string stored_hash;
};

// Half of the chunks are noise (already compressed files, media); the rest
// compress, some very well.
std::vector<PoolChunk> make_pool() {
  std::vector<Kind> kinds;
  const auto add = [&](Kind kind, std::size_t n) {
    kinds.insert(kinds.end(), n, kind);
  };
  add(Kind::random, kPoolChunks / 2);
  add(Kind::text, 12);
  add(Kind::records, 10);
  add(Kind::sparse, 8);
  add(Kind::zero, kPoolChunks - kinds.size());
  Random shuffle(0x600d);
  for (std::size_t i = kinds.size() - 1; i > 0; --i) {
    std::swap(kinds[i], kinds[shuffle.below(i + 1)]);
  }

  std::vector<PoolChunk> pool(kPoolChunks);
  const auto start = std::chrono::steady_clock::now();
  const unsigned threads = std::min<unsigned>(
      static_cast<unsigned>(crau::usable_cpus()), kPoolChunks);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < pool.size(); i += threads) {
        PoolChunk& chunk = pool[i];
        chunk.kind = kinds[i];
        chunk.image = make_chunk(kinds[i], kOpSize, 1000 + i);
        chunk.stored = crau::testing::xz_compress(chunk.image);
        chunk.stored_hash = crau::sha256(chunk.stored);
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::uint64_t stored = 0;
  for (const PoolChunk& chunk : pool) stored += chunk.stored.size();
  std::fprintf(
      stderr,
      "compressed a pool of %zu chunks of 2 MiB with xz preset 6 on %u "
      "threads in %.1f s: %.1f MiB stored for %.0f MiB\n",
      pool.size(), threads, seconds_since(start),
      static_cast<double>(stored) / kMiB,
      static_cast<double>(pool.size() * kOpSize) / kMiB);
  for (Kind kind :
       {Kind::random, Kind::text, Kind::records, Kind::sparse, Kind::zero}) {
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    for (const PoolChunk& chunk : pool) {
      if (chunk.kind != kind) continue;
      ++n;
      bytes += chunk.stored.size();
    }
    if (n > 0) {
      std::fprintf(stderr, "  %-8s %2zu chunks, stored at %5.1f%%\n",
                   kind_name(kind), n,
                   100.0 * static_cast<double>(bytes) / (n * kOpSize));
    }
  }
  return pool;
}

struct PartitionPlan {
  std::string name;
  std::uint64_t first_op = 0;  // global operation index
  std::uint64_t ops = 0;
};

// A phone-like set of partitions, most of the bytes in "system".
std::vector<PartitionPlan> plan_partitions(std::uint64_t total_ops) {
  static constexpr std::array<std::pair<const char*, double>, 5> kShares = {
      {{"boot", 0.015},
       {"vendor_boot", 0.01},
       {"vendor", 0.12},
       {"product", 0.15},
       {"system_ext", 0.08}}};
  std::vector<PartitionPlan> plans;
  std::uint64_t next = 0;
  for (const auto& [name, share] : kShares) {
    const std::uint64_t ops = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(
               std::floor(share * static_cast<double>(total_ops))));
    if (next + ops >= total_ops) break;  // leave at least one for system
    plans.push_back({name, next, ops});
    next += ops;
  }
  plans.push_back({"system", next, total_ops - next});
  return plans;
}

void write_xz_ops(const std::string& path, double gib) {
  const std::uint64_t total_ops = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::llround(gib * kGiB / kOpSize)));
  const std::vector<PoolChunk> pool = make_pool();
  const std::vector<PartitionPlan> plans = plan_partitions(total_ops);
  const auto chunk_of = [&](std::uint64_t op) -> const PoolChunk& {
    return pool[op % pool.size()];
  };

  // Image digests, one thread per partition.
  const auto hash_start = std::chrono::steady_clock::now();
  std::vector<std::string> image_hashes(plans.size());
  {
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p < plans.size(); ++p) {
      workers.emplace_back([&, p] {
        crau::Sha256 digest;
        for (std::uint64_t i = 0; i < plans[p].ops; ++i) {
          digest.update(chunk_of(plans[p].first_op + i).image);
        }
        image_hashes[p] = digest.finish();
      });
    }
    for (auto& worker : workers) worker.join();
  }
  std::fprintf(stderr, "hashed %" PRIu64 " MiB of images in %.1f s\n",
               total_ops * kOpSize / kMiB, seconds_since(hash_start));

  // Every operation gets its own copy of its stored bytes while blob offsets
  // fit in 32 bits; past that, operations share the first copy of their
  // chunk's bytes.
  std::vector<std::uint64_t> offset_of(total_ops);
  std::vector<std::uint64_t> first_offset(pool.size(), 0);
  std::vector<std::uint64_t> stored_anew;  // operations written to the blob
  std::uint64_t blob = 0;
  for (std::uint64_t op = 0; op < total_ops; ++op) {
    const std::uint64_t length = chunk_of(op).stored.size();
    if (blob + length <= kMaxBlobOffset) {
      if (op < pool.size()) first_offset[op] = blob;
      offset_of[op] = blob;
      stored_anew.push_back(op);
      blob += length;
    } else {
      offset_of[op] = first_offset[op % pool.size()];
    }
  }
  if (stored_anew.size() < total_ops) {
    std::fprintf(stderr,
                 "the data blob is full at 4 GiB: %" PRIu64
                 " operations share stored bytes\n",
                 total_ops - stored_anew.size());
  }

  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  for (std::size_t p = 0; p < plans.size(); ++p) {
    PartitionUpdate& partition = add_partition(
        manifest, plans[p].name, plans[p].ops * kOpSize, image_hashes[p]);
    for (std::uint64_t i = 0; i < plans[p].ops; ++i) {
      const std::uint64_t op = plans[p].first_op + i;
      const PoolChunk& chunk = chunk_of(op);
      add_operation(partition, InstallOperation::REPLACE_XZ, offset_of[op],
                    chunk.stored.size(), chunk.stored_hash,
                    i * (kOpSize / kBlock), kOpSize);
    }
  }
  for (const PartitionPlan& plan : plans) {
    std::fprintf(
        stderr, "  partition %-12s %6" PRIu64 " MiB, %5" PRIu64 " operations\n",
        plan.name.c_str(), plan.ops * kOpSize / kMiB, plan.ops);
  }
  write_archive(path, manifest, [&](OutputFile& out) {
    for (const std::uint64_t op : stored_anew) out.write(chunk_of(op).stored);
  });
}

// --- --one-xz ----------------------------------------------------------------

// A partition image that compresses to well under 1% without being trivial:
// every 4 KiB block starts with its own number, and its body is one of 256
// noise blocks, the same for runs of 64 blocks.
class PatternImage {
 public:
  PatternImage() : bodies_(256 * kBody, '\0') {
    Random(0xb0d1e5).fill(bodies_);
  }

  // Fills `out` with the image bytes from `offset` on; both are multiples of
  // the block size.
  void fill(std::uint64_t offset, std::span<char> out) const {
    for (std::size_t at = 0; at < out.size(); at += kBlock) {
      const std::uint64_t block = (offset + at) / kBlock;
      char* dst = out.data() + at;
      std::memcpy(dst, "BLK:", 4);
      for (int i = 0; i < 12; ++i) {
        dst[4 + i] = static_cast<char>('0' + (block >> (44 - 4 * i) & 0xF));
      }
      const std::uint64_t body = (block / 64 * 2654435761u) % 256;
      std::memcpy(dst + kHead, bodies_.data() + body * kBody, kBody);
    }
  }

 private:
  static constexpr std::size_t kHead = 16;
  static constexpr std::size_t kBody = kBlock - kHead;
  std::string bodies_;
};

// One xz stream of `size` bytes of PatternImage, compressed in blocks on all
// cores. Also returns the image's digest.
std::string compress_pattern(std::uint64_t size, std::string& image_hash) {
  const auto start = std::chrono::steady_clock::now();
  lzma_mt options{};
  options.threads = static_cast<unsigned>(crau::usable_cpus());
  options.preset = 6;
  options.check = LZMA_CHECK_CRC64;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) {
    throw std::runtime_error("cannot set up the xz encoder");
  }
  const PatternImage pattern;
  crau::Sha256 digest;
  std::string piece(kPiece, '\0');
  std::string stored;
  std::string out(kPiece, '\0');
  std::uint64_t done = 0;
  lzma_ret ret = LZMA_OK;
  while (ret != LZMA_STREAM_END) {
    if (stream.avail_in == 0 && done < size) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - done, kPiece));
      pattern.fill(done, {piece.data(), n});
      digest.update({piece.data(), n});
      stream.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
      stream.avail_in = n;
      done += n;
    }
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    ret = lzma_code(&stream, done == size ? LZMA_FINISH : LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      lzma_end(&stream);
      throw std::runtime_error("xz encoder failed");
    }
    stored.append(out.data(), out.size() - stream.avail_out);
    if (stored.size() > kMaxBlobOffset) {
      lzma_end(&stream);
      throw std::runtime_error("the pattern compresses to more than 4 GiB");
    }
  }
  lzma_end(&stream);
  image_hash = digest.finish();
  std::fprintf(stderr,
               "compressed %" PRIu64
               " MiB to %.1f MiB with xz preset 6 on %u "
               "threads in %.1f s\n",
               size / kMiB, static_cast<double>(stored.size()) / kMiB,
               options.threads, seconds_since(start));
  return stored;
}

void write_one_xz(const std::string& path, double gib) {
  const std::uint64_t size = std::max<std::uint64_t>(
      kBlock,
      static_cast<std::uint64_t>(std::llround(gib * kGiB / kBlock)) * kBlock);
  std::string image_hash;
  const std::string stored = compress_pattern(size, image_hash);
  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  PartitionUpdate& partition =
      add_partition(manifest, "system", size, image_hash);
  add_operation(partition, InstallOperation::REPLACE_XZ, 0, stored.size(),
                crau::sha256(stored), 0, size);
  write_archive(path, manifest, [&](OutputFile& out) { out.write(stored); });
}

// --- --one-replace -----------------------------------------------------------

// Plain image content: noise, with a zero block now and then. Generated in
// pieces from `seed`, the same every time.
void generate_plain(std::uint64_t size, std::uint64_t seed,
                    const std::function<void(std::string_view)>& take) {
  std::string piece(kPiece, '\0');
  for (std::uint64_t done = 0, index = 0; done < size; ++index) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPiece));
    Random random(seed + index);
    random.fill({piece.data(), n});
    for (std::size_t at = 0; at + kBlock <= n; at += kBlock) {
      if (random.below(8) == 0) std::memset(piece.data() + at, 0, kBlock);
    }
    take({piece.data(), n});
    done += n;
  }
}

void write_one_replace(const std::string& path, double gib) {
  const std::uint64_t size = std::max<std::uint64_t>(
      kBlock,
      static_cast<std::uint64_t>(std::llround(gib * kGiB / kBlock)) * kBlock);
  if (size > kMaxBlobOffset) {
    throw std::runtime_error("a REPLACE operation stores less than 4 GiB");
  }
  constexpr std::uint64_t kSeed = 0x4e91ace;
  crau::Sha256 digest;
  generate_plain(size, kSeed,
                 [&](std::string_view piece) { digest.update(piece); });
  const std::string hash = digest.finish();

  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  PartitionUpdate& partition = add_partition(manifest, "vendor", size, hash);
  add_operation(partition, InstallOperation::REPLACE, 0, size, hash, 0, size);
  write_archive(path, manifest, [&](OutputFile& out) {
    generate_plain(size, kSeed,
                   [&](std::string_view piece) { out.write(piece); });
  });
}

// --- --replace-ops -----------------------------------------------------------

void write_replace_ops(const std::string& path, double gib) {
  constexpr std::uint64_t kOperation = crau::kHeldStoredData;
  const std::uint64_t count = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::llround(gib * kGiB / kOperation)));
  if (count * kOperation > kMaxBlobOffset) {
    throw std::runtime_error("the data blob's offsets reach 4 GiB at most");
  }
  constexpr std::uint64_t kSeed = 0x3e91ace;
  // Each operation's noise from a seed of its own, far from the others'.
  const auto seed_of = [](std::uint64_t op) { return kSeed + (op << 20); };
  crau::Sha256 image;
  std::vector<std::string> hashes;
  for (std::uint64_t op = 0; op < count; ++op) {
    crau::Sha256 digest;
    generate_plain(kOperation, seed_of(op), [&](std::string_view piece) {
      digest.update(piece);
      image.update(piece);
    });
    hashes.push_back(digest.finish());
  }
  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  PartitionUpdate& partition =
      add_partition(manifest, "system", count * kOperation, image.finish());
  for (std::uint64_t op = 0; op < count; ++op) {
    add_operation(partition, InstallOperation::REPLACE, op * kOperation,
                  kOperation, hashes[op], op * kOperation / kBlock, kOperation);
  }
  write_archive(path, manifest, [&](OutputFile& out) {
    for (std::uint64_t op = 0; op < count; ++op) {
      generate_plain(kOperation, seed_of(op),
                     [&](std::string_view piece) { out.write(piece); });
    }
  });
}

// --- --small-parts and --small-ops ------------------------------------------

// One operation's image and how it is stored.
struct SmallPiece {
  InstallOperation::Type type = InstallOperation::REPLACE;
  std::string image;
  std::string stored;
  std::string stored_hash;
};

// Pieces of the given sizes, stored as about 6 in 10 xz, 2 bzip2 and 2
// plain, the compressed ones from text, records and sparse blocks and the
// plain ones from noise; compressed on all cores.
std::vector<SmallPiece> make_small_pieces(
    const std::vector<std::size_t>& sizes) {
  std::vector<SmallPiece> pieces(sizes.size());
  const unsigned threads = std::max<unsigned>(
      1, std::min<unsigned>(static_cast<unsigned>(crau::usable_cpus()),
                            static_cast<unsigned>(sizes.size())));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < pieces.size(); i += threads) {
        SmallPiece& piece = pieces[i];
        const std::uint64_t seed = 0x5a11 + i;
        switch (i % 10) {
          case 0:
          case 1:
          case 2:
            piece.type = InstallOperation::REPLACE_XZ;
            piece.image = make_chunk(Kind::text, sizes[i], seed);
            break;
          case 3:
          case 4:
            piece.type = InstallOperation::REPLACE_XZ;
            piece.image = make_chunk(Kind::records, sizes[i], seed);
            break;
          case 5:
            piece.type = InstallOperation::REPLACE_XZ;
            piece.image = make_chunk(Kind::sparse, sizes[i], seed);
            break;
          case 6:
          case 7:
            piece.type = InstallOperation::REPLACE_BZ;
            piece.image =
                make_chunk(i % 2 ? Kind::records : Kind::text, sizes[i], seed);
            break;
          default:
            piece.type = InstallOperation::REPLACE;
            piece.image = make_chunk(Kind::random, sizes[i], seed);
        }
        if (piece.type == InstallOperation::REPLACE_XZ) {
          piece.stored = crau::testing::xz_compress(piece.image);
        } else if (piece.type == InstallOperation::REPLACE_BZ) {
          piece.stored = crau::testing::bzip2_compress(piece.image);
        } else {
          piece.stored = piece.image;
        }
        piece.stored_hash = crau::sha256(piece.stored);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return pieces;
}

void write_small_parts(const std::string& path, std::uint64_t count) {
  // 4 to 10 blocks: 16 to 40 KiB.
  Random random(0x9a27);
  std::vector<std::size_t> sizes(count);
  for (std::size_t& size : sizes) size = (4 + random.below(7)) * kBlock;
  const std::vector<SmallPiece> pieces = make_small_pieces(sizes);

  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  std::uint64_t blob = 0;
  std::uint64_t image_bytes = 0;
  for (std::uint64_t p = 0; p < count; ++p) {
    const SmallPiece& piece = pieces[p];
    char name[32];
    std::snprintf(name, sizeof name, "part%05" PRIu64, p);
    PartitionUpdate& partition = add_partition(
        manifest, name, piece.image.size(), crau::sha256(piece.image));
    add_operation(partition, piece.type, blob, piece.stored.size(),
                  piece.stored_hash, 0, piece.image.size());
    blob += piece.stored.size();
    image_bytes += piece.image.size();
  }
  std::fprintf(stderr,
               "%" PRIu64 " partitions, %.1f MiB of images, %.1f MiB stored\n",
               count, static_cast<double>(image_bytes) / kMiB,
               static_cast<double>(blob) / kMiB);
  write_archive(path, manifest, [&](OutputFile& out) {
    for (const SmallPiece& piece : pieces) out.write(piece.stored);
  });
}

void write_small_ops(const std::string& path, std::uint64_t count) {
  // A pool of distinct pieces, taken in turn: compressing each of 100,000
  // operations would take minutes, and the extraction cannot tell.
  constexpr std::size_t kPool = 256;
  const std::vector<SmallPiece> pool =
      make_small_pieces(std::vector<std::size_t>(kPool, kBlock));
  const auto piece_of = [&](std::uint64_t op) -> const SmallPiece& {
    return pool[op % kPool];
  };
  crau::Sha256 digest;
  std::uint64_t blob = 0;
  for (std::uint64_t op = 0; op < count; ++op) {
    digest.update(piece_of(op).image);
    blob += piece_of(op).stored.size();
  }
  if (blob > kMaxBlobOffset) {
    throw std::runtime_error("the operations store more than 4 GiB");
  }
  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  PartitionUpdate& partition =
      add_partition(manifest, "system", count * kBlock, digest.finish());
  blob = 0;
  for (std::uint64_t op = 0; op < count; ++op) {
    const SmallPiece& piece = piece_of(op);
    add_operation(partition, piece.type, blob, piece.stored.size(),
                  piece.stored_hash, op, kBlock);
    blob += piece.stored.size();
  }
  std::fprintf(stderr,
               "%" PRIu64
               " operations of 4 KiB, %.1f MiB of image, %.1f MiB "
               "stored\n",
               count, static_cast<double>(count * kBlock) / kMiB,
               static_cast<double>(blob) / kMiB);
  write_archive(path, manifest, [&](OutputFile& out) {
    for (std::uint64_t op = 0; op < count; ++op) {
      out.write(piece_of(op).stored);
    }
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: make-bench-archive --xz-ops GIB OUTPUT\n"
               "       make-bench-archive --one-xz GIB OUTPUT\n"
               "       make-bench-archive --one-replace GIB OUTPUT\n"
               "       make-bench-archive --replace-ops GIB OUTPUT\n"
               "       make-bench-archive --small-parts N OUTPUT\n"
               "       make-bench-archive --small-ops N OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  char* end = nullptr;
  const double size = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !(size > 0)) return usage();
  // The small-work modes take a count; 10 million operations of 4 KiB is
  // past what the data blob's 32-bit offsets reach anyway.
  const bool counted = mode == "--small-parts" || mode == "--small-ops";
  const double gib = size;
  const std::uint64_t count =
      size <= 1e7 ? static_cast<std::uint64_t>(size) : 0;
  if (counted ? static_cast<double>(count) != size : gib > 1024) return usage();
  const std::string path = argv[3];
  try {
    const auto start = std::chrono::steady_clock::now();
    if (mode == "--small-parts") {
      write_small_parts(path, count);
    } else if (mode == "--small-ops") {
      write_small_ops(path, count);
    } else if (mode == "--xz-ops") {
      write_xz_ops(path, gib);
    } else if (mode == "--one-xz") {
      write_one_xz(path, gib);
    } else if (mode == "--one-replace") {
      write_one_replace(path, gib);
    } else if (mode == "--replace-ops") {
      write_replace_ops(path, gib);
    } else {
      return usage();
    }
    std::fprintf(stderr, "done in %.1f s\n", seconds_since(start));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "make-bench-archive: %s\n", failure.what());
    return 1;
  }
  return 0;
}
