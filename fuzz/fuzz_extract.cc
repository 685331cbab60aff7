// Fuzz target: the real extraction of every partition over arbitrary archive
// bytes. The input is written as "archive.img" into a scratch directory, and
// the run of extract_all is carried out there: read_header, the manifest
// decoding, then extract_partitions, until the first failure.
//
// Random bytes almost never carry the right SHA-256 digest of their stored
// data, so the decoders would only ever see the seeds' data, and no mutated
// partition would ever be accepted. So whenever the manifest decodes and a
// digest is wrong, the input runs again, re-signed: every operation's
// data_sha256_hash set to the digest of the bytes it points at, and the
// image digest of a partition that failed its digest check set to that of
// the image it left; up to kRuns runs in all, each one getting a partition
// further.
//
// Output is bounded in the target only: no image file may grow past
// kOutputCap (a file size limit during the run) and the reporter stops a run
// once its images hold about that much in all, as a decompression bomb in a
// small input can otherwise write gigabytes. Inputs whose xz data declares huge
// dictionaries are skipped (see has_large_dictionaries).
//
// After each run the target also checks that the archive is unchanged, that
// only "<name>.img" files of acceptable names were created, and that an
// image the extraction accepted has the digest the manifest asks for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_file.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "extract/engine.h"
#include "rebuild/check.h"
#include "rebuild/image_file.h"
#include "rebuild/sha256.h"

namespace {

constexpr std::uint64_t kOutputCap = std::uint64_t{4} << 20;
constexpr const char* kArchiveName = "archive.img";
// Runs per input: as given, then re-signed up to this total.
constexpr int kRuns = 4;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_extract: %s\n", what.c_str());
  std::abort();
}

// Thrown by the reporter to end a run that has written enough.
struct OutputCapReached {};

// Keeps which partitions' turns came, and ends a run once its images hold
// kOutputCap bytes (checked as often as progress is reported; the file size
// limit set around each run bounds every image file exactly).
class CappedReporter final : public crau::ExtractReporter {
 public:
  void run_started(std::uint64_t) override {}
  void extraction_started(const crau::PartitionUpdate& partition) override {
    started.push_back(&partition);
  }
  void progress(std::uint64_t done_bytes) override {
    if (done_bytes < done_bytes_) fail("progress went backwards");
    done_bytes_ = done_bytes;
    if (done_bytes >= kOutputCap) throw OutputCapReached{};
  }
  void extraction_ended() override {}

  std::vector<const crau::PartitionUpdate*> started;

 private:
  std::uint64_t done_bytes_ = 0;
};

// While it lives, no file of the process may grow past kOutputCap: a write
// beyond fails with EFBIG (SIGXFSZ is ignored).
class FileSizeCap {
 public:
  FileSizeCap() {
    std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) fail("getrlimit failed");
    rlimit cap = saved_;
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_max, kOutputCap);
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) fail("setrlimit failed");
  }
  ~FileSizeCap() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
};

std::string read_file(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + name);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) fail("cannot read " + name);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void write_file(const std::string& name, std::string_view bytes) {
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + name);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail("cannot write " + name);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The scratch directory that holds the archive and the images; entered for
// each input and left again, so that libFuzzer's own paths keep their sense.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/crau-fuzz-extract-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0) fail("cannot open the working directory");
  }
  ~Scratch() {
    clear();
    ::rmdir(path_.c_str());
  }

  void enter() {
    if (::chdir(path_.c_str()) != 0) fail("cannot enter " + path_);
  }
  void leave() {
    if (::fchdir(home_) != 0) fail("cannot return to the working directory");
  }

  // Names of the files in the directory.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) fail("cannot list " + path_);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
  }

  void clear() const {
    for (const std::string& name : entries()) {
      if (::unlink((path_ + "/" + name).c_str()) != 0) {
        fail("cannot remove " + name);
      }
    }
  }

 private:
  std::string path_;
  int home_ = -1;
};

