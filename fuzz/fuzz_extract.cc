// Fuzz target: the real extraction of every partition over arbitrary archive
// bytes. The input is written as "archive.img" into a scratch directory, and
// the run of extract_all is carried out there: read_header, the manifest
// decoding, then check_partition and dump_part for each partition in turn,
// until the first failure.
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
// Output is bounded in the target only: the reporter stops a run once its
// images hold kOutputCap bytes, as a decompression bomb in a small input can
// otherwise write gigabytes.
//
// After each run the target also checks that the archive is unchanged, that
// only "<name>.img" files of acceptable names were created, and that an
// image dump_part accepted has the digest the manifest asks for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "archive/archive_file.h"
#include "archive/failure.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "extract/check.h"
#include "extract/dump.h"
#include "extract/sha256.h"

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

class CappedReporter final : public crau::ExtractReporter {
 public:
  void extraction_started(const crau::PartitionUpdate&) override {
    image_bytes_ = 0;
  }
  void image_written(std::uint64_t image_bytes, int, int) override {
    // image_bytes never shrinks within a partition: a failed operation's
    // output is cut only after its last report.
    if (image_bytes < image_bytes_) fail("image size went backwards");
    total_ += image_bytes - image_bytes_;
    image_bytes_ = image_bytes;
    if (total_ >= kOutputCap) throw OutputCapReached{};
  }
  void extraction_ended() override {}

 private:
  std::uint64_t image_bytes_ = 0;
  std::uint64_t total_ = 0;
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
  int index = -1;
  std::string image_name;
  try {
    crau::ArchiveFile archive(kArchiveName);
    crau::HeaderAndManifest read = crau::read_header(archive);
    const crau::DeltaArchiveManifest manifest =
        crau::decode_manifest(read.manifest);
    CappedReporter reporter;
    for (const crau::PartitionUpdate& partition : manifest.partitions()) {
      ++index;
      crau::check_partition(partition);
      const std::string& name = partition.partition_name();
      image_name = name + std::string(crau::kImageSuffix);
      if (acceptable_name(name)) allowed.insert(image_name);
      crau::dump_part(partition, archive, read.header.data_offset, reporter);
      if (!acceptable_name(name)) fail("refused name accepted");
      if (crau::sha256(read_file(image_name)) !=
          partition.new_partition_info().hash()) {
        fail("accepted image has the wrong digest");
      }
    }
  } catch (const crau::CheckFailure& failure) {
    if (failure.what() == crau::kPartitionHashMismatch) {
      // The image stays, whole.
      mismatch = Mismatch{index, crau::sha256(read_file(image_name))};
    }
  } catch (const crau::SystemFailure&) {
  } catch (const std::bad_alloc&) {
  } catch (const OutputCapReached&) {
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

// `input` with every operation's data_sha256_hash replaced by the digest of
// the stored bytes it points at (cut where the file ends), and with the
// image digest of `mismatch`'s partition set to what its image had, when the
// header and manifest are whole and decode and some digest was wrong.
std::optional<std::string> with_true_digests(
    std::string_view input, const std::optional<Mismatch>& mismatch) {
  if (input.size() < crau::kFixedHeaderSize) return std::nullopt;
  std::uint64_t manifest_size = 0;
  std::uint64_t signature_size = 0;
  for (std::size_t i = 12; i < 20; ++i) {
    manifest_size = manifest_size << 8 | static_cast<unsigned char>(input[i]);
  }
  for (std::size_t i = 20; i < 24; ++i) {
    signature_size = signature_size << 8 | static_cast<unsigned char>(input[i]);
  }
  const std::uint64_t rest = input.size() - crau::kFixedHeaderSize;
  if (manifest_size > rest || signature_size > rest - manifest_size) {
    return std::nullopt;
  }
  const std::string_view manifest_bytes =
      input.substr(crau::kFixedHeaderSize, manifest_size);
  const std::string_view signature =
      input.substr(crau::kFixedHeaderSize + manifest_size, signature_size);
  const std::string_view blob =
      input.substr(crau::kFixedHeaderSize + manifest_size + signature_size);

  crau::DeltaArchiveManifest manifest;
  if (!manifest.ParsePartialFromArray(
          manifest_bytes.data(), static_cast<int>(manifest_bytes.size()))) {
    return std::nullopt;
  }
  bool changed = false;
  for (crau::PartitionUpdate& partition : *manifest.mutable_partitions()) {
    for (crau::InstallOperation& operation : *partition.mutable_operations()) {
      const std::uint64_t offset = operation.data_offset();
      const std::string_view stored =
          offset < blob.size() ? blob.substr(offset, operation.data_length())
                               : std::string_view();
      std::string digest = crau::sha256(stored);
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
         std::string(input.substr(20, 4)) + encoded + std::string(signature) +
         std::string(blob);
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
  scratch->enter();
  std::optional<Mismatch> mismatch = run_extraction(*scratch, input);
  std::string current(input);
  for (int round = 1; round < kRuns; ++round) {
    auto resigned = with_true_digests(current, mismatch);
    if (!resigned) break;
    current = std::move(*resigned);
    mismatch = run_extraction(*scratch, current);
  }
  scratch->clear();
  scratch->leave();
  return 0;
}
