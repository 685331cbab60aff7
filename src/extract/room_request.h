#ifndef CRAU_EXTRACT_ROOM_REQUEST_H_
#define CRAU_EXTRACT_ROOM_REQUEST_H_

// A request from the writer of the image whose turn it is, on its own
// thread, that the engine drop the work it does ahead of turn, which holds
// disk space, inodes and descriptors that the writer has just run out of.
// Owned by the engine, which serves it on the thread that runs the
// extraction.

#include <condition_variable>
#include <functional>
#include <optional>

#include "extract/cancellation.h"
#include "extract/thread_annotations.h"

namespace crau {

class RoomRequest {
 public:
  // Writer: asks, and waits for the answer: whether anything was dropped.
  // Throws Cancelled once `cancel` is set.
  bool ask(const CancelFlag& cancel) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    asked_ = true;
    answer_.reset();
    while (!answer_) cancel.wait_step(lock, changed_);
    asked_ = false;
    return *answer_;
  }

  // Engine: answers a request, if one waits, with what `drop` returns.
  void serve(const std::function<bool()>& drop) EXCLUDES(mutex_) {
    {
      const MutexLock lock(mutex_);
      if (!asked_ || answer_) return;
    }
    const bool dropped = drop();
    {
      const MutexLock lock(mutex_);
      answer_ = dropped;
    }
    changed_.notify_all();
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  bool asked_ GUARDED_BY(mutex_) = false;
  std::optional<bool> answer_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_EXTRACT_ROOM_REQUEST_H_
