#ifndef CRAU_EXTRACT_JOB_H_
#define CRAU_EXTRACT_JOB_H_

// The hand-off of one operation's output from the worker that decodes it to
// the writer of its image. The worker calls check_wanted(), push(),
// wait_for_turn() and finish(); the writer calls claim(), pop() and
// rethrow_failure(); the scheduler, which creates it, calls abandon() when
// the image no longer wants it. Shared by the three; it lives until the last
// lets go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "archive/manifest.h"
#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/outcome.h"
#include "base/thread_annotations.h"
#include "rebuild/output_piece.h"

namespace crau {

class Job {
 public:
  // `turn`: set once the turn of the operation's image has come. `image`:
  // the image's cancellation, beneath which the job has its own.
  // `verify_first`: its image cannot be cut back, so the operation is
  // decoded to its end before any output goes out. `queue_room`: the output
  // that may wait for the writer (at least one piece is let through).
  Job(const InstallOperation& operation, std::string where,
      std::shared_ptr<const Flag> turn, const Cancellation& image,
      bool verify_first, std::uint64_t queue_room)
      : operation_(operation),
        where_(std::move(where)),
        turn_(std::move(turn)),
        cancel_(&image),
        verify_first_(verify_first),
        queue_room_(queue_room) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const InstallOperation& operation() const { return operation_; }
  const std::string& where() const { return where_; }
  bool verify_first() const { return verify_first_; }

  // Worker: throws Cancelled once the run or the image no longer wants the
  // output.
  void check_wanted() const { cancel_.check(); }
  // Worker: queues a piece, waiting while its room is taken up already.
  void push(SharedPiece piece) EXCLUDES(mutex_);
  // Worker: a decoder past its share of memory waits until its output is
  // the one being written into the image whose turn it is.
  void wait_for_turn() EXCLUDES(mutex_);
  // Worker: no more pieces come; `failure` (null on success) is the outcome.
  void finish(std::exception_ptr failure) EXCLUDES(mutex_);

  // Writer: it is writing this job's output now.
  void claim() EXCLUDES(mutex_);
  // Writer: the next piece, or false once the worker has finished and every
  // piece has been popped. Throws Cancelled once the image is.
  bool pop(SharedPiece& piece) EXCLUDES(mutex_);
  // Writer, after pop() returned false: throws what ended the operation.
  void rethrow_failure() const { outcome_.value(); }

  // Scheduler: the image no longer wants the output.
  void abandon() { cancel_.set(); }

 private:
  const InstallOperation& operation_;
  const std::string where_;
  const std::shared_ptr<const Flag> turn_;
  Cancellation cancel_;
  const bool verify_first_;
  const std::uint64_t queue_room_;
  Outcome<> outcome_;

  Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<SharedPiece> pieces_ GUARDED_BY(mutex_);
  std::size_t queued_ GUARDED_BY(mutex_) = 0;
  bool claimed_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_JOB_H_
