// The scheduler: created and ended by the engine on the thread that runs the
// extraction, which also calls hold_ahead() and turn_came(); its workers run
// work() (scheduler_work.cc); writers on their threads call add(),
// job_for_writer(), job_written(), retire() and make_piece()
// (scheduler_pieces.cc); the thread that decodes for a Charge,
// a worker or a writer, calls its decoder_takes(); whichever thread lets go
// of a piece or a charge gives its room back; the memory group is read
// under the lock by whichever of them starts work (see scheduler.h).

#include "extract/scheduler.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <utility>

#include "extract/ahead_policy.h"
#include "extract/resource_policy.h"
#include "rebuild/operation_data.h"

namespace crau {
namespace {

// An operation's destination blocks, each extent counted up to 2^32 so that
// sums cannot wrap: a weight for the order of work, nothing more.
std::uint64_t blocks_of(const InstallOperation& operation) {
  std::uint64_t blocks = 0;
  for (const Extent& extent : operation.dst_extents()) {
    blocks += std::min<std::uint64_t>(extent.num_blocks(), UINT32_MAX);
  }
  return blocks;
}

StoredKind kind_of(const InstallOperation& operation) {
  return stored_kind(operation.type()).value_or(StoredKind::plain);
}

}  // namespace

Scheduler::Scheduler(const DataBlob& blob, int workers, std::uint64_t budget,
                     const MemoryGroup* group, EventCount* short_event)
    : blob_(blob),
      group_(group != nullptr && group->limited() ? group : nullptr),
      short_event_(short_event) {
  // The workers take nothing until the budget and the lookahead follow the
  // number that started.
  const MutexLock lock(mutex_);
  for (int i = 0; i < workers; ++i) {
    auto worker =
        Thread::try_start("crau-worker", kThreadStack, [this] { work(); });
    if (!worker) break;  // go on with the workers there are
    workers_.push_back(std::move(*worker));
  }
  const int started = static_cast<int>(workers_.size());
  budget_ = std::min(budget, memory_budget(started));
  lookahead_ = jobs_ahead_per_image(started);
  Freed freed;
  read_group(true, freed);
}

void Scheduler::set_runs_beside(int runs) {
  const MutexLock lock(mutex_);
  runs_beside_ = runs;
}

void Scheduler::read_group(bool now, Freed& freed) {
  if (group_ == nullptr) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now &&
      at - read_at_ < std::chrono::microseconds(kGroupReadMicroseconds)) {
    return;
  }
  read_at_ = at;
  const std::optional<std::uint64_t> headroom = group_->headroom();
  if (!headroom) return;  // keeps the last reading
  // Runs beside this one that start as it does show little of what they
  // will take: each run takes its share of what is left.
  used_at_read_ = used_without_spare();
  group_room_ = *headroom > kGroupReserve
                    ? (*headroom - kGroupReserve) /
                          (static_cast<std::uint64_t>(runs_beside_) + 1)
                    : 0;
  if (*headroom >= kGroupReserve || short_of_memory_.load()) return;
  short_of_memory_.store(true);
  used_ -= pieces_.take_all_kept(freed) * kOutputPiece;
  // Posted under the lock, which is taken before the watch lists, so that a
  // worker that then waits has told the engine already.
  if (short_event_ != nullptr) short_event_->post();
}

