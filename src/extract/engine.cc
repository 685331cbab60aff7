#include "extract/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/failure.h"
#include "extract/cancellation.h"
#include "extract/check.h"
#include "extract/decoders.h"
#include "extract/fault_injection.h"
#include "extract/image_digest.h"
#include "extract/image_file.h"
#include "extract/memory_budget.h"
#include "extract/operation_data.h"
#include "extract/sha256.h"
#include "extract/threads.h"
#include "extract/where.h"

namespace crau {

std::exception_ptr current_failure(const std::string& where) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw SystemFailure(where + ": out of memory");
    }
  } catch (...) {
    return std::current_exception();
  }
}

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

std::atomic<const InjectedFaults*> faults_in_force{nullptr};

}  // namespace

const InjectedFaults* injected_faults() { return faults_in_force.load(); }
void set_injected_faults(const InjectedFaults* faults) {
  faults_in_force.store(faults);
}

namespace {

// How often the thread that runs the extraction shows progress while it
// waits.
constexpr auto kProgressTick = std::chrono::milliseconds(100);

bool is_plain_name(const std::string& name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void check_name(const std::string& name) {
  if (!is_plain_name(name)) {
    throw CheckFailure("refusing partition name that is not a plain file name",
                       where_partition(name));
  }
}

// Until committed, cuts the image back to where the operation began, so that
// an operation that fails part-way leaves none of its output behind.
class OperationOutput {
 public:
  explicit OperationOutput(ImageFile& image)
      : image_(image), start_(image.size()) {}
  ~OperationOutput() {
    if (!committed_) image_.truncate_to(start_);
  }
  OperationOutput(const OperationOutput&) = delete;
  OperationOutput& operator=(const OperationOutput&) = delete;
  void commit() { committed_ = true; }

 private:
  ImageFile& image_;
  const std::uint64_t start_;
  bool committed_ = false;
};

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

class Scheduler;

// One operation decoded by a worker ahead of its image's writer. Its output
// waits in `pieces` until the writer takes it.
struct Job {
  Job(const InstallOperation& operation, std::string where,
      std::shared_ptr<const std::atomic<bool>> turn, bool verify_first)
      : operation(operation),
        where(std::move(where)),
        turn(std::move(turn)),
        verify_first(verify_first) {}

  const InstallOperation& operation;
  const std::string where;
  // Whether the turn of its image has come.
  const std::shared_ptr<const std::atomic<bool>> turn;
  // Its image cannot be cut back: decode to the end before any output.
  const bool verify_first;
  // Set when its image no longer wants the output.
  std::atomic<bool> abandoned{false};

  void check_wanted(const CancelFlag& cancel) const {
    cancel.check();
    if (abandoned.load()) throw Cancelled();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SharedPiece> pieces;
  std::size_t queued = 0;
  bool taken = false;     // its writer is taking its output
  bool finished = false;  // no more pieces come; `failure` holds the outcome
  std::exception_ptr failure;

  void push(SharedPiece piece, const CancelFlag& cancel) {
    std::unique_lock lock(mutex);
    cancel.wait(lock, changed, [&] {
      check_wanted(cancel);
      return queued < kJobQueue;
    });
    queued += piece->size();
    pieces.push_back(std::move(piece));
    changed.notify_all();
  }

  void finish(std::exception_ptr outcome) {
    {
      const std::lock_guard lock(mutex);
      failure = std::move(outcome);
      finished = true;
    }
    changed.notify_all();
  }

  // A decoder past its share of memory waits until its output is the one
  // being written into the image whose turn it is.
  void wait_for_turn(const CancelFlag& cancel) {
    std::unique_lock lock(mutex);
    cancel.wait(lock, changed, [&] {
      check_wanted(cancel);
      return taken && turn->load();
    });
  }

  void take() {
    {
      const std::lock_guard lock(mutex);
      taken = true;
    }
    changed.notify_all();
  }

  // The next piece, or false once the worker has finished and all is taken.
  bool pop(SharedPiece& piece, const CancelFlag& cancel) {
    std::unique_lock lock(mutex);
    cancel.wait(lock, changed, [&] { return !pieces.empty() || finished; });
    if (pieces.empty()) return false;
    piece = std::move(pieces.front());
    pieces.pop_front();
    queued -= piece->size();
    changed.notify_all();
    return true;
  }
};

// The image of one partition being rebuilt: in place at its turn, or ahead of
// it into an unnamed file. Its writer takes the operations' outputs in order
// (decoding itself any operation that no worker has started), writes them and
// digests them. The outcome is kept for the thread that runs the extraction.
class PartitionWork {
 public:
  PartitionWork(const PartitionUpdate& partition,
                std::unique_ptr<ImageFile> file, Scheduler* scheduler,
                const ArchiveFile& archive, std::uint64_t data_offset,
                const CancelFlag& cancel, bool turn_has_come);
  ~PartitionWork() { writer_.reset(); }
  PartitionWork(const PartitionWork&) = delete;
  PartitionWork& operator=(const PartitionWork&) = delete;

  // Writes the image on a thread of its own; returns false when none can be
  // started.
  bool start();
  // Writes the image on this thread, calling `tick` after each piece.
  void write_here(const std::function<void()>& tick) { write_image(tick); }
  // Waits for the outcome, calling `tick` every kProgressTick.
  void wait(const std::function<void()>& tick);
  bool done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }
  // After wait(): whether the image was written whole; its digest; what
  // ended it otherwise.
  bool succeeded() const { return !failure_; }
  const std::string& digest() const { return digest_; }
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  void set_turn() { turn_->store(true); }
  ImageFile& file() { return *file_; }
  std::uint64_t written() const { return written_.load(); }
  const PartitionUpdate& partition() const { return partition_; }

  // The scheduler's view, under its lock: the operations not yet started,
  // the jobs started and not yet taken by the writer.
  int next_to_start = 0;
  std::uint64_t blocks_not_started = 0;  // by destination extents
  // The cost of operation `costed` (kLeftToWriter: no worker takes it),
  // worked out once rather than at every look of the workers.
  int costed = -1;
  std::uint64_t next_cost = 0;
  std::deque<std::shared_ptr<Job>> started;
  std::shared_ptr<const std::atomic<bool>> turn() const { return turn_; }

 private:
  void write_image(const std::function<void()>& tick) noexcept;
  void write_operation(int index, ImageDigest& digest,
                       const std::function<void()>& tick);
  void put(ImageDigest& digest, SharedPiece piece, bool digested,
           const std::function<void()>& tick);

  const PartitionUpdate& partition_;
  const std::unique_ptr<ImageFile> file_;
  Scheduler* const scheduler_;  // null when the run has no workers
  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
  const CancelFlag& cancel_;
  const std::shared_ptr<std::atomic<bool>> turn_;
  std::atomic<std::uint64_t> written_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::string digest_;
  std::optional<Thread> writer_;
};

// The workers, and the budget of memory that work ahead may take.
class Scheduler {
 public:
  Scheduler(const ArchiveFile& archive, std::uint64_t data_offset, int workers,
            const CancelFlag& cancel)
      : archive_(archive),
        data_offset_(data_offset),
        cancel_(cancel),
        budget_(memory_budget(workers)),
        lookahead_(jobs_ahead_per_image(workers)) {
    for (int i = 0; i < workers; ++i) {
      auto worker = Thread::try_start([this] { work(); });
      if (!worker) break;  // go on with the workers there are
      workers_.push_back(std::move(*worker));
    }
  }
  ~Scheduler() { stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ends the workers once their jobs have ended (cancelled, if the run is).
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    workers_.clear();
  }

  bool has_workers() const { return !workers_.empty(); }

  // Lets the workers take the operations of `work`, until retired.
  void add(PartitionWork& work) {
    {
      const std::lock_guard lock(mutex_);
      for (const InstallOperation& operation : work.partition().operations()) {
        work.blocks_not_started += blocks_of(operation);
      }
      works_.push_back(&work);
    }
    work_ready_.notify_all();
  }
  // Once the writer of `work` has ended: workers take none of its operations
  // and give up those they are decoding.
  void retire(PartitionWork& work) {
    std::deque<std::shared_ptr<Job>> jobs;  // let go of outside the lock
    {
      const std::lock_guard lock(mutex_);
      works_.erase(std::remove(works_.begin(), works_.end(), &work),
                   works_.end());
      jobs.swap(work.started);
    }
    for (const auto& job : jobs) job->abandoned.store(true);
  }

  // For the writer of `work`, which needs operation `index`: the job a worker
  // has started for it, or null when none has, and the writer is to decode
  // it itself.
  std::shared_ptr<Job> job_for_writer(PartitionWork& work, int index) {
    const std::lock_guard lock(mutex_);
    if (work.next_to_start == index) {
      start_next(work);
      return nullptr;
    }
    return work.started.front();
  }
  void taken(PartitionWork& work) {
    std::shared_ptr<Job> job;  // let go of outside the lock
    {
      const std::lock_guard lock(mutex_);
      job = std::move(work.started.front());
      work.started.pop_front();
    }
    work_ready_.notify_one();
  }

  // A piece of output that counts in the budget while it lives. Its buffer
  // is used again for later pieces: allocating and dropping a fresh one for
  // every piece costs more than digesting it.
  SharedPiece make_piece(std::span<const char> bytes) {
    std::unique_ptr<std::string> buffer;
    {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<std::string>();
      buffer->reserve(kOutputPiece);
    }
    buffer->assign(bytes.data(), bytes.size());
    const std::uint64_t size = bytes.size();
    take(size);
    // Should the control block not be had, shared_ptr calls the deleter.
    return SharedPiece(buffer.release(),
                       [this, size](const std::string* piece) {
                         recycle(const_cast<std::string*>(piece), size);
                       });
  }

 private:
  // An operation's destination blocks, each extent counted up to 2^32 so
  // that sums cannot wrap: a weight for the order of work, nothing more.
  static std::uint64_t blocks_of(const InstallOperation& operation) {
    std::uint64_t blocks = 0;
    for (const Extent& extent : operation.dst_extents()) {
      blocks += std::min<std::uint64_t>(extent.num_blocks(), UINT32_MAX);
    }
    return blocks;
  }

  void take(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    used_ += bytes;
  }
  // Workers are alike: when one cannot start anything, none can, so one is
  // enough to wake.
  void give_back(std::uint64_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    work_ready_.notify_one();
  }
  void recycle(std::string* piece, std::uint64_t size) {
    std::unique_ptr<std::string> buffer(piece);
    {
      const std::lock_guard lock(mutex_);
      used_ -= size;
      if (spare_.size() < kSparePieces && buffer->capacity() >= kOutputPiece) {
        spare_.push_back(std::move(buffer));
      }
    }
    work_ready_.notify_one();
  }

  // Under the lock: marks the next operation of `work` as started.
  void start_next(PartitionWork& work) {
    const InstallOperation& operation =
        work.partition().operations()[work.next_to_start];
    work.blocks_not_started -=
        std::min(work.blocks_not_started, blocks_of(operation));
    ++work.next_to_start;
  }

  static constexpr std::uint64_t kLeftToWriter = UINT64_MAX;

  // Under the lock: the cost of the next operation of `work`.
  std::uint64_t next_cost(PartitionWork& work) const {
    if (work.costed != work.next_to_start) {
      const InstallOperation& operation =
          work.partition().operations()[work.next_to_start];
      const std::uint64_t stored = archive_.bytes_available(
          data_offset_ + operation.data_offset(), operation.data_length());
      // Plain stored data read twice is left to the writer, which digests
      // the image during the first reading.
      work.next_cost = operation.type() == InstallOperation::REPLACE &&
                               stored > kHeldStoredData
                           ? kLeftToWriter
                           : operation_cost(operation, stored);
      work.costed = work.next_to_start;
    }
    return work.next_cost;
  }

  // Under the lock: the work whose next operation a worker should start now,
  // and that operation's cost; the work with the most output not yet
  // started goes first, as its image will take longest.
  PartitionWork* choose(std::uint64_t& cost) {
    PartitionWork* best = nullptr;
    for (PartitionWork* work : works_) {
      if (work->next_to_start >= work->partition().operations_size() ||
          work->started.size() >= lookahead_) {
        continue;
      }
      if (best != nullptr &&
          work->blocks_not_started <= best->blocks_not_started) {
        continue;
      }
      const std::uint64_t this_cost = next_cost(*work);
      if (this_cost == kLeftToWriter ||
          (used_ > 0 && used_ + this_cost > budget_)) {
        continue;
      }
      best = work;
      cost = this_cost;
    }
    return best;
  }

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      PartitionWork* work = nullptr;
      std::uint64_t cost = 0;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] {
          return stopping_ || (work = choose(cost)) != nullptr;
        });
        if (stopping_) return;
        const int index = work->next_to_start;
        const InstallOperation& operation =
            work->partition().operations()[index];
        try {
          job = std::make_shared<Job>(operation,
                                      where_operation(work->partition(), index),
                                      work->turn(), !work->file().regular());
        } catch (const std::bad_alloc&) {
          continue;  // the writer decodes the operation itself
        }
        start_next(*work);
        work->started.push_back(job);
        used_ += cost;
      }
      run(*job);
      give_back(cost);
    }
  }

  void run(Job& job) noexcept {
    std::exception_ptr outcome;
    try {
      OperationHooks hooks;
      hooks.check_cancelled = [&] { job.check_wanted(cancel_); };
      hooks.wait_for_memory = [&] { job.wait_for_turn(cancel_); };
      hooks.verify_first = job.verify_first;
      data_for_op(
          job.operation, archive_, data_offset_, job.where,
          [&](std::span<const char> bytes) {
            job.push(make_piece(bytes), cancel_);
          },
          hooks);
    } catch (...) {
      outcome = current_failure(job.where);
    }
    if (const InjectedFaults* faults = injected_faults();
        faults != nullptr && faults->operation_done) {
      faults->operation_done(job.where);
    }
    job.finish(std::move(outcome));
  }

  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
  const CancelFlag& cancel_;
  const std::uint64_t budget_;
  const std::size_t lookahead_;  // started jobs per image at most

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::uint64_t used_ = 0;
  std::vector<PartitionWork*> works_;
  std::vector<std::unique_ptr<std::string>> spare_;  // buffers of pieces
  bool stopping_ = false;
  std::vector<Thread> workers_;  // last: they use all of the above
};

