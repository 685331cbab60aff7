#ifndef CRAU_EXTRACT_SCHEDULER_H_
#define CRAU_EXTRACT_SCHEDULER_H_

// The workers, and the budget of memory that work ahead may take. Owned by
// the engine, which creates and ends it on the thread that runs the
// extraction and there holds room in it for each image worked on ahead,
// reads short_of_memory(), counts the runs beside and tells it of each
// image's turn (turn_came()). Each image's writer, on the thread that writes
// the image, registers it (add()) as its writing begins, asks for its jobs
// and pieces, holds a Charge while it decodes an operation itself and
// retires the image as its writing ends. The workers are the scheduler's own
// threads. A Charge gives its room back on whichever thread lets go of it (a
// writer, a worker); a piece comes back to the piece pool, which gives its
// room back through piece_returned() on the thread that let go of it last
// (its image's writer or digest). Whichever of these
// threads holds the lock reads the memory group (the engine's, which
// outlives it) under it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "base/cancellation.h"
#include "base/memory_group.h"
#include "base/notifier.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "extract/job.h"
#include "extract/piece_pool.h"
#include "extract/resource_policy.h"
#include "extract/run_sizes.h"
#include "extract/scheduler_policy.h"
#include "rebuild/memory_sizes.h"
#include "rebuild/operation_data.h"
#include "rebuild/output_piece.h"