void Scheduler::stop() {
  {
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.clear();
}

Scheduler::Image& Scheduler::add(const PartitionUpdate& partition,
                                 int turn_order, bool long_chain,
                                 std::uint32_t block_size,
                                 std::shared_ptr<const Flag> turn,
                                 const Cancellation& cancel, bool can_cut_back,
                                 bool workers_take) {
  std::vector<OperationCharge> own_charges;
  std::vector<std::uint32_t> queue_rooms;
  std::vector<bool> left_to_writer;
  own_charges.reserve(static_cast<std::size_t>(partition.operations_size()));
  queue_rooms.reserve(own_charges.capacity());
  left_to_writer.reserve(own_charges.capacity());
  ImageQueue queue;
  queue.operations = partition.operations_size();
  queue.turn_order = turn_order;
  queue.long_chain = long_chain;
  // One status of the archive for all of them: an image may have many
  // thousands of operations, and its workers wait for them all.
  const std::optional<std::uint64_t> archive_size = blob_.archive_size();
  for (const InstallOperation& operation : partition.operations()) {
    const std::uint64_t stored = blob_.stored_bytes(operation, archive_size);
    const std::uint64_t blocks = blocks_of(operation);
    const StoredKind kind = kind_of(operation);
    left_to_writer.push_back(crau::left_to_writer(kind, stored, workers_take));
    own_charges.push_back(operation_charge(kind, stored, /*queue_room=*/0));
    static_assert(kJobQueue <= UINT32_MAX);
    queue_rooms.push_back(
        static_cast<std::uint32_t>(job_queue_room(blocks, block_size)));
    queue.blocks_not_started += blocks;
  }
  auto image = std::make_unique<Image>(Image{
      partition, std::move(turn), cancel, can_cut_back, std::move(own_charges),
      std::move(queue_rooms), std::move(left_to_writer)});
  Image& added = *image;
  std::size_t first_reads = 0;
  bool woken = false;
  {
    const MutexLock lock(mutex_);
    // Read under the lock, as turn_came() looks for the image under it: a
    // turn that comes as the image is added is seen by one or the other.
    queue.turn_has_come = added.turn->is_set();
    queues_.push_back(queue);
    if (queue.operations > 0) queues_.back().next_cost = cost_of(*image, 0);
    try {
      started_.emplace_back();
      try {
        images_.push_back(std::move(image));
      } catch (...) {
        started_.pop_back();
        throw;
      }
    } catch (...) {
      queues_.pop_back();
      throw;
    }
    // Workers wake one another while there is work they could start; a
    // writer reads its own stored data as it goes.
    first_reads = workers_take ? lookahead_ : 0;
    woken = worth_waking();
  }
  if (woken) work_ready_.notify_one();
  // The stored data of the operations that workers start first is read
  // ahead now; each start reads ahead the one `lookahead_` after it.
  for (int i = 0; i < partition.operations_size() &&
                  static_cast<std::size_t>(i) < first_reads;
       ++i) {
    blob_.will_need(partition.operations()[i]);
  }
  return added;
}

void Scheduler::retire(Image* image) {
  // Let go of outside the lock.
  std::unique_ptr<Image> gone;
  std::deque<std::shared_ptr<Job>> abandoned;
  {
    const MutexLock lock(mutex_);
    if (image == nullptr) return;
    const std::size_t at = index_of(*image);
    if (at == images_.size()) return;
    const auto offset = static_cast<std::ptrdiff_t>(at);
    gone = std::move(images_[at]);
    abandoned = std::move(started_[at]);
    queues_.erase(queues_.begin() + offset);
    started_.erase(started_.begin() + offset);
    images_.erase(images_.begin() + offset);
  }
  for (const auto& job : abandoned) job->abandon();
}

// Where `image` stands in images_ and queues_; images_.size() once it is
// retired.
std::size_t Scheduler::index_of(const Image& image) const {
  const auto found =
      std::find_if(images_.begin(), images_.end(),
                   [&](const auto& entry) { return entry.get() == &image; });
  return static_cast<std::size_t>(found - images_.begin());
}

// Even the least budget leaves room for an image ahead beside a decoding.
static_assert(kLeastBudget >= kPerImageAhead + kAheadRoom);

std::unique_ptr<Scheduler::Charge> Scheduler::hold_ahead(std::uint64_t bytes,
                                                         EventCount& room) {
  auto charge = std::make_unique<Charge>(*this, OperationCharge{});
  Freed freed;
  const MutexLock lock(mutex_);
  // The memory group is read anew for each image: the engine, which asks,
  // looks at short_of_memory() when it is refused.
  read_group(true, freed);
  if (short_of_memory_.load()) return nullptr;
  if (used_without_spare() > 0 && !has_room(bytes + kAheadRoom)) {
    engine_wants_ = bytes + kAheadRoom;
    engine_room_ = &room;
    return nullptr;
  }
  engine_wants_ = 0;
  engine_room_ = nullptr;
  free_spare_for(bytes, freed);
  used_ += bytes;
  charge->held_.held = bytes;
  return charge;
}

std::shared_ptr<Job> Scheduler::job_for_writer(Image& image, int index,
                                               std::optional<Charge>& own) {
  // Kept buffers that make room for the decoding, let go of unlocked.
  Freed freed;
  // Made only when the writer is to wait, before any lock is taken.
  std::optional<Watch> turn;
  std::optional<Watch> cancelled;
  bool waiting = false;
  for (;;) {
    std::uint64_t seen = 0;
    {
      const MutexLock lock(mutex_);
      if (waiting) --writers_waiting_;
      waiting = false;
      const std::size_t at = index_of(image);
      if (queues_[at].next_to_start != index) return started_[at].front();
      const OperationCharge charge = charge_of(image, index, false);
      if (!image.turn->is_set()) read_group(false, freed);
      // Ahead of its turn, an operation that the workers take is left to
      // them while none of them is idle: a writer that decoded it beside
      // them would take a CPU from the work that the next turns wait for.
      const bool for_workers =
          !image.left_to_writer[static_cast<std::size_t>(index)] &&
          waiting_ == 0;
      if (image.turn->is_set() ||
          (!for_workers &&
           (used_without_spare() == 0 || has_room(charge.total())))) {
        if (!image.turn->is_set()) free_spare_for(charge.total(), freed);
        start_next(at);
        used_ += charge.total();
        own.emplace(*this, charge);
        return nullptr;
      }
      image.cancel.check();
      if (turn) {
        // Whatever gives back budget after this sees the writer waiting,
        // and moves the count on.
        ++writers_waiting_;
        waiting = true;
        seen = room_given_.load();
      }
    }
    if (!turn) {
      turn.emplace(*image.turn, room_changed_);
      cancelled.emplace(image.cancel.notifier(), room_changed_);
      continue;  // and look again, watching
    }
    writer_waits_.post();
    const MutexLock lock(room_mutex_);
    while (room_given_.load() == seen && !image.turn->is_set() &&
           !image.cancel.is_set()) {
      room_changed_.wait();
    }
  }
}

void Scheduler::Charge::decoder_takes(std::uint64_t bytes) {
  const std::uint64_t counted = bytes + least_decoder_;
  // Mostly what it was counted at: what the last one took.
  if (counted == held_.decoder) return;
  Scheduler& scheduler = scheduler_;
  Wakes wakes;
  {
    const MutexLock lock(scheduler.mutex_);
    const bool less = counted < held_.decoder;
    scheduler.used_ = scheduler.used_ - held_.decoder + counted;
    held_.decoder = counted;
    // The operations of one archive were mostly made alike: what this xz
    // decoder takes is what the next ones are counted at when they start.
    if (bytes <= kDecoderMemoryShare && bytes != scheduler.xz_decoder_) {
      scheduler.xz_decoder_ = bytes;
      for (std::size_t at = 0; at < scheduler.images_.size(); ++at) {
        ImageQueue& queue = scheduler.queues_[at];
        if (queue.next_to_start < queue.operations) {
          queue.next_cost =
              scheduler.cost_of(*scheduler.images_[at], queue.next_to_start);
        }
      }
    }
    if (less) {
      wakes = scheduler.after_release();
    } else {
      wakes.worker = scheduler.worth_waking();
    }
  }
  scheduler.wake(wakes);
}

OperationCharge Scheduler::charge_of(const Image& image, int index,
                                     bool queues) const {
  OperationCharge charge = image.own_charges[static_cast<std::size_t>(index)];
  if (charge.decoder == kDecoderMemoryShare && xz_decoder_ != 0) {
    charge.decoder = xz_decoder_;
  }
  if (queues) charge.queue = image.queue_rooms[static_cast<std::size_t>(index)];
  return charge;
}

std::uint64_t Scheduler::cost_of(const Image& image, int index) const {
  return image.left_to_writer[static_cast<std::size_t>(index)]
             ? kLeftToWriter
             : charge_of(image, index, true).total();
}

void Scheduler::turn_came(const Flag& turn) {
  {
    const MutexLock lock(mutex_);
    const auto found = std::find_if(
        images_.begin(), images_.end(),
        [&](const auto& image) { return image->turn.get() == &turn; });
    if (found == images_.end()) return;
    const auto at = static_cast<std::size_t>(found - images_.begin());
    queues_[at].turn_has_come = true;
    if (!worth_waking()) return;
  }
  work_ready_.notify_one();
}

void Scheduler::job_written(Image& image) {
  std::shared_ptr<Job> job;  // let go of outside the lock
  {
    const MutexLock lock(mutex_);
    const std::size_t at = index_of(image);
    job = std::move(started_[at].front());
    started_[at].pop_front();
    --queues_[at].started;
    if (!worth_waking()) return;
  }
  work_ready_.notify_one();
}

// Workers are alike: when one cannot start anything, none can, so one is
// enough to wake, and none when none could start anything now.
bool Scheduler::worth_waking() const {
  return waiting_ > 0 && choose_operation(queues_, used_without_spare(),
                                          budget_now(), lookahead_)
                             .has_value();
}

void Scheduler::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  Wakes wakes;
  {
    const MutexLock lock(mutex_);
    used_ -= bytes;
    wakes = after_release();
  }
  wake(wakes);
}

