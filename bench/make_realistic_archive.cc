// Writes an update archive that looks, to the extraction, like a real one:
//
//   make-realistic-archive [--shape NAME] [--order ORDER] [--gib GIB]
//                          [--count N] [--xz-preset N] [--raw PERCENT]
//                          [--threads N] OUTPUT
//
// The shape NAME sets the partitions and their operations:
//
//   few-large  (the default) GIB (default 4, fractions allowed) of images in
//              five partitions, "system" taking more than half, in
//              operations of 2 MiB. --count is ignored.
//   many-mid   N (default 200) partitions of 2 to 8 MiB, sizes varied from
//              partition to partition, file systems and firmware in turn.
//              --gib is ignored.
//   phone      a phone's 30 partitions in name order: firmware of 4 KiB to
//              4 MiB, boot images, modem and DSP firmware of 8 to 150 MiB,
//              and file systems (system, product, vendor and system_ext of
//              0.36 to 1.2 GiB, a small odm), 3.85 GiB in all; --gib scales
//              every partition so that the images take GIB (a partition
//              takes a block at least). --count is ignored.
//   tiny       N (default 1000) firmware partitions of 4 to 200 KiB, most of
//              them small, in one operation each, two from 64 KiB. --gib is
//              ignored.
//   many-ops   N (default 100000) operations of 4 to 16 KiB of image in
//              three partitions. --gib is ignored.
//
// But in tiny and many-ops, a partition is cut into operations of 2 MiB,
// the last one shorter. ORDER is natural (as above, the default),
// large-first or large-last: the partitions sorted by size, largest first or
// last, ties in the natural order; they hold the same images in any order.
//
// PERCENT (default 5) of the operations are REPLACE, the rest REPLACE_XZ and
// REPLACE_BZ in the ratio 75 to 20 (few-large) or 75 to 25 (the other
// shapes). A large PERCENT makes the decoding cheap, so that the largest
// image's digest is what the extraction waits for. Images are made of 4 KiB
// blocks in runs of one kind: text from a made-up language, fixed-width
// binary records, code-like bytes, zeros and incompressible noise, in the
// proportions of a file system, which xz stores at some 40% of its size, or
// of firmware, mostly code, padding and noise.
//
// Operations are generated and compressed on all cores, a batch at a time,
// and their stored data written in order to a temporary file beside OUTPUT
// while the image digests are worked out. OUTPUT then gets the header, the
// manifest and a signature, and the data blob is copied after them. Memory
// stays at a batch of operations (at most 8 MiB of images and 64 operations
// per thread) and the manifest, whatever the size.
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
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// The kinds of blocks an image is made of, as cumulative percentages: a block
// run is text below `text`, records below `records`, and so on up to 100.
struct Mix {
  std::uint64_t text, records, code, zero;
};

// A file system: text 30%, records 20%, code 20%, zeros 15%, noise 15%; xz
// stores it at some 40%.
constexpr Mix kFileSystem = {30, 50, 70, 85};
// Firmware: mostly code, padding and signed or packed blobs (noise): text
// 5%, records 5%, code 45%, zeros 25%, noise 20%.
constexpr Mix kFirmware = {5, 10, 55, 80};

