#ifndef CRAU_EXTRACT_JOB_H_
#define CRAU_EXTRACT_JOB_H_

// The hand-off of the output of a run of an image's operations, one after
// the other, from the worker that decodes them to the writer of the image.
// The worker calls check_wanted(), push(), end_operation(), wait_for_memory()
// and finish(); the writer calls claim(), pop() and rethrow_failure(); the
// scheduler, which creates it, calls abandon() when the image no longer wants
// it. Shared by the three; it lives until the last lets go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/outcome.h"
#include "base/thread_annotations.h"
#include "rebuild/output_piece.h"

namespace crau {

class Job {
 public:
  // Operations `first` to `last` of `partition` (which outlives the job).
  // `turn`: set once the turn of their image has come. `image`: the image's
  // cancellation, beneath which the job has its own. `verify_first`: its
  // image cannot be cut back, so each operation is decoded to its end
  // before any of its output goes out. `queue_room`: the output that may
  // wait for the writer (at least one piece is let through).
  Job(const PartitionUpdate& partition, int first, int last,
      std::shared_ptr<const Flag> turn, const Cancellation& image,
      bool verify_first, std::uint64_t queue_room)
      : partition_(partition),
        first_(first),
        last_(last),
        turn_(std::move(turn)),
        cancel_(&image),
        verify_first_(verify_first),
        queue_room_(queue_room) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const PartitionUpdate& partition() const { return partition_; }
  int first() const { return first_; }
  int last() const { return last_; }
  bool verify_first() const { return verify_first_; }

  // What the worker hands over: output, in order, and the offsets in it at
  // which operations end, in order. Output with no ends is part of the
  // operation being decoded; an operation that ends with no more output is
  // an end at 0 with no piece.
  struct Output {
    SharedPiece piece;
    std::vector<std::uint32_t> ends;
  };

  // Worker: throws Cancelled once the run or the image no longer wants the
  // output.
  void check_wanted() const { cancel_.check(); }
  // Worker: queues output, waiting while its room is taken up already.
  void push(Output output) EXCLUDES(mutex_);
  // Worker: the operation it decodes has given all of its output.
  void end_operation() EXCLUDES(mutex_);
  // Worker: a decoder past its share of memory waits until its output is
  // the one being written into the image whose turn it is.
  void wait_for_memory() EXCLUDES(mutex_);
  // Worker: no more output comes; `failure` (null once every operation has
  // ended) is what ended the operation that had not.
  void finish(std::exception_ptr failure) EXCLUDES(mutex_);

  // Writer: it is writing this job's output now.
  void claim() EXCLUDES(mutex_);
  // Writer: the next output, or false once the worker has finished and all
  // of it has been taken. Throws Cancelled once the image is.
  bool pop(Output& output) EXCLUDES(mutex_);
  // Writer, once pop() returned false before the operation it writes had
  // ended: throws what ended it.
  void rethrow_failure() const { outcome_.value(); }

  // Scheduler: the image no longer wants the output.
  void abandon() { cancel_.set(); }

  // Tests: posted by each push() that finds the room taken up, before it
  // waits for the writer.
  const EventCount& room_waits() const { return room_waits_; }

 private:
  const PartitionUpdate& partition_;
  const int first_;
  const int last_;
  const std::shared_ptr<const Flag> turn_;
  Cancellation cancel_;
  const bool verify_first_;
  const std::uint64_t queue_room_;
  Outcome<> outcome_;
  EventCount room_waits_;

  Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<Output> pieces_ GUARDED_BY(mutex_);
  std::size_t queued_ GUARDED_BY(mutex_) = 0;
  bool claimed_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_JOB_H_
