#ifndef CRAU_EXTRACT_RUN_SIZES_H_
#define CRAU_EXTRACT_RUN_SIZES_H_

#include <cstddef>
#include <cstdint>

#include "rebuild/memory_sizes.h"

namespace crau {

// The sizes that bound a run's memory beyond the buffers of one operation's
// work (rebuild/memory_sizes.h), in one place; the choices made from them
// (the budget, the workers for a limit, the model of the resident memory
// that a run with workers may take) are the pure functions of
// resource_policy.h, and those of work ahead are in ahead_policy.h.
// Constants only.
//
// A run with workers keeps within memory_cap(workers): kCapBase and
// kCapPerWorker for each worker. It holds one budget, memory_budget(workers)
// bytes, what the cap leaves once what lives outside the budget is taken
// off, and counts in it every buffer that work takes:
//   - each operation being decoded, by a worker or by its image's writer
//     (OperationCharge): its stored data held, its decoder and, for a
//     worker's, room for the output it queues (kJobQueue, or all of its
//     output where that is less), which its pieces take up as they are made;
//     taken when the decoding starts and given back when it ends. A bzip2
//     decoder counts at kBzip2DecoderMemory; an xz decoder at what the last one
//     to say so took (at kDecoderMemoryShare before any has), then at what it
//     says it takes;
//   - every buffer of output pieces, from the moment it is made: while a
//     piece lives (until the last of the writer and the digest lets go of
//     it) and while its buffer is kept for a later piece (kSparePieces of
//     them at most). A worker that finds no room frees kept buffers first.
// A worker starts an operation only while the budget has room for it. The
// operation that an image's writer needs next is never held back: when no
// worker has started it, the writer decodes it itself and counts it in the
// budget even past it, so the budget limits how far work runs ahead, never
// the head; workers start nothing more until it has room again.
//
// What lives outside the budget (outside_budget()):
//   - what the process holds as it starts (kStartResident) and malloc's own
//     (kMallocSlack): under a memory limit that comes near what the run may
//     take, the allocator gives buffers of kMmapThreshold and more back to
//     the system as they are freed, so that what it keeps is its small
//     allocations (see exact_memory());
//   - per thread that decodes (the workers, the writer of the image whose
//     turn it is and one that is ending, the main thread): the kOutputPiece
//     buffer that its decoders fill, kept for the thread's next decoder, and
//     the stack it touches (kStackTouched); the stacks that the rest of the
//     pools' threads have touched;
//   - for the image whose turn it is: the aligned buffer of its direct
//     writes (kDirectWriteBuffer), let go of once its writing ends;
//   - what passes the budget: per worker's job, the pieces beyond its room,
//     one queued and one in its hands (kJobOverReserve); one image's digest
//     queue (kDigestQueue).
//   - per image worked on ahead, while its writer runs: what its writer's
//     thread takes beside the operations it decodes (kPerImageAhead), in the
//     budget, from the moment the image is started. A writer ahead decodes
//     an operation of its own only while the budget has room for it, so the
//     writers ahead never pass the budget.
// Where the writer of the image whose turn it is decodes operations of its
// own while the budget is full, or its digest falls behind, the run may
// pass the cap by what those hold, a held stored data, a decoder and a
// digest queue at most (kPerImageResident): threaded_resident(), the most
// a run may take, which sizes it to a memory limit, counts it. So may xz
// decoders that take more than the last one did, by the difference, up to
// kDecoderMemoryShare each, until they end.
// One exception is left to the format's decoders: an xz or lzma stream that
// declares a dictionary larger than kDecoderMemoryShare gets what it
// declares, and such streams decode one at a time, each once its image's
// turn has come, when one partition at a time would decode it too.
//
// The single thread of a run on one CPU holds what one operation at a time
// needs: its stored data, its decoder, a piece or two and the image's
// direct-write buffer.

// Buffers of full pieces kept for later pieces once their output is written
// and digested, in the budget.
inline constexpr std::size_t kSparePieces = 32;

// Output of one operation that may wait for its image's writer, at most: an
// operation whose destination takes less has that as its room. The worker
// producing it pauses beyond its room.
inline constexpr std::size_t kJobQueue = std::size_t{4} << 20;
// Output that may wait for an image's digest; the writer pauses beyond that.
inline constexpr std::size_t kDigestQueue = std::size_t{8} << 20;

// The cap on a run with workers: a base, and a share per worker, enough for
// an operation being decoded with the usual xz presets' dictionaries and its
// output.
inline constexpr std::uint64_t kCapBase = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kCapPerWorker = std::uint64_t{16} << 20;
// Below this the budget would hold back the workers more than they help.
inline constexpr std::uint64_t kLeastBudget = std::uint64_t{32} << 20;

// Threads other than the main one get stacks of this size: decoding and
// digesting keep their state on the heap.
inline constexpr std::size_t kThreadStack = std::size_t{1} << 20;

// Heaps that malloc may keep for the threads; each may reserve 64 MiB of
// address space, so their number, not the memory in use, would otherwise
// set the address space that the run needs.
inline constexpr int kMallocArenas = 2;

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

inline constexpr std::uint64_t kMallocSlack = std::uint64_t{16} << 20;
// What the process holds when the extraction begins: its code, its
// libraries and the manifest.
inline constexpr std::uint64_t kStartResident = std::uint64_t{8} << 20;
// What a memory limit must leave beyond the process's own pages: the kernel
// charges the cgroup with its page tables and the page cache that the
// images are written through, which it can take back only so fast.
inline constexpr std::uint64_t kLimitReserve = std::uint64_t{16} << 20;

// Where the memory limit is shared with other processes, what the groups
// must still leave free for work ahead to take more: what the head may
// take past the budget (kPerImageResident) and the kernel's own
// (kLimitReserve). Below it, work ahead is dropped, down to the head alone.
inline constexpr std::uint64_t kGroupReserve =
    kLimitReserve + kPerImageResident;
// How long a reading of what the groups hold stands for the workers' jobs;
// each image worked on ahead reads them anew.
inline constexpr std::uint64_t kGroupReadMicroseconds = 1000;

}  // namespace crau

#endif  // CRAU_EXTRACT_RUN_SIZES_H_