// One operation's `blocks` blocks of image, from its own seed.
void make_image(const Vocabulary& vocabulary, const Mix& mix,
                std::uint64_t seed, std::size_t blocks, std::string& image) {
  image.resize(blocks * kBlock);
  Random random(seed);
  std::uint32_t inode = static_cast<std::uint32_t>(random.next());
  std::size_t block = 0;
  while (block < blocks) {
    const std::uint64_t pick = random.below(100);
    const Kind kind = pick < mix.text      ? Kind::text
                      : pick < mix.records ? Kind::records
                      : pick < mix.code    ? Kind::code
                      : pick < mix.zero    ? Kind::zero
                                           : Kind::noise;
    const std::size_t run =
        std::min<std::size_t>(1 + random.below(24), blocks - block);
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

// `raw` percent stored raw, the rest xz and bzip2 in the ratio xz to bz;
// spread by a hash of the operation's number.
InstallOperation::Type type_of(std::uint64_t op, std::uint32_t raw,
                               std::uint64_t xz, std::uint64_t bz) {
  const std::uint64_t pick = Random(op * 0x2545f491u + 17).below(100);
  const std::uint64_t compressed = 100 - raw;
  if (pick >= compressed) return InstallOperation::REPLACE;
  if (pick * (xz + bz) < compressed * xz) return InstallOperation::REPLACE_XZ;
  return InstallOperation::REPLACE_BZ;
}

// --- Shapes
// --------------------------------------------------------------------

enum class Shape { few_large, many_mid, phone, tiny, many_ops };
enum class Order { natural, large_first, large_last };

// The value that `name` spells in `names`, or nothing.
template <typename Value>
std::optional<Value> named(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, Value>> names) {
  for (const auto& [spelling, value] : names) {
    if (name == spelling) return value;
  }
  return std::nullopt;
}

struct Options {
  Shape shape = Shape::few_large;
  Order order = Order::natural;
  std::optional<double> gib;
  std::optional<std::uint64_t> count;
  std::uint32_t preset = 6;
  std::uint32_t raw = 5;
  unsigned threads = 0;
  std::string output;
};

// One partition to generate: its operations' sizes in blocks, and the number
// of its first operation, which with the ones after it seeds the content
// and picks the types. The numbers are given in the natural order, so that
// a reordered archive holds the same images.
struct Plan {
  std::string name;
  Mix mix = kFileSystem;
  std::vector<std::uint32_t> ops;
  std::uint64_t first_op = 0;

  std::uint64_t blocks() const {
    std::uint64_t sum = 0;
    for (const std::uint32_t op : ops) sum += op;
    return sum;
  }
};

// A partition of `blocks` blocks cut into operations of 2 MiB, the last one
// shorter.
Plan cut(std::string name, const Mix& mix, std::uint64_t blocks) {
  Plan plan{std::move(name), mix, {}, 0};
  for (std::uint64_t left = blocks; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, kOpBlocks);
    plan.ops.push_back(static_cast<std::uint32_t>(n));
    left -= n;
  }
  return plan;
}

// Five phone-like partitions; "system", the third, takes 56%.
std::vector<Plan> few_large(std::uint64_t total_ops) {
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
    plans.push_back(cut(name, kFileSystem, ops * kOpBlocks));
    left -= std::min(left, ops);
  }
  if (left == 0) throw std::runtime_error("the archive is too small");
  plans.insert(plans.begin() + 2, cut("system", kFileSystem, left * kOpBlocks));
  return plans;
}

// `count` partitions of 2 to 8 MiB, file systems and firmware in turn.
std::vector<Plan> many_mid(std::uint64_t count) {
  std::vector<Plan> plans;
  for (std::uint64_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "part_%03" PRIu64, i);
    const std::uint64_t blocks =
        kOpBlocks + Random(0x3a1d + i).below(3 * kOpBlocks + 1);
    plans.push_back(cut(name, i % 2 ? kFirmware : kFileSystem, blocks));
  }
  return plans;
}

