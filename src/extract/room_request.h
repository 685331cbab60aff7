#ifndef CRAU_EXTRACT_ROOM_REQUEST_H_
#define CRAU_EXTRACT_ROOM_REQUEST_H_

// A request from the writer of the image whose turn it is, on its own
// thread, that the engine drop the work it does ahead of turn, which holds
// disk space, inodes and descriptors that the writer has just run out of.
// Owned by the engine, which watches it and serves it on the thread that
// runs the extraction.

#include <functional>
#include <memory>

#include "base/cancellation.h"
#include "base/notifier.h"
#include "base/outcome.h"
#include "base/thread_annotations.h"

namespace crau {

class RoomRequest : public Notifier {
 public:
  // Writer: asks, and waits for the answer: whether anything was dropped.
  // Throws Cancelled once `cancel` is set.
  bool ask(const Cancellation& cancel) EXCLUDES(mutex_) {
    // Shared, so that the engine may answer a writer that no longer waits.
    const auto answer = std::make_shared<Outcome<bool>>();
    {
      const MutexLock lock(mutex_);
      asked_ = answer;
    }
    notify_watches();
    answer->wait(cancel);
    return answer->value();
  }

  // Engine: whether a request waits for its answer.
  bool asked() const EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return asked_ != nullptr;
  }

  // Engine: answers a request, if one waits, with what `drop` returns.
  void serve(const std::function<bool()>& drop) EXCLUDES(mutex_) {
    std::shared_ptr<Outcome<bool>> answer;
    {
      const MutexLock lock(mutex_);
      answer.swap(asked_);
    }
    if (answer) answer->succeed(drop());
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<Outcome<bool>> asked_ GUARDED_BY(mutex_);
};

}  // namespace crau

#endif  // CRAU_EXTRACT_ROOM_REQUEST_H_
