#include "rebuild/operation_data.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "rebuild/decoders.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/sha256.h"

namespace crau {
namespace {

std::unique_ptr<StreamDecoder> make_decoder(StoredKind kind,
                                            const std::string& where,
                                            const OperationHooks& hooks) {
  switch (kind) {
    case StoredKind::xz:
      return std::make_unique<XzDecoder>(where, hooks.wait_for_memory,
                                         hooks.decoder_memory);
    case StoredKind::bzip2:
      return std::make_unique<Bzip2Decoder>(where);
    case StoredKind::plain:
      break;
  }
  return nullptr;  // the stored data is the output
}

void check_digest(const std::string& digest, const InstallOperation& operation,
                  const std::string& where) {
  if (digest != operation.data_sha256_hash()) {
    throw CheckFailure(Check::operation_hash_mismatch, where);
  }
}

// Hands `stored` on as the output: decoded, or unchanged for REPLACE in
// pieces of at most kOutputPiece. Returns false once a compressed stream has
// ended.
bool emit(StreamDecoder* decoder, std::span<const char> stored,
          const OutputSink& sink) {
  if (decoder != nullptr) return decoder->feed(stored, sink);
  while (!stored.empty()) {
    const std::size_t n = std::min(stored.size(), kOutputPiece);
    sink(stored.first(n));
    stored = stored.subspan(n);
  }
  return true;
}

}  // namespace

void data_for_op(const InstallOperation& operation, const ArchiveFile& archive,
                 std::uint64_t data_offset, const std::string& where,
                 const OutputSink& sink, const OperationHooks& hooks) {
  const auto check_cancelled = [&] {
    if (hooks.check_cancelled) hooks.check_cancelled();
  };
  // data_offset never exceeds the file's length (< 2^63) and the operation's
  // offset is below 2^32, so the sum cannot overflow.
  const std::uint64_t start = data_offset + operation.data_offset();
  // What the file seems to hold of the stored data. Reads go on to the real
  // end of the file, so this bounds them; memory grows only with the bytes
  // that arrive.
  const std::uint64_t length =
      archive.bytes_available(start, operation.data_length());
  const auto read_piece = [&](std::uint64_t done, std::span<char> into) {
    check_cancelled();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length - done, into.size()));
    return into.first(archive.read_at(start + done, into.first(want)));
  };

  // Stored data up to kHeldStoredData is held, in the pieces in which it
  // arrived; larger stored data is read again for every pass over it, and
  // every reading after the first must give the bytes that the first one
  // digested: the same number of them, with the same digest, or the archive
  // changed under the run.
  // Held pieces are read into as they are made, so they are not zeroed
  // first.
  const bool held = length <= kHeldStoredData;
  struct HeldPiece {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  std::vector<HeldPiece> held_pieces;
  std::unique_ptr<char[]> buffer;
  if (held) {
    for (std::uint64_t done = 0; done < length;) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(length - done, kReadPiece));
      HeldPiece piece{std::make_unique_for_overwrite<char[]>(want), 0};
      piece.size = read_piece(done, {piece.bytes.get(), want}).size();
      done += piece.size;
      const bool at_end = piece.size < want;
      if (piece.size != 0) held_pieces.push_back(std::move(piece));
      if (at_end) break;
    }
  } else {
    buffer = std::make_unique_for_overwrite<char[]>(kReadPiece);
  }
  // What the first reading of stored data not held gave.
  std::uint64_t first_length = 0;
  std::string first_digest;
  // Hands the stored data to `use`, piece by piece, until it returns false
  // (a reading not held still goes on to the end, for its digest).
  const auto each_piece = [&](const auto& use) {
    if (held) {
      for (const HeldPiece& piece : held_pieces) {
        check_cancelled();
        if (!use(std::span<const char>(piece.bytes.get(), piece.size))) return;
      }
      return;
    }
    const bool first = first_digest.empty();
    Sha256 reading;
    std::uint64_t done = 0;
    bool wanted = true;
    while (done < length) {
      const auto bytes = read_piece(done, {buffer.get(), kReadPiece});
      if (bytes.empty()) break;
      if (!first) reading.update(bytes);
      done += bytes.size();
      wanted = wanted && use(std::span<const char>(bytes));
    }
    if (first) {
      first_length = done;
    } else if (done != first_length || reading.finish() != first_digest) {
      throw SystemFailure(where + ": the archive changed while being read (" +
                          std::to_string(first_length) +
                          " bytes of stored data digested, " +
                          std::to_string(done) + " read again)");
    }
  };

  // Only the types that check_partition() lets through come here.
  const StoredKind kind =
      stored_kind(operation.type()).value_or(StoredKind::plain);
  const bool compressed = kind != StoredKind::plain;
  const bool tapped = !held && !compressed && hooks.stored_tap;
  Sha256 digest;
  each_piece([&](std::span<const char> bytes) {
    digest.update(bytes);
    if (tapped) emit(nullptr, bytes, hooks.stored_tap);
    return true;
  });
  const std::string stored_digest = digest.finish();
  check_digest(stored_digest, operation, where);
  first_digest = stored_digest;

  // One pass over the verified stored data, with a fresh decoder; its output
  // passes the cancellation check on its way out.
  const auto produce = [&](const OutputSink& out) {
    const OutputSink checked = [&](std::span<const char> piece) {
      check_cancelled();
      out(piece);
    };
    const auto decoder = make_decoder(kind, where, hooks);
    each_piece([&](std::span<const char> bytes) {
      return emit(decoder.get(), bytes, checked);
    });
    if (decoder != nullptr) decoder->flush(checked);
  };
  if (hooks.verify_first && compressed) {
    produce([](std::span<const char>) {});  // throws where the data is bad
  }
  produce(sink);
}

