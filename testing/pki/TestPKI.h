// The test PKI: certificates, keys and PKCS#12 identities made with OpenSSL when a test first
// asks for them, and kept for the rest of the test process (key generation is slow, so each
// item is made once; EC P-256 keys keep it quick). Nothing private is checked in: every key
// and every pass phrase is new in each process.
//
// What there is:
//   root()                 a CA ("Zephra Test Root") that tests install in the device trust store
//   origin(name)           a TLS server certificate for `name` (which must end in ".test"),
//                          issued by the root, naming the host in its subjectAltName
//   gateway()              a self-signed certificate for "gateway.test", the one a tunnelling
//                          policy pins; it may issue certificates
//   expiredGateway()       the same subject and key, valid only in the past
//   gatewayIssuedLeaf()    a server certificate for "gateway.test" issued by gateway()
//   unrelated()            a self-signed certificate for "unrelated.test" that nothing trusts
//   deviceCA()             the CA of the device identities
//   deviceIdentity() ...   PKCS#12 client identities issued by the device CA (the container
//                          holds the identity's certificate, its key and the device CA)
// Validity is fixed (2020 to 2040; the expired items 2010 to 2020), so it holds under the real
// clock and under the virtual clock that tests start in 2026.
//
// Test servers use an item through useAsServerIdentity() (cpp-httplib's SSLServer takes a
// set-up callback for its SSL_CTX) or its PEM texts. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/foundation/Data.h"
#include "platform/security/Certificate.h"

namespace testing_support {

struct TestCertificate {
  std::string name;  // the subject's common name
  platform::Data der;
  std::string certificatePem;
  std::string keyPem;  // PKCS#8, unencrypted
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;

  // The certificate as the platform's security layer holds it.
  platform::security::CertificateRef certificate() const;
};

struct TestIdentity {
  TestCertificate leaf;  // the identity's certificate and key
  platform::Data pkcs12;
  // What a caller is given to open the container (for wrongPassphraseIdentity(), not the one
  // it was made with).
  std::string passphrase;
};

// Where a container asks for more key-derivation work than an import accepts.
enum class HugeIterationsIn { Mac, CertificateSafe, KeyBag };

class TestPKI {
 public:
  static const TestCertificate& root();
  static const TestCertificate& origin(const std::string& hostName = "origin.test");
  static const TestCertificate& gateway();
  static const TestCertificate& expiredGateway();
  static const TestCertificate& gatewayIssuedLeaf();
  static const TestCertificate& unrelated();
  static const TestCertificate& deviceCA();

  static const TestIdentity& deviceIdentity();
  static const TestIdentity& expiredDeviceIdentity();
  // Made with one pass phrase, given with another.
  static const TestIdentity& wrongPassphraseIdentity();
  // Made with the empty pass phrase (which is also what it is given).
  static const TestIdentity& emptyPassphraseIdentity();
  // deviceIdentity()'s container cut in half.
  static const TestIdentity& truncatedIdentity();
  // One key derivation of 2^20 + 1 iterations, the rest ordinary; right pass phrase.
  static const TestIdentity& hugeIterationIdentity(HugeIterationsIn where = HugeIterationsIn::Mac);
  // A sound container over 64 KiB (the device CA repeated), right pass phrase.
  static const TestIdentity& oversizedIdentity();
  // The older format: key under triple DES, certificates under 40-bit RC2, SHA-1 integrity check.
  static const TestIdentity& legacyFormatIdentity();

  // Makes `item` the certificate and key that `ctx` presents, followed by `chain`.
  static bool useAsServerIdentity(SSL_CTX* ctx, const TestCertificate& item,
                                  const std::vector<const TestCertificate*>& chain = {});
};

// How to build a PKCS#12 container, for tests that need one the list above lacks.
struct Pkcs12Layout {
  std::string passphrase;
  const TestCertificate* leaf = nullptr;
  std::vector<const TestCertificate*> certificates;  // further certificates, in this order
  int keyBags = 1;                                   // copies of the leaf's key
  int macIterations = 2048;                          // 0: no integrity check
  int certificateSafeIterations = 2048;
  int keyIterations = 2048;
  bool legacy = false;
};
platform::Data makePkcs12(const Pkcs12Layout& layout);

}  // namespace testing_support