PartitionWork::PartitionWork(const PartitionUpdate& partition,
                             std::unique_ptr<ImageFile> file,
                             Scheduler* scheduler, const ArchiveFile& archive,
                             std::uint64_t data_offset,
                             const CancelFlag& cancel, bool turn_has_come)
    : partition_(partition),
      file_(std::move(file)),
      scheduler_(scheduler),
      archive_(archive),
      data_offset_(data_offset),
      cancel_(cancel),
      turn_(std::make_shared<std::atomic<bool>>(turn_has_come)) {}

bool PartitionWork::start() {
  writer_ = Thread::try_start([this] { write_image(nullptr); });
  return writer_.has_value();
}

void PartitionWork::wait(const std::function<void()>& tick) {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (changed_.wait_for(lock, kProgressTick) == std::cv_status::timeout &&
        tick) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  lock.unlock();
  writer_.reset();
}

void PartitionWork::write_image(const std::function<void()>& tick) noexcept {
  std::exception_ptr failure;
  std::string digest;
  try {
    ImageDigest image_digest(cancel_, where_partition(partition_),
                             scheduler_ != nullptr);
    for (int i = 0; i < partition_.operations_size(); ++i) {
      write_operation(i, image_digest, tick);
    }
    digest = image_digest.finish();
  } catch (...) {
    failure = current_failure(where_partition(partition_));
  }
  if (scheduler_ != nullptr) scheduler_->retire(*this);
  {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
    digest_ = std::move(digest);
    done_ = true;
  }
  changed_.notify_all();
}

