#include "extract/pipeline.h"

#include <algorithm>

#include "extract/operation_data.h"

namespace crau {
namespace {

// Output that one operation may queue before its decoder waits.
constexpr std::size_t kQueuedOutput = std::size_t{4} << 20;

// Ends a worker whose pipeline is being torn down.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace

struct OperationPipeline::Job {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SharedPiece> pieces;
  std::size_t queued = 0;
  bool finished = false;   // the worker will add no more pieces
  bool cancelled = false;  // the pipeline no longer wants the output
  bool taken = false;      // the caller is taking this job's output
  std::uint64_t cost = 0;  // its share of kPipelineBudget
  std::packaged_task<void()> task;
  std::future<void> result;  // what the task threw, if anything

  void push(std::span<const char> piece) {
    auto shared =
        std::make_shared<const std::string>(piece.data(), piece.size());
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queued < kQueuedOutput || cancelled; });
    if (cancelled) throw Cancelled();
    queued += shared->size();
    pieces.push_back(std::move(shared));
    changed.notify_all();
  }

  void finish() {
    const std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }

  // Returns once the caller is taking this job's output.
  void wait_until_taken() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return taken || cancelled; });
    if (cancelled) throw Cancelled();
  }

  void take() {
    const std::lock_guard lock(mutex);
    taken = true;
    changed.notify_all();
  }

  void cancel() {
    const std::lock_guard lock(mutex);
    cancelled = true;
    changed.notify_all();
  }

  // The next piece, or false once the worker has finished and all is taken.
  bool pop(SharedPiece& piece) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !pieces.empty() || finished; });
    if (pieces.empty()) return false;
    piece = std::move(pieces.front());
    pieces.pop_front();
    queued -= piece->size();
    changed.notify_all();
    return true;
  }
};

OperationPipeline::OperationPipeline(const PartitionUpdate& partition,
                                     const ArchiveFile& archive,
                                     std::uint64_t data_offset,
                                     bool verify_first)
    : partition_(partition),
      archive_(archive),
      data_offset_(data_offset),
      verify_first_(verify_first),
      max_workers_(std::max(1u, std::thread::hardware_concurrency())) {}

OperationPipeline::~OperationPipeline() {
  for (const auto& job : running_) job->cancel();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void OperationPipeline::work() {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !to_run_.empty(); });
      if (stopping_) return;
      job = to_run_.front();
      to_run_.pop_front();
    }
    job->task();
  }
}

void OperationPipeline::start_more() {
  const auto& operations = partition_.operations();
  while (next_to_start_ < operations.size() && running_.size() < max_workers_) {
    const InstallOperation& operation = operations[next_to_start_];
    const std::uint64_t stored = archive_.bytes_available(
        data_offset_ + operation.data_offset(), operation.data_length());
    const std::uint64_t cost =
        std::min<std::uint64_t>(stored, kHeldStoredData) + kQueuedOutput +
        kOutputPiece +
        (operation.type() == InstallOperation::REPLACE_XZ ? kDecoderMemoryShare
                                                          : 0);
    if (!running_.empty() && reserved_ + cost > kPipelineBudget) return;

    auto job = std::make_unique<Job>();
    Job* const raw = job.get();
    raw->cost = cost;
    std::string where = "partition \"" + partition_.partition_name() +
                        "\", operation " + std::to_string(next_to_start_);
    raw->task = std::packaged_task<void()>(
        [this, raw, &operation, where = std::move(where)] {
          struct Finish {
            Job* job;
            ~Finish() { job->finish(); }
          } const finish{raw};
          data_for_op(
              operation, archive_, data_offset_, where,
              [raw](std::span<const char> piece) { raw->push(piece); },
              [raw] { raw->wait_until_taken(); }, verify_first_);
        });
    raw->result = raw->task.get_future();
    reserved_ += cost;
    running_.push_back(std::move(job));
    ++next_to_start_;
    {
      const std::lock_guard lock(mutex_);
      to_run_.push_back(raw);
    }
    work_ready_.notify_one();
    // Every job not yet taken has a worker to run it, so the one the caller
    // waits for is never stuck behind others waiting for queue room.
    if (workers_.size() < running_.size()) {
      workers_.emplace_back([this] { work(); });
    }
  }
}

void OperationPipeline::take_next(
    const std::function<void(const SharedPiece&)>& sink) {
  start_more();
  Job& job = *running_.front();
  job.take();
  SharedPiece piece;
  while (job.pop(piece)) sink(piece);
  job.result.get();  // the operation's own failure, raised here in turn
  reserved_ -= job.cost;
  running_.pop_front();
}

}  // namespace crau
