#include "archive/manifest.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/failure.h"

namespace crau {
namespace {

// The message types of the manifest that hold nested messages or strings,
// as the decoding cost walk sees them.
enum class Kind {
  manifest,
  partition,
  operation,
  extent,
  partition_info,
  image_info,
  signature,
  other,
};

// What a decoded message of `kind` costs beyond its wire bytes, at most: the
// object, its slot in the repeated field, the allocator's overhead and one
// heap string for each string or bytes field it may hold.
constexpr std::uint64_t kHeapString = 48;
constexpr std::uint64_t kPerMessage = 64;
std::uint64_t cost_of(Kind kind) {
  switch (kind) {
    case Kind::manifest:
      return sizeof(DeltaArchiveManifest) + kPerMessage;
    case Kind::partition:
      return sizeof(PartitionUpdate) + kPerMessage + 3 * kHeapString;
    case Kind::operation:
      return sizeof(InstallOperation) + kPerMessage + 2 * kHeapString;
    case Kind::extent:
      return sizeof(Extent) + kPerMessage;
    case Kind::partition_info:
      return sizeof(PartitionInfo) + kPerMessage + kHeapString;
    case Kind::image_info:
      return sizeof(ImageInfo) + kPerMessage + 6 * kHeapString;
    case Kind::signature:
      return sizeof(Signatures_Signature) + kPerMessage + kHeapString;
    case Kind::other:
      break;
  }
  return 0;
}

// The kind of the message that field `number` of a `kind` message holds,
// or Kind::other when it holds none.
Kind field_kind(Kind kind, std::uint64_t number) {
  switch (kind) {
    case Kind::manifest:
      if (number == 1 || number == 2) return Kind::operation;
      if (number >= 6 && number <= 9) return Kind::partition_info;
      if (number == 10 || number == 11) return Kind::image_info;
      if (number == 13) return Kind::partition;
      break;
    case Kind::partition:
      if (number == 5) return Kind::signature;
      if (number == 6 || number == 7) return Kind::partition_info;
      if (number == 8) return Kind::operation;
      break;
    case Kind::operation:
      if (number == 4 || number == 6) return Kind::extent;
      break;
    default:
      break;
  }
  return Kind::other;
}

class CostWalk {
 public:
  explicit CostWalk(std::string_view bytes) : bytes_(bytes) {}

  // The cost of the messages in [at, end) as fields of a `kind` message;
  // stops quietly at malformed data, which the decoder then refuses.
  std::uint64_t walk(std::size_t at, std::size_t end, Kind kind) {
    std::uint64_t cost = cost_of(kind);
    while (at < end) {
      const auto tag = varint(at, end);
      if (!tag) break;
      const std::uint64_t number = *tag >> 3;
      switch (*tag & 7) {
        case 0:
          if (!varint(at, end)) return cost;
          break;
        case 1:
          if (end - at < 8) return cost;
          at += 8;
          break;
        case 5:
          if (end - at < 4) return cost;
          at += 4;
          break;
        case 2: {
          const auto length = varint(at, end);
          if (!length || *length > end - at) return cost;
          const std::size_t inner_end = at + static_cast<std::size_t>(*length);
          if (const Kind inner = field_kind(kind, number);
              inner != Kind::other) {
            add(cost, walk(at, inner_end, inner));
          }
          at = inner_end;
          break;
        }
        default:
          // Groups and the rest are unknown here: kept as raw bytes.
          return cost;
      }
    }
    return cost;
  }

 private:
  std::optional<std::uint64_t> varint(std::size_t& at, std::size_t end) const {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[at++]);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80u) == 0) return value;
    }
    return std::nullopt;
  }
  static void add(std::uint64_t& total, std::uint64_t more) {
    total = std::numeric_limits<std::uint64_t>::max() - total < more
                ? std::numeric_limits<std::uint64_t>::max()
                : total + more;
  }

  const std::string_view bytes_;
};

}  // namespace

std::uint64_t decoded_manifest_cost(std::string_view bytes) {
  return bytes.size() + CostWalk(bytes).walk(0, bytes.size(), Kind::manifest);
}

namespace {

// The arena's blocks: a large one from the first, as a manifest worth an
// arena takes megabytes once decoded.
google::protobuf::ArenaOptions manifest_arena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = std::size_t{64} << 10;
  options.max_block_size = std::size_t{1} << 20;
  return options;
}

void decode_into(std::string_view bytes, DeltaArchiveManifest& manifest) {
  if (bytes.size() >
      static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SystemFailure("manifest too large to decode: " +
                        std::to_string(bytes.size()) + " bytes");
  }
  // Millions of empty messages take two bytes each in the file and a
  // hundred times that once decoded.
  if (const std::uint64_t cost = decoded_manifest_cost(bytes);
      cost > kMaxDecodedManifest) {
    throw SystemFailure("manifest too large to decode: its " +
                        std::to_string(bytes.size()) + " bytes would take " +
                        std::to_string(cost >> 20) + " MiB of memory");
  }
  if (!manifest.ParsePartialFromArray(bytes.data(),
                                      static_cast<int>(bytes.size()))) {
    throw SystemFailure("manifest does not decode: malformed protobuf data");
  }
}

}  // namespace

DeltaArchiveManifest decode_manifest(std::string_view bytes) {
  DeltaArchiveManifest manifest;
  decode_into(bytes, manifest);
  return manifest;
}

DecodedManifest::DecodedManifest(std::string_view bytes)
    : arena_(manifest_arena()),
      manifest_(google::protobuf::Arena::CreateMessage<DeltaArchiveManifest>(
          &arena_)) {
  decode_into(bytes, *manifest_);
}

std::optional<StoredKind> stored_kind(InstallOperation::Type type) {
  switch (type) {
    case InstallOperation::REPLACE:
      return StoredKind::plain;
    case InstallOperation::REPLACE_BZ:
      return StoredKind::bzip2;
    case InstallOperation::REPLACE_XZ:
      return StoredKind::xz;
    default:
      return std::nullopt;
  }
}

}  // namespace crau