bool acceptable_name(const std::string& name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A partition whose image was written whole but did not match its digest.
struct Mismatch {
  int partition = 0;
  std::string image_digest;  // of the image file it left
};

// One run of extract_all over `bytes`, then the checks of what it left.
std::optional<Mismatch> run_extraction(Scratch& scratch,
                                       std::string_view bytes) {
  scratch.clear();
  write_file(kArchiveName, bytes);
  std::set<std::string> allowed = {kArchiveName};
  std::optional<Mismatch> mismatch;
  std::optional<crau::DeltaArchiveManifest> manifest;
  CappedReporter reporter;
  bool completed = false;
  try {
    crau::ArchiveFile archive(kArchiveName);
    crau::HeaderAndManifest read = crau::read_header(archive);
    manifest = crau::decode_manifest(read.manifest);
    for (const crau::PartitionUpdate& partition : manifest->partitions()) {
      if (acceptable_name(partition.partition_name())) {
        allowed.insert(partition.partition_name() +
                       std::string(crau::kImageSuffix));
      }
    }
    const FileSizeCap cap;
    crau::extract_partitions(*manifest, archive, read.header.data_offset,
                             std::nullopt, reporter);
    completed = true;
  } catch (const crau::CheckFailure& failure) {
    if (failure.check() == crau::Check::partition_hash_mismatch &&
        !reporter.started.empty()) {
      // The image of the partition whose turn it was stays, whole.
      const crau::PartitionUpdate& partition = *reporter.started.back();
      int index = 0;
      while (&manifest->partitions(index) != &partition) ++index;
      mismatch = Mismatch{
          index, crau::sha256(read_file(partition.partition_name() +
                                        std::string(crau::kImageSuffix)))};
    }
  } catch (const crau::SystemFailure&) {
  } catch (const std::bad_alloc&) {
  } catch (const OutputCapReached&) {
  }
  // Every partition whose turn ended before the last one's, or all of them
  // after a completed run, was accepted: its image has the manifest's digest
  // and a name that is a plain file name.
  std::size_t accepted = reporter.started.size();
  if (!completed && accepted > 0) --accepted;
  for (std::size_t i = 0; i < accepted; ++i) {
    const crau::PartitionUpdate& partition = *reporter.started[i];
    if (!acceptable_name(partition.partition_name())) {
      fail("refused name accepted");
    }
    const std::string image_name =
        partition.partition_name() + std::string(crau::kImageSuffix);
    // A later partition of the same name may have written it since.
    bool rewritten = false;
    for (std::size_t j = i + 1; j < reporter.started.size(); ++j) {
      rewritten |=
          reporter.started[j]->partition_name() == partition.partition_name();
    }
    if (!rewritten && crau::sha256(read_file(image_name)) !=
                          partition.new_partition_info().hash()) {
      fail("accepted image has the wrong digest");
    }
  }
  for (const std::string& name : scratch.entries()) {
    if (allowed.count(name) == 0) fail("unexpected file \"" + name + "\"");
  }
  if (read_file(kArchiveName) != bytes) fail("the archive was changed");
  return mismatch;
}

std::string be64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value);
  return out;
}

// An archive whose header regions are whole and whose manifest decodes.
struct WholeArchive {
  std::string_view signature;
  std::string_view blob;
  crau::DeltaArchiveManifest manifest;

  // The stored bytes of `operation`, cut where the file ends.
  std::string_view stored(const crau::InstallOperation& operation) const {
    const std::uint64_t offset = operation.data_offset();
    return offset < blob.size() ? blob.substr(offset, operation.data_length())
                                : std::string_view();
  }
};

std::optional<WholeArchive> split(std::string_view input) {
  if (input.size() < crau::kFixedHeaderSize) return std::nullopt;
  const std::uint64_t manifest_size = crau::u64(input.substr(12, 8));
  const std::uint64_t signature_size = crau::u32(input.substr(20, 4));
  const std::uint64_t rest = input.size() - crau::kFixedHeaderSize;
  if (manifest_size > rest || signature_size > rest - manifest_size) {
    return std::nullopt;
  }
  WholeArchive whole;
  const std::string_view manifest_bytes =
      input.substr(crau::kFixedHeaderSize, manifest_size);
  whole.signature =
      input.substr(crau::kFixedHeaderSize + manifest_size, signature_size);
  whole.blob =
      input.substr(crau::kFixedHeaderSize + manifest_size + signature_size);
  if (!whole.manifest.ParsePartialFromArray(
          manifest_bytes.data(), static_cast<int>(manifest_bytes.size()))) {
    return std::nullopt;
  }
  return whole;
}

