#ifndef CRAU_EXTRACT_IMAGE_DIGEST_H_
#define CRAU_EXTRACT_IMAGE_DIGEST_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "extract/cancellation.h"
#include "extract/output_piece.h"
#include "extract/sha256.h"
#include "extract/threads.h"

namespace crau {

// The SHA-256 digest of one image, fed its pieces in order. It runs on a
// thread of its own when `threaded` and one can be started, so that
// digesting an image overlaps producing and writing it; at most kDigestQueue
// bytes of pieces wait for it, and update() waits beyond that. Otherwise
// each piece is digested in update() itself.
class ImageDigest {
 public:
  ImageDigest(const CancelFlag& cancel, std::string where, bool threaded);
  ~ImageDigest();  // abandons the digest and waits for its thread
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;

  // Throws what the digest met (SystemFailure, named by `where`), or
  // Cancelled.
  void update(SharedPiece piece);
  // The 32 raw digest bytes of all pieces. Call once. Throws as update().
  std::string finish();

 private:
  void take(const std::string& piece);
  void digest_pieces() noexcept;

  const CancelFlag& cancel_;
  const std::string partition_;
  const std::string where_;
  Sha256 digest_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SharedPiece> pending_;
  std::size_t queued_ = 0;
  bool finishing_ = false;  // no more pieces will come
  bool abandoned_ = false;  // the digest is no longer wanted
  bool done_ = false;       // the thread has ended: `failure_` or `result_`
  std::exception_ptr failure_;
  std::string result_;
  std::optional<Thread> thread_;  // last: started once all above is set up
};

}  // namespace crau

#endif  // CRAU_EXTRACT_IMAGE_DIGEST_H_
