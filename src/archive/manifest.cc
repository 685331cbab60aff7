#include "archive/manifest.h"

#include <limits>
#include <string>

#include "archive/failure.h"

namespace crau {

DeltaArchiveManifest decode_manifest(std::string_view bytes) {
  if (bytes.size() >
      static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SystemFailure("manifest too large to decode: " +
                        std::to_string(bytes.size()) + " bytes");
  }
  DeltaArchiveManifest manifest;
  if (!manifest.ParsePartialFromArray(bytes.data(),
                                      static_cast<int>(bytes.size()))) {
    throw SystemFailure("manifest does not decode: malformed protobuf data");
  }
  return manifest;
}

}  // namespace crau