void PartitionWork::put(ImageDigest& digest, SharedPiece piece, bool digested,
                        const std::function<void()>& tick) {
  cancel_.check();
  if (const InjectedFaults* faults = injected_faults();
      faults != nullptr && faults->write) {
    faults->write(file_->name(), file_->size());
  }
  file_->write(*piece);
  if (digested) digest.update(std::move(piece));
  written_.store(file_->size());
  if (tick) tick();
}

void PartitionWork::write_operation(int index, ImageDigest& digest,
                                    const std::function<void()>& tick) {
  OperationOutput output(*file_);
  const std::shared_ptr<Job> job =
      scheduler_ != nullptr ? scheduler_->job_for_writer(*this, index)
                            : nullptr;
  if (job == nullptr) {
    const InstallOperation& operation = partition_.operations()[index];
    const std::string where = where_operation(partition_, index);
    const auto piece_of = [&](std::span<const char> bytes) {
      return scheduler_ != nullptr ? scheduler_->make_piece(bytes)
                                   : std::make_shared<const std::string>(
                                         bytes.data(), bytes.size());
    };
    OperationHooks hooks;
    hooks.check_cancelled = [this] { cancel_.check(); };
    hooks.verify_first = !file_->regular();
    hooks.wait_for_memory = [this] {
      while (!turn_->load()) {
        cancel_.check();
        std::this_thread::sleep_for(CancelFlag::kCancelPoll);
      }
    };
    // Stored data read twice goes to the image digest during its first
    // reading, beside its own digest, rather than after it. The output then
    // needs no digest: if the stored data fails its check, so does the image.
    bool digested_on_reading = false;
    hooks.stored_tap = [&](std::span<const char> bytes) {
      digested_on_reading = true;
      digest.update(piece_of(bytes));
    };
    data_for_op(
        operation, archive_, data_offset_, where,
        [&](std::span<const char> bytes) {
          put(digest, piece_of(bytes), !digested_on_reading, tick);
        },
        hooks);
  } else {
    job->take();
    SharedPiece piece;
    while (job->pop(piece, cancel_)) put(digest, std::move(piece), true, tick);
    scheduler_->taken(*this);
    if (job->failure) std::rethrow_exception(job->failure);
  }
  output.commit();
}

