// Linked into the static executable only (-DCRAU_STATIC=ON).
//
// A static executable cannot load shared objects safely: glibc's dlopen, and
// its name service (which loads NSS modules), need the shared glibc of the
// very version linked in. libcrypto holds code for both, for modules,
// engines and host name lookups that crau-unpack never uses. The link
// redirects libcrypto's calls of these functions (ld --wrap=NAME) to the
// definitions below, which fail the way the real functions fail, so that
// none of glibc's loading or name service code is linked for them. OpenSSL's
// default provider, which computes SHA-256, is part of libcrypto and needs
// no module.
#include <dlfcn.h>
#include <netdb.h>
#include <openssl/crypto.h>

namespace {

constexpr const char* kNoLoading =
    "loading shared objects is not available in the static crau-unpack";

// Nor does the static executable read the machine's OpenSSL configuration:
// it belongs to whatever OpenSSL the machine has, and may name modules to
// load.
[[maybe_unused]] const bool kOpenSslInitialized =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

}  // namespace

extern "C" {

void* __wrap_dlopen(const char*, int) { return nullptr; }
void* __wrap_dlsym(void*, const char*) { return nullptr; }
int __wrap_dlclose(void*) { return -1; }
char* __wrap_dlerror() { return const_cast<char*>(kNoLoading); }
int __wrap_dladdr(const void*, Dl_info*) { return 0; }

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*,
                       addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}
void __wrap_freeaddrinfo(addrinfo*) {}
const char* __wrap_gai_strerror(int) {
  return "name lookup is not available in the static crau-unpack";
}
int __wrap_getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*,
                       socklen_t, int) {
  return EAI_FAIL;
}
hostent* __wrap_gethostbyname(const char*) { return nullptr; }

}  // extern "C"
