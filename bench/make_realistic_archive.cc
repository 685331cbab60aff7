// Writes an update archive that looks, to the extraction, like a real one:
//
//   make-realistic-archive [--gib GIB] [--xz-preset N] [--raw PERCENT]
//                          [--threads N] OUTPUT
//
// GIB (default 4, fractions allowed) of images in five partitions, "system"
// taking more than half. Every operation covers 2 MiB of image; PERCENT
// (default 5) of them are REPLACE, and the rest REPLACE_XZ and REPLACE_BZ in
// the ratio 75 to 20. A large PERCENT makes the decoding cheap, so that the
// largest image's digest is what the extraction waits for. Images are
// made of 4 KiB blocks in runs of one kind: text from a made-up language,
// fixed-width binary records, code-like bytes, zeros and incompressible
// noise, in proportions that xz stores at some 40% of their size.
//
// Operations are generated and compressed on all cores, a batch at a time,
// and their stored data written in order to a temporary file beside OUTPUT
// while the image digests are worked out. OUTPUT then gets the header, the
// manifest and a signature, and the data blob is copied after them. Memory
// stays at a batch of operations, whatever the size.
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr std::size_t kOpBlocks = kOpSize / kBlock;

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
  // Skewed towards 0, as word and symbol frequencies are.
  std::uint64_t skewed(std::uint64_t n) {
    const std::uint64_t r = below(n);
    return r * r / n * r / n;
  }
  void fill(char* out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out + i, &v, 8);
    }
    if (i < size) {
      const std::uint64_t v = next();
      std::memcpy(out + i, &v, size - i);
    }
  }

 private:
  std::uint64_t state_;
};

// --- Content -----------------------------------------------------------------

