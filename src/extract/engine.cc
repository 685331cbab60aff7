// The engine proper: the partitions in turn, the later ones worked on ahead,
// and the run's progress. Everything here runs on the thread that runs the
// extraction, which owns the engine, but for the head's image file's call
// for room, which comes from the thread that writes the head's image and
// only asks the engine's thread (room_request_) to free what work ahead
// holds.

#include "extract/engine.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/directory.h"
#include "base/failure.h"
#include "base/memory_group.h"
#include "base/notifier.h"
#include "base/system_limits.h"
#include "base/thread_pool.h"
#include "extract/ahead_policy.h"
#include "extract/image_writer.h"
#include "extract/room_request.h"
#include "extract/run_plan.h"
#include "extract/scheduler.h"
#include "extract/work_ahead.h"
#include "rebuild/check.h"
#include "rebuild/decoders.h"
#include "rebuild/fault_injection.h"
#include "rebuild/image_file.h"
#include "rebuild/sha256.h"
#include "rebuild/where.h"

namespace crau {

std::uint64_t image_size(const PartitionUpdate& partition,
                         std::uint32_t block_size) {
  std::uint64_t bytes = 0;
  for (const InstallOperation& operation : partition.operations()) {
    for (const Extent& extent : operation.dst_extents()) {
      std::uint64_t extent_bytes = 0;
      if (__builtin_mul_overflow(extent.num_blocks(), std::uint64_t{block_size},
                                 &extent_bytes) ||
          __builtin_add_overflow(bytes, extent_bytes, &bytes)) {
        return UINT64_MAX;
      }
    }
  }
  return bytes;
}

namespace {

// The bytes of compressed stored data that writing `partition` decodes.
std::uint64_t decoding_work(const PartitionUpdate& partition) {
  std::uint64_t work = 0;
  for (const InstallOperation& operation : partition.operations()) {
    const std::optional<StoredKind> kind = stored_kind(operation.type());
    if (kind && *kind != StoredKind::plain) work += operation.data_length();
  }
  return work;
}

// How often the thread that runs the extraction shows progress while it
// waits, unless a test sets it.
constexpr std::chrono::milliseconds kProgressTick{100};

std::chrono::milliseconds progress_tick() {
  const InjectedFaults* faults = injected_faults();
  return faults != nullptr && faults->progress_tick.count() > 0
             ? faults->progress_tick
             : kProgressTick;
}

// Tells the reporter that a partition's turn has ended, however it ends.
class EndReport {
 public:
  explicit EndReport(ExtractReporter& reporter) : reporter_(reporter) {}
  ~EndReport() { reporter_.extraction_ended(); }
  EndReport(const EndReport&) = delete;
  EndReport& operator=(const EndReport&) = delete;

