// Fuzzes the configuration store's and the reports store's files with arbitrary contents, in
// both forms: the sealed current file and the legacy file. The first byte picks the store
// (bit 0: reports, else configurations), the form (bit 1: legacy, else current) and whether the
// rest is the plaintext, sealed here under the store's fixed key (bit 2), so the property list
// and envelope decoding behind the seal is reached too. Loading a store over the file and
// reading it back must never crash.
//
// With ZEPHRA_FUZZ_WRITE_SEEDS=<folder> set, the target instead writes its seed corpus there
// (each store's own saved file in each form, raw and as plaintext) and exits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAppConfigurations.h"
#include "ZPAppReports.h"
#include "ZPAtomicFile.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"

namespace {

using platform::Data;

enum : uint8_t { kReports = 1, kLegacy = 2, kPlain = 4 };

void writeFile(const std::string& path, const Data& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::optional<Data> readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  Data d;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  return d;
}

struct Harness {
  std::shared_ptr<zephra::ZPKeymaster> keymaster;
  // Per store: the sealing key of the current file and of the legacy file.
  Data key[2][2];
  std::string path[2][2];

  Harness() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-stores-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    platform::Clock::useVirtual();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(tmpl, "com.example.managedapp");
    platform::SystemLog::startCapture();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
    keymaster = zephra::ZPKeymaster::makeIsolatedInstance();
    keymaster->receiveFK(Data(32, 0x5a));
    auto configs = zephra::ZPAppConfigurations::create(keymaster);
    auto reports = zephra::ZPAppReports::create(keymaster);
    if (!configs->serializationKey() || !reports->serializationKey()) std::abort();
    key[0][0] = *configs->serializationKey();
    key[1][0] = *reports->serializationKey();
    // Every legacy save puts a new key in the keychain; each input starts from these again.
    key[0][1] = Data(32, 0x61);
    key[1][1] = Data(32, 0x62);
    path[0][0] = *zephra::ZPAppConfigurations::serializationFilepath();
    path[0][1] = *zephra::ZPAppConfigurations::legacySerializationFilepath();
    path[1][0] = *zephra::ZPAppReports::serializationFilepath();
    path[1][1] = *zephra::ZPAppReports::legacySerializationFilepath();
    resetLegacyKeys();
    if (configs->legacySerializationKey() != key[0][1] || reports->legacySerializationKey() != key[1][1]) std::abort();
  }

  // The fixed legacy keys, back in the keychain.
  void resetLegacyKeys() const {
    const std::string account = platform::device::Device::current().mainBundleIdentifier();
    if (!zephra::nvzpStoreInKeychainWithServiceAccountAccessibility(key[0][1], zephra::ZPAppConfigurations::kLegacyKeyService,
                                                                    account, platform::security::kSecAttrAccessibleAlways) ||
        !zephra::nvzpStoreInKeychainWithServiceAccountAccessibility(key[1][1], zephra::ZPAppReports::kLegacyKeyService,
                                                                    account, platform::security::kSecAttrAccessibleAlways)) {
      std::abort();
    }
  }

  void clear() const {
    for (const auto& store : path) {
      for (const auto& p : store) {
        std::remove(p.c_str());
        for (const auto& tmp : zephra::ZPAtomicFile::temporariesOf(p)) std::remove(tmp.c_str());
      }
    }
  }

  std::optional<Data> seal(int store, int legacy, const Data& plain) const {
    return legacy ? zephra::nvzpAesEncryptWithKey(plain, key[store][legacy])
                  : zephra::nvzpAes256gcmEncryptBundleWithKey(plain, key[store][legacy]);
  }
  std::optional<Data> open(int store, int legacy, const Data& sealed) const {
    return legacy ? zephra::nvzpAesDecryptWithKey(sealed, key[store][legacy])
                  : zephra::nvzpAes256gcmDecryptBundleWithKey(sealed, key[store][legacy]);
  }

  void load(int store, bool legacy) const {
    if (store == 0) {
      auto s = zephra::ZPAppConfigurations::create(keymaster);
      if (s->usingLegacySerialization() != legacy) std::abort();
      (void)s->configurations();
      (void)s->generateConfigurationsReport();
    } else {
      auto s = zephra::ZPAppReports::create(keymaster);
      if (s->usingLegacySerialization() != legacy) std::abort();
      (void)s->reports();
      (void)s->getReportsDataArray(false);
    }
    platform::RunLoop::main().runUntilIdle();
  }

  // Each store's own saved file (the current form; the legacy form holds the same plaintext
  // under the legacy key), as the seeds.
  void writeSeeds(const std::string& folder) const {
    std::filesystem::create_directories(folder);
    for (int store = 0; store < 2; ++store) {
      clear();
      writeFile(path[store][0], Data{});  // the current file's presence picks the form
      if (store == 0) {
        zephra::ZPAppConfigurations::create(keymaster)->serializeNow();
      } else {
        zephra::ZPAppReports::create(keymaster)->saveReports();
      }
      auto current = readFile(path[store][0]);
      if (!current || current->empty()) std::abort();
      auto plain = open(store, 0, *current);
      if (!plain) std::abort();
      for (int legacy = 0; legacy < 2; ++legacy) {
        auto raw = legacy ? seal(store, 1, *plain) : current;
        if (!raw) std::abort();
        const std::string name = std::string(store ? "reports" : "configurations") + (legacy ? "-legacy" : "-current");
        const uint8_t mode = static_cast<uint8_t>((store ? kReports : 0) | (legacy ? kLegacy : 0));
        Data a{mode};
        a.insert(a.end(), raw->begin(), raw->end());
        writeFile(folder + "/" + name + "-sealed", a);
        Data b{static_cast<uint8_t>(mode | kPlain)};
        b.insert(b.end(), plain->begin(), plain->end());
        writeFile(folder + "/" + name + "-plain", b);
      }
    }
    clear();
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZEPHRA_FUZZ_WRITE_SEEDS")) {
    harness().writeSeeds(folder);
    std::_Exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  const int store = (data[0] & kReports) ? 1 : 0;
  const int legacy = (data[0] & kLegacy) ? 1 : 0;
  Data contents(data + 1, data + size);
  if (data[0] & kPlain) {
    auto sealed = h.seal(store, legacy, contents);
    if (!sealed) return 0;  // the sealers refuse an empty plaintext
    contents = std::move(*sealed);
  }
  h.clear();
  if (legacy) h.resetLegacyKeys();
  // A legacy file is read only while no current file exists.
  writeFile(h.path[store][legacy], contents);
  h.load(store, legacy != 0);
  platform::SystemLog::clearCapture();
  return 0;
}
