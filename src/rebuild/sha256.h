#ifndef CRAU_REBUILD_SHA256_H_
#define CRAU_REBUILD_SHA256_H_

// SHA-256 digests. A Sha256 is owned and fed by one thread at a time.

#include <openssl/evp.h>

#include <span>
#include <string>
#include <string_view>

namespace crau {

// A SHA-256 digest fed piece by piece, through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();  // throws SystemFailure if OpenSSL cannot set up the digest
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> bytes);
  // The 32 raw digest bytes. Call once.
  std::string finish();

 private:
  EVP_MD_CTX* context_;
};

// The SHA-256 digest of `bytes`, 32 raw bytes.
std::string sha256(std::string_view bytes);

}  // namespace crau

#endif  // CRAU_REBUILD_SHA256_H_
