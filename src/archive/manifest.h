#ifndef CRAU_ARCHIVE_MANIFEST_H_
#define CRAU_ARCHIVE_MANIFEST_H_

#include <google/protobuf/arena.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/stored_kind.h"
#include "proto/update_metadata.pb.h"

// The manifest's messages (DeltaArchiveManifest, PartitionUpdate,
// InstallOperation, Extent, PartitionInfo) are generated into namespace crau.

namespace crau {

// What decoding may cost, in bytes of memory: a bound worked out from the
// wire data alone, without decoding it.
std::uint64_t decoded_manifest_cost(std::string_view bytes);

// Manifests whose decoding could cost more are refused. Real ones cost some
// 400 bytes per operation: a 64 MiB manifest of a million operations stays
// well under it.
inline constexpr std::uint64_t kMaxDecodedManifest = std::uint64_t{1} << 30;

// Decodes `bytes` into a new manifest by partial parsing: required fields are
// not enforced, unknown fields and out-of-range enum numbers are set aside.
// Throws SystemFailure "manifest too large to decode" when
// decoded_manifest_cost() is over kMaxDecodedManifest, "manifest does not
// decode" for malformed wire data.
DeltaArchiveManifest decode_manifest(std::string_view bytes);

// A manifest decoded as decode_manifest() decodes it, into an arena of its
// own: its messages are allocated in a few large blocks and freed together.
// One allocation and one free for each message took about a third of the
// time that listing an archive of 50,000 small operations does.
class DecodedManifest {
 public:
  explicit DecodedManifest(std::string_view bytes);
  DecodedManifest(const DecodedManifest&) = delete;
  DecodedManifest& operator=(const DecodedManifest&) = delete;

  const DeltaArchiveManifest& get() const { return *manifest_; }

 private:
  google::protobuf::Arena arena_;
  DeltaArchiveManifest* manifest_;
};

// The kind of stored data that an operation of `type` carries; none for the
// types that read the old image or write no data of their own, which are
// not applied.
std::optional<StoredKind> stored_kind(InstallOperation::Type type);

}  // namespace crau

#endif  // CRAU_ARCHIVE_MANIFEST_H_
