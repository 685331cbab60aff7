#ifndef CRAU_EXTRACT_IMAGE_DIGEST_H_
#define CRAU_EXTRACT_IMAGE_DIGEST_H_

// The SHA-256 digest of one image. Owned by the image's writer, which calls
// update() and finish() on its thread; the digesting runs on a thread of the
// engine's digest pool when the writer is given one, else in update().

#include <cstddef>
#include <deque>
#include <string>

#include "base/cancellation.h"
#include "base/outcome.h"
#include "base/thread_annotations.h"
#include "base/thread_pool.h"
#include "rebuild/output_piece.h"
#include "rebuild/sha256.h"

namespace crau {

// Fed the image's pieces in order. It runs on a thread of `pool` when one is
// given and has a thread for it, so that digesting an image overlaps
// producing and writing it; at most kDigestQueue bytes of pieces wait for
// it, and update() waits beyond that. Otherwise each piece is digested in
// update() itself. `where` names the partition in diagnostics.
class ImageDigest {
 public:
  ImageDigest(const Cancellation& cancel, std::string where, ThreadPool* pool);
  ~ImageDigest();  // abandons the digest and waits for its task to end
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;

  // Throws what the digest met (SystemFailure, named by `where`), or
  // Cancelled.
  void update(SharedPiece piece) EXCLUDES(mutex_);
  // The 32 raw digest bytes of all pieces. Call once. Throws as update().
  std::string finish() EXCLUDES(mutex_);

 private:
  void digest_piece(const std::string& piece);
  void digest_pieces() noexcept EXCLUDES(mutex_);
  void digest_queue() EXCLUDES(mutex_);

  const Cancellation& cancel_;
  const std::string where_;         // partition "NAME"
  const std::string digest_where_;  // partition "NAME": image digest
  Sha256 digest_;  // the digesting thread's, or the writer's without one
  Outcome<std::string> outcome_;  // set by the digesting thread

  Mutex mutex_;
  CondVar changed_{&mutex_};
  std::deque<SharedPiece> pending_ GUARDED_BY(mutex_);
  std::size_t queued_ GUARDED_BY(mutex_) = 0;
  bool finishing_ GUARDED_BY(mutex_) = false;  // no more pieces will come
  bool abandoned_ GUARDED_BY(mutex_) = false;  // the digest is not wanted
  bool stopped_ GUARDED_BY(mutex_) = false;    // the task takes no more
  // Whether the digest runs on a thread of the pool: set by the constructor,
  // once all above is set up.
  bool threaded_ = false;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_IMAGE_DIGEST_H_