 private:
  ExtractReporter& reporter_;
};

class Engine {
 public:
  // `largest_decoder`: what the largest decoder of the run declares it takes
  // (largest_declared_decoder()), where that matters to the plan.
  Engine(const ArchiveFile& archive, std::uint64_t data_offset,
         ExtractReporter& reporter, std::uint64_t largest_decoder)
      : archive_(archive), blob_(archive, data_offset), reporter_(reporter) {
    check_libraries();
    const RunPlan plan = plan_run(group_, largest_decoder);
    descriptors_ahead_ = plan.descriptors_ahead;
    workers_ = plan.workers;
    // On one CPU everything is done on this thread: other threads would
    // only take turns with it.
    if (plan.workers > 1) {
      scheduler_ = std::make_unique<Scheduler>(blob_, plan.workers, plan.budget,
                                               &group_, &ahead_events_);
      scheduler_->set_runs_beside(plan.runs_beside);
      // The head and the images ahead, each with a writer and a digest, and
      // one for a task that is ending; those ahead take their memory from
      // the budget.
      // Its threads run as many writings at once as the run has workers:
      // more would share the CPUs that they all decode on, the turns'
      // writings with the rest. Writings past those wait in its queue,
      // earlier partitions first, and each one's thread takes the next
      // without the engine's thread; a writing whose turn has come runs at
      // once, on a thread of its own where all are busy.
      writer_pool_ = std::make_unique<ThreadPool>(
          "crau-writer", kPoolThreads, kThreadStack, &ahead_events_,
          static_cast<std::size_t>(plan.workers));
      digest_pool_ = std::make_unique<ThreadPool>("crau-digest", kPoolThreads,
                                                  kThreadStack);
    }
  }
  // A run that ends by a failure ends all work in flight first.
  ~Engine() {
    cancel_.set();
    if (scheduler_) scheduler_->stop();
    work_ahead_.reset();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void run(const DeltaArchiveManifest& manifest,
           const std::optional<std::string>& only_name);
  void dump_in_place(const PartitionUpdate& partition,
                     std::unique_ptr<ImageFile> opened = nullptr);

 private:
  // The digest and the decoders are set up once here, on the thread that
  // runs the extraction, so that a library that cannot start fails here and
  // not on some other thread.
  static void check_libraries() {
    sha256("");
    XzDecoder xz("xz decoder check");
    Bzip2Decoder bzip2("bzip2 decoder check");
  }

  void at_turn(int index, const PartitionUpdate& partition);
  // The image of `partition`, `made` ahead of its turn, whose name exists
  // by now: copied into the file that the name opens to, opened as in
  // place, written over from its start. True once that file holds the
  // image; false where anything failed, and the image is to be written in
  // place, into `opened` where the name opened to a file that is not a
  // regular one.
  bool copy_over_name(const PartitionUpdate& partition, ImageFile& made,
                      std::unique_ptr<ImageFile>& opened);
  // The image file of `partition`, created or opened to be written over.
  std::unique_ptr<ImageFile> open_image(const PartitionUpdate& partition);
  // Writes the image of `partition` in place at its turn, into `opened` if
  // given; throws what ends it. Returns false, instead of throwing, when it
  // ran out of memory while work beside it may have held what it lacked.
  bool write_in_place(const PartitionUpdate& partition,
                      std::unique_ptr<ImageFile> opened = nullptr);
  void plan_ahead();
  bool drop_ahead();
  void tick();
  // Plans work ahead once more where something has let more of it start
  // (ahead_events_), since the last look.
  void see_ahead_events();
  std::uint64_t done_bytes() const;
  void wait(ImageWriter& writer);

  Cancellation cancel_;  // first: outlives everything that looks at it
  // The thread that runs the extraction: the one that owns the engine.
  const std::thread::id engine_thread_ = std::this_thread::get_id();
  // What the engine's thread waits on while a writer works: woken by the
  // writer's outcome, by its requests for room and by what lets more work
  // ahead start (ahead_events_).
  Mutex wake_mutex_;
  CondVar woken_{&wake_mutex_};
  // Posted by the writers' pool each time a writing has ended and by the
  // scheduler once the budget has the room that the engine asked it for;
  // outlives the pool and the scheduler, which post it.
  EventCount ahead_events_;
  std::uint64_t events_seen_ = 0;
  // The memory groups the run is in, shared with whatever else runs in
  // them; read by the scheduler as its work goes.
  MemoryGroup group_ = MemoryGroup::of_process();
  const ArchiveFile& archive_;
  const DataBlob blob_;
  ExtractReporter& reporter_;
  std::unique_ptr<Scheduler> scheduler_;  // none on one CPU
  // Threads for the images' writers and digests, for the whole run; none on
  // one CPU. Declared before the writers, which use them.
  std::unique_ptr<ThreadPool> writer_pool_;
  std::unique_ptr<ThreadPool> digest_pool_;

  std::uint32_t block_size_ =
      DeltaArchiveManifest::default_instance().block_size();
  std::uint64_t descriptors_ahead_ = 0;  // images that may be open ahead
  int workers_ = 1;                      // 1: none
  // Set once the head has run out of memory: the rest of the run is written
  // on this thread alone.
  bool alone_ = false;
  RoomRequest room_request_;
  int turn_ = -1;
  // None on one CPU, and until the run has chosen its partitions.
  std::unique_ptr<WorkAhead> work_ahead_;
  ImageWriter* in_place_ = nullptr;
  std::uint64_t completed_bytes_ = 0;
  std::uint64_t reported_bytes_ = 0;
};

void Engine::run(const DeltaArchiveManifest& manifest,
                 const std::optional<std::string>& only_name) {
  const auto& partitions = manifest.partitions();
  block_size_ = manifest.block_size();
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(partitions.size()));
  std::vector<std::uint64_t> candidates(sizes.size());
  std::vector<std::uint64_t> work(sizes.size());
  std::uint64_t total = 0;
  std::set<std::string> names;
  for (int i = 0; i < partitions.size(); ++i) {
    const PartitionUpdate& partition = partitions[i];
    const std::string& name = partition.partition_name();
    if (only_name && name != *only_name) continue;
    const std::uint64_t size = image_size(partition, manifest.block_size());
    total = UINT64_MAX - total < size ? UINT64_MAX : total + size;
    sizes[i] = size;
    work[i] = decoding_work(partition);
    const bool repeated = !names.insert(name).second;
    if (scheduler_ && may_work_ahead(partition, repeated)) {
      candidates[i] = std::max<std::uint64_t>(size, 1);
    }
  }
  if (scheduler_) {
    work_ahead_ = std::make_unique<WorkAhead>(
        WorkAhead::Setting{.manifest = manifest,
                           .blob = blob_,
                           .cancel = cancel_,
                           .scheduler = *scheduler_,
                           .writer_pool = *writer_pool_,
                           .digest_pool = *digest_pool_,
                           .room = ahead_events_,
                           .descriptors = descriptors_ahead_,
                           .cpus = workers_},
        std::move(sizes), std::move(candidates), std::move(work));
  }
  reporter_.run_started(total);