// The vocabulary of the made-up language and the file names of the records,
// the same in every image, as a real file system repeats its words.
class Vocabulary {
 public:
  Vocabulary() {
    Random random(0x7e47);
    static constexpr std::string_view kSyllables[] = {
        "an", "ti", "ro", "me",  "sa", "ke", "lo", "pri", "den", "vu",
        "or", "ta", "si", "nem", "ba", "ul", "fo", "gra", "est", "io"};
    words_.resize(4000);
    for (std::string& word : words_) {
      const std::size_t syllables = 1 + random.skewed(5);
      for (std::size_t i = 0; i < syllables; ++i) {
        word += kSyllables[random.below(std::size(kSyllables))];
      }
    }
    static constexpr std::string_view kDirs[] = {
        "lib", "lib64", "bin",     "etc",   "framework",
        "app", "priv",  "overlay", "fonts", "media"};
    static constexpr std::string_view kExts[] = {".so",  ".jar", ".xml",
                                                 ".apk", ".rc",  ".odex"};
    names_.resize(512);
    for (std::string& name : names_) {
      name += '/';
      name += kDirs[random.below(std::size(kDirs))];
      name += '/';
      name += words_[random.skewed(words_.size())];
      name += kExts[random.below(std::size(kExts))];
    }
  }
  const std::string& word(Random& random) const {
    return words_[random.skewed(words_.size())];
  }
  const std::string& name(Random& random) const {
    return names_[random.below(names_.size())];
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> names_;
};

enum class Kind { text, records, code, zero, noise };

// Sentences of skewed words, some lines of key=value, now and then a tag.
void text_block(const Vocabulary& vocabulary, Random& random, char* out) {
  std::size_t at = 0;
  const auto put = [&](std::string_view s) {
    const std::size_t n = std::min(s.size(), kBlock - at);
    std::memcpy(out + at, s.data(), n);
    at += n;
  };
  while (at < kBlock) {
    switch (random.below(8)) {
      case 0:
        put("ro.");
        put(vocabulary.word(random));
        put(".");
        put(vocabulary.word(random));
        put("=");
        put(std::to_string(random.below(1000)));
        put("\n");
        break;
      case 1:
        put("  <");
        put(vocabulary.word(random));
        put(" name=\"");
        put(vocabulary.word(random));
        put("\" />\n");
        break;
      default: {
        const std::size_t words = 4 + random.below(12);
        for (std::size_t i = 0; i < words; ++i) {
          put(vocabulary.word(random));
          put(i + 1 < words ? " " : ".\n");
        }
      }
    }
  }
}

// Fixed-width directory-like records: inode, mode, size, time, name.
void records_block(const Vocabulary& vocabulary, Random& random,
                   std::uint32_t& inode, char* out) {
  std::memset(out, 0, kBlock);
  for (std::size_t at = 0; at + 64 <= kBlock; at += 64) {
    char* record = out + at;
    ++inode;
    std::memcpy(record, &inode, 4);
    const std::uint32_t mode = (random.below(4) == 0 ? 040755u : 0100644u) +
                               static_cast<std::uint32_t>(random.below(2));
    std::memcpy(record + 4, &mode, 4);
    const std::uint64_t size = random.skewed(1 << 24);
    std::memcpy(record + 8, &size, 8);
    const std::uint32_t time =
        1700000000u + static_cast<std::uint32_t>(random.below(1 << 16));
    std::memcpy(record + 16, &time, 4);
    const std::string& name = vocabulary.name(random);
    std::memcpy(record + 24, name.data(),
                std::min<std::size_t>(40, name.size()));
  }
}

// Bytes of a skewed alphabet with short repeats, like machine code.
void code_block(Random& random, char* out) {
  std::size_t at = 0;
  while (at < kBlock) {
    if (at >= 64 && random.below(6) == 0) {
      const std::size_t back = 1 + random.below(std::min<std::size_t>(at, 256));
      const std::size_t n =
          std::min<std::size_t>(3 + random.below(6), kBlock - at);
      for (std::size_t i = 0; i < n; ++i, ++at) out[at] = out[at - back];
    } else {
      out[at++] = static_cast<char>(random.skewed(256));
    }
  }
}

// One operation's 2 MiB of image, from its own seed.
void make_image(const Vocabulary& vocabulary, std::uint64_t seed,
                std::string& image) {
  image.resize(kOpSize);
  Random random(seed);
  std::uint32_t inode = static_cast<std::uint32_t>(random.next());
  std::size_t block = 0;
  while (block < kOpBlocks) {
    // Proportions of the blocks: text 30%, records 20%, code 20%, zeros 15%,
    // noise 15%.
    const std::uint64_t pick = random.below(100);
    const Kind kind = pick < 30   ? Kind::text
                      : pick < 50 ? Kind::records
                      : pick < 70 ? Kind::code
                      : pick < 85 ? Kind::zero
                                  : Kind::noise;
    const std::size_t run =
        std::min<std::size_t>(1 + random.below(24), kOpBlocks - block);
    for (std::size_t i = 0; i < run; ++i, ++block) {
      char* out = image.data() + block * kBlock;
      switch (kind) {
        case Kind::text:
          text_block(vocabulary, random, out);
          break;
        case Kind::records:
          records_block(vocabulary, random, inode, out);
          break;
        case Kind::code:
          code_block(random, out);
          break;
        case Kind::zero:
          std::memset(out, 0, kBlock);
          break;
        case Kind::noise:
          random.fill(out, kBlock);
          break;
      }
    }
  }
}

// --- Compression
// ---------------------------------------------------------------

std::string xz(std::string_view data, std::uint32_t preset) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t size = 0;
  if (lzma_easy_buffer_encode(
          preset, LZMA_CHECK_CRC64, nullptr,
          reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
          reinterpret_cast<std::uint8_t*>(out.data()), &size,
          out.size()) != LZMA_OK) {
    throw std::runtime_error("xz encoder failed");
  }
  out.resize(size);
  return out;
}

std::string bzip2(std::string_view data) {
  unsigned int size =
      static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(
          out.data(), &size, const_cast<char*>(data.data()),
          static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 encoder failed");
  }
  out.resize(size);
  return out;
}

// `raw` percent stored raw, the rest xz and bzip2 in the ratio 75 to 20;
// spread by a hash of the operation's number.
InstallOperation::Type type_of(std::uint64_t op, std::uint32_t raw) {
  const std::uint64_t pick = Random(op * 0x2545f491u + 17).below(100);
  const std::uint64_t compressed = 100 - raw;
  if (pick >= compressed) return InstallOperation::REPLACE;
  if (pick * 95 < compressed * 75) return InstallOperation::REPLACE_XZ;
  return InstallOperation::REPLACE_BZ;
}

// --- Output
// --------------------------------------------------------------------

