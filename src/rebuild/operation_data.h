#ifndef CRAU_REBUILD_OPERATION_DATA_H_
#define CRAU_REBUILD_OPERATION_DATA_H_

// An operation's output from its stored data. Called by the workers and the
// image writers, each on its own thread, for different operations at once;
// nothing here is shared between calls but the archive, read positionally.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "rebuild/output_piece.h"

namespace crau {

// What the caller of data_for_op may add to it; every member may be left out.
struct OperationHooks {
  // Called before each piece of stored data is read or digested and before
  // each piece of output goes to the sink; throws to abandon the operation.
  std::function<void()> check_cancelled;
  // What an xz decoder calls before it takes more than kDecoderMemoryShare.
  WaitForMemory wait_for_memory;
  // Hears what an xz decoder takes once its stream's headers have told it.
  MemoryUse decoder_memory;
  // For REPLACE stored data over kHeldStoredData, which is read twice: sees
  // each piece of the first reading as it is digested, before the digest is
  // known to match. The output then comes from the second reading.
  OutputSink stored_tap;
  // For output that cannot be taken back (a pipe, a device): compressed data
  // is decoded twice, by fresh decoders, first to its end with the output
  // discarded, then to the sink, so that nothing of data the decoder rejects
  // reaches it. Stored data too large to hold is then read once more.
  bool verify_first = false;
};

// Produces the output of `operation` (of an accepted type), whose stored data
// lies at `data_offset` (the data blob's absolute position) plus the
// operation's own data_offset, data_length bytes or fewer where the file
// really ends. Nothing reaches `sink` before the stored data's SHA-256 digest
// has matched data_sha256_hash; then REPLACE data goes out unchanged and
// REPLACE_BZ / REPLACE_XZ data decoded, in pieces of at most kOutputPiece,
// in order. Uses positional reads only, so calls for different operations
// may run at once. `where` names the operation in diagnostics ("partition
// "x", operation 3"). Throws CheckFailure(Check::operation_hash_mismatch), or
// SystemFailure for a read error or data that the decoder rejects (unless
// `verify_first`, after part of the output may already have gone to `sink`).
void data_for_op(const InstallOperation& operation, const ArchiveFile& archive,
                 std::uint64_t data_offset, const std::string& where,
                 const OutputSink& sink, const OperationHooks& hooks = {});

// The archive's data blob, from which the operations' stored data is read:
// the open archive and where the blob begins. Immutable; read from any
// thread.
class DataBlob {
 public:
  DataBlob(const ArchiveFile& archive, std::uint64_t data_offset)
      : archive_(archive), data_offset_(data_offset) {}

  // data_for_op() on this blob.
  void output_of(const InstallOperation& operation, const std::string& where,
                 const OutputSink& sink,
                 const OperationHooks& hooks = {}) const {
    data_for_op(operation, archive_, data_offset_, where, sink, hooks);
  }
  // Has the system read `operation`'s stored data ahead of its reading.
  void will_need(const InstallOperation& operation) const {
    archive_.will_need(data_offset_ + operation.data_offset(),
                       operation.data_length());
  }
  // What the decoder of `operation` would take by what its stored data's
  // headers declare (an xz block's filters, an lzma stream's dictionary), or
  // 0 where it is not xz or lzma or its headers cannot be read: one read of
  // its first bytes, for plans that must know it before any decoding.
  std::uint64_t declared_decoder_memory(
      const InstallOperation& operation) const;

  // What the file seems to hold of `operation`'s stored data (see
  // ArchiveFile::bytes_available), as of the `archive_size()` read once for
  // many operations.
  std::optional<std::uint64_t> archive_size() const {
    return archive_.reported_size();
  }
  std::uint64_t stored_bytes(const InstallOperation& operation,
                             std::optional<std::uint64_t> archive_size) const {
    return archive_.bytes_available(data_offset_ + operation.data_offset(),
                                    operation.data_length(), archive_size);
  }

 private:
  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
};

}  // namespace crau

#endif  // CRAU_REBUILD_OPERATION_DATA_H_
