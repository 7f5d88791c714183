// Fuzzes the PKCS#12 import with arbitrary containers and pass phrases: it must give an
// identity or errSecDecode, never crash, and never spend more than its bounded work. Layout:
//   byte 0      mode: even, the rest after the pass phrase is the container as it stands;
//               odd, a sound container made here (bit 1 set: one without an integrity check,
//               so that changed bytes reach the safes and keys) is changed by the rest, read as
//               (offset high, offset low, xor) triples
//   byte 1      pass phrase length n, then n bytes of pass phrase; in odd modes an empty one
//               stands for the container's own pass phrase
// The sound containers are made in the process, so no private key is part of the corpus.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/security/PKCS12.h"
#include "testing/pki/TestPKI.h"

namespace {

using platform::Data;

const std::string kPassphrase = "fuzz pass phrase";

// One derivation iteration each, so that a run spends its time on parsing, not on hashing.
Data makeContainer(bool withMac) {
  testing_support::Pkcs12Layout layout;
  layout.passphrase = kPassphrase;
  layout.leaf = &testing_support::TestPKI::deviceIdentity().leaf;
  layout.certificates = {&testing_support::TestPKI::deviceCA()};
  layout.macIterations = withMac ? 1 : 0;
  layout.certificateSafeIterations = 1;
  layout.keyIterations = 1;
  return testing_support::makePkcs12(layout);
}

const Data& soundContainer(bool withMac) {
  static const Data made[2] = {makeContainer(false), makeContainer(true)};
  return made[withMac ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool patchMode = (data[0] & 1) != 0;
  std::size_t n = data[1];
  if (n > size - 2) n = size - 2;
  std::string passphrase(reinterpret_cast<const char*>(data + 2), n);
  const uint8_t* rest = data + 2 + n;
  const std::size_t restSize = size - 2 - n;

  Data container;
  if (patchMode) {
    container = soundContainer((data[0] & 2) == 0);
    if (passphrase.empty()) passphrase = kPassphrase;
    for (std::size_t i = 0; i + 3 <= restSize; i += 3) {
      std::size_t offset = (static_cast<std::size_t>(rest[i]) << 8 | rest[i + 1]) % container.size();
      container[offset] ^= rest[i + 2];
    }
  } else {
    container.assign(rest, rest + restSize);
  }

  std::vector<platform::security::Pkcs12Item> items;
  platform::security::OSStatus status = platform::security::pkcs12Import(container, passphrase, items);
  if (status == platform::security::errSecSuccess) {
    if (items.empty()) __builtin_trap();
    for (const auto& item : items) {
      if (!item.identity || !item.trust || item.chain.empty()) __builtin_trap();
      if (!(*item.chain.front() == *item.identity->certificate())) __builtin_trap();
      (void)item.identity->description();
      item.trust->setAnchorCertificates({item.chain.back()});
      (void)item.trust->evaluate();
    }
  } else if (status != platform::security::errSecDecode || !items.empty()) {
    __builtin_trap();
  }
  return 0;
}
