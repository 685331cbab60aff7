#ifndef CRAU_REBUILD_MEMORY_SIZES_H_
#define CRAU_REBUILD_MEMORY_SIZES_H_

#include <cstddef>
#include <cstdint>

namespace crau {

// The buffers of one operation's work, which bound what decoding, digesting
// and writing it hold: its stored data, its decoder, its pieces of output
// and its direct writes. What a whole run may hold, and the budget that
// bounds its work ahead, are extract/run_sizes.h's. Constants only: this
// includes nothing of the tool.

// Stored data up to this size is read once and held while it is checked and
// decoded; larger stored data is read in pieces of kReadPiece twice, once for
// its digest and once for decoding.
inline constexpr std::uint64_t kHeldStoredData = std::uint64_t{32} << 20;
inline constexpr std::size_t kReadPiece = std::size_t{4} << 20;

// Size of the pieces in which output is produced, written and digested.
inline constexpr std::size_t kOutputPiece = std::size_t{1} << 20;
// Each decoder fills a buffer of kOutputPiece bytes before it hands a piece
// on, and a thread keeps the buffer of its last decoder for its next one: one
// per thread that decodes, outside the budget.

// Memory that an xz decoder may take without asking: enough for the
// dictionaries of the usual presets (8 MiB for the default one). A stream
// that declares more decodes only once its operation is the one being written
// into an image whose turn has come, so at most one such decoder runs at a
// time.
inline constexpr std::uint64_t kDecoderMemoryShare = std::uint64_t{16} << 20;
// What a bzip2 decoder takes at most (900 kB blocks, not the small mode).
inline constexpr std::uint64_t kBzip2DecoderMemory = std::uint64_t{4} << 20;

// The aligned buffer from which a regular image file's direct writes are
// made, one per image being written.
inline constexpr std::size_t kDirectWriteBuffer = std::size_t{1} << 20;

}  // namespace crau

#endif  // CRAU_REBUILD_MEMORY_SIZES_H_