// Copies all of `from` (open at its start) to the end of `to`.
void copy_rest(int from, int to, const std::string& path) {
  std::string buffer(8 * kMiB, '\0');
  for (;;) {
    const ssize_t got = crau::retry_interrupted(
        [&] { return ::read(from, buffer.data(), buffer.size()); });
    if (got < 0) {
      throw std::runtime_error(
          describe_errno("cannot read the data blob", errno));
    }
    if (got == 0) return;
    write_all(to, {buffer.data(), static_cast<std::size_t>(got)}, path);
  }
}

struct Plan {
  const char* name;
  std::uint64_t ops;
};

// A phone-like set of partitions; "system", the third, takes 56%.
std::vector<Plan> plan_partitions(std::uint64_t total_ops) {
  static constexpr std::array<std::pair<const char*, double>, 5> kShares = {
      {{"boot", 0.03},
       {"vendor", 0.17},
       {"system", 0.56},
       {"product", 0.16},
       {"system_ext", 0.08}}};
  std::vector<Plan> plans;
  std::uint64_t left = total_ops;
  for (const auto& [name, share] : kShares) {
    if (std::string_view(name) == "system") continue;
    const std::uint64_t ops = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(share * static_cast<double>(total_ops)));
    plans.push_back({name, ops});
    left -= std::min(left, ops);
  }
  if (left == 0) throw std::runtime_error("the archive is too small");
  plans.insert(plans.begin() + 2, Plan{"system", left});
  return plans;
}

struct Result {
  std::string image;
  std::string stored;
  std::string stored_hash;
};

struct Options {
  double gib = 4;
  std::uint32_t preset = 6;
  std::uint32_t raw = 5;
  unsigned threads = 0;
  std::string output;
};

