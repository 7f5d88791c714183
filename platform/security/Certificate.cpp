// Certificates and identities over OpenSSL.
#include "platform/security/Certificate.h"

#include <openssl/err.h>

#include "platform/security/OpenSSLHandles.h"

namespace platform::security {
namespace {

// Turns DER bytes or OpenSSL objects into shared, immutable certificates and identities, and
// describes them as text. Both certificate factories run the object through encode(), so the bytes
// they store are what OpenSSL writes for the X509 they keep. Each then hands exactly one reference
// to shareX509, which frees it with the last holder: a parsed object gives up its own, a borrowed
// one is raised first. Bad input gives null, and OpenSSLErrorScope drops the errors queued on the
// way.
std::shared_ptr<X509> shareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

std::string utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  // The text is built from the returned length, not up to a terminator, so a zero byte inside the
  // name is kept.
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The last common name of `name` (the most specific one), or the one-line form of the name.
std::string nameSummary(const X509_NAME* name) {
  if (name == nullptr) return {};
  int last = -1;
  // Each search resumes after the index it is given, so -1 starts at the front and a negative
  // result ends the loop. A name with CN=a followed by CN=b leaves the index of b.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last >= 0) {
    std::string cn = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
    // A common name that is empty or cannot be converted falls through to the one-line form.
    if (!cn.empty()) return cn;
  }
  char* line = X509_NAME_oneline(name, nullptr, 0);
  if (line == nullptr) return {};
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

Data encode(X509* x) {
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
  // Callers take an empty result as failure.
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  Data der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

// The mark limits the cleanup to errors raised inside the scope; those queued before it stay for
// whoever caused them.
OpenSSLErrorScope::OpenSSLErrorScope() { ERR_set_mark(); }
OpenSSLErrorScope::~OpenSSLErrorScope() { ERR_pop_to_mark(); }

Certificate::Certificate(std::shared_ptr<X509> x509, Data der) : x509_(std::move(x509)), der_(std::move(der)) {}

CertificateRef Certificate::createWithData(const Data& der) {
  if (der.empty()) return nullptr;
  OpenSSLErrorScope errors;
  const unsigned char* p = der.data();
  X509Handle x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so a p short of the end means trailing bytes.
  if (!x || p != der.data() + der.size()) return nullptr;
  // d2i accepts some encodings that are not DER; pinning compares bytes, so only the one
  // encoding that the certificate re-encodes to is a certificate here.
  if (encode(x.get()) != der) return nullptr;
  return std::make_shared<const Certificate>(shareX509(x.release()), der);
}

CertificateRef Certificate::createWithX509(X509* x509) {
  if (x509 == nullptr) return nullptr;
  OpenSSLErrorScope errors;
  Data der = encode(x509);
  if (der.empty()) return nullptr;
  // The reference is raised only after the last early return, so a failure leaves nothing to give
  // back.
  X509_up_ref(x509);
  return std::make_shared<const Certificate>(shareX509(x509), std::move(der));
}

std::string Certificate::subjectSummary() const { return nameSummary(X509_get_subject_name(x509_.get())); }

std::string Certificate::description() const {
  return "<cert s: " + subjectSummary() + " i: " + nameSummary(X509_get_issuer_name(x509_.get())) + ">";
}

std::vector<CertificateRef> certificatesFromStack(const STACK_OF(X509) * stack) {
  std::vector<CertificateRef> out;
  for (int i = 0; stack != nullptr && i < sk_X509_num(stack); ++i) {
    // An element that cannot be wrapped is left out, so the result can be shorter than the stack.
    if (auto c = Certificate::createWithX509(sk_X509_value(stack, i))) out.push_back(std::move(c));
  }
  return out;
}

Identity::Identity(CertificateRef certificate, std::shared_ptr<EVP_PKEY> key, std::vector<CertificateRef> chain)
    : certificate_(std::move(certificate)), key_(std::move(key)), chain_(std::move(chain)) {}

IdentityRef Identity::create(CertificateRef certificate, EVP_PKEY* privateKey, std::vector<CertificateRef> chain) {
  if (!certificate || privateKey == nullptr) return nullptr;
  for (const auto& c : chain) {
    // One null entry rejects the whole identity, so users of chain() need not check its elements.
    if (!c) return nullptr;
  }
  OpenSSLErrorScope errors;
  if (X509_check_private_key(certificate->x509(), privateKey) != 1) return nullptr;
  EVP_PKEY_up_ref(privateKey);
  return std::make_shared<const Identity>(std::move(certificate),
                                          std::shared_ptr<EVP_PKEY>(privateKey, EVP_PKEY_free), std::move(chain));
}

std::string Identity::description() const {
  const char* kind = EVP_PKEY_get0_type_name(key_.get());
  return "<identity s: " + certificate_->subjectSummary() + " key: " + (kind != nullptr ? kind : "unknown") + " " +
         std::to_string(EVP_PKEY_get_bits(key_.get())) + "-bit private key>";
}

}  // namespace platform::security
