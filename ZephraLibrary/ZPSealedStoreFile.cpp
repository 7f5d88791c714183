// The sealed file of a store, shared by the configuration store and the reports store.
#include "ZPSealedStoreFile.h"

#include <cstdio>

#include "Directory.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAtomicFile.h"
#include "ZPCrypto.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FaultPoint.h"
#include "platform/foundation/FileManager.h"

namespace zephra {

using platform::Data;

namespace {

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
  return id.value_or("");
}

void removeTemporaries(const std::string& path) {
  for (const auto& tmp : ZPAtomicFile::temporariesOf(path)) ZPAtomicFile::discardTemporary(tmp);
}

void removeWithTemporaries(const std::optional<std::string>& path) {
  if (!path) return;
  platform::FileManager::defaultManager().removeItemAtPath(*path);
  removeTemporaries(*path);
}

bool storeLegacyKey(const Data& key, const char* service, const std::string& account) {
  return nvzpStoreInKeychainWithServiceAccountAccessibility(key, service, account,
                                                            platform::security::kSecAttrAccessibleAlways);
}

std::optional<std::string> pathIn(const char* folder, const char* file) {
  auto dir = Directory::createBackupExcludedSubirectory(folder);
  if (!dir) return std::nullopt;
  return *dir + "/" + file;
}

}  // namespace

void ZPSealedStoreFile::logUnableToSave() const {
  ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to save %s", names_.noun);
}

void ZPSealedStoreFile::logDoesNotOpen() const {
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Stored %s do not open; they are ignored", names_.noun);
}

std::optional<std::string> ZPSealedStoreFile::filepath() const { return pathIn(names_.folder, names_.file); }

std::optional<std::string> ZPSealedStoreFile::legacyFilepath() const {
  return pathIn(names_.legacyFolder, names_.legacyFile);
}

std::optional<Data> ZPSealedStoreFile::key(const std::shared_ptr<ZPKeymaster>& keymaster) const {
  if (!keymaster || !keymaster->haveFirstUnlockKey()) return std::nullopt;
  Data key(32);
  if (!keymaster->derivedFirstUnlockKeyWithIndexLengthInBuffer(reinterpret_cast<const uint8_t*>(names_.label),
                                                               names_.labelLength, key.data())) {
    return std::nullopt;
  }
  return key;
}

std::optional<Data> ZPSealedStoreFile::legacyKey() const {
  return nvzpDataFromKeychainWithServiceAccount(names_.legacyKeyService, mainBundleIdentifier());
}

std::optional<Data> ZPSealedStoreFile::generateLegacyKey() const {
  Data key(32);
  if (randomBytes(key.data(), 32) != 1) return std::nullopt;
  if (!storeLegacyKey(key, names_.legacyKeyService, mainBundleIdentifier())) return std::nullopt;
  return key;
}

void ZPSealedStoreFile::removeAll() const {
  removeWithTemporaries(legacyFilepath());
  removeWithTemporaries(filepath());
  nvzpDeleteKeychainDataWithServiceAccount(names_.legacyKeyService, mainBundleIdentifier());
}

void ZPSealedStoreFile::removeLegacy() const {
  removeWithTemporaries(legacyFilepath());
  nvzpDeleteKeychainDataWithServiceAccount(names_.legacyKeyService, mainBundleIdentifier());
}

void ZPSealedStoreFile::removeCurrent() const { removeWithTemporaries(filepath()); }

bool ZPSealedStoreFile::save(const Data& plaintext, const std::shared_ptr<ZPKeymaster>& keymaster) const {
  auto sealKey = key(keymaster);
  auto path = filepath();
  if (!sealKey || !path) return false;
  auto sealed = nvzpAes256gcmEncryptBundleWithKey(plaintext, *sealKey);
  platform::secureWipe(*sealKey);
  if (!sealed) return false;
  if (!ZPAtomicFile::writeAtomically(*sealed, *path)) {
    logUnableToSave();
    return false;
  }
  return true;
}

