#include "rebuild/sha256.h"

#include "base/failure.h"

namespace crau {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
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
