#ifndef CRAU_REBUILD_OUTPUT_PIECE_H_
#define CRAU_REBUILD_OUTPUT_PIECE_H_

// The vocabulary in which operations hand over their output. Called from any
// thread of the extraction; a piece is owned by whoever holds it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace crau {

// Receives one piece of an operation's output; pieces come in order.
using OutputSink = std::function<void(std::span<const char>)>;

// Called by an xz decoder that needs more than kDecoderMemoryShare (the
// stream declares a larger dictionary) before it takes it; returns when it
// may. The decoder then goes on without any memory limit. May throw to
// abandon the decoding.
using WaitForMemory = std::function<void()>;
// Told the bytes a decoder takes, once it knows them and whenever they
// change.
using MemoryUse = std::function<void(std::uint64_t)>;

// A piece of output, shared between an image's writer and its digest; its
// memory counts in the run's budget until both have let go of it.
using SharedPiece = std::shared_ptr<const std::string>;

}  // namespace crau

#endif  // CRAU_REBUILD_OUTPUT_PIECE_H_
