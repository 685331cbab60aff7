#ifndef CRAU_EXTRACT_MEMORY_BUDGET_H_
#define CRAU_EXTRACT_MEMORY_BUDGET_H_

#include <cstddef>
#include <cstdint>

#include "archive/manifest.h"

namespace crau {

// Every size that bounds the extraction's memory, in one place.
//
// The run holds one budget, memory_budget(workers) bytes, for everything that
// work ahead of the image being written keeps in memory:
//   - each operation that a worker is decoding: operation_cost(), taken when
//     the worker starts it and given back when its decoding ends;
//   - every piece of output not yet both written and digested, from the
//     moment it is produced until the last of the writer and the digest lets
//     go of it.
// A worker starts an operation only while the budget has room for its cost.
// The operation that an image's writer needs next is never held back: when no
// worker has started it, the writer decodes it itself, outside the budget,
// so the budget limits how far work runs ahead, never the head. What the
// heads hold outside the budget is bounded per image being written: stored
// data of at most kHeldStoredData, one decoder, kJobQueue of output waiting
// for the writer and kDigestQueue waiting for the digest.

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

// Buffers of pieces kept for later pieces once their output is written and
// digested; they count in the resident memory, not in the budget.
inline constexpr std::size_t kSparePieces = 32;

// Output of one operation that may wait for its image's writer; the worker
// producing it pauses beyond that.
inline constexpr std::size_t kJobQueue = std::size_t{4} << 20;
// Output that may wait for an image's digest; the writer pauses beyond that.
inline constexpr std::size_t kDigestQueue = std::size_t{8} << 20;

// The budget: a base for the images being written plus a share per worker,
// enough for one operation being decoded and one finished output waiting.
inline constexpr std::uint64_t kBudgetBase = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kBudgetPerWorker = std::uint64_t{20} << 20;

inline constexpr std::uint64_t memory_budget(int workers) {
  return kBudgetBase + kBudgetPerWorker * static_cast<std::uint64_t>(workers);
}

// What a worker holds while it decodes `operation`, whose stored data the file
// holds `stored` bytes of: the stored data it reads at once, its decoder, and
// room for the output it queues.
inline std::uint64_t operation_cost(const InstallOperation& operation,
                                    std::uint64_t stored) {
  const std::uint64_t held = stored <= kHeldStoredData ? stored : kReadPiece;
  std::uint64_t decoder = 0;
  if (operation.type() == InstallOperation::REPLACE_XZ) {
    decoder = kDecoderMemoryShare;
  } else if (operation.type() == InstallOperation::REPLACE_BZ) {
    decoder = kBzip2DecoderMemory;
  }
  return held + decoder + kJobQueue;
}

// Operations that workers may have started, finished or not, for one image
// beyond the one its writer is taking: enough to keep every worker busy on
// the largest image while its writer runs at full speed.
inline constexpr std::size_t jobs_ahead_per_image(int workers) {
  return 2 * static_cast<std::size_t>(workers) + 2;
}

// Images worked on ahead of their turn at once, each with its writer's and
// its digest's queues (a few on many CPUs, one on two), and images worked on
// ahead whose turn has not come, finished or not, each holding an open file.
inline constexpr std::size_t images_ahead(int cpus) {
  const int images = cpus / 4;
  return static_cast<std::size_t>(images < 1 ? 1 : images > 4 ? 4 : images);
}
inline constexpr std::size_t kMaxPendingAhead = 16;

// Small work is not worth handing between threads: an operation whose
// output (by its destination extents) is smaller than kSmallOperation is
// decoded by its image's writer, an image smaller than kSmallImage is
// neither worked on ahead nor given a writer thread, and one smaller than
// kThreadedDigestImage is digested on its writer's thread.
inline constexpr std::uint64_t kSmallOperation = std::uint64_t{256} << 10;
inline constexpr std::uint64_t kSmallImage = std::uint64_t{256} << 10;
inline constexpr std::uint64_t kThreadedDigestImage = std::uint64_t{16} << 20;

// Threads other than the main one get stacks of this size: decoding and
// digesting keep their state on the heap.
inline constexpr std::size_t kThreadStack = std::size_t{1} << 20;

// Heaps that malloc may keep for the threads; each may reserve 64 MiB of
// address space, so their number, not the memory in use, would otherwise
// set the address space that the run needs.
inline constexpr int kMallocArenas = 2;

// The aligned buffer from which a regular image file's direct writes are
// made, one per image being written.
inline constexpr std::size_t kDirectWriteBuffer = std::size_t{1} << 20;

// Address space that an image being written may take outside the budget:
// its stored data held, one decoder at its share, the output queued for its
// writer and its digest, its direct-write buffer and the stacks of its
// writer and digest threads.
inline constexpr std::uint64_t kPerImageWritten =
    kHeldStoredData + kDecoderMemoryShare + kJobQueue + kDigestQueue +
    kDirectWriteBuffer + 2 * kThreadStack;
// What malloc may reserve for each of its kMallocArenas heaps.
inline constexpr std::uint64_t kArenaReserve = std::uint64_t{64} << 20;

// The address space that a run with `workers` workers may take beyond what
// the process had when it began: the budget, the workers' stacks, malloc's
// heaps and the images being written at once (the head and those ahead).
inline constexpr std::uint64_t threaded_address_space(int workers) {
  return memory_budget(workers) +
         kThreadStack * static_cast<std::uint64_t>(workers) +
         kArenaReserve * kMallocArenas +
         kPerImageWritten * (images_ahead(workers) + 1) +
         2 * kThreadStack;  // the pools' threads for a task that is ending
}

// The workers that fit an address-space limit (RLIMIT_AS) of `limit` bytes
// when `in_use` bytes are mapped already, at most `cpus`; 1 means none at
// all: the main thread alone, which needs what one operation at a time
// needs. Only the main thread's own needs are then left to the limit.
inline constexpr int workers_for_address_space(int cpus, std::uint64_t limit,
                                               std::uint64_t in_use) {
  if (in_use >= limit) return 1;
  const std::uint64_t room = limit - in_use;
  int workers = cpus;
  while (workers > 1 && threaded_address_space(workers) > room) --workers;
  return workers;
}

}  // namespace crau

#endif  // CRAU_EXTRACT_MEMORY_BUDGET_H_
