#ifndef CRAU_REBUILD_MEMORY_SIZES_H_
#define CRAU_REBUILD_MEMORY_SIZES_H_

#include <cstddef>
#include <cstdint>

namespace crau {

// Every size that bounds the extraction's memory, in one place; the choices
// made from them (the budget, the workers for a limit, the model of the
// resident memory that a run with workers may take) are the pure functions
// of resource_policy.h. Constants only: this includes nothing of the tool.
//
// The run holds one budget, memory_budget(workers) bytes, for everything that
// work ahead of the image being written keeps in memory:
//   - each operation that a worker is decoding: operation_cost(), its stored
//     data held, its decoder and room for the output it queues, taken when
//     the worker starts it and given back when its decoding ends;
//   - every buffer of output pieces, from the moment it is made: while a
//     piece lives (until the last of the writer and the digest lets go of
//     it) and while its buffer is kept for a later piece (kSparePieces of
//     them at most). A worker that finds no room frees kept buffers first.
// A worker starts an operation only while the budget has room for its cost.
// The operation that an image's writer needs next is never held back: when no
// worker has started it, the writer decodes it itself, outside the budget,
// so the budget limits how far work runs ahead, never the head.
//
// What lives outside the budget, and where threaded_resident() counts it:
//   - per image being written (the head and those worked on ahead, in
//     kPerImageResident): the stored data its writer holds for an operation
//     it decodes itself (kHeldStoredData, or one kReadPiece), that
//     operation's decoder (kDecoderMemoryShare), and the pieces the writer
//     made itself, waiting for or in its digest (kDigestQueue and one piece)
//     and in its hands (one): those count in the budget, but may pass it;
//   - per operation a worker is decoding (kJobOverReserve): the pieces that
//     pass its reservation of kJobQueue, one queued beyond it and one in the
//     worker's hands;
//   - per image file open (kDirectWriteBuffer): the aligned buffer of its
//     direct writes, kept until the file is closed, which for an image
//     worked on ahead is at its turn (kMaxPendingAhead of them wait);
//   - per thread that decodes (the workers, the writers' pool, the main
//     thread): the kOutputPiece buffer that its decoders fill, kept for the
//     thread's next decoder; per thread: the stack it touches
//     (kStackTouched);
//   - malloc's own (kMallocSlack): under a memory limit that comes near
//     what the run may take, the allocator gives buffers of kMmapThreshold
//     and more back to the system as they are freed, so that what it keeps
//     is its small allocations (see exact_memory()).
// One exception is left to the format's decoders: an xz or lzma stream that
// declares a dictionary larger than kDecoderMemoryShare gets what it
// declares, and such streams decode one at a time, each once its image's
// turn has come, when one partition at a time would decode it too.
//
// The single thread of a run on one CPU holds what one operation at a time
// needs: its stored data, its decoder, a piece or two and the image's
// direct-write buffer.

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

// Buffers of full pieces kept for later pieces once their output is written
// and digested, in the budget.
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

// Images worked on ahead whose turn has not come, finished or not, each
// holding an open file.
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

// Allocations from this size on are mapped on their own and given back to
// the system when freed (M_MMAP_THRESHOLD) where exact_memory() says so.
// glibc otherwise raises its threshold as large blocks are freed, and the
// heaps then keep freed blocks of many sizes for reuse, which takes up to
// half as much again as the buffers in use; mapping each one costs system
// calls, which matter only for operations of a few KiB.
inline constexpr std::size_t kMmapThreshold = std::size_t{256} << 10;

// The parts of threaded_resident(); see the top of this file.
inline constexpr std::uint64_t kJobOverReserve = 2 * kOutputPiece;
inline constexpr std::uint64_t kPerImageResident =
    kHeldStoredData + kDecoderMemoryShare + kDigestQueue + 2 * kOutputPiece;
inline constexpr std::uint64_t kStackTouched = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMallocSlack = std::uint64_t{8} << 20;
// What a memory limit must leave beyond the process's own pages: the kernel
// charges the cgroup with its page tables and the page cache that the
// images are written through, which it can take back only so fast.
inline constexpr std::uint64_t kLimitReserve = std::uint64_t{16} << 20;

}  // namespace crau

#endif  // CRAU_REBUILD_MEMORY_SIZES_H_