// The run: partitions in turn, the later ones worked on ahead.
class Engine {
 public:
  Engine(const ArchiveFile& archive, std::uint64_t data_offset,
         ExtractReporter& reporter)
      : archive_(archive), data_offset_(data_offset), reporter_(reporter) {
    check_libraries();
    const InjectedFaults* faults = injected_faults();
    const int cpus = faults != nullptr && faults->workers > 0 ? faults->workers
                                                              : usable_cpus();
    // On one CPU everything is done on this thread: other threads would
    // only take turns with it.
    if (cpus > 1) {
      scheduler_ =
          std::make_unique<Scheduler>(archive, data_offset, cpus, cancel_);
      max_ahead_ = images_ahead(cpus);
    }
  }
  // A run that ends by a failure ends all work in flight first.
  ~Engine() {
    cancel_.set();
    if (scheduler_) scheduler_->stop();
    ahead_.clear();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void run(const DeltaArchiveManifest& manifest,
           const std::optional<std::string>& only_name);
  void dump_in_place(const PartitionUpdate& partition);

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
  void plan_ahead();
  void tick();
  std::uint64_t done_bytes() const;
  void wait(PartitionWork& work) {
    work.wait([this] { tick(); });
  }

  CancelFlag cancel_;  // first: outlives everything that looks at it
  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
  ExtractReporter& reporter_;
  std::unique_ptr<Scheduler> scheduler_;  // none on one CPU
  std::size_t max_ahead_ = 0;

  // Partitions that may be worked on ahead, by index, and those started.
  const DeltaArchiveManifest* manifest_ = nullptr;
  std::vector<std::uint64_t> candidates_;  // image size, or 0 once ruled out
  int turn_ = -1;
  std::map<int, std::unique_ptr<PartitionWork>> ahead_;
  PartitionWork* in_place_ = nullptr;
  std::uint64_t completed_bytes_ = 0;
  std::uint64_t reported_bytes_ = 0;
};

void Engine::run(const DeltaArchiveManifest& manifest,
                 const std::optional<std::string>& only_name) {
  const auto& partitions = manifest.partitions();
  manifest_ = &manifest;
  candidates_.assign(static_cast<std::size_t>(partitions.size()), 0);
  std::uint64_t total = 0;
  std::set<std::string> names;
  for (int i = 0; i < partitions.size(); ++i) {
    const PartitionUpdate& partition = partitions[i];
    const std::string& name = partition.partition_name();
    if (only_name && name != *only_name) continue;
    const std::uint64_t size = image_size(partition, manifest.block_size());
    total = UINT64_MAX - total < size ? UINT64_MAX : total + size;
    // An image whose name repeats an earlier one is written in place.
    const bool repeated = !names.insert(name).second;
    if (scheduler_ && !repeated && is_plain_name(name) &&
        !partition_fault(partition)) {
      candidates_[i] = std::max<std::uint64_t>(size, 1);
    }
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
  candidates_[index] = 0;
  plan_ahead();
  if (const auto found = ahead_.find(index); found != ahead_.end()) {
    PartitionWork& work = *found->second;
    work.set_turn();
    wait(work);
    if (work.succeeded() &&
        work.digest() == partition.new_partition_info().hash() &&
        work.file().link()) {
      completed_bytes_ += work.written();
      const auto done = std::move(found->second);
      ahead_.erase(found);
      done->file().close();
      return;
    }
    // Whatever went wrong ahead is met again, in place.
    ahead_.erase(found);
  }
  dump_in_place(partition);
}

void Engine::dump_in_place(const PartitionUpdate& partition) {
  const std::string& name = partition.partition_name();
  check_name(name);
  auto file =
      std::make_unique<ImageFile>(name + std::string(kImageSuffix), archive_);
  ImageFile& image = *file;
  PartitionWork work(partition, std::move(file), scheduler_.get(), archive_,
                     data_offset_, cancel_, true);
  in_place_ = &work;
  // Declared after `work`, so it runs before `work` goes: a run ended here
  // by a failure of its own (in the reporter) ends the writer too.
  struct Forget {
    Engine& engine;
    PartitionWork& work;
    ~Forget() {
      if (!work.done()) engine.cancel_.set();
      engine.in_place_ = nullptr;
    }
  } const forget{*this, work};
  if (scheduler_) scheduler_->add(work);
  if (scheduler_ && work.start()) {
    wait(work);
  } else {
    work.write_here([this] { tick(); });
  }
  work.rethrow_failure();
  completed_bytes_ += work.written();
  image.close();
  if (work.digest() != partition.new_partition_info().hash()) {
    throw CheckFailure(std::string(kPartitionHashMismatch),
                       where_partition(partition));
  }
}

void Engine::plan_ahead() {
  if (!scheduler_ || !scheduler_->has_workers()) return;
  for (;;) {
    std::size_t in_progress = 0;
    for (const auto& [index, work] : ahead_) {
      if (!work->done()) ++in_progress;
    }
    if (in_progress >= max_ahead_ || ahead_.size() >= kMaxPendingAhead) return;
    // The largest image first: its digest is the longest chain of work.
    int best = -1;
    for (int i = turn_ + 1; i < static_cast<int>(candidates_.size()); ++i) {
      if (candidates_[i] > 0 &&
          (best < 0 || candidates_[i] > candidates_[best])) {
        best = i;
      }
    }
    if (best < 0) return;
    candidates_[best] = 0;
    const PartitionUpdate& partition = manifest_->partitions()[best];
    const std::string name =
        partition.partition_name() + std::string(kImageSuffix);
    // Only a name that does not exist yet is written ahead: an existing one
    // may be anything (the archive, a link, a device), and is written in
    // place at its turn.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) continue;
    auto file = ImageFile::unnamed(name);
    if (!file) {
      // The file system cannot make unnamed files: no work ahead at all.
      std::fill(candidates_.begin(), candidates_.end(), 0);
      return;
    }
    auto work = std::make_unique<PartitionWork>(partition, std::move(file),
                                                scheduler_.get(), archive_,
                                                data_offset_, cancel_, false);
    scheduler_->add(*work);
    if (!work->start()) {
      scheduler_->retire(*work);
      return;  // no thread for it: the partition is written at its turn
    }
    ahead_.emplace(best, std::move(work));
  }
}

std::uint64_t Engine::done_bytes() const {
  std::uint64_t done = completed_bytes_;
  if (in_place_ != nullptr) done += in_place_->written();
  for (const auto& [index, work] : ahead_) done += work->written();
  return done;
}

void Engine::tick() {
  // Work ahead that is dropped takes its bytes with it; the figure shown
  // stays where it was until the run passes it again.
  reported_bytes_ = std::max(reported_bytes_, done_bytes());
  reporter_.progress(reported_bytes_);
  plan_ahead();
}

}  // namespace

void extract_partitions(const DeltaArchiveManifest& manifest,
                        const ArchiveFile& archive, std::uint64_t data_offset,
                        const std::optional<std::string>& only_name,
                        ExtractReporter& reporter) {
  Engine engine(archive, data_offset, reporter);
  engine.run(manifest, only_name);
}

void dump_part(const PartitionUpdate& partition, const ArchiveFile& archive,
               std::uint64_t data_offset, ExtractReporter& reporter) {
  Engine engine(archive, data_offset, reporter);
  reporter.run_started(image_size(
      partition, DeltaArchiveManifest::default_instance().block_size()));
  reporter.extraction_started(partition);
  const EndReport end_report(reporter);
  engine.dump_in_place(partition);
}

}  // namespace crau