// A phone's partitions in name order, at their sizes in KiB (a total of
// some 3.85 GiB) times `scale`, each at least a block: firmware of a few KiB
// to 4 MiB, boot images, modem and DSP firmware of 8 to 150 MiB, and file
// systems, four of them of 0.36 to 1.2 GiB.
std::vector<Plan> phone(std::optional<double> gib) {
  struct Part {
    const char* name;
    std::uint64_t kib;
    bool file_system;
  };
  static constexpr Part kParts[] = {{"abl", 204, false},
                                    {"aop", 256, false},
                                    {"bluetooth", 1132, false},
                                    {"boot", 98304, false},
                                    {"cpucp", 112, false},
                                    {"devcfg", 60, false},
                                    {"dsp", 65536, false},
                                    {"dtbo", 24576, false},
                                    {"engineering_cdt", 32, false},
                                    {"featenabler", 88, false},
                                    {"hyp", 3584, false},
                                    {"imagefv", 2048, false},
                                    {"init_boot", 8192, false},
                                    {"keymaster", 300, false},
                                    {"modem", 153600, false},
                                    {"odm", 30720, true},
                                    {"product", 983040, true},
                                    {"qupfw", 60, false},
                                    {"recovery", 102400, false},
                                    {"shrm", 48, false},
                                    {"system", 1258292, true},
                                    {"system_ext", 377488, true},
                                    {"tz", 3996, false},
                                    {"uefisecapp", 124, false},
                                    {"vbmeta", 8, false},
                                    {"vbmeta_system", 4, false},
                                    {"vendor", 819200, true},
                                    {"vendor_boot", 98304, false},
                                    {"xbl", 3632, false},
                                    {"xbl_config", 236, false}};
  std::uint64_t total_kib = 0;
  for (const Part& part : kParts) total_kib += part.kib;
  const double scale = gib ? *gib * static_cast<double>(kGiB / 1024) /
                                 static_cast<double>(total_kib)
                           : 1;
  std::vector<Plan> plans;
  for (const Part& part : kParts) {
    const std::uint64_t blocks = std::max<std::uint64_t>(
        1, std::llround(static_cast<double>(part.kib) * scale /
                        static_cast<double>(kBlock / 1024)));
    plans.push_back(
        cut(part.name, part.file_system ? kFileSystem : kFirmware, blocks));
  }
  std::sort(plans.begin(), plans.end(),
            [](const Plan& x, const Plan& y) { return x.name < y.name; });
  return plans;
}

// `count` firmware partitions of 4 KiB to 200 KiB, most of them small; those
// of 64 KiB or more in two operations.
std::vector<Plan> tiny(std::uint64_t count) {
  std::vector<Plan> plans;
  for (std::uint64_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "fw_%04" PRIu64, i);
    const std::uint32_t blocks =
        1 + static_cast<std::uint32_t>(Random(0x71e + i).skewed(50));
    Plan plan{name, kFirmware, {blocks}, 0};
    if (blocks >= 16) plan.ops = {blocks / 2, blocks - blocks / 2};
    plans.push_back(std::move(plan));
  }
  return plans;
}

// `count` operations of 4 to 16 KiB in three partitions.
std::vector<Plan> many_ops(std::uint64_t count) {
  static constexpr std::array<std::pair<const char*, double>, 3> kShares = {
      {{"system", 0.6}, {"vendor", 0.3}, {"product", 0.1}}};
  std::vector<Plan> plans;
  std::uint64_t op = 0;
  for (std::size_t p = 0; p < kShares.size(); ++p) {
    const std::uint64_t end =
        p + 1 == kShares.size()
            ? count
            : op + static_cast<std::uint64_t>(kShares[p].second *
                                              static_cast<double>(count));
    Plan plan{kShares[p].first, kFileSystem, {}, 0};
    for (; op < end; ++op) {
      plan.ops.push_back(
          1 + static_cast<std::uint32_t>(Random(0x0b5 + op).below(4)));
    }
    if (plan.ops.empty()) throw std::runtime_error("too few operations");
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The partitions of the shape, numbered and in the order asked for.
std::vector<Plan> plan_partitions(const Options& options) {
  std::vector<Plan> plans;
  switch (options.shape) {
    case Shape::few_large:
      plans = few_large(std::max<std::uint64_t>(
          5, static_cast<std::uint64_t>(
                 std::llround(options.gib.value_or(4) * kGiB / kOpSize))));
      break;
    case Shape::many_mid:
      plans = many_mid(options.count.value_or(200));
      break;
    case Shape::phone:
      plans = phone(options.gib);
      break;
    case Shape::tiny:
      plans = tiny(options.count.value_or(1000));
      break;
    case Shape::many_ops:
      plans = many_ops(options.count.value_or(100000));
      break;
  }
  std::uint64_t op = 0;
  for (Plan& plan : plans) {
    plan.first_op = op;
    op += plan.ops.size();
  }
  if (options.order != Order::natural) {
    const bool first = options.order == Order::large_first;
    std::stable_sort(
        plans.begin(), plans.end(), [first](const Plan& x, const Plan& y) {
          return first ? x.blocks() > y.blocks() : x.blocks() < y.blocks();
        });
  }
  return plans;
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

// An operation to generate, in the order of the archive.
struct Job {
  std::size_t partition;
  std::uint64_t number;       // seeds its content and picks its type
  std::uint64_t start_block;  // in its partition
  std::uint32_t blocks;
};

struct Result {
  std::string image;
  std::string stored;
  std::string stored_hash;
};

std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < kMiB) {
    std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB",
                  static_cast<double>(bytes) / kMiB);
  }
  return text;
}

