#ifndef CRAU_EXTRACT_IMAGE_WRITER_H_
#define CRAU_EXTRACT_IMAGE_WRITER_H_

// The writer of one partition's image: in place at its turn, or ahead of it
// into an unnamed file. Owned by the engine, which creates it, waits for its
// outcome and ends it on the thread that runs the extraction; the writing
// runs on a thread of the engine's writer pool (start()), or on the engine's
// thread (write_here()), and there makes the unnamed file and registers the
// image with the scheduler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/manifest.h"
#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/outcome.h"
#include "base/thread_pool.h"
#include "extract/image_digest.h"
#include "extract/scheduler.h"
#include "rebuild/image_file.h"
#include "rebuild/operation_data.h"
#include "rebuild/output_piece.h"

namespace crau {

// What a writer hands the engine once the image is written whole: its
// digest, and the file, which is the engine's from then on.
struct WrittenImage {
  std::string digest;
  std::unique_ptr<ImageFile> file;
};

// Takes the operations' outputs in order (decoding itself any operation that
// no worker has started), writes them into the image file and digests them.
// The outcome, the written image or what ended the writing, is kept for the
// engine; a writing that fails closes the file itself.
class ImageWriter {
 public:
  // How the image is written: its blocks' size, the scheduler (none: the
  // writer decodes every operation, outside any budget) and whether its
  // workers take the image's operations (else the writer decodes them all,
  // in the budget), the threads for the digest (none: the writer's),
  // whether its turn has come, and the room it holds in the budget until its
  // writing ends.
  struct Setting {
    // The partition's index, where its turn comes among the others'.
    int index = 0;
    std::uint32_t block_size = 4096;
    Scheduler* scheduler = nullptr;
    bool workers_take = true;
    ThreadPool* digest_pool = nullptr;
    bool turn_has_come = false;
    std::unique_ptr<Scheduler::Charge> held;
  };
  // Writes `partition`'s image into `file` from `blob`, stopping once `run`
  // is set; `blob` and `run` must outlive it. A null `file`: the writing
  // first makes an unnamed one, named after the partition for its link.
  ImageWriter(const PartitionUpdate& partition, std::unique_ptr<ImageFile> file,
              const DataBlob& blob, const Cancellation& run, Setting setting);
  // Waits for the writing, if it runs on a thread; the writing has taken
  // the image out of the scheduler as it ended.
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Writes the image on a thread of `pool`, at once or, where the threads
  // that take posted tasks are all busy, once one is done, earlier
  // partitions first; at once from its turn on. Returns false when the pool
  // takes no more.
  bool start(ThreadPool& pool);
  // Writes the image on this thread, calling `tick` after each piece.
  void write_here(const std::function<void()>& tick);
  // Whether the outcome is set, and what a wait watches to learn it.
  bool done() const { return outcome_.is_set(); }
  const Notifier& notifier() const { return outcome_.notifier(); }

  // Once done: whether the image was written whole, or ran out of memory.
  bool succeeded() const { return !outcome_.failed(); }
  // Once done: whether it failed as the file system made no unnamed file.
  bool no_unnamed_file() const { return no_unnamed_file_.load(); }
  bool out_of_memory() const { return is_out_of_memory(outcome_.failure()); }
  // Once done, once: the written image, or what ended the writing thrown.
  WrittenImage take() { return outcome_.take(); }

  // Engine: the image is no longer wanted; the writing ends soon after.
  void cancel() { cancel_.set(); }
  // Engine: the image's turn has come.
  void set_turn();
  // Any thread: the bytes written so far.
  std::uint64_t written() const { return written_.load(); }

 private:
  void write_image(const std::function<void()>& tick) noexcept;
  void write_operation(int index, ImageDigest& digest,
                       const std::function<void()>& tick);
  void decode_here(int index, ImageDigest& digest,
                   std::optional<Scheduler::Charge>& own,
                   const std::function<void()>& tick);
  void put(ImageDigest& digest, SharedPiece piece, bool digested,
           const std::function<void()>& tick);
  void write_bytes(std::string_view bytes, const std::function<void()>& tick);
  // Writes what `job` gives of the operation the writing has come to; false
  // when the job ended without ending it.
  bool write_from_job(Job& job, ImageDigest& digest,
                      const std::function<void()>& tick);

  const PartitionUpdate& partition_;
  const DataBlob& blob_;
  // Beneath the run's; set by the engine when it drops the image.
  Cancellation cancel_;
  // Set by the engine; read by the writing thread and the workers' jobs.
  const std::shared_ptr<Flag> turn_;
  ThreadPool* const digest_pool_;
  // The writing's until its outcome is set, which hands it to the engine.
  std::unique_ptr<ImageFile> file_;
  // The image's bookkeeping in the scheduler: the writing's, from its start,
  // where it adds the image, until it ends and retires it.
  Scheduler* const scheduler_;
  const int index_;
  const std::uint32_t block_size_;
  const bool workers_take_;
  Scheduler::Image* queue_ = nullptr;
  // The writing's: let go of as it ends.
  std::unique_ptr<Scheduler::Charge> held_;
  // The writing thread's: the worker's job whose run of operations it is
  // writing, until it has written the last; the output taken from it
  // that holds operations not yet written, the next of its ends, and how
  // much of it has been written.
  std::shared_ptr<Job> job_;
  Job::Output output_;
  std::size_t next_end_ = 0;
  std::uint32_t written_of_output_ = 0;
  // Written by the writing thread; read by the engine for progress and for
  // the room still needed on the disk: a figure, by which nothing else is
  // handed over.
  std::atomic<std::uint64_t> written_{0};
  // Written by the writing thread before its outcome, read by the engine
  // once it is set.
  std::atomic<bool> no_unnamed_file_{false};
  Outcome<WrittenImage> outcome_;
  // The engine's: the writing runs on a thread of `pool_`, as its task
  // `ticket_`, where it has been started.
  ThreadPool* pool_ = nullptr;
  std::uint64_t ticket_ = 0;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_IMAGE_WRITER_H_
