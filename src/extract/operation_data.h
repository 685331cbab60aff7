#ifndef CRAU_EXTRACT_OPERATION_DATA_H_
#define CRAU_EXTRACT_OPERATION_DATA_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "extract/decoders.h"

namespace crau {

inline constexpr std::string_view kOperationHashMismatch =
    "operation data hash mismatch";

// Stored data up to this size is read once and held while it is checked and
// decoded; larger stored data is read twice, once for its digest and once
// for decoding, so that memory stays bounded.
inline constexpr std::uint64_t kHeldStoredData = std::uint64_t{32} << 20;

// Produces the output of `operation` (of an accepted type), whose stored data
// lies at `data_offset` (the data blob's absolute position) plus the
// operation's own data_offset, data_length bytes or fewer where the file
// really ends. Nothing reaches `sink` before the stored data's SHA-256 digest
// has matched data_sha256_hash; then REPLACE data goes out unchanged and
// REPLACE_BZ / REPLACE_XZ data decoded, in pieces, in order. Uses positional
// reads only, so calls for different operations may run at once.
// `where` names the operation in diagnostics ("partition "x", operation 3").
// `wait_for_memory`, if given, is what an xz decoder calls before it takes
// more than kDecoderMemoryShare. With `verify_first` (for output that cannot
// be taken back, such as a pipe) compressed data is decoded twice, by fresh
// decoders: the first time to its end with the output discarded, the second
// time to `sink`, so that nothing of data the decoder rejects reaches it;
// stored data too large to hold is then read once more. Throws
// CheckFailure(kOperationHashMismatch), or SystemFailure for a read error or
// data that the decoder rejects (without `verify_first`, after part of the
// output may already have gone to `sink`).
void data_for_op(const InstallOperation& operation, const ArchiveFile& archive,
                 std::uint64_t data_offset, const std::string& where,
                 const OutputSink& sink, MemoryWait wait_for_memory = nullptr,
                 bool verify_first = false);

}  // namespace crau

#endif  // CRAU_EXTRACT_OPERATION_DATA_H_