void generate(const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Plan> plans = plan_partitions(options);
  // few-large keeps the ratio it has always had.
  const std::uint64_t xz_weight = 75;
  const std::uint64_t bz_weight = options.shape == Shape::few_large ? 20 : 25;
  const unsigned threads = options.threads > 0
                               ? options.threads
                               : static_cast<unsigned>(crau::usable_cpus());
  const Vocabulary vocabulary;

  std::vector<Job> jobs;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < plans[p].ops.size(); ++i) {
      jobs.push_back({p, plans[p].first_op + i, block, plans[p].ops[i]});
      block += plans[p].ops[i];
    }
  }
  const std::uint64_t total_ops = jobs.size();
  std::uint64_t total_bytes = 0;
  for (const Plan& plan : plans) total_bytes += plan.blocks() * kBlock;

  const std::string blob_path = options.output + ".blob.tmp";
  const int blob =
      ::open(blob_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (blob < 0)
    throw std::runtime_error(
        describe_errno("cannot create " + blob_path, errno));
  ::unlink(blob_path.c_str());

  DeltaArchiveManifest manifest;
  manifest.set_block_size(kBlock);
  for (const Plan& plan : plans) {
    PartitionUpdate& partition = *manifest.add_partitions();
    partition.set_partition_name(plan.name);
    partition.mutable_new_partition_info()->set_size(plan.blocks() * kBlock);
  }
  std::uint64_t blob_size = 0;
  std::array<std::uint64_t, 3> stored_by_type{};  // REPLACE, BZ, XZ
  std::array<std::uint64_t, 3> image_by_type{};
  // A batch holds the images of 4 operations of 2 MiB per thread, and no
  // more than 64 operations per thread, whatever their size.
  const std::uint64_t batch_bytes = std::uint64_t{4} * threads * kOpSize;
  const std::size_t batch_ops = std::size_t{64} * threads;
  std::vector<Result> results;
  std::optional<crau::Sha256> image_digest;
  std::size_t digest_of = 0;  // the partition image_digest is of
  for (std::size_t at = 0; at < jobs.size();) {
    std::size_t n = 0;
    for (std::uint64_t bytes = 0; at + n < jobs.size() && n < batch_ops; ++n) {
      bytes += jobs[at + n].blocks * kBlock;
      if (n > 0 && bytes > batch_bytes) break;
    }
    if (results.size() < n) results.resize(n);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::min<std::size_t>(threads, n); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < n;) {
          Result& result = results[i];
          const Job& job = jobs[at + i];
          make_image(vocabulary, plans[job.partition].mix, 0x51a7e + job.number,
                     job.blocks, result.image);
          switch (type_of(job.number, options.raw, xz_weight, bz_weight)) {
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
      const Job& job = jobs[at + i];
      const InstallOperation::Type type =
          type_of(job.number, options.raw, xz_weight, bz_weight);
      if (blob_size + result.stored.size() > kMaxBlobOffset) {
        throw std::runtime_error(
            "the data blob would pass 4 GiB, which operation offsets cannot "
            "reach: ask for fewer GiB");
      }
      if (image_digest && digest_of != job.partition) {
        manifest.mutable_partitions(static_cast<int>(digest_of))
            ->mutable_new_partition_info()
            ->set_hash(image_digest->finish());
        image_digest.reset();
      }
      if (!image_digest) {
        image_digest.emplace();
        digest_of = job.partition;
      }
      InstallOperation& operation =
          *manifest.mutable_partitions(static_cast<int>(job.partition))
               ->add_operations();
      operation.set_type(type);
      operation.set_data_offset(static_cast<std::uint32_t>(blob_size));
      operation.set_data_length(
          static_cast<std::uint32_t>(result.stored.size()));
      operation.set_data_sha256_hash(result.stored_hash);
      crau::Extent& extent = *operation.add_dst_extents();
      extent.set_start_block(job.start_block);
      extent.set_num_blocks(job.blocks);
      write_all(blob, result.stored, blob_path);
      image_digest->update(result.image);
      blob_size += result.stored.size();
      const int slot = type == InstallOperation::REPLACE_XZ   ? 2
                       : type == InstallOperation::REPLACE_BZ ? 1
                                                              : 0;
      stored_by_type[slot] += result.stored.size();
      image_by_type[slot] += result.image.size();
    }
    at += n;
    std::fprintf(stderr, "\r%zu of %" PRIu64 " operations, %.0f s", at,
                 total_ops, seconds_since(start));
  }
  if (image_digest) {
    manifest.mutable_partitions(static_cast<int>(digest_of))
        ->mutable_new_partition_info()
        ->set_hash(image_digest->finish());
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

  if (plans.size() <= 40) {
    for (const Plan& plan : plans) {
      std::fprintf(stderr, "  partition %-16s %10s, %6zu operations\n",
                   plan.name.c_str(), size_text(plan.blocks() * kBlock).c_str(),
                   plan.ops.size());
    }
  } else {
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largest = 0;
    for (const Plan& plan : plans) {
      smallest = std::min(smallest, plan.blocks() * kBlock);
      largest = std::max(largest, plan.blocks() * kBlock);
    }
    std::fprintf(stderr,
                 "  %zu partitions of %s to %s, %" PRIu64 " operations\n",
                 plans.size(), size_text(smallest).c_str(),
                 size_text(largest).c_str(), total_ops);
  }
  static constexpr const char* kTypeNames[] = {"REPLACE", "REPLACE_BZ",
                                               "REPLACE_XZ"};
  for (int slot = 2; slot >= 0; --slot) {
    if (image_by_type[slot] == 0) continue;
    std::fprintf(stderr, "  %-10s %5.1f%% of the image, stored at %5.1f%%\n",
                 kTypeNames[slot],
                 100.0 * static_cast<double>(image_by_type[slot]) /
                     static_cast<double>(total_bytes),
                 100.0 * static_cast<double>(stored_by_type[slot]) /
                     static_cast<double>(image_by_type[slot]));
  }
  std::fprintf(
      stderr,
      "wrote %s: %s of images in %zu partitions and %" PRIu64
      " operations stored in %.1f MiB (manifest %zu bytes) with xz preset "
      "%u on %u threads in %.1f s\n",
      options.output.c_str(), size_text(total_bytes).c_str(), plans.size(),
      total_ops, static_cast<double>(blob_size) / kMiB, manifest_bytes.size(),
      options.preset, threads, seconds_since(start));
}

int usage() {
  std::fprintf(
      stderr,
      "usage: make-realistic-archive [--shape few-large|many-mid|phone|tiny|"
      "many-ops]\n"
      "                              [--order natural|large-first|large-last]\n"
      "                              [--gib GIB] [--count N] [--xz-preset N]\n"
      "                              [--raw PERCENT] [--threads N] OUTPUT\n");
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
    const auto word = [&]() -> std::string_view {
      return i + 1 < argc ? argv[++i] : "";
    };
    double value = 0;
    if (arg == "--shape") {
      const auto shape = named<Shape>(word(), {{"few-large", Shape::few_large},
                                               {"many-mid", Shape::many_mid},
                                               {"phone", Shape::phone},
                                               {"tiny", Shape::tiny},
                                               {"many-ops", Shape::many_ops}});
      if (!shape) return usage();
      options.shape = *shape;
    } else if (arg == "--order") {
      const auto order =
          named<Order>(word(), {{"natural", Order::natural},
                                {"large-first", Order::large_first},
                                {"large-last", Order::large_last}});
      if (!order) return usage();
      options.order = *order;
    } else if (arg == "--gib") {
      if (!number(0.01, 64, value)) return usage();
      options.gib = value;
    } else if (arg == "--count") {
      if (!number(1, 1e7, value) || value != std::floor(value)) return usage();
      options.count = static_cast<std::uint64_t>(value);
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
