#ifndef CRAU_EXTRACT_BACKGROUND_DIGEST_H_
#define CRAU_EXTRACT_BACKGROUND_DIGEST_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace crau {

// A piece of output shared between the image writer and the digest.
using SharedPiece = std::shared_ptr<const std::string>;

// SHA-256 over pieces handed over in order, computed on a thread of its own
// so that digesting an image overlaps writing it. At most kQueuedBytes of
// pieces wait for the digest; update() waits beyond that.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kQueuedBytes = std::size_t{16} << 20;

  BackgroundSha256();
  ~BackgroundSha256();  // abandons the digest and waits for the thread
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(SharedPiece piece);
  // The 32 raw digest bytes of all pieces. Call once. Throws SystemFailure
  // if OpenSSL failed.
  std::string finish();

 private:
  std::string digest_pieces();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SharedPiece> pending_;
  std::size_t queued_ = 0;
  bool finishing_ = false;  // no more pieces will come
  bool abandoned_ = false;  // the digest is no longer wanted
  std::future<std::string> digest_;
};

}  // namespace crau

#endif  // CRAU_EXTRACT_BACKGROUND_DIGEST_H_
