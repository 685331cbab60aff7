#ifndef CRAU_ARCHIVE_MANIFEST_H_
#define CRAU_ARCHIVE_MANIFEST_H_

#include <string_view>

#include "proto/update_metadata.pb.h"

namespace crau {

using chromeos_update_engine::DeltaArchiveManifest;
using chromeos_update_engine::Extent;
using chromeos_update_engine::InstallOperation;
using chromeos_update_engine::PartitionInfo;
using chromeos_update_engine::PartitionUpdate;

// Decodes `bytes` into a new manifest by partial parsing: required fields are
// not enforced, unknown fields and out-of-range enum numbers are set aside.
// Throws SystemFailure "manifest does not decode" for malformed wire data.
DeltaArchiveManifest decode_manifest(std::string_view bytes);

}  // namespace crau

#endif  // CRAU_ARCHIVE_MANIFEST_H_
