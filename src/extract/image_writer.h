#ifndef CRAU_EXTRACT_IMAGE_WRITER_H_
#define CRAU_EXTRACT_IMAGE_WRITER_H_

// The writer of one partition's image: in place at its turn, or ahead of it
// into an unnamed file. Owned by the engine, which creates it, waits for its
// outcome and ends it on the thread that runs the extraction; the writing
// runs on a thread of the writer's own, or on the engine's thread when it
// calls write_here().

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive_file.h"
#include "archive/manifest.h"
#include "extract/cancellation.h"
#include "extract/image_digest.h"
#include "extract/image_file.h"
#include "extract/outcome.h"
#include "extract/output_piece.h"
#include "extract/scheduler.h"
#include "extract/thread_pool.h"

namespace crau {

// Takes the operations' outputs in order (decoding itself any operation that
// no worker has started), writes them into the image file and digests them.
// The outcome, the image's digest or what ended the writing, is kept for
// the engine.
class ImageWriter {
 public:
  // How the image is written: its blocks' size, the threads for the writing
  // and for the digest (none: this thread), whether its turn has come.
  struct Setting {
    std::uint32_t block_size = 4096;
    ThreadPool* digest_pool = nullptr;
    bool turn_has_come = false;
  };
  // `scheduler` is null when the run has no workers.
  ImageWriter(const PartitionUpdate& partition, std::unique_ptr<ImageFile> file,
              Scheduler* scheduler, const ArchiveFile& archive,
              std::uint64_t data_offset, const CancelFlag& cancel,
              Setting setting);
  // Waits for the writing, if it runs on a thread; the image leaves the
  // scheduler.
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Writes the image on a thread of `pool`; returns false when it has none
  // for it.
  bool start(ThreadPool& pool);
  // Writes the image on this thread, calling `tick` after each piece.
  void write_here(const std::function<void()>& tick) { write_image(tick); }
  // Waits for the outcome, calling `tick` every kProgressTick meanwhile.
  void wait(const std::function<void()>& tick);
  bool done() const { return outcome_.is_set(); }

  // After wait(): whether the image was written whole; its digest; what
  // ended it otherwise.
  bool succeeded() const { return !outcome_.failed(); }
  const std::string& digest() const { return outcome_.value(); }
  void rethrow_failure() const { outcome_.value(); }
  bool out_of_memory() const { return is_out_of_memory(outcome_.failure()); }

  // Engine: the image is no longer wanted; the writing ends soon after.
  void cancel() { cancel_.set(); }
  // Engine: the image's turn has come.
  void set_turn() { turn_->store(true); }
  ImageFile& file() { return *file_; }
  // Any thread: the bytes written so far.
  std::uint64_t written() const { return written_.load(); }
  const PartitionUpdate& partition() const { return partition_; }

 private:
  void write_image(const std::function<void()>& tick) noexcept;
  void write_operation(int index, ImageDigest& digest,
                       const std::function<void()>& tick);
  void decode_here(int index, ImageDigest& digest,
                   const std::function<void()>& tick);
  void put(ImageDigest& digest, SharedPiece piece, bool digested,
           const std::function<void()>& tick);

  const PartitionUpdate& partition_;
  // Written by the writing thread only, until the outcome is set; the
  // engine's afterwards.
  const std::unique_ptr<ImageFile> file_;
  Scheduler* const scheduler_;
  // The image's bookkeeping in the scheduler, from construction until the
  // writing ends: the writing thread's.
  Scheduler::Image* queue_ = nullptr;
  const ArchiveFile& archive_;
  const std::uint64_t data_offset_;
  // The run's, and set by the engine when it drops the image.
  CancelFlag cancel_;
  ThreadPool* const digest_pool_;
  // Set by the engine; read by the writing thread and the workers' jobs.
  const std::shared_ptr<std::atomic<bool>> turn_;
  // Set by the writing thread, read by the engine for progress.
  std::atomic<std::uint64_t> written_{0};
  Outcome<std::string> outcome_;  // the digest
  bool started_ = false;          // the engine's: writing on a pool thread
};

}  // namespace crau

#endif  // CRAU_EXTRACT_IMAGE_WRITER_H_