Scheduler::Wakes Scheduler::after_release() {
  Wakes wakes;
  wakes.worker = worth_waking();
  wakes.writers = writers_waiting_ > 0;
  if (engine_room_ != nullptr && has_room(engine_wants_)) {
    wakes.engine = engine_room_;
    engine_room_ = nullptr;
    engine_wants_ = 0;
  }
  return wakes;
}

void Scheduler::wake(const Wakes& wakes) {
  if (wakes.worker) work_ready_.notify_one();
  if (wakes.writers) {
    {
      const MutexLock lock(room_mutex_);
      room_given_.fetch_add(1);
    }
    room_changed_.notify_all();
  }
  // The engine outlives the scheduler's work: its request is answered once.
  if (wakes.engine != nullptr) wakes.engine->post();
}

void Scheduler::start_next(std::size_t at) {
  ImageQueue& queue = queues_[at];
  const Image& image = *images_[at];
  const InstallOperation& operation =
      image.partition.operations()[queue.next_to_start];
  queue.blocks_not_started -=
      std::min(queue.blocks_not_started, blocks_of(operation));
  ++queue.next_to_start;
  if (queue.next_to_start < queue.operations) {
    queue.next_cost = cost_of(image, queue.next_to_start);
  }
}

Scheduler::~Scheduler() { stop(); }

}  // namespace crau
