// Fuzz target: arbitrary bytes as a whole update archive, through
// read_header, the manifest decoding and check_partition of every partition,
// as a run in any mode does before it acts on a partition; each partition
// name, and the input itself, also go through terminal_safe, as a listing
// on a terminal shows them. Beside the
// sanitizers it compares the results with what the layout and the checks
// promise, and aborts where they differ.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_file.h"
#include "archive/header.h"
#include "archive/manifest.h"
#include "base/failure.h"
#include "cli/console.h"
#include "rebuild/check.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_archive: %s\n", what);
  std::abort();
}

// The input, as a file in memory that ArchiveFile opens by its /proc path
// like any archive on disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("crau-fuzz-archive", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  void store(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) fail("ftruncate failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(done));
      if (n <= 0) fail("pwrite failed");
      done += static_cast<std::size_t>(n);
    }
  }

  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

enum class HeaderOutcome { kAccepted, kCheckFailure, kShortRead };

// How read_header must end for `input`: the magic check, then a short read
// of the version, the version check, then short reads of the sizes.
HeaderOutcome expected_header(std::string_view input) {
  if (input.substr(0, 4) != crau::kMagic) return HeaderOutcome::kCheckFailure;
  if (input.size() < 12) return HeaderOutcome::kShortRead;
  if (input.substr(4, 8) != std::string_view("\0\0\0\0\0\0\0\2", 8)) {
    return HeaderOutcome::kCheckFailure;
  }
  if (input.size() < crau::kFixedHeaderSize) return HeaderOutcome::kShortRead;
  return HeaderOutcome::kAccepted;
}

// What the header reader must return for `input`, computed without its help:
// each region is cut where the file ends.
void expect_layout(std::string_view input, const crau::HeaderAndManifest& got) {
  std::uint64_t manifest_size = 0;
  std::uint64_t signature_size = 0;
  for (std::size_t i = 12; i < 20; ++i) {
    manifest_size = manifest_size << 8 | static_cast<unsigned char>(input[i]);
  }
  for (std::size_t i = 20; i < 24; ++i) {
    signature_size = signature_size << 8 | static_cast<unsigned char>(input[i]);
  }
  if (got.header.manifest_size != manifest_size ||
      got.header.metadata_signature_size != signature_size) {
    fail("header sizes differ from the bytes");
  }
  const std::uint64_t rest = input.size() - crau::kFixedHeaderSize;
  const std::uint64_t manifest_read = std::min(manifest_size, rest);
  if (got.manifest != input.substr(crau::kFixedHeaderSize, manifest_read)) {
    fail("manifest bytes differ from the file's");
  }
  // The end of the signature, header + manifest + signature, may pass 2^64:
  // it is then past any input.
  const std::uint64_t before_manifest =
      std::uint64_t{crau::kFixedHeaderSize} + signature_size;
  const std::uint64_t expected_offset =
      manifest_size < input.size() &&
              input.size() - manifest_size > before_manifest
          ? before_manifest + manifest_size
          : input.size();
  if (got.header.data_offset != expected_offset) fail("wrong data_offset");
}

// The two checks, restated with a block count that is exact past 2^64: once
// the blocks so far pass it, no start block can be the next one.
std::optional<crau::Check> expected_check(
    const crau::PartitionUpdate& partition) {
  for (const auto& operation : partition.operations()) {
    const int type = operation.type();
    if (type != 0 && type != 1 && type != 8) return crau::Check::unsupported_op;
  }
  std::uint64_t blocks = 0;
  bool past_2_64 = false;
  for (const auto& operation : partition.operations()) {
    for (const auto& extent : operation.dst_extents()) {
      if (past_2_64 || extent.start_block() != blocks) {
        return crau::Check::not_contiguous;
      }
      if (extent.num_blocks() > UINT64_MAX - blocks) {
        past_2_64 = true;
      } else {
        blocks += extent.num_blocks();
      }
    }
  }
  return std::nullopt;
}

// Whether `text` is valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF) free of C0 controls, DEL and C1 controls.
bool clean_utf8(std::string_view text) {
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    if (length == 0 || text.size() - i < length) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += length;
  }
  return true;
}

// terminal_safe yields clean text, and leaves clean text as it is.
void expect_terminal_safe(std::string_view text) {
  const std::string safe = crau::terminal_safe(text);
  if (!clean_utf8(safe)) fail("terminal_safe let a control or bad UTF-8 by");
  if (clean_utf8(text) && safe != text)
    fail("terminal_safe changed clean text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static MemoryFile* const file = new MemoryFile;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  file->store(input);
  expect_terminal_safe(input);

  try {
    crau::ArchiveFile archive(file->path());
    const HeaderOutcome expected = expected_header(input);
    crau::HeaderAndManifest read;
    try {
      read = crau::read_header(archive);
    } catch (const crau::CheckFailure&) {
      if (expected != HeaderOutcome::kCheckFailure) fail("header check failed");
      throw;
    } catch (const crau::SystemFailure&) {
      // Short integer reads only: the manifest cap lies far beyond
      // libFuzzer's input sizes.
      if (expected != HeaderOutcome::kShortRead) fail("header read failed");
      throw;
    }
    if (expected != HeaderOutcome::kAccepted) fail("bad header accepted");
    expect_layout(input, read);

    const crau::DeltaArchiveManifest manifest =
        crau::decode_manifest(read.manifest);
    for (const crau::PartitionUpdate& partition : manifest.partitions()) {
      expect_terminal_safe(partition.partition_name());
      const std::optional<crau::Check> expected = expected_check(partition);
      try {
        crau::check_partition(partition);
      } catch (const crau::CheckFailure& failure) {
        if (failure.check() != expected) fail("check failed as another check");
        throw;
      }
      if (expected) fail("partition passed a failing check");
    }
  } catch (const crau::CheckFailure&) {
  } catch (const crau::SystemFailure&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
