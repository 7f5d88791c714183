// Fuzzes certificates from DER and their trust evaluation. Layout:
//   byte 0      flags: bit 0, the SSL server policy for "origin.test" instead of the basic
//               X.509 one; bit 1, the test root as anchor instead of the last certificate given
//   then up to four certificates, each a two-byte big-endian length and that many bytes
// A certificate that is made must give back exactly its bytes; evaluation must give one of
// the defined results and a chain that can be walked, never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/security/Trust.h"
#include "testing/pki/TestPKI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::security;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<CertificateRef> certificates;
  std::size_t at = 1;
  for (int i = 0; i < 4 && at + 2 <= size; ++i) {
    std::size_t n = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    platform::Data der(data + at, data + at + n);
    at += n;
    auto cert = Certificate::createWithData(der);
    if (!cert) continue;
    if (cert->data() != der) __builtin_trap();
    (void)cert->description();
    certificates.push_back(std::move(cert));
  }

  auto policy = (flags & 1) != 0 ? Policy::ssl(true, "origin.test") : Policy::basicX509();
  auto trust = Trust::create(certificates, policy);
  if (!trust) __builtin_trap();
  std::vector<CertificateRef> anchors;
  if ((flags & 2) != 0) {
    static const CertificateRef root = testing_support::TestPKI::root().certificate();
    anchors.push_back(root);
  } else if (!certificates.empty()) {
    anchors.push_back(certificates.back());
  }
  trust->setAnchorCertificates(anchors);
  trust->setNetworkFetchAllowed(false);
  TrustResultType result = trust->evaluate();
  if (result != kSecTrustResultUnspecified && result != kSecTrustResultRecoverableTrustFailure &&
      result != kSecTrustResultFatalTrustFailure && result != kSecTrustResultOtherError &&
      result != kSecTrustResultInvalid)
    __builtin_trap();
  if ((result == kSecTrustResultInvalid) != certificates.empty()) __builtin_trap();
  for (std::size_t i = 0; i < trust->certificateCount(); ++i) {
    if (!trust->certificateAtIndex(i)) __builtin_trap();
  }
  return 0;
}
