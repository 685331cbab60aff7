// One image's digest: owned by its writer, which calls update() and
// finish(); digest_pieces() runs on a pool thread (see image_digest.h).

#include "extract/image_digest.h"

#include <optional>

#include "extract/run_sizes.h"
#include "rebuild/fault_injection.h"

namespace crau {

ImageDigest::ImageDigest(const Cancellation& cancel, std::string where,
                         ThreadPool* pool)
    : cancel_(cancel),
      where_(std::move(where)),
      digest_where_(where_ + ": image digest") {
  threaded_ = pool != nullptr &&
              pool->try_post([this] { digest_pieces(); }).has_value();
}

ImageDigest::~ImageDigest() {
  if (!threaded_) return;
  const MutexLock lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
  while (!stopped_) changed_.wait();
}

void ImageDigest::update(SharedPiece piece) {
  if (!threaded_) {
    digest_piece(*piece);
    return;
  }
  bool stopped = false;
  // The cancellation is watched only once the writer is to wait: a watch
  // takes the lock of every notifier's list.
  std::optional<Watch> cancelled;
  for (;;) {
    {
      const MutexLock lock(mutex_);
      if (queued_ < kDigestQueue || stopped_) {
        stopped = stopped_;
        if (!stopped) {
          queued_ += piece->size();
          pending_.push_back(std::move(piece));
        }
        break;
      }
      if (cancelled) {
        while (queued_ >= kDigestQueue && !stopped_) {
          cancel_.check();
          changed_.wait();
        }
        continue;
      }
    }
    cancelled.emplace(cancel_.notifier(), changed_);
  }
  changed_.notify_all();
  // The digest stops early only when it has failed: the writer learns it
  // here.
  if (stopped) outcome_.value();
}

std::string ImageDigest::finish() {
  if (!threaded_) return digest_.finish();
  {
    const MutexLock lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  outcome_.wait(cancel_);
  return outcome_.value();
}

void ImageDigest::digest_piece(const std::string& piece) {
  if (const InjectedFaults* faults = injected_faults();
      faults != nullptr && faults->digest) {
    faults->digest(where_);
  }
  digest_.update(piece);
}

void ImageDigest::digest_pieces() noexcept {
  try {
    digest_queue();
  } catch (...) {
    outcome_.fail(current_failure(digest_where_));
  }
  // Woken under the lock: the destructor may end the digest once it sees
  // this.
  const MutexLock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void ImageDigest::digest_queue() {
  for (;;) {
    SharedPiece piece;
    {
      const MutexLock lock(mutex_);
      while (!abandoned_ && !finishing_ && pending_.empty()) {
        changed_.wait();
      }
      if (abandoned_) return;
      if (pending_.empty()) break;  // finishing, and all pieces digested
      piece = std::move(pending_.front());
      pending_.pop_front();
    }
    digest_piece(*piece);
    const std::size_t size = piece->size();
    piece.reset();  // its memory goes back before the queue takes more
    {
      const MutexLock lock(mutex_);
      queued_ -= size;
    }
    changed_.notify_all();
  }
  outcome_.succeed(digest_.finish());
}

}  // namespace crau
