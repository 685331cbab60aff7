#include "rebuild/sha256.h"

#include "base/failure.h"

namespace crau {
namespace {

// The provider's SHA-256, fetched once for the process and never freed.
// EVP_sha256() would have every digest that is set up look it up again,
// under a lock that all the threads share, and one is set up for every
// operation's stored data.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(context_, sha256_method(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw SystemFailure("SHA-256 digest cannot be set up");
  }
}

void Sha256::update(std::span<const char> bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    throw SystemFailure("SHA-256 digest failed");
  }
}

std::string Sha256::finish() {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_,
                         reinterpret_cast<unsigned char*>(digest.data()),
                         &size) != 1) {
    throw SystemFailure("SHA-256 digest failed");
  }
  digest.resize(size);
  return digest;
}

std::string sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace crau
