#include "extract/image_digest.h"

#include "extract/fault_injection.h"
#include "extract/memory_budget.h"

namespace crau {

ImageDigest::ImageDigest(const CancelFlag& cancel, std::string where,
                         bool threaded)
    : cancel_(cancel),
      partition_(std::move(where)),
      where_(partition_ + ": image digest") {
  if (threaded) thread_ = Thread::try_start([this] { digest_pieces(); });
}

ImageDigest::~ImageDigest() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  thread_.reset();
}

void ImageDigest::update(SharedPiece piece) {
  if (!thread_) {
    take(*piece);
    return;
  }
  std::unique_lock lock(mutex_);
  cancel_.wait(lock, changed_, [&] { return queued_ < kDigestQueue || done_; });
  if (failure_) std::rethrow_exception(failure_);
  queued_ += piece->size();
  pending_.push_back(std::move(piece));
  changed_.notify_all();
}

std::string ImageDigest::finish() {
  if (!thread_) return digest_.finish();
  std::unique_lock lock(mutex_);
  finishing_ = true;
  changed_.notify_all();
  cancel_.wait(lock, changed_, [&] { return done_; });
  if (failure_) std::rethrow_exception(failure_);
  return result_;
}

void ImageDigest::take(const std::string& piece) {
  if (const InjectedFaults* faults = injected_faults();
      faults != nullptr && faults->digest) {
    faults->digest(partition_);
  }
  digest_.update(piece);
}

void ImageDigest::digest_pieces() noexcept {
  try {
    for (;;) {
      SharedPiece piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return abandoned_ || finishing_ || !pending_.empty();
        });
        if (abandoned_) return;
        if (pending_.empty()) break;  // finishing, and all pieces digested
        piece = std::move(pending_.front());
        pending_.pop_front();
      }
      take(*piece);
      const std::size_t size = piece->size();
      piece.reset();  // its memory goes back before the queue takes more
      {
        const std::lock_guard lock(mutex_);
        queued_ -= size;
      }
      changed_.notify_all();
    }
    std::string result = digest_.finish();
    const std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
  } catch (...) {
    const std::lock_guard lock(mutex_);
    failure_ = current_failure(where_);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace crau