namespace crau {

class Scheduler final : private PiecePool::Budget {
 public:
  // Starts up to `workers` workers, which take work ahead while `budget`
  // bytes have room for it (see resource_policy.h), reading stored data from
  // `blob`, which must outlive it; goes on with fewer workers (or none)
  // where the system will not start more. Where `group` (which outlives it)
  // is limited, the budget holds no more than the group leaves beyond
  // kGroupReserve, read again as jobs start; once the group leaves less
  // than that, short_of_memory() says so from then on, and `short_event`
  // is posted.
  Scheduler(const DataBlob& blob, int workers, std::uint64_t budget,
            const MemoryGroup* group = nullptr,
            EventCount* short_event = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ends the workers once their jobs have ended (cancelled, if the run is).
  void stop() EXCLUDES(mutex_);

  bool has_workers() const { return !workers_.empty(); }

  // Engine: `runs` other runs of the tool share the memory group, each
  // taking its share of what the group leaves.
  void set_runs_beside(int runs) EXCLUDES(mutex_);

  // Whether the memory group has been found to leave less than the reserve.
  bool short_of_memory() const { return short_of_memory_.load(); }

  // The scheduler's bookkeeping for one image, private to it; the image's
  // writer holds it as a handle from add() to retire().
  struct Image;

  // What one decoding, a worker's job or a writer's own, holds of the budget
  // (counted in it when the charge is made), given back as the charge goes.
  // Used by the one thread that decodes, and by the scheduler on its
  // behalf, on that thread. One that holds room for an image ahead is made
  // by the engine and let go of by the image's writer as its writing ends.
  class Charge {
   public:
    Charge(Scheduler& scheduler, OperationCharge held)
        : scheduler_(scheduler), held_(held) {}
    ~Charge() { scheduler_.give_back(held_.total()); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // The xz decoder takes `bytes`, in place of what was counted for it;
    // a run's bzip2 decoder, which says nothing, is counted beside it.
    void decoder_takes(std::uint64_t bytes) EXCLUDES(scheduler_.mutex_);

   private:
    friend class Scheduler;
    Scheduler& scheduler_;
    OperationCharge held_;
    std::uint64_t least_decoder_ = 0;
  };

  // Lets the workers take the operations of `partition` (blocks of
  // `block_size` bytes), whose turn comes in `turn_order` (its index), whose
  // digest has a thread of its own where `long_chain`, whose image's turn
  // has come once `turn` is set, whose jobs stop once `cancel` (which outlives
  // the image's retire()) is set, and which cannot be cut back unless
  // `can_cut_back`; none of them unless `workers_take`, when its writer decodes
  // them all, within the budget as any other. Called by the image's writer, on
  // the thread that writes the image.
  Image& add(const PartitionUpdate& partition, int turn_order, bool long_chain,
             std::uint32_t block_size, std::shared_ptr<const Flag> turn,
             const Cancellation& cancel, bool can_cut_back, bool workers_take)
      EXCLUDES(mutex_);

  // Engine: `bytes` of the budget for an image worked on ahead, held until
  // the charge goes, if the budget has room for them and for an operation
  // beside them (kAheadRoom); else null, and `room` is posted once it has.
  // The engine's one request stands until then.
  std::unique_ptr<Charge> hold_ahead(std::uint64_t bytes, EventCount& room)
      EXCLUDES(mutex_);
  // Once the image's writer has ended, or will not start: workers take none
  // of its operations and give up those they are decoding. Does nothing
  // when `image` is retired already; `image` is gone afterwards.
  void retire(Image* image) EXCLUDES(mutex_);

  // Writer: the job a worker has started from operation `index` (a run of
  // small operations holds those after it too, which the writer takes from
  // the same job), or null when none has, and the writer is to decode it
  // itself (it is then marked as
  // started, and `own` holds what the decoding takes of the budget). The
  // writer of the image whose turn it is decodes even past the budget; one
  // ahead of its turn waits until the budget has room (and, for an
  // operation that workers take, one of them is idle), a worker starts the
  // operation or the turn comes. Throws Cancelled once the image is.
  std::shared_ptr<Job> job_for_writer(Image& image, int index,
                                      std::optional<Charge>& own)
      EXCLUDES(mutex_);
  // Engine: the turn of the image whose flag is `turn` has come (the flag is
  // set); its operations go first. An image not added yet reads its flag as
  // it is added, and one retired already is left alone.
  void turn_came(const Flag& turn) EXCLUDES(mutex_);
  // Tests: posted by each writer ahead of its turn that is to wait for room
  // in the budget, as it starts to wait.
  const EventCount& writer_waits() const { return writer_waits_; }
  // Writer: it has written all of the job job_for_writer() gave it, or
  // met its failure.
  void job_written(Image& image) EXCLUDES(mutex_);

  // The thread that decodes for `charge` (a worker, a writer): a piece of
  // output that counts in the budget while it lives, taking up the room
  // that `charge` holds for output first. Its buffer comes back to the
  // piece pool, to be used again for later pieces: allocating and dropping
  // a fresh one for every piece costs more than digesting it.
  SharedPiece make_piece(std::span<const char> bytes, Charge& charge)
      EXCLUDES(mutex_);

 private:
  void work() EXCLUDES(mutex_);
  void run(Job& job, Charge& charge) noexcept;
  // The last operation of the run that a worker starts at operation
  // `first` of images_[at], and what the run holds of the budget; what its
  // kept bzip2 decoder is counted at beside its xz one goes into
  // `least_decoder`.
  int run_from(std::size_t at, int first, OperationCharge& charge,
               std::uint64_t& least_decoder) const REQUIRES(mutex_);
  void start_next(std::size_t at) REQUIRES(mutex_);
  std::size_t index_of(const Image& image) const REQUIRES(mutex_);
  bool worth_waking() const REQUIRES(mutex_);
  // What operation `index` of `image` takes of the budget while it is
  // decoded, by a worker (`queues`) or by its writer; what a worker takes,
  // or kLeftToWriter.
  OperationCharge charge_of(const Image& image, int index, bool queues) const
      REQUIRES(mutex_);
  std::uint64_t cost_of(const Image& image, int index) const REQUIRES(mutex_);
  void give_back(std::uint64_t bytes) EXCLUDES(mutex_);
  // Who is to be woken now that the budget holds less; called under the
  // lock, the waking done outside it by wake().
  struct Wakes {
    bool worker = false;
    bool writers = false;
    EventCount* engine = nullptr;
  };
  using Freed = std::array<PiecePool::Buffer, kSparePieces>;
  // Reads the memory group again unless `now` is false and the last reading
  // is recent; on first finding it short of the reserve, moves the kept
  // buffers into `freed` and posts short_event_.
  void read_group(bool now, Freed& freed) REQUIRES(mutex_);
  // The budget that work may use now: budget_, within what the memory
  // group left at its last reading.
  std::uint64_t budget_now() const REQUIRES(mutex_) {
    return group_ == nullptr
               ? budget_
               : budget_within_group(budget_, used_without_spare(), group_room_,
                                     used_at_read_);
  }
  Wakes after_release() REQUIRES(mutex_);
  void wake(const Wakes& wakes);
  // Whether the budget has room for `cost` more, counting the kept buffers
  // as free.
  bool has_room(std::uint64_t cost) const REQUIRES(mutex_) {
    const std::uint64_t used = used_without_spare();
    const std::uint64_t budget = budget_now();
    return used <= budget && cost <= budget - used;
  }
  // Frees kept buffers into `freed` until `cost` more fits the budget.
  void free_spare_for(std::uint64_t cost, Freed& freed) REQUIRES(mutex_);
  // A piece's buffer has come back to the pool (on the thread that let go
  // of it): what it held is given back, or kept, and as good as free.
  void piece_returned(std::uint64_t bytes, bool kept) override EXCLUDES(mutex_);
  // What the budget holds once the kept buffers that a worker could free
  // are freed. A buffer that the pool keeps or hands out changes this with
  // no lock of the scheduler's held: read once, it is what the budget held
  // at some moment, as under one lock.
  std::uint64_t used_without_spare() const REQUIRES(mutex_) {
    return used_ - pieces_.kept() * kOutputPiece;
  }

  const DataBlob& blob_;

  Mutex mutex_;
  CondVar work_ready_{&mutex_};
  // Bytes of the budget held: the charges of the operations being decoded,
  // and the buffers of the pieces that live and of those the pool keeps.
  std::uint64_t used_ GUARDED_BY(mutex_) = 0;
  // Set by the constructor, for the workers that started.
  std::uint64_t budget_ GUARDED_BY(mutex_) = 0;
  // What the last xz decoder to say so takes, within kDecoderMemoryShare;
  // 0 until one has.
  std::uint64_t xz_decoder_ GUARDED_BY(mutex_) = 0;
  std::size_t lookahead_ GUARDED_BY(mutex_) = 0;  // started jobs per image
  // The images whose operations workers may take (each immutable once
  // added), what the policy sees of each, and the jobs that workers have
  // started for it and its writer has not yet written, in order: all at the
  // same index.
  std::vector<std::unique_ptr<Image>> images_ GUARDED_BY(mutex_);
  std::vector<ImageQueue> queues_ GUARDED_BY(mutex_);
  std::vector<std::deque<std::shared_ptr<Job>>> started_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;  // workers waiting for work
  // Writers ahead of their turn waiting for room in the budget.
  int writers_waiting_ GUARDED_BY(mutex_) = 0;
  // What they wait on, watching their turn and their image's cancellation:
  // a lock of its own, taken after mutex_ or alone, never before it, as a
  // watch takes it under the watch lists, which mutex_ is held to take.
  Mutex room_mutex_;
  CondVar room_changed_{&room_mutex_};
  // Moved on, under room_mutex_, by whatever gives back budget while
  // writers wait; read by the writers, under either lock.
  std::atomic<std::uint64_t> room_given_{0};
  EventCount writer_waits_;
  // The memory group shared with other processes, or null; what it left
  // beyond kGroupReserve at its last reading, this run's share of it, when,
  // and what the budget held then.
  const MemoryGroup* const group_;
  EventCount* const short_event_;
  std::uint64_t group_room_ GUARDED_BY(mutex_) = UINT64_MAX;
  std::uint64_t used_at_read_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point read_at_ GUARDED_BY(mutex_);
  // Other runs of the tool in the group, as the engine last counted them.
  int runs_beside_ GUARDED_BY(mutex_) = 0;
  // Set once, under mutex_, by read_group(); read by the engine.
  std::atomic<bool> short_of_memory_{false};
  // The engine's request for room for an image ahead: what it asked for,
  // and what to post once the budget has room for it.
  std::uint64_t engine_wants_ GUARDED_BY(mutex_) = 0;
  EventCount* engine_room_ GUARDED_BY(mutex_) = nullptr;
  // The pieces' buffers; their pieces live no longer than the scheduler.
  PiecePool pieces_{*this};
  // Set up by the constructor, ended by stop(), both on the thread that runs
  // the extraction. Last: they use all of the above.
  std::vector<Thread> workers_;
};

// Immutable once added; read by the scheduler under its lock and by the
// workers' jobs.
struct Scheduler::Image {
  const PartitionUpdate& partition;
  const std::shared_ptr<const Flag> turn;
  const Cancellation& cancel;
  const bool can_cut_back;
  // What each operation holds of the budget while its writer decodes it,
  // with the decoder at its share, the room for the output that a worker's
  // job of it queues (job_queue_room(), at most kJobQueue), and which
  // operations no worker takes, worked out before the image is handed to the
  // workers so that neither a file nor the extents are looked at under the
  // lock.
  const std::vector<OperationCharge> own_charges;
  const std::vector<std::uint32_t> queue_rooms;
  const std::vector<bool> left_to_writer;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_SCHEDULER_H_