// The dictionary size that the header of legacy lzma data, or the first
// block header of xz data, declares; 0 where there is no such header.
std::uint64_t declared_dictionary(std::string_view stored) {
  const auto byte = [&](std::size_t i) -> std::uint64_t {
    return i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
  };
  if (stored.substr(0, 6) != std::string_view("\xFD"
                                              "7zXZ\0",
                                              6)) {
    // Legacy lzma: properties (< 225), dictionary size (u32, little-endian,
    // 2^n, 2^n + 2^(n-1) or all ones), uncompressed size (u64, below 2^38 or
    // all ones); the decoder takes nothing else for it.
    if (stored.size() < 13 || byte(0) >= 225) return 0;
    const std::uint64_t dictionary =
        byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
    std::uint64_t size = 0;
    for (std::size_t i = 12; i >= 5; --i) size = size << 8 | byte(i);
    if (size >= (std::uint64_t{1} << 38) && size != ~std::uint64_t{0}) return 0;
    const std::uint64_t top = std::bit_floor(dictionary);
    const bool shaped = dictionary == 0xFFFFFFFF || dictionary == top ||
                        dictionary == (top | top >> 1);
    return shaped ? dictionary : 0;
  }
  // xz: a 12-byte stream header, then the block header: its size, flags,
  // optional compressed and uncompressed sizes, then 1 to 4 filters of id,
  // property size and properties; an LZMA2 filter (0x21) holds one byte.
  std::size_t at = 12;
  if (byte(at) == 0) return 0;  // the index: no block
  const std::uint64_t flags = byte(at + 1);
  at += 2;
  const auto varint = [&] {
    std::uint64_t value = 0;
    for (int shift = 0; at < stored.size() && shift < 63; shift += 7) {
      const std::uint64_t b = byte(at++);
      value |= (b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    return value;
  };
  if ((flags & 0x40) != 0) varint();
  if ((flags & 0x80) != 0) varint();
  std::uint64_t largest = 0;
  for (std::uint64_t i = 0; i <= (flags & 3) && at < stored.size(); ++i) {
    const std::uint64_t id = varint();
    const std::uint64_t property_size = varint();
    if (id == 0x21 && property_size == 1 && byte(at) <= 40) {
      const std::uint64_t b = byte(at);
      largest = std::max(largest,
                         b == 40 ? 0xFFFFFFFF : (2 | (b & 1)) << (b / 2 + 11));
    }
    if (property_size > stored.size() - at) break;
    at += property_size;
  }
  return largest;
}

// Whether the archive's xz operations declare dictionaries so large that
// ASan's bookkeeping for them makes up the run. liblzma allocates a declared
// dictionary whole (up to 4 GiB for legacy lzma; the decoders set no memory
// limit, by design) but touches only what the output fills, which costs
// nothing without ASan; under ASan, freeing it writes shadow for all of it,
// about 3 s per 4 GiB dictionary. Dictionaries up to kLargeDictionary each
// still run, so the pipeline's waits for decoder memory are fuzzed.
bool has_large_dictionaries(const WholeArchive& whole) {
  constexpr std::uint64_t kLargeDictionary = std::uint64_t{256} << 20;
  constexpr std::uint64_t kLargeTotal = std::uint64_t{1} << 30;
  std::uint64_t total = 0;
  for (const crau::PartitionUpdate& partition : whole.manifest.partitions()) {
    for (const crau::InstallOperation& operation : partition.operations()) {
      if (operation.type() != crau::InstallOperation::REPLACE_XZ) continue;
      const std::uint64_t dictionary =
          declared_dictionary(whole.stored(operation));
      if (dictionary > kLargeDictionary) return true;
      total += dictionary;
      if (total > kLargeTotal) return true;
    }
  }
  return false;
}

// `input` with every operation's data_sha256_hash replaced by the digest of
// its stored bytes, and with the image digest of `mismatch`'s partition set
// to what its image had; none where nothing changes.
std::optional<std::string> with_true_digests(
    std::string_view input, WholeArchive whole,
    const std::optional<Mismatch>& mismatch) {
  crau::DeltaArchiveManifest& manifest = whole.manifest;
  bool changed = false;
  for (crau::PartitionUpdate& partition : *manifest.mutable_partitions()) {
    for (crau::InstallOperation& operation : *partition.mutable_operations()) {
      std::string digest = crau::sha256(whole.stored(operation));
      if (digest != operation.data_sha256_hash()) {
        operation.set_data_sha256_hash(std::move(digest));
        changed = true;
      }
    }
  }
  if (mismatch && mismatch->partition < manifest.partitions_size()) {
    crau::PartitionInfo& info =
        *manifest.mutable_partitions(mismatch->partition)
             ->mutable_new_partition_info();
    if (info.hash() != mismatch->image_digest) {
      info.set_hash(mismatch->image_digest);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  const std::string encoded = manifest.SerializePartialAsString();
  return std::string(input.substr(0, 12)) + be64(encoded.size()) +
         std::string(input.substr(20, 4)) + encoded +
         std::string(whole.signature) + std::string(whole.blob);
}

}  // namespace

// Under ThreadSanitizer (-DCRAU_FUZZ_SANITIZE=thread): the workers' updates
// of libFuzzer's coverage counters race by design; only those are excused.
extern "C" __attribute__((disable_sanitizer_instrumentation)) const char*
__tsan_default_suppressions() {
  return "race:__start___sancov_cntrs\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Scratch* const scratch = new Scratch;
  static const bool cleanup_registered =
      std::atexit([] { delete scratch; }) == 0;
  (void)cleanup_registered;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<WholeArchive> whole = split(input);
  if (whole && has_large_dictionaries(*whole)) return -1;  // not for the corpus
  scratch->enter();
  std::optional<Mismatch> mismatch = run_extraction(*scratch, input);
  std::string current(input);
  for (int round = 1; round < kRuns && whole; ++round) {
    auto resigned = with_true_digests(current, std::move(*whole), mismatch);
    if (!resigned) break;
    current = std::move(*resigned);
    whole = split(current);
    mismatch = run_extraction(*scratch, current);
  }
  scratch->clear();
  scratch->leave();
  return 0;
}
