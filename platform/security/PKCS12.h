// PKCS#12 import: the identities of a container opened with its pass phrase.
//
// The containers come from outside (policies and app settings) and are opened while a request
// is being decided, so the import is bounded before any work is spent on them: a container
// over 64 KiB is refused, as is one whose key derivations (its integrity check, an encrypted
// safe or an encrypted key) ask for more than 2^20 iterations each or 2^22 in all. Only
// PBKDF2 and the PKCS#12 and PKCS#5 password-based schemes are accepted as key derivations.
// Containers in the older formats (triple-DES keys, 40-bit RC2 certificate safes) open too.
//
// An empty pass phrase opens a container made with an empty pass phrase or with none.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/security/Certificate.h"
#include "platform/security/SecStatus.h"
#include "platform/security/Trust.h"

namespace platform::security {

inline constexpr std::size_t kPkcs12MaximumContainerSize = 64 * 1024;
inline constexpr std::uint64_t kPkcs12MaximumIterations = 1u << 20;
inline constexpr std::uint64_t kPkcs12MaximumTotalIterations = 1u << 22;

// One identity of the container, in the order of the container's keys.
struct Pkcs12Item {
  IdentityRef identity;
  // A trust for `chain` under the basic X.509 policy, not yet evaluated, with the default
  // anchors (the device trust store).
  TrustRef trust;
  // The identity's certificate, then the container's certificates that issued it, nearest first.
  std::vector<CertificateRef> chain;
};

// errSecSuccess with at least one item, or errSecDecode (and no items) on any failure: bytes
// that are no container, a wrong pass phrase, a container over the bounds above, or one that
// holds no private key with its certificate. `items` is replaced.
OSStatus pkcs12Import(const Data& container, const std::string& passphrase, std::vector<Pkcs12Item>& items);

}  // namespace platform::security