  for (int i = 0; i < partitions.size(); ++i) {
    const PartitionUpdate& partition = partitions[i];
    check_partition(partition);
    if (only_name && partition.partition_name() != *only_name) continue;
    turn_ = i;
    reporter_.extraction_started(partition);
    const EndReport end_report(reporter_);
    at_turn(i, partition);
  }
}

void Engine::at_turn(int index, const PartitionUpdate& partition) {
  ImageWriter* const ahead =
      work_ahead_ ? work_ahead_->at_turn(index) : nullptr;
  // A file that the name opens to and that is not a regular one, opened to
  // take the image written ahead: the image is written into it in place.
  std::unique_ptr<ImageFile> opened;
  if (ahead != nullptr) {
    plan_ahead();
    ImageWriter& writer = *ahead;
    // A writer that is done no longer looks at its turn.
    if (!writer.done()) {
      writer.set_turn();
      wait(writer);
    }
    if (writer.succeeded()) {
      const std::uint64_t written = writer.written();
      WrittenImage image = writer.take();
      work_ahead_->forget(index);
      if (image.digest == partition.new_partition_info().hash()) {
        const ImageFile::Link link = image.file->link();
        if (link == ImageFile::Link::made) {
          completed_bytes_ += written;
          image.file->touch();
          image.file->close();
          return;
        }
        if (link == ImageFile::Link::name_exists &&
            copy_over_name(partition, *image.file, opened)) {
          completed_bytes_ += written;
          return;
        }
      }
    } else {
      work_ahead_->forget(index);
    }
    // Whatever went wrong ahead is met again, in place, once the file made
    // ahead has gone.
  }
  dump_in_place(partition, std::move(opened));
}

bool Engine::copy_over_name(const PartitionUpdate& partition, ImageFile& made,
                            std::unique_ptr<ImageFile>& opened) {
  try {
    std::unique_ptr<ImageFile> file = open_image(partition);
    if (!file->regular()) {
      opened = std::move(file);
      return false;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_tick = Clock::now() + progress_tick();
    file->copy_from(made, [&] {
      // Work ahead goes on meanwhile: what frees room for more of it, and
      // the head's progress, are seen to between the pieces.
      see_ahead_events();
      if (const Clock::time_point now = Clock::now(); now >= next_tick) {
        tick();
        next_tick = now + progress_tick();
      }
    });
    file->touch();
    file->close();
    return true;
  } catch (const SystemFailure&) {
    // Met again, or not, by the image written in place, from its start.
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Engine::dump_in_place(const PartitionUpdate& partition,
                           std::unique_ptr<ImageFile> opened) {
  check_name(partition.partition_name());
  if (write_in_place(partition, std::move(opened))) return;
  // The head ran short of memory while the work beside it held some: that
  // work goes, and the image is written once more as a run on one CPU
  // writes it, on this thread alone, as is the rest of the run.
  drop_ahead();
  alone_ = true;
  write_in_place(partition);
}

std::unique_ptr<ImageFile> Engine::open_image(
    const PartitionUpdate& partition) {
  // Creating the file runs here; the writes run on the writer's thread when
  // it has one, which then asks this thread to drop the work ahead.
  return std::make_unique<ImageFile>(
      partition.partition_name() + std::string(kImageSuffix), archive_, [this] {
        return std::this_thread::get_id() == engine_thread_
                   ? drop_ahead()
                   : room_request_.ask(cancel_);
      });
}

bool Engine::write_in_place(const PartitionUpdate& partition,
                            std::unique_ptr<ImageFile> opened) {
  std::unique_ptr<ImageFile> file =
      opened ? std::move(opened) : open_image(partition);
  const bool regular = file->regular();
  const std::uint64_t size = image_size(partition, block_size_);
  // A small image is written by its writer alone: handing its operations to
  // the workers would cost more than it saves.
  const bool alone =
      alone_ || scheduler_ == nullptr || !workers_take_image(size);
  ImageWriter writer(
      partition, std::move(file), blob_, cancel_,
      {.index = std::max(turn_, 0),
       .block_size = block_size_,
       .scheduler = alone ? nullptr : scheduler_.get(),
       .workers_take = true,
       .digest_pool =
           !alone_ && digest_beside_writer(size) ? digest_pool_.get() : nullptr,
       .turn_has_come = true,
       .held = nullptr});
  in_place_ = &writer;
  // Declared after `writer`, so it runs before `writer` goes: a run ended
  // here by a failure of its own (in the reporter) ends the writing too.
  struct Forget {
    Engine& engine;
    ImageWriter& writer;
    ~Forget() {
      if (!writer.done()) engine.cancel_.set();
      engine.in_place_ = nullptr;
    }
  } const forget{*this, writer};
  // The writing starts first, on a thread of the writers' pool while work
  // ahead may run beside it, and work ahead is planned as it goes: planning
  // a full window, which starts a thread for each image, takes this thread
  // longer than a small image's writing.
  if (!alone_ && scheduler_ != nullptr && writer.start(*writer_pool_)) {
    plan_ahead();
    wait(writer);
  } else {
    plan_ahead();
    writer.write_here([this] { tick(); });
  }
  // Memory is the head's first, as room on the disk is; bytes that went to
  // a FIFO or a device cannot be written again.
  if (!alone_ && scheduler_ != nullptr && regular && writer.out_of_memory()) {
    return false;
  }
  const WrittenImage image = writer.take();
  completed_bytes_ += writer.written();
  image.file->touch();
  image.file->close();
  if (image.digest != partition.new_partition_info().hash()) {
    throw CheckFailure(Check::partition_hash_mismatch,
                       where_partition(partition));
  }
  return true;
}

void Engine::plan_ahead() {
  if (work_ahead_) work_ahead_->plan(turn_, in_place_);
}

bool Engine::drop_ahead() { return work_ahead_ ? work_ahead_->drop() : false; }

// Until `writer` has its outcome, serves its requests for room as they come,
// starts work ahead as soon as something lets more of it start, and shows
// progress every kProgressTick: the one wait that ends at a time.
void Engine::wait(ImageWriter& writer) {
  const Watch outcome(writer.notifier(), woken_);
  const Watch request(room_request_, woken_);
  const Watch events(ahead_events_, woken_);
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick = Clock::now() + progress_tick();
  for (;;) {
    {
      const MutexLock lock(wake_mutex_);
      if (!writer.done() && !room_request_.asked() &&
          ahead_events_.count() == events_seen_) {
        woken_.wait_for(next_tick - Clock::now());
      }
    }
    if (writer.done()) return;
    room_request_.serve([this] { return drop_ahead(); });
    see_ahead_events();
    if (const Clock::time_point now = Clock::now(); now >= next_tick) {
      tick();
      next_tick = now + progress_tick();
    }
  }
}

void Engine::see_ahead_events() {
  if (ahead_events_.count() == events_seen_) return;
  events_seen_ = ahead_events_.count();
  if (work_ahead_ && scheduler_->short_of_memory() &&
      !work_ahead_->given_up()) {
    work_ahead_->give_way(turn_);
  }
  plan_ahead();
}

std::uint64_t Engine::done_bytes() const {
  std::uint64_t done = completed_bytes_;
  if (in_place_ != nullptr) done += in_place_->written();
  if (work_ahead_) done += work_ahead_->written();
  return done;
}

void Engine::tick() {
  // Work ahead that is dropped takes its bytes with it; the figure shown
  // stays where it was until the run passes it again.
  reported_bytes_ = std::max(reported_bytes_, done_bytes());
  reporter_.progress(reported_bytes_);
  // Runs that start or end beside this one change its share of the group.
  if (scheduler_ && group_.limited()) {
    scheduler_->set_runs_beside(group_.runs_beside());
  }
  room_request_.serve([this] { return drop_ahead(); });
  plan_ahead();
}

// What the largest decoder of `partitions` (all, or those named `only`)
// declares it takes, read off their stored data's headers; only where an
// address-space limit is set, which a large dictionary may not fit beside
// threads: elsewhere 0, and nothing is read.
template <typename Partitions>
std::uint64_t largest_declared_decoder(const DataBlob& blob,
                                       const Partitions& partitions,
                                       const std::optional<std::string>& only) {
  if (soft_limit(Limit::address_space) == UINT64_MAX) return 0;
  std::uint64_t largest = 0;
  for (const PartitionUpdate& partition : partitions) {
    if (only && partition.partition_name() != *only) continue;
    for (const InstallOperation& operation : partition.operations()) {
      largest = std::max(largest, blob.declared_decoder_memory(operation));
    }
  }
  return largest;
}

}  // namespace

void extract_partitions(const DeltaArchiveManifest& manifest,
                        const ArchiveFile& archive, std::uint64_t data_offset,
                        const std::optional<std::string>& only_name,
                        ExtractReporter& reporter) {
  Engine engine(archive, data_offset, reporter,
                largest_declared_decoder(DataBlob(archive, data_offset),
                                         manifest.partitions(), only_name));
  engine.run(manifest, only_name);
}

void dump_part(const PartitionUpdate& partition, const ArchiveFile& archive,
               std::uint64_t data_offset, ExtractReporter& reporter) {
  Engine engine(
      archive, data_offset, reporter,
      largest_declared_decoder(DataBlob(archive, data_offset),
                               std::span<const PartitionUpdate>(&partition, 1),
                               std::nullopt));
  reporter.run_started(image_size(
      partition, DeltaArchiveManifest::default_instance().block_size()));
  reporter.extraction_started(partition);
  const EndReport end_report(reporter);
  engine.dump_in_place(partition);
}

}  // namespace crau