bool ZPSealedStoreFile::saveLegacy(const Data& plaintext) const {
  auto path = legacyFilepath();
  if (!path) return false;
  // The new file is written in full beside the old one, file and folder entry flushed, before
  // its key replaces the old key: whatever happens after that, one of the two files opens
  // under the key the keychain holds.
  Data key(32);
  if (randomBytes(key.data(), 32) != 1) return false;
  auto sealed = nvzpAesEncryptWithKey(plaintext, key);
  if (!sealed) {
    platform::secureWipe(key);
    return false;
  }
  auto tmp = ZPAtomicFile::writeTemporary(*sealed, *path);
  if (!tmp) {
    logUnableToSave();
    platform::secureWipe(key);
    return false;
  }
  const char* service = names_.legacyKeyService;
  const std::string account = mainBundleIdentifier();
  auto previousKey = legacyKey();
  bool saved = false;
  if (platform::faultpoint::fails(kCommitLegacyKey) || !storeLegacyKey(key, service, account)) {
    ZPAtomicFile::discardTemporary(*tmp);
    logUnableToSave();
  } else if (!ZPAtomicFile::commitTemporary(*tmp, *path)) {
    // The old file stays in place, and its key goes back. Without an old key, or when putting
    // it back fails, the keychain holds the new key: the new file then stays beside the old one
    // for loading to adopt.
    if (previousKey && !platform::faultpoint::fails(kRestoreLegacyKey) &&
        storeLegacyKey(*previousKey, service, account)) {
      ZPAtomicFile::discardTemporary(*tmp);
    }
    logUnableToSave();
  } else {
    saved = ZPAtomicFile::syncCommitted(*path);
    if (!saved) logUnableToSave();
  }
  if (previousKey) platform::secureWipe(*previousKey);
  platform::secureWipe(key);
  return saved;
}

bool ZPSealedStoreFile::saveInMode(bool legacy, const Data& plaintext, const std::shared_ptr<ZPKeymaster>& keymaster,
                                   std::atomic<bool>& otherModeFileRemains) const {
  const bool saved = legacy ? saveLegacy(plaintext) : save(plaintext, keymaster);
  if (saved && otherModeFileRemains.exchange(false)) {
    if (legacy) {
      removeCurrent();
    } else {
      removeLegacy();
    }
  }
  return saved;
}

bool ZPSealedStoreFile::load(const std::shared_ptr<ZPKeymaster>& keymaster, const Reader& read) const {
  auto path = filepath();
  if (!path) return false;
  // Temporary files here are the remains of saves cut off before their rename: the file under
  // the final name is the newest whole one.
  removeTemporaries(*path);
  if (!platform::FileManager::defaultManager().fileExistsAtPath(*path)) return false;
  // Without the first-unlock key the file cannot be opened yet; that is not a fault.
  auto openKey = key(keymaster);
  if (!openKey) return false;
  auto sealed = platform::dataWithContentsOfFile(*path);
  auto plaintext = sealed ? nvzpAes256gcmDecryptBundleWithKey(*sealed, *openKey) : std::nullopt;
  platform::secureWipe(*openKey);
  const bool ok = plaintext && read(*plaintext);
  if (plaintext) platform::secureWipe(*plaintext);
  if (!ok) {
    logDoesNotOpen();
    return false;
  }
  return true;
}

bool ZPSealedStoreFile::loadLegacy(const Reader& read) const {
  auto path = legacyFilepath();
  if (!path) return false;
  const bool haveFile = platform::FileManager::defaultManager().fileExistsAtPath(*path);
  const auto temporaries = ZPAtomicFile::temporariesOf(*path);
  if (!haveFile && temporaries.empty()) return false;
  auto openKey = legacyKey();
  // The legacy form has no integrity check: under the wrong key a file can still unpad, so
  // a file only counts as opened when its plaintext also reads.
  auto open = [&](const std::string& from) {
    if (!openKey) return false;
    auto sealed = platform::dataWithContentsOfFile(from);
    auto plaintext = sealed ? nvzpAesDecryptWithKey(*sealed, *openKey) : std::nullopt;
    if (!plaintext) return false;
    const bool ok = read(*plaintext);
    platform::secureWipe(*plaintext);
    return ok;
  };
  bool opened = haveFile && open(*path);
  for (const auto& tmp : temporaries) {
    // A save that stored its key but was cut off before its rename left the newest file under
    // a temporary name; any other temporary file is from a save that never stored its key.
    if (!opened && open(tmp)) {
      opened = true;
      if (ZPAtomicFile::commitTemporary(tmp, *path)) ZPAtomicFile::syncCommitted(*path);
      continue;
    }
    ZPAtomicFile::discardTemporary(tmp);
  }
  if (openKey) platform::secureWipe(*openKey);
  if (!opened && haveFile) logDoesNotOpen();
  return opened;
}

}  // namespace zephra
