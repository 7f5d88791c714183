// Certificates and identities: the values that trust evaluation, TLS client authentication and
// the PKCS#12 import hand around.
//
// A Certificate is immutable and made only from strict DER (the encoding that pinning compares
// byte for byte); it keeps its OpenSSL object for the transport, which hands it to TLS calls.
// An Identity is a certificate with its private key and the further certificates of its chain,
// as a TLS client presents it. Neither ever shows key material in a description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/foundation/Data.h"

namespace platform::security {

class Certificate;
class Identity;
using CertificateRef = std::shared_ptr<const Certificate>;
using IdentityRef = std::shared_ptr<const Identity>;

class Certificate {
 public:
  // A certificate from its DER encoding, or null when the bytes are anything else: not a
  // certificate, trailing bytes, or an encoding that is not the canonical DER of what it holds.
  static CertificateRef createWithData(const Data& der);
  // A certificate that shares `x509` (its reference count is raised; the caller keeps its own
  // reference). Null for null. This is how the transport wraps the chain a peer presented.
  static CertificateRef createWithX509(X509* x509);

  // The DER encoding; for a certificate made from data, exactly those bytes.
  const Data& data() const { return der_; }
  // The OpenSSL certificate, for TLS calls. It stays valid while this object lives; callers
  // take their own reference (X509_up_ref) to keep it longer and never change it.
  X509* x509() const { return x509_.get(); }

  // The subject's common name, or the whole subject on one line when there is none.
  std::string subjectSummary() const;
  // A short text naming the subject and the issuer, for logs and descriptions.
  std::string description() const;

  // Equal when the DER encodings are.
  bool operator==(const Certificate& other) const { return der_ == other.der_; }

  Certificate(std::shared_ptr<X509> x509, Data der);

 private:
  std::shared_ptr<X509> x509_;
  Data der_;
};

// Wraps every certificate of an OpenSSL stack, in order (how a TLS peer's chain is taken over).
std::vector<CertificateRef> certificatesFromStack(const STACK_OF(X509) * stack);

class Identity {
 public:
  // An identity of `certificate` and `privateKey` (whose reference count is raised), with
  // `chain`: the certificates that issued it, nearest first, without the certificate itself.
  // Null when the key is not the private key of the certificate's public key.
  static IdentityRef create(CertificateRef certificate, EVP_PKEY* privateKey,
                            std::vector<CertificateRef> chain = {});

  const CertificateRef& certificate() const { return certificate_; }
  // The private key, for the TLS client callback. Valid while this object lives; callers take
  // their own reference (EVP_PKEY_up_ref) to keep it longer.
  EVP_PKEY* privateKey() const { return key_.get(); }
  // The issuing certificates, nearest first, without the identity's own certificate.
  const std::vector<CertificateRef>& chain() const { return chain_; }

  // The certificate's subject and the kind and size of the key, never the key itself.
  std::string description() const;

  Identity(CertificateRef certificate, std::shared_ptr<EVP_PKEY> key, std::vector<CertificateRef> chain);

 private:
  CertificateRef certificate_;
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<CertificateRef> chain_;
};

}  // namespace platform::security
