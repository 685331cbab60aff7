/*
 * Feeds a queue of shared pieces from the writing thread to a worker that hashes them in order.
 * One mutex guards the queue, the byte count and both flags; one condition variable wakes both
 * sides.
 */
#include "extract/background_digest.h"

#include "extract/sha256.h"

namespace crau {

// digest_ is declared last, so the members the thread uses exist before it starts.
BackgroundSha256::BackgroundSha256()
    : digest_(
          std::async(std::launch::async, [this] { return digest_pieces(); })) {}

BackgroundSha256::~BackgroundSha256() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  if (digest_.valid()) digest_.wait();
}

void BackgroundSha256::update(SharedPiece piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_ < kQueuedBytes; });
  queued_ += piece->size();
  pending_.push_back(std::move(piece));
  changed_.notify_all();
}

std::string BackgroundSha256::finish() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  return digest_.get();
}

std::string BackgroundSha256::digest_pieces() {
  Sha256 digest;
  for (;;) {
    SharedPiece piece;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(
          lock, [&] { return abandoned_ || finishing_ || !pending_.empty(); });
      if (abandoned_) return {};
      if (pending_.empty()) break;  // finishing, and all pieces digested
      piece = std::move(pending_.front());
      pending_.pop_front();
    }
    digest.update(*piece);
    {
      const std::lock_guard lock(mutex_);
      // Bytes leave the count only after hashing, so the piece in hand still counts against
      // kQueuedBytes.
      queued_ -= piece->size();
    }
    changed_.notify_all();
  }
  return digest.finish();
}

}  // namespace crau