void generate(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t total_ops = std::max<std::uint64_t>(
      5,
      static_cast<std::uint64_t>(std::llround(options.gib * kGiB / kOpSize)));
  const std::vector<Plan> plans = plan_partitions(total_ops);
  const unsigned threads = options.threads > 0
                               ? options.threads
                               : static_cast<unsigned>(crau::usable_cpus());
  const Vocabulary vocabulary;

  const std::string blob_path = options.output + ".blob.tmp";
  const int blob =
      ::open(blob_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (blob < 0)
    throw std::runtime_error(
        describe_errno("cannot create " + blob_path, errno));
  ::unlink(blob_path.c_str());

  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  std::uint64_t blob_size = 0;
  std::array<std::uint64_t, 3> stored_by_type{};  // REPLACE, BZ, XZ
  std::array<std::uint64_t, 3> image_by_type{};
  const std::size_t batch = 4 * threads;
  std::vector<Result> results(batch);
  std::uint64_t op = 0;
  for (const Plan& plan : plans) {
    PartitionUpdate& partition = *manifest.add_partitions();
    partition.set_partition_name(plan.name);
    partition.mutable_new_partition_info()->set_size(plan.ops * kOpSize);
    crau::Sha256 image_digest;
    for (std::uint64_t done = 0; done < plan.ops;) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(batch, plan.ops - done));
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < std::min<std::size_t>(threads, n); ++t) {
        workers.emplace_back([&] {
          for (std::size_t i; (i = next++) < n;) {
            Result& result = results[i];
            const std::uint64_t number = op + i;
            make_image(vocabulary, 0x51a7e + number, result.image);
            switch (type_of(number, options.raw)) {
              case InstallOperation::REPLACE_XZ:
                result.stored = xz(result.image, options.preset);
                break;
              case InstallOperation::REPLACE_BZ:
                result.stored = bzip2(result.image);
                break;
              default:
                result.stored = result.image;
            }
            result.stored_hash = crau::sha256(result.stored);
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
      for (std::size_t i = 0; i < n; ++i) {
        const Result& result = results[i];
        const std::uint64_t number = op + i;
        const InstallOperation::Type type = type_of(number, options.raw);
        if (blob_size + result.stored.size() > kMaxBlobOffset) {
          throw std::runtime_error(
              "the data blob would pass 4 GiB, which operation offsets cannot "
              "reach: ask for fewer GiB");
        }
        InstallOperation& operation = *partition.add_operations();
        operation.set_type(type);
        operation.set_data_offset(static_cast<std::uint32_t>(blob_size));
        operation.set_data_length(
            static_cast<std::uint32_t>(result.stored.size()));
        operation.set_data_sha256_hash(result.stored_hash);
        crau::Extent& extent = *operation.add_dst_extents();
        extent.set_start_block((done + i) * kOpBlocks);
        extent.set_num_blocks(kOpBlocks);
        write_all(blob, result.stored, blob_path);
        image_digest.update(result.image);
        blob_size += result.stored.size();
        const int slot = type == InstallOperation::REPLACE_XZ   ? 2
                         : type == InstallOperation::REPLACE_BZ ? 1
                                                                : 0;
        stored_by_type[slot] += result.stored.size();
        image_by_type[slot] += kOpSize;
      }
      op += n;
      done += n;
      std::fprintf(stderr, "\r%" PRIu64 " of %" PRIu64 " operations, %.0f s",
                   op, total_ops, seconds_since(start));
    }
    partition.mutable_new_partition_info()->set_hash(image_digest.finish());
  }
  std::fprintf(stderr, "\n");

  const std::string manifest_bytes = manifest.SerializeAsString();
  std::string signature(267, '\0');
  Random(0x5167).fill(signature.data(), signature.size());
  const int out = ::open(options.output.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    throw std::runtime_error(
        describe_errno("cannot create " + options.output, errno));
  }
  write_all(
      out,
      crau::testing::fixed_header(2, manifest_bytes.size(),
                                  static_cast<std::uint32_t>(signature.size())),
      options.output);
  write_all(out, manifest_bytes, options.output);
  write_all(out, signature, options.output);
  if (::lseek(blob, 0, SEEK_SET) < 0) {
    throw std::runtime_error(
        describe_errno("cannot rewind the data blob", errno));
  }
  copy_rest(blob, out, options.output);
  ::close(blob);
  if (::close(out) < 0) {
    throw std::runtime_error(
        describe_errno("cannot close " + options.output, errno));
  }

  for (const Plan& plan : plans) {
    std::fprintf(
        stderr, "  partition %-10s %6" PRIu64 " MiB, %5" PRIu64 " operations\n",
        plan.name, plan.ops * kOpSize / kMiB, plan.ops);
  }
  static constexpr const char* kTypeNames[] = {"REPLACE", "REPLACE_BZ",
                                               "REPLACE_XZ"};
  for (int slot = 2; slot >= 0; --slot) {
    if (image_by_type[slot] == 0) continue;
    std::fprintf(stderr, "  %-10s %5.1f%% of the image, stored at %5.1f%%\n",
                 kTypeNames[slot],
                 100.0 * static_cast<double>(image_by_type[slot]) /
                     static_cast<double>(total_ops * kOpSize),
                 100.0 * static_cast<double>(stored_by_type[slot]) /
                     static_cast<double>(image_by_type[slot]));
  }
  std::fprintf(stderr,
               "wrote %s: %" PRIu64
               " MiB of images in %.1f MiB (manifest %zu "
               "bytes) with xz preset %u on %u threads in %.1f s\n",
               options.output.c_str(), total_ops * kOpSize / kMiB,
               static_cast<double>(blob_size) / kMiB, manifest_bytes.size(),
               options.preset, threads, seconds_since(start));
}

int usage() {
  std::fprintf(stderr,
               "usage: make-realistic-archive [--gib GIB] [--xz-preset N] "
               "[--raw PERCENT] [--threads N] OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto number = [&](double low, double high, double& value) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      value = std::strtod(argv[++i], &end);
      return end != argv[i] && *end == '\0' && value >= low && value <= high;
    };
    double value = 0;
    if (arg == "--gib") {
      if (!number(0.01, 64, value)) return usage();
      options.gib = value;
    } else if (arg == "--xz-preset") {
      if (!number(0, 9, value)) return usage();
      options.preset = static_cast<std::uint32_t>(value);
    } else if (arg == "--raw") {
      if (!number(0, 100, value) || value != std::floor(value)) return usage();
      options.raw = static_cast<std::uint32_t>(value);
    } else if (arg == "--threads") {
      if (!number(1, 1024, value)) return usage();
      options.threads = static_cast<unsigned>(value);
    } else if (options.output.empty() && !arg.empty() && arg[0] != '-') {
      options.output = arg;
    } else {
      return usage();
    }
  }
  if (options.output.empty()) return usage();
  try {
    generate(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "\nmake-realistic-archive: %s\n", failure.what());
    return 1;
  }
  return 0;
}