std::uint64_t DataBlob::declared_decoder_memory(
    const InstallOperation& operation) const {
  if (stored_kind(operation.type()) != StoredKind::xz) return 0;
  // The stream header, and a block header of at most 1024 bytes.
  std::array<std::uint8_t, LZMA_STREAM_HEADER_SIZE + 1024> head{};
  const std::uint64_t wanted =
      std::min<std::uint64_t>(head.size(), operation.data_length());
  std::size_t got = 0;
  try {
    got = archive_.read_at(
        data_offset_ + operation.data_offset(),
        std::span<char>(reinterpret_cast<char*>(head.data()), wanted));
  } catch (const SystemFailure&) {
    return 0;  // met again, and reported, when it is decoded
  }
  if (got < 13) return 0;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  std::uint64_t memory = 0;
  lzma_stream_flags flags;
  if (lzma_stream_header_decode(&flags, head.data()) == LZMA_OK) {
    lzma_block block{};
    block.version = 0;
    block.check = flags.check;
    block.filters = filters;
    block.header_size =
        lzma_block_header_size_decode(head[LZMA_STREAM_HEADER_SIZE]);
    if (LZMA_STREAM_HEADER_SIZE + block.header_size > got ||
        lzma_block_header_decode(&block, nullptr,
                                 head.data() + LZMA_STREAM_HEADER_SIZE) !=
            LZMA_OK) {
      return 0;
    }
    memory = lzma_raw_decoder_memusage(filters);
    for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
      free(filters[i].options);
    }
  } else {
    // The lzma format: a property byte, then the dictionary's size.
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) return 0;
    options.dict_size = static_cast<std::uint32_t>(head[1]) |
                        static_cast<std::uint32_t>(head[2]) << 8 |
                        static_cast<std::uint32_t>(head[3]) << 16 |
                        static_cast<std::uint32_t>(head[4]) << 24;
    const lzma_filter alone[] = {{LZMA_FILTER_LZMA1, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
    memory = lzma_raw_decoder_memusage(alone);
  }
  return memory == UINT64_MAX ? 0 : memory;
}

}  // namespace crau
