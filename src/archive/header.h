#ifndef CRAU_ARCHIVE_HEADER_H_
#define CRAU_ARCHIVE_HEADER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_file.h"

namespace crau {

// Layout of an update archive; integers unsigned, big-endian:
//   [0,4)    magic "CrAU"
//   [4,12)   file_format_version, must be 2
//   [12,20)  manifest_size
//   [20,24)  metadata_signature_size
//   then manifest_size bytes of manifest, metadata_signature_size bytes of
//   metadata signature, and the data blob up to the end of the file.
inline constexpr std::string_view kMagic = "CrAU";
inline constexpr std::uint64_t kSupportedVersion = 2;
inline constexpr std::size_t kFixedHeaderSize = 24;

// The largest manifest that is read and decoded. Manifests of many small
// operations take some 70 bytes per operation (150,000 operations: 10 MB),
// so 64 MiB leaves room for any real one (it decodes to about 400 MiB). It
// is what bounds the memory of hostile ones too: decoding expands millions
// of empty messages some seventyfold, to about 4.6 GiB at this size.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

struct ArchiveHeader {
  std::string magic;
  std::uint64_t file_format_version = 0;
  std::uint64_t manifest_size = 0;
  std::uint32_t metadata_signature_size = 0;
  // Absolute position of the data blob: where reading the manifest and the
  // signature stopped, never past the end of the file.
  std::uint64_t data_offset = 0;
};

struct HeaderAndManifest {
  ArchiveHeader header;
  std::string manifest;  // the manifest bytes; fewer where the file ends
};

// Decode exactly 4 (u32) or 8 (u64) bytes, most significant first. Throw
// SystemFailure "short integer read" naming `field` for any other length.
std::uint32_t u32(std::string_view bytes, std::string_view field = "");
std::uint64_t u64(std::string_view bytes, std::string_view field = "");

// Reads the fixed header, the manifest and the metadata signature forward
// from the start of `archive`. Throws CheckFailure (Check::bad_magic or
// Check::unsupported_version, whose message is empty) for a bad magic or
// version, SystemFailure for a short integer read, a read error, a file
// without a read position, or a manifest over kMaxManifestBytes.
HeaderAndManifest read_header(ArchiveFile& archive);

}  // namespace crau

#endif  // CRAU_ARCHIVE_HEADER_H_
