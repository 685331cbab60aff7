// One image's writer: owned by the engine on the thread that runs the
// extraction; write_image() runs on a pool thread or on the engine's own
// (see image_writer.h).

#include "extract/image_writer.h"

#include <string>

#include "base/failure.h"
#include "extract/job.h"
#include "rebuild/decoders.h"
#include "rebuild/fault_injection.h"
#include "rebuild/operation_data.h"
#include "rebuild/where.h"

namespace crau {

ImageWriter::ImageWriter(const PartitionUpdate& partition,
                         std::unique_ptr<ImageFile> file, const DataBlob& blob,
                         const Cancellation& run, Setting setting)
    : partition_(partition),
      blob_(blob),
      cancel_(&run),
      turn_([&] {
        auto turn = std::make_shared<Flag>();
        if (setting.turn_has_come) turn->set();
        return turn;
      }()),
      digest_pool_(setting.digest_pool),
      file_(std::move(file)),
      scheduler_(setting.scheduler),
      index_(setting.index),
      block_size_(setting.block_size),
      workers_take_(setting.workers_take),
      held_(std::move(setting.held)) {}

ImageWriter::~ImageWriter() {
  // The outcome is the writing's last act: once it is set, the pool's
  // thread no longer touches this writer.
  if (pool_ != nullptr) outcome_.wait();
}

void ImageWriter::set_turn() {
  turn_->set();
  if (scheduler_ != nullptr) scheduler_->turn_came(*turn_);
  // A writing that still waits for a thread starts now: the turns wait
  // for it.
  if (pool_ != nullptr) pool_->hurry(ticket_);
}

bool ImageWriter::start(ThreadPool& pool) {
  const std::optional<std::uint64_t> ticket = pool.try_post(
      [this] { write_image(nullptr); }, static_cast<std::uint64_t>(index_));
  if (!ticket) return false;
  pool_ = &pool;
  ticket_ = *ticket;
  if (turn_->is_set()) pool.hurry(ticket_);
  return true;
}

void ImageWriter::write_here(const std::function<void()>& tick) {
  write_image(tick);
}

void ImageWriter::write_image(const std::function<void()>& tick) noexcept {
  const std::string where = where_partition(partition_);
  std::exception_ptr failure;
  std::string digest;
  try {
    // Dropped while it waited for a thread.
    cancel_.check();
    // An image written ahead has its file made here, off the engine's
    // thread; a file system that makes none leaves the image to its turn.
    if (file_ == nullptr) {
      file_ = ImageFile::unnamed(partition_.partition_name() +
                                 std::string(kImageSuffix));
      if (file_ == nullptr) {
        no_unnamed_file_.store(true);
        throw SystemFailure("no file without a name");
      }
    }
    if (scheduler_ != nullptr) {
      // An image with a digest thread of its own is a long chain.
      queue_ = &scheduler_->add(partition_, index_, digest_pool_ != nullptr,
                                block_size_, turn_, cancel_, file_->regular(),
                                workers_take_);
    }
    ImageDigest image_digest(cancel_, where, digest_pool_);
    for (int i = 0; i < partition_.operations_size(); ++i) {
      write_operation(i, image_digest, tick);
    }
    digest = image_digest.finish();
    file_->writes_done();
  } catch (...) {
    failure = current_failure(where);
  }
  job_.reset();
  output_ = {};
  if (queue_ != nullptr) scheduler_->retire(queue_);
  if (!tick) drop_kept_output();  // a pool thread's, counted in held_
  held_.reset();
  if (failure) {
    file_.reset();  // closed, with what it holds
    outcome_.fail(std::move(failure));
  } else {
    outcome_.succeed({std::move(digest), std::move(file_)});
  }
}

void ImageWriter::put(ImageDigest& digest, SharedPiece piece, bool digested,
                      const std::function<void()>& tick) {
  write_bytes(*piece, tick);
  if (digested) digest.update(std::move(piece));
}

void ImageWriter::write_bytes(std::string_view bytes,
                              const std::function<void()>& tick) {
  cancel_.check();
  if (const InjectedFaults* faults = injected_faults();
      faults != nullptr && faults->write) {
    faults->write(file_->name(), file_->size());
  }
  file_->write(bytes);
  written_.store(file_->size());
  if (tick) tick();
}

void ImageWriter::write_operation(int index, ImageDigest& digest,
                                  const std::function<void()>& tick) {
  OperationOutput output(*file_);
  std::optional<Scheduler::Charge> own;
  // A worker's job covers a run of operations, from the first to ask for.
  if (job_ == nullptr && scheduler_ != nullptr) {
    job_ = scheduler_->job_for_writer(*queue_, index, own);
    if (job_ != nullptr) job_->claim();
  }
  if (job_ == nullptr) {
    decode_here(index, digest, own, tick);
  } else {
    const std::shared_ptr<Job> job = job_;
    const bool ended = write_from_job(*job, digest, tick);
    if (index == job->last() || !ended) {
      job_.reset();
      scheduler_->job_written(*queue_);
    }
    if (!ended) job->rethrow_failure();
  }
  output.commit();
}

bool ImageWriter::write_from_job(Job& job, ImageDigest& digest,
                                 const std::function<void()>& tick) {
  for (;;) {
    if (next_end_ == output_.ends.size()) {
      output_ = {};
      next_end_ = 0;
      written_of_output_ = 0;
      if (!job.pop(output_)) return false;
      if (output_.ends.empty()) {
        put(digest, std::move(output_.piece), true, tick);
        continue;
      }
      // Output of several operations is digested whole, then written an
      // operation at a time, so that a write that fails leaves the image
      // as it leaves it when the operations come one by one.
      if (output_.piece != nullptr && !output_.piece->empty()) {
        digest.update(output_.piece);
      }
    }
    const std::uint32_t end = output_.ends[next_end_++];
    if (end > written_of_output_) {
      write_bytes(std::string_view(*output_.piece)
                      .substr(written_of_output_, end - written_of_output_),
                  tick);
      written_of_output_ = end;
    }
    return true;
  }
}

void ImageWriter::decode_here(int index, ImageDigest& digest,
                              std::optional<Scheduler::Charge>& own,
                              const std::function<void()>& tick) {
  const auto piece_of = [&](std::span<const char> bytes) {
    return own ? scheduler_->make_piece(bytes, *own)
               : std::make_shared<const std::string>(bytes.data(),
                                                     bytes.size());
  };
  OperationHooks hooks;
  hooks.check_cancelled = [this] { cancel_.check(); };
  hooks.verify_first = !file_->regular();
  hooks.wait_for_memory = [this] { wait_until_set(*turn_, cancel_); };
  if (own) {
    hooks.decoder_memory = [&](std::uint64_t bytes) {
      own->decoder_takes(bytes);
    };
  }
  // Stored data read twice goes to the image digest during its first
  // reading, beside its own digest, rather than after it. The output then
  // needs no digest: if the stored data fails its check, so does the image.
  bool digested_on_reading = false;
  hooks.stored_tap = [&](std::span<const char> bytes) {
    digested_on_reading = true;
    digest.update(piece_of(bytes));
  };
  blob_.output_of(
      partition_.operations()[index], where_operation(partition_, index),
      [&](std::span<const char> bytes) {
        put(digest, piece_of(bytes), !digested_on_reading, tick);
      },
      hooks);
}

}  // namespace crau
