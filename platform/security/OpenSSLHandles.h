// Owning handles for the OpenSSL objects that the security layer passes around, so that every
// object made on a path is freed on every way out of it.
#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace platform::security {

template <class T, void (*Free)(T*)>
struct OpenSSLFree {
  void operator()(T* p) const { Free(p); }
};

inline void freeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
inline void freePkcs7Stack(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void freeSafeBagStack(STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }

using X509Handle = std::unique_ptr<X509, OpenSSLFree<X509, X509_free>>;
using PkeyHandle = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY, EVP_PKEY_free>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE, X509_STORE_free>>;
using X509StoreCtxHandle = std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509StackHandle = std::unique_ptr<STACK_OF(X509), OpenSSLFree<STACK_OF(X509), freeX509Stack>>;
using Pkcs12Handle = std::unique_ptr<PKCS12, OpenSSLFree<PKCS12, PKCS12_free>>;
using Pkcs7StackHandle = std::unique_ptr<STACK_OF(PKCS7), OpenSSLFree<STACK_OF(PKCS7), freePkcs7Stack>>;
using SafeBagStackHandle =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OpenSSLFree<STACK_OF(PKCS12_SAFEBAG), freeSafeBagStack>>;
using Pkcs8InfoHandle =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSSLFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Keeps the calling thread's OpenSSL error queue as it was before the scope: failures inside
// the security layer are reported through its own results, and left-over entries would
// mislead a later TLS call on the same thread, which reads the queue to classify its errors.
class OpenSSLErrorScope {
 public:
  OpenSSLErrorScope();
  ~OpenSSLErrorScope();
  OpenSSLErrorScope(const OpenSSLErrorScope&) = delete;
  OpenSSLErrorScope& operator=(const OpenSSLErrorScope&) = delete;
};

}  // namespace platform::security
