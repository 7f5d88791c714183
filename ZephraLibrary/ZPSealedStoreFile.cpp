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
#include "platform/foundation/FileManager.h"

namespace zephra {

using platform::Data;

namespace {

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
  return id.value_or("");
}

void removeWithTemporary(const std::optional<std::string>& path) {
  if (!path) return;
  auto& fm = platform::FileManager::defaultManager();
  fm.removeItemAtPath(*path);
  fm.removeItemAtPath(ZPAtomicFile::temporaryPathFor(*path));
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
  if (!nvzpStoreInKeychainWithServiceAccountAccessibility(key, names_.legacyKeyService, mainBundleIdentifier(),
                                                          platform::security::kSecAttrAccessibleAlways)) {
    return std::nullopt;
  }
  return key;
}

void ZPSealedStoreFile::removeAll() const {
  removeWithTemporary(legacyFilepath());
  removeWithTemporary(filepath());
  nvzpDeleteKeychainDataWithServiceAccount(names_.legacyKeyService, mainBundleIdentifier());
}

void ZPSealedStoreFile::removeLegacy() const {
  removeWithTemporary(legacyFilepath());
  nvzpDeleteKeychainDataWithServiceAccount(names_.legacyKeyService, mainBundleIdentifier());
}

void ZPSealedStoreFile::removeCurrent() const { removeWithTemporary(filepath()); }

void ZPSealedStoreFile::save(const Data& plaintext, const std::shared_ptr<ZPKeymaster>& keymaster) const {
  auto sealKey = key(keymaster);
  auto path = filepath();
  if (!sealKey || !path) return;
  auto sealed = nvzpAes256gcmEncryptBundleWithKey(plaintext, *sealKey);
  if (sealed && !ZPAtomicFile::writeAtomically(*sealed, *path)) logUnableToSave();
  platform::secureWipe(*sealKey);
}

void ZPSealedStoreFile::saveLegacy(const Data& plaintext) const {
  auto path = legacyFilepath();
  if (!path) return;
  // The new file is written in full beside the old one before its key replaces the old key,
  // and the old key goes back if the switch-over fails, so a failed save leaves the previous
  // file readable. A crash between storing the key and the rename leaves the new file under
  // its temporary name, which loading then adopts.
  Data key(32);
  if (randomBytes(key.data(), 32) != 1) return;
  auto sealed = nvzpAesEncryptWithKey(plaintext, key);
  if (!sealed) {
    platform::secureWipe(key);
    return;
  }
  auto tmp = ZPAtomicFile::writeTemporary(*sealed, *path);
  if (!tmp) {
    logUnableToSave();
    platform::secureWipe(key);
    return;
  }
  const char* service = names_.legacyKeyService;
  auto previousKey = legacyKey();
  const std::string account = mainBundleIdentifier();
  if (!nvzpStoreInKeychainWithServiceAccountAccessibility(key, service, account,
                                                          platform::security::kSecAttrAccessibleAlways)) {
    ZPAtomicFile::discardTemporary(*tmp);
    logUnableToSave();
  } else if (!ZPAtomicFile::commitTemporary(*tmp, *path)) {
    if (previousKey) {
      nvzpStoreInKeychainWithServiceAccountAccessibility(*previousKey, service, account,
                                                         platform::security::kSecAttrAccessibleAlways);
    } else {
      nvzpDeleteKeychainDataWithServiceAccount(service, account);
    }
    logUnableToSave();
  }
  if (previousKey) platform::secureWipe(*previousKey);
  platform::secureWipe(key);
}

bool ZPSealedStoreFile::load(const std::shared_ptr<ZPKeymaster>& keymaster, const Reader& read) const {
  auto path = filepath();
  if (!path || !platform::FileManager::defaultManager().fileExistsAtPath(*path)) return false;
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
  auto& fm = platform::FileManager::defaultManager();
  auto path = legacyFilepath();
  if (!path) return false;
  const std::string tmp = ZPAtomicFile::temporaryPathFor(*path);
  const bool haveFile = fm.fileExistsAtPath(*path);
  const bool haveTmp = fm.fileExistsAtPath(tmp);
  if (!haveFile && !haveTmp) return false;
  auto openKey = legacyKey();
  // The legacy form has no integrity check: under the wrong key a file can still unpad, so
  // a file only counts as opened when its plaintext also reads.
  auto open = [&](const std::string& from) {
    auto sealed = platform::dataWithContentsOfFile(from);
    auto plaintext = sealed ? nvzpAesDecryptWithKey(*sealed, *openKey) : std::nullopt;
    if (!plaintext) return false;
    const bool ok = read(*plaintext);
    platform::secureWipe(*plaintext);
    return ok;
  };
  bool opened = openKey && haveFile && open(*path);
  if (!opened && openKey && haveTmp) {
    // A save that stored its key but was cut off before the rename.
    opened = open(tmp);
    if (opened) ::rename(tmp.c_str(), path->c_str());
  }
  if (openKey) platform::secureWipe(*openKey);
  if (!opened && haveFile) logDoesNotOpen();
  return opened;
}

}  // namespace zephra
