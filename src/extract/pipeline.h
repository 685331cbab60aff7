#ifndef CRAU_EXTRACT_PIPELINE_H_
#define CRAU_EXTRACT_PIPELINE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "extract/background_digest.h"
#include "extract/decoders.h"

namespace crau {

// Produces the outputs of a partition's operations on worker threads, several
// operations at a time, and hands them over strictly in operation order.
// Each operation runs data_for_op on one of the workers (one per core at
// most); its output waits in a small queue until the caller takes it, so
// memory stays bounded however large an output is: at most kPipelineBudget
// of stored data, queued output and decoder memory is in flight. An xz
// stream that needs more than kDecoderMemoryShare (a large dictionary) goes
// on only once its operation is the one being taken, so at most one such
// decoder runs at a time. `verify_first` goes to data_for_op: for an image
// that cannot be cut back, compressed data is decoded once to verify it
// before it is decoded for the output.
class OperationPipeline {
 public:
  OperationPipeline(const PartitionUpdate& partition,
                    const ArchiveFile& archive, std::uint64_t data_offset,
                    bool verify_first = false);
  // Stops the operations still running and waits for their threads.
  ~OperationPipeline();
  OperationPipeline(const OperationPipeline&) = delete;
  OperationPipeline& operator=(const OperationPipeline&) = delete;

  // Hands the output of the next operation (0, 1, ... in turn) to `sink`,
  // piece by piece, then throws what data_for_op threw for it, if anything.
  // Nothing of an operation reaches `sink` before its stored data has
  // passed its digest check.
  void take_next(const std::function<void(const SharedPiece&)>& sink);

 private:
  struct Job;
  void start_more();
  void work();

  const PartitionUpdate& partition_;
  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
  const bool verify_first_;
  const std::size_t max_workers_;
  int next_to_start_ = 0;
  std::uint64_t reserved_ = 0;
  std::deque<std::unique_ptr<Job>> running_;  // started, not yet taken

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job*> to_run_;  // started, waiting for a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Bytes of stored data, queued output and decoder memory that may be in
// flight at once.
inline constexpr std::uint64_t kPipelineBudget = std::uint64_t{256} << 20;

}  // namespace crau

#endif  // CRAU_EXTRACT_PIPELINE_H_
