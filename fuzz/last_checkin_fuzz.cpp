// Fuzzes the last-check-in-attempt record as the core finds it on the device: the sealed file
// "LLCA" or, before the first-unlock key, the legacy keychain record. The first byte picks where
// the rest goes (bit 0: the legacy record, else the file) and whether it is sealed here under
// the record's key first (bit 1), so the record behind the seal is reached too. Reading it,
// scheduling the next check-in from it and moving the legacy record into the file must never
// crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Configurations/ZPAuthConfig.h"
#include "FuzzDevice.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAppConfigurations.h"

namespace {

using platform::Data;

std::shared_ptr<zephra::Zephra_impl> core() {
  static const auto c = [] {
    auto made = fuzz_support::startFuzzCore("last-checkin-fuzz", fuzz_support::kFirstUnlockKey);
    if (!made->localLastCheckinAttemptFilepath() || !made->localLastCheckinAttemptKey()) std::abort();
    return made;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = core();
  if (size == 0) return 0;
  Data record(data + 1, data + size);
  if (data[0] & 2) {
    auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(record, *c->localLastCheckinAttemptKey());
    if (!sealed) return 0;  // the sealer refuses an empty plaintext
    record = std::move(*sealed);
  }
  const bool legacy = (data[0] & 1) != 0;
  c->setUsingLegacySerialization(legacy);
  if (legacy) {
    zephra::nvzpStoreInKeychainWithServiceAccountAccessibility(record, zephra::Zephra_impl::kLastCheckinAttemptService,
                                                               platform::device::Device::current().mainBundleIdentifier(),
                                                               platform::security::kSecAttrAccessibleAlways);
  } else {
    FILE* f = std::fopen(c->localLastCheckinAttemptFilepath()->c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!record.empty() && std::fwrite(record.data(), 1, record.size(), f) != record.size()) std::abort();
    std::fclose(f);
  }
  (void)c->localLastCheckinAttemptSSE();
  auto auth = c->configurations() ? c->configurations()->getConfiguration<zephra::ZPAuthConfig>() : nullptr;
  (void)c->calculateNextCheckinTimeFromAuthConfig(auth);
  if (legacy) c->firstUnlocked();  // reads the legacy record and writes it into the file
  fuzz_support::drain();
  platform::SystemLog::clearCapture();
  return 0;
}
