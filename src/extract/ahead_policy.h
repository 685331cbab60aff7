#ifndef CRAU_EXTRACT_AHEAD_POLICY_H_
#define CRAU_EXTRACT_AHEAD_POLICY_H_

// Which partitions are worked on ahead of their turn, how far, and which of
// their work is handed between threads: the knobs, and pure functions of
// what is going on. The engine calls them on the thread that runs the
// extraction, the scheduler under its lock; none keeps any state. What the
// run's memory, descriptors and disk leave room for is resource_policy.h's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "archive/stored_kind.h"
#include "extract/run_sizes.h"
#include "rebuild/memory_sizes.h"

namespace crau {

class PartitionUpdate;

// Images worked on ahead whose turn has not come, finished or not, each
// holding an open file: the window, this many partitions past the one whose
// turn it is.
inline constexpr std::size_t kMaxPendingAhead = 64;
// Past the window, work ahead may start an image that one thread decodes
// whole (see kSmallImage) and whose decoding would otherwise end after its
// turn: up to kEarlyAhead of them at once, each holding an open file too,
// no further than kReachAhead partitions past the turn. Work ahead looks no
// further than that.
inline constexpr std::size_t kEarlyAhead = 16;
inline constexpr std::size_t kReachAhead = 4 * kMaxPendingAhead;
// While images ahead are being written and the window has fewer than this
// many places left, no more start: they start together once it has, and
// the writers' pool wakes one of its threads for all of them.
inline constexpr std::size_t kStartTogether = 8;
static_assert(kStartTogether < kMaxPendingAhead);
// Images ahead being written at once, each by a thread of the writers' pool
// and, from kThreadedDigestImage, one of the digests'. The pools have a
// thread more for the image whose turn it is and one for an image that is
// ending.
inline constexpr std::size_t kMaxWritingAhead = 32;
inline constexpr std::size_t kPoolThreads = kMaxWritingAhead + 2;

// Small work is not worth handing between threads on its own: operations
// whose output (by their destination extents) is smaller than
// kSmallOperation go to a worker in runs of consecutive ones, up to
// kSmallOperation of output and kRunOperations operations in all; an image
// smaller than kSmallImage is decoded whole by its writer (a writer
// thread's ahead of its turn, the thread that runs the extraction's at its
// turn), and one smaller than kThreadedDigestImage is digested on its
// writer's thread.
inline constexpr std::uint64_t kSmallOperation = std::uint64_t{256} << 10;
inline constexpr int kRunOperations = 64;
inline constexpr std::uint64_t kSmallImage = std::uint64_t{256} << 10;
inline constexpr std::uint64_t kThreadedDigestImage = std::uint64_t{16} << 20;

// What an image worked on ahead holds in the budget while its writer runs:
// its direct-write buffer, the output buffer that its writer's decoders
// fill (let go of when the writing ends) and its writer's and its digest's
// stacks.
inline constexpr std::uint64_t kPerImageAhead =
    kDirectWriteBuffer + kOutputPiece + 2 * kStackTouched;
// An image is started ahead only while the budget has room beside it for an
// operation of the usual xz presets and its queued output: while it is full,
// a writer ahead would only wait.
inline constexpr std::uint64_t kAheadRoom = kDecoderMemoryShare + kJobQueue;

// Whether `partition` may be worked on ahead of its turn: only an image whose
// name is plain, repeats no earlier partition's (`repeated_name`: that one is
// written in place, over the earlier image) and whose operations pass their
// checks; anything else meets its outcome at its turn, in place.
bool may_work_ahead(const PartitionUpdate& partition, bool repeated_name);

// Whether the workers take an image's operations at all: an image smaller
// than kSmallImage is decoded whole by its writer.
inline constexpr bool workers_take_image(std::uint64_t image_bytes) {
  return image_bytes >= kSmallImage;
}

// Whether an image is digested on a thread of its own, beside its writer.
inline constexpr bool digest_beside_writer(std::uint64_t image_bytes) {
  return image_bytes >= kThreadedDigestImage;
}

// Whether an operation whose stored data of `kind` takes `stored` bytes is
// left to its image's writer, which no worker takes: all of them where the
// workers take none of the image's, else plain stored data too large to
// hold, which is read twice and which the writer digests the image from
// during the first reading. Small operations of any kind go to the workers
// in runs, which costs less than handing each over on its own.
inline constexpr bool left_to_writer(StoredKind kind, std::uint64_t stored,
                                     bool workers_take) {
  return !workers_take ||
         (kind == StoredKind::plain && stored > kHeldStoredData);
}

// The partitions worked on ahead, as the engine sees them, by partition
// index.
struct AheadState {
  // The image size of each partition that may still be worked on ahead, 0
  // for those that may not (not selected, ruled out, started or done).
  std::span<const std::uint64_t> candidates;
  // Nonzero for those worked on ahead, finished or not, whose turn has not
  // come.
  std::span<const char> started;
  int turn = -1;  // the partition whose turn it is
  // Partitions past the turn, candidates or started, that work ahead may
  // reach: each started one holds an open file until its turn.
  std::size_t window = 0;
  // The decoding work of each partition that its turn writes: the bytes of
  // its compressed stored data (plain data costs a copy); empty where
  // unknown.
  std::span<const std::uint64_t> work;
  // The run's workers, one for each CPU that it uses.
  int cpus = 1;
};

// The places that the window's started images take: images ahead not yet
// at their turn among the first `window` places past the turn.
std::size_t started_in_window(const AheadState& state);

// The partition to work on ahead next, or nothing: among the first `window`
// past the turn, the largest candidate of at least kThreadedDigestImage, as
// its digest is the longest chain of work; without one, the first image
// that one thread decodes whole and that is due, within kReachAhead places
// and while fewer than kEarlyAhead started ones lie past the window; else
// the first candidate, as the turns come in that order and a smaller
// image's work is short. An image is due once the work of the partitions
// between the turn and it, spread over `cpus`, is no more than twice its
// own: it would be done after its turn if started later, and its writer
// shares its CPU with others. Images that work ahead has finished wait for
// their turn in the window, so that it always holds the next ones to come:
// the run never waits for a partition that was left for later.
std::optional<std::size_t> choose_image_ahead(const AheadState& state);

}  // namespace crau

#endif  // CRAU_EXTRACT_AHEAD_POLICY_H_
