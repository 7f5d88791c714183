// Fuzzes what the keychain reads back from its own storage, which survives on the device and may
// be damaged, and the key master's reading of the keys it keeps there. The first byte picks what
// the rest is (its low two bits):
//   0: the storage key file ("keychain.key" beside the database);
//   1: one row of the items table, written straight into the database: 4 bytes accessibility,
//      4 bytes access flags, 8 + 8 bytes of dates, a length byte and the service, a length byte
//      and the account, then the stored value (bit 2: stored as text instead of a blob);
//   2: the keys property list of the user-presence item, recovered by the key master.
// Every operation over such storage must answer with a status, never crash.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FuzzDevice.h"
#include "NSData+Keychain.h"
#include "ZPKeymaster.h"
#include "platform/foundation/Bundle.h"
#include "platform/security/Keychain.h"

namespace {

using platform::Data;
namespace sec = platform::security;

constexpr const char* kKnownService = "com.example.fuzz.known";

std::string account() {
  if (auto bundle = platform::Bundle::mainBundle()) {
    if (auto id = bundle->bundleIdentifier()) return *id;
  }
  return platform::device::Device::current().mainBundleIdentifier();
}

struct Harness {
  std::filesystem::path folder;
  Data storageKey;

  Harness() {
    fuzz_support::startFuzzDevice("keychain-fuzz");
    sec::Keychain& keychain = sec::Keychain::current();
    if (keychain.add(sec::KeychainItem{kKnownService, account(), Data{1, 2, 3}}) != sec::errSecSuccess) std::abort();
    folder = keychain.databasePath().parent_path();
    FILE* f = std::fopen((folder / "keychain.key").c_str(), "rb");
    if (f == nullptr) std::abort();
    storageKey.resize(64);
    storageKey.resize(std::fread(storageKey.data(), 1, storageKey.size(), f));
    std::fclose(f);
  }

  void writeKeyFile(const Data& bytes) const {
    FILE* f = std::fopen((folder / "keychain.key").c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }

  // Parses a row out of the input and writes it over whatever the pair held; the pair it wrote.
  std::pair<std::string, std::string> writeRow(const uint8_t* p, size_t n, bool asText) const {
    auto take = [&](size_t k) {
      const size_t got = std::min(k, n);
      const uint8_t* at = p;
      p += got;
      n -= got;
      return std::string(reinterpret_cast<const char*>(at), got);
    };
    auto number = [&](size_t k) {
      uint64_t v = 0;
      std::string bytes = take(k);
      std::memcpy(&v, bytes.data(), bytes.size());
      return v;
    };
    const auto accessible = static_cast<int32_t>(number(4));
    const auto flags = static_cast<int32_t>(number(4));
    const uint64_t created = number(8);
    const uint64_t modified = number(8);
    const std::string service = take(number(1));
    const std::string account = take(number(1));
    const std::string value = take(n);
    double dates[2];
    std::memcpy(&dates[0], &created, sizeof(double));
    std::memcpy(&dates[1], &modified, sizeof(double));

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(sec::Keychain::current().databasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
      std::abort();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO genp (service, account, accessible, access_flags, value, created,"
                       " modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, service.data(), static_cast<int>(service.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 3, accessible);
    sqlite3_bind_int(stmt, 4, flags);
    if (asText) {
      sqlite3_bind_text(stmt, 5, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_blob(stmt, 5, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_double(stmt, 6, dates[0]);
    sqlite3_bind_double(stmt, 7, dates[1]);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return {service, account};
  }

  // Every read and change of the keychain over the pair, and over the item the harness keeps.
  static void exercise(const std::string& service, const std::string& account) {
    sec::Keychain& keychain = sec::Keychain::current();
    for (const auto& [s, a] : {std::pair{service, account}, std::pair{std::string(kKnownService), account}}) {
      sec::KeychainQuery query{s, a, std::string("fuzz"), false};
      sec::KeychainItemAttributes attributes;
      (void)keychain.copyAttributes(query, &attributes);
      Data value;
      (void)keychain.copyData(query, &value);
      (void)keychain.update(query, sec::KeychainItemUpdate{Data{4, 5}, std::nullopt});
    }
    (void)keychain.allItems();
    (void)keychain.remove(sec::KeychainQuery{service, account, std::nullopt, false});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const Data rest(data + 1, data + size);
  switch (data[0] & 3) {
    case 0:
      h.writeKeyFile(rest);
      Harness::exercise(kKnownService, account());
      h.writeKeyFile(h.storageKey);
      break;
    case 1: {
      const auto [service, acct] = h.writeRow(data + 1, size - 1, (data[0] & 4) != 0);
      Harness::exercise(service, acct);
      break;
    }
    default: {
      auto keymaster = zephra::ZPKeymaster::makeIsolatedInstance();
      zephra::nvzpStoreInKeychainWithServiceAccountAccessibility(rest, zephra::ZPKeymaster::kKeysUserPresenceService,
                                                                 account(), sec::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                                                 true);
      keymaster->unlockWithSecureServicesKeysFromKeychain(nullptr);
      fuzz_support::drain();
      break;
    }
  }
  // The pair the harness keeps is there for the next input, whatever this one did to it.
  sec::Keychain::current().remove(sec::KeychainQuery{kKnownService, account(), std::nullopt, false});
  sec::Keychain::current().add(sec::KeychainItem{kKnownService, account(), Data{1, 2, 3}});
  platform::SystemLog::clearCapture();
  return 0;
}
