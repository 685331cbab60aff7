#include "extract/operation_data.h"

#include <algorithm>
#include <memory>

#include "archive/failure.h"
#include "extract/decoders.h"
#include "extract/memory_budget.h"
#include "extract/sha256.h"

namespace crau {
namespace {

std::unique_ptr<StreamDecoder> make_decoder(InstallOperation::Type type,
                                            const std::string& where,
                                            MemoryWait wait_for_memory) {
  if (type == InstallOperation::REPLACE_XZ) {
    return std::make_unique<XzDecoder>(where, std::move(wait_for_memory));
  }
  if (type == InstallOperation::REPLACE_BZ) {
    return std::make_unique<Bzip2Decoder>(where);
  }
  return nullptr;  // REPLACE: the stored data is the output
}

void check_digest(const std::string& digest, const InstallOperation& operation,
                  const std::string& where) {
  if (digest != operation.data_sha256_hash()) {
    throw CheckFailure(std::string(kOperationHashMismatch), where);
  }
}

// Calls `each` with `bytes` in pieces of at most `piece` bytes, checking for
// cancellation before each.
void in_pieces(std::span<const char> bytes, std::size_t piece,
               const OperationHooks& hooks,
               const std::function<void(std::span<const char>)>& each) {
  while (!bytes.empty()) {
    if (hooks.check_cancelled) hooks.check_cancelled();
    const std::size_t n = std::min(bytes.size(), piece);
    each(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

// Hands `stored` on as the output: decoded, or unchanged for REPLACE.
// Returns false once a compressed stream has ended.
bool emit(StreamDecoder* decoder, std::span<const char> stored,
          const OutputSink& sink, const OperationHooks& hooks) {
  if (decoder == nullptr) {
    in_pieces(stored, kOutputPiece, hooks, sink);
    return true;
  }
  return decoder->feed(stored, sink);
}

}  // namespace

void data_for_op(const InstallOperation& operation, const ArchiveFile& archive,
                 std::uint64_t data_offset, const std::string& where,
                 const OutputSink& sink, const OperationHooks& hooks) {
  // data_offset never exceeds the file's length (< 2^63) and the operation's
  // offset is below 2^32, so the sum cannot overflow.
  const std::uint64_t start = data_offset + operation.data_offset();
  // What the file holds of the stored data: buffers are sized by that, not
  // by the length the manifest announces.
  const std::uint64_t length =
      archive.bytes_available(start, operation.data_length());
  const auto decoder =
      make_decoder(operation.type(), where, hooks.wait_for_memory);
  // The decoders' output passes the cancellation check on its way out.
  const OutputSink checked_sink =
      hooks.check_cancelled ? OutputSink([&](std::span<const char> piece) {
        hooks.check_cancelled();
        sink(piece);
      })
                            : sink;

  if (length <= kHeldStoredData) {
    std::string stored(static_cast<std::size_t>(length), '\0');
    stored.resize(archive.read_at(start, stored));
    Sha256 digest;
    in_pieces(stored, kReadPiece, hooks,
              [&](std::span<const char> piece) { digest.update(piece); });
    check_digest(digest.finish(), operation, where);
    emit(decoder.get(), stored, checked_sink, hooks);
  } else {
    std::unique_ptr<char[]> piece(new char[kReadPiece]);
    const auto read_piece = [&](std::uint64_t done) {
      if (hooks.check_cancelled) hooks.check_cancelled();
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(length - done, kReadPiece));
      return std::span<const char>(
          piece.get(), archive.read_at(start + done, {piece.get(), want}));
    };
    const bool tapped = decoder == nullptr && hooks.stored_tap;
    Sha256 digest;
    for (std::uint64_t done = 0; done < length;) {
      const auto bytes = read_piece(done);
      if (bytes.empty()) break;
      digest.update(bytes);
      if (tapped) in_pieces(bytes, kOutputPiece, hooks, hooks.stored_tap);
      done += bytes.size();
    }
    check_digest(digest.finish(), operation, where);
    for (std::uint64_t done = 0; done < length;) {
      const auto bytes = read_piece(done);
      if (bytes.empty() || !emit(decoder.get(), bytes, checked_sink, hooks)) {
        break;
      }
      done += bytes.size();
    }
  }
  if (decoder != nullptr) decoder->finish(checked_sink);
}

}  // namespace crau
