/*
 * Decodes the fixed header strictly in file order: each read continues where the last one stopped,
 * so the calls cannot be reordered. Magic and version are checked before the sizes are read, so a
 * wrong version is reported as such even where the file ends right after it.
 */
#include "archive/header.h"

#include <cstdio>

#include "base/failure.h"

namespace crau {
namespace {

template <typename T>
T big_endian(std::string_view bytes, std::string_view field) {
  if (bytes.size() != sizeof(T)) {
    std::string message = "short integer read";
    if (!field.empty()) message += " (" + std::string(field) + ")";
    throw SystemFailure(message);
  }
  T value = 0;
  // Iterating as unsigned char keeps bytes from 0x80 up from sign-extending over the higher ones.
  for (const unsigned char b : bytes) value = static_cast<T>(value << 8 | b);
  return value;
}

}  // namespace

std::uint32_t u32(std::string_view bytes, std::string_view field) {
  return big_endian<std::uint32_t>(bytes, field);
}

std::uint64_t u64(std::string_view bytes, std::string_view field) {
  return big_endian<std::uint64_t>(bytes, field);
}

HeaderAndManifest read_header(ArchiveFile& archive) {
  HeaderAndManifest result;
  ArchiveHeader& header = result.header;

  // A file shorter than 4 bytes gives a shorter string here and so fails as bad magic, not as a
  // short read.
  header.magic = archive.read(kMagic.size());
  if (header.magic != kMagic) {
    throw CheckFailure(Check::bad_magic,
                       "not an update archive: bad magic (expected \"CrAU\")");
  }
  header.file_format_version = u64(archive.read(8), "file format version");
  if (header.file_format_version != kSupportedVersion) {
    throw CheckFailure(Check::unsupported_version,
                       "unsupported file format version " +
                           std::to_string(header.file_format_version) +
                           " (only 2 is supported)");
  }
  header.manifest_size = u64(archive.read(8), "manifest size");
  header.metadata_signature_size =
      u32(archive.read(4), "metadata signature size");

  // One byte over the limit is enough to detect an oversized manifest. The bytes actually read are
  // judged, so a huge announced size passes if the file ends early.
  result.manifest =
      archive.read(std::min(header.manifest_size, kMaxManifestBytes + 1));
  if (result.manifest.size() > kMaxManifestBytes) {
    throw SystemFailure("manifest too large to decode: " +
                        std::to_string(header.manifest_size) +
                        " bytes (at most " + std::to_string(kMaxManifestBytes) +
                        ")");
  }
  archive.skip(header.metadata_signature_size);
  header.data_offset = archive.position();
  return result;
}

}  // namespace crau
