// The reports store.
#include "ZPAppReports.h"

#include <cstdio>

#include "Directory.h"
#include "NSBundle+Zephra.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAppAnalyticsReport.h"
#include "ZPAppIcon.h"
#include "ZPAtomicFile.h"
#include "ZPCrypto.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileManager.h"
#include "schema/ZephraRoot.h"

#ifndef ZEPHRA_REPORTS_KEY_LABEL
#error "ZEPHRA_REPORTS_KEY_LABEL must be set (cmake/settings/reports.cmake)"
#endif

namespace zephra {

using platform::Data;
using platform::PropertyList;
using platform::PropertyListSerialization;

namespace {

static_assert(sizeof(ZEPHRA_REPORTS_KEY_LABEL) - 1 == 23, "the reports key label is 23 bytes");

std::string typeKey(int32_t typeId) { return std::to_string(typeId); }

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
  return id.value_or("");
}

// Parses one stored entry; a malformed one is logged and skipped, never raised.
std::shared_ptr<const PBZPReport> parseEntry(const std::string& key, const PropertyList& value) {
  const Data* bytes = value.asData();
  if (!bytes) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@: it is not data", key);
    return nullptr;
  }
  try {
    return PBZPReport::parseFromData(*bytes, ZephraRoot::extensionRegistry());
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@ that does not parse: %@ %@",
                              key, e.name(), e.reason());
  } catch (const std::exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@ that does not parse: %s",
                              key, e.what());
  }
  return nullptr;
}

void removeWithTemporary(const std::optional<std::string>& path) {
  if (!path) return;
  auto& fm = platform::FileManager::defaultManager();
  fm.removeItemAtPath(*path);
  fm.removeItemAtPath(ZPAtomicFile::temporaryPathFor(*path));
}

std::string infoString(const platform::Bundle* bundle, std::string_view key) {
  if (!bundle) return "";
  auto value = bundle->objectForInfoDictionaryKey(key);
  const std::string* s = value ? value->asString() : nullptr;
  return s ? *s : "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

ZPAppReports::ZPAppReports(std::shared_ptr<ZPKeymaster> keymaster) : keymaster_(std::move(keymaster)) {}

std::shared_ptr<ZPAppReports> ZPAppReports::create(std::shared_ptr<ZPKeymaster> keymaster) {
  auto store = std::make_shared<ZPAppReports>(keymaster ? keymaster : ZPKeymaster::sharedInstance());
  store->init();
  return store;
}

void ZPAppReports::init() {
  ZephraRoot::initialize();
  auto path = serializationFilepath();
  const bool haveFile = path && platform::FileManager::defaultManager().fileExistsAtPath(*path);
  usingLegacySerialization_ = !haveFile;
  {
    std::lock_guard<std::mutex> g(mutex_);
    reports_.clear();
  }
  deserialize();
  awaitingFirstUnlockLoad_ = haveFile && !(keymaster_ && keymaster_->haveFirstUnlockKey());
  // The only report class: the analytics report, made under the sessions rule when none is
  // stored, and saved at once.
  const std::string key = typeKey(ZPAppAnalyticsReport::classTypeID());
  bool added = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!reports_.count(key)) {
      reports_[key] = createReportObjectFromType(ZPAppAnalyticsReport::classTypeID());
      added = true;
    }
  }
  if (added) serialize();
}

void ZPAppReports::cleanOnFirstLaunch() {
  removeWithTemporary(legacySerializationFilepath());
  removeWithTemporary(serializationFilepath());
  nvzpDeleteKeychainDataWithServiceAccount(kLegacyKeyService, mainBundleIdentifier());
}

std::optional<std::string> ZPAppReports::serializationFilepath() {
  auto dir = Directory::createBackupExcludedSubirectory("AppData");
  if (!dir) return std::nullopt;
  return *dir + "/AR.plist";
}

std::optional<std::string> ZPAppReports::legacySerializationFilepath() {
  auto dir = Directory::createBackupExcludedSubirectory("AppReports");
  if (!dir) return std::nullopt;
  return *dir + "/AppReports.plist";
}

std::optional<Data> ZPAppReports::serializationKey() const {
  if (!keymaster_ || !keymaster_->haveFirstUnlockKey()) return std::nullopt;
  Data key(32);
  const char* label = ZEPHRA_REPORTS_KEY_LABEL;
  if (!keymaster_->derivedFirstUnlockKeyWithIndexLengthInBuffer(reinterpret_cast<const uint8_t*>(label), 23,
                                                                key.data())) {
    return std::nullopt;
  }
  return key;
}

std::optional<Data> ZPAppReports::legacySerializationKey() const {
  return nvzpDataFromKeychainWithServiceAccount(kLegacyKeyService, mainBundleIdentifier());
}

std::optional<Data> ZPAppReports::generateLegacySerializationKey() {
  Data key(32);
  if (randomBytes(key.data(), 32) != 1) return std::nullopt;
  if (!nvzpStoreInKeychainWithServiceAccountAccessibility(key, kLegacyKeyService, mainBundleIdentifier(),
                                                          platform::security::kSecAttrAccessibleAlways)) {
    return std::nullopt;
  }
  return key;
}

// ---------------------------------------------------------------------------------------------
// Reports

std::shared_ptr<ZPReportsProtocol> ZPAppReports::getReportOfType(int32_t typeId) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = reports_.find(typeKey(typeId));
  return it == reports_.end() ? nullptr : it->second;
}

ZPAppReports::ReportMap ZPAppReports::reports() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reports_;
}

std::shared_ptr<ZPReportsProtocol> ZPAppReports::createReportObjectFromType(int32_t typeId) const {
  if (typeId != ZPAppAnalyticsReport::classTypeID()) return nullptr;
  auto report = std::make_shared<ZPAppAnalyticsReport>();
  report->setReportPB(
      ZPAppAnalyticsReport::makeEnvelope(PBZPReportConsolidationRuleSessions, ZPAppAnalyticsReport::defaultExtension()));
  return report;
}

std::shared_ptr<ZPReportsProtocol> ZPAppReports::createReportObjectFromPB(const std::shared_ptr<const PBZPReport>& pb) const {
  if (!pb || pb->typeId() != ZPAppAnalyticsReport::classTypeID()) return nullptr;
  auto report = std::make_shared<ZPAppAnalyticsReport>();
  report->setReportPB(pb);
  return report;
}

std::vector<Data> ZPAppReports::getReportsDataArray(bool reset) {
  std::vector<Data> items;
  for (const auto& [key, report] : reports()) {
    if (auto pb = report->reportPB()) items.push_back(pb->data());
  }
  if (reset) resetReports();
  return items;
}

void ZPAppReports::resetReports() {
  for (const auto& [key, report] : reports()) {
    if (report->respondsToSelector("resetReport")) report->resetReport();
  }
  serialize();
}

// ---------------------------------------------------------------------------------------------
// Transitions

void ZPAppReports::firstUnlocked() {
  // Sessions recorded while "AR.plist" could not be opened yet go on top of what it holds.
  std::vector<std::shared_ptr<const PBZPAppAnalyticsReport_PBZPAppSessionInformation>> pending;
  if (awaitingFirstUnlockLoad_) {
    if (auto report = getReportOfType(ZPAppAnalyticsReport::classTypeID())) {
      if (auto body = report->reportPB()->getExtension(ZPAppAnalyticsReport::extensionField())) pending = body->sessions();
    }
  }
  const bool loaded = load();
  if (awaitingFirstUnlockLoad_ && loaded && !pending.empty()) {
    auto report = std::dynamic_pointer_cast<ZPAppAnalyticsReport>(getReportOfType(ZPAppAnalyticsReport::classTypeID()));
    if (report) {
      for (const auto& s : pending) {
        report->addSessionWithStartTimeWithTimeZoneOffsetWithDuration(
            static_cast<double>(s->sessionStartTime()), s->timezoneOffset(), s->sessionDurationSecs());
      }
    }
  }
  awaitingFirstUnlockLoad_ = false;
  {
    // A file without an analytics report still leaves the store with one.
    std::lock_guard<std::mutex> g(mutex_);
    const std::string key = typeKey(ZPAppAnalyticsReport::classTypeID());
    if (!reports_.count(key)) reports_[key] = createReportObjectFromType(ZPAppAnalyticsReport::classTypeID());
  }
  usingLegacySerialization_ = false;
  removeWithTemporary(legacySerializationFilepath());
  nvzpDeleteKeychainDataWithServiceAccount(kLegacyKeyService, mainBundleIdentifier());
  serialize();
}

void ZPAppReports::retireDueToNoClient() {
  usingLegacySerialization_ = true;
  awaitingFirstUnlockLoad_ = false;
  removeWithTemporary(serializationFilepath());
  serialize();
}

// ---------------------------------------------------------------------------------------------
// Persistence

std::optional<Data> ZPAppReports::serializedPlist() const {
  PropertyList::Dictionary dict;
  for (const auto& [key, report] : reports()) {
    if (auto pb = report->reportPB()) dict.emplace(key, pb->data());
  }
  return PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)),
                                                         platform::PropertyListBinaryFormat_v1_0);
}

void ZPAppReports::serialize() {
  const bool legacy = usingLegacySerialization_;
  if (!legacy && !(keymaster_ && keymaster_->haveFirstUnlockKey())) return;
  auto plaintext = serializedPlist();
  if (!plaintext) return;
  if (legacy) {
    saveLegacy(*plaintext);
  } else {
    auto key = serializationKey();
    auto path = serializationFilepath();
    if (key && path) {
      auto sealed = nvzpAes256gcmEncryptBundleWithKey(*plaintext, *key);
      if (sealed && !ZPAtomicFile::writeAtomically(*sealed, *path)) {
        ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to save reports");
      }
      platform::secureWipe(*key);
    }
  }
  platform::secureWipe(*plaintext);
}

void ZPAppReports::saveLegacy(const Data& plaintext) {
  auto path = legacySerializationFilepath();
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
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to save reports");
    platform::secureWipe(key);
    return;
  }
  auto previousKey = legacySerializationKey();
  const std::string account = mainBundleIdentifier();
  if (!nvzpStoreInKeychainWithServiceAccountAccessibility(key, kLegacyKeyService, account,
                                                          platform::security::kSecAttrAccessibleAlways)) {
    ZPAtomicFile::discardTemporary(*tmp);
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to save reports");
  } else if (!ZPAtomicFile::commitTemporary(*tmp, *path)) {
    if (previousKey) {
      nvzpStoreInKeychainWithServiceAccountAccessibility(*previousKey, kLegacyKeyService, account,
                                                         platform::security::kSecAttrAccessibleAlways);
    } else {
      nvzpDeleteKeychainDataWithServiceAccount(kLegacyKeyService, account);
    }
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Unable to save reports");
  }
  if (previousKey) platform::secureWipe(*previousKey);
  platform::secureWipe(key);
}

bool ZPAppReports::loadPlaintext(const Data& plaintext, ReportMap& out) const {
  auto plist = PropertyListSerialization::propertyListWithData(plaintext);
  if (!plist || !plist->isDictionary()) return false;
  for (const auto& [key, value] : *plist->asDictionary()) {
    auto pb = parseEntry(key, value);
    if (!pb) continue;
    auto report = createReportObjectFromPB(pb);
    if (!report) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Dropping stored report of type %d: no report class handles it",
                                pb->typeId());
      continue;
    }
    // Kept under its own type id, where every lookup and the creation-time check expect it.
    out[typeKey(report->typeID())] = report;
  }
  return true;
}

void ZPAppReports::deserialize() { load(); }

bool ZPAppReports::load() {
  auto& fm = platform::FileManager::defaultManager();
  ReportMap loaded;
  if (usingLegacySerialization_) {
    auto path = legacySerializationFilepath();
    if (!path) return false;
    const std::string tmp = ZPAtomicFile::temporaryPathFor(*path);
    const bool haveFile = fm.fileExistsAtPath(*path);
    const bool haveTmp = fm.fileExistsAtPath(tmp);
    if (!haveFile && !haveTmp) return false;
    auto key = legacySerializationKey();
    // The legacy form has no integrity check: under the wrong key a file can still unpad, so
    // a file only counts as opened when its plaintext also reads as a property list.
    auto open = [&](const std::string& from) {
      auto sealed = platform::dataWithContentsOfFile(from);
      auto plaintext = sealed ? nvzpAesDecryptWithKey(*sealed, *key) : std::nullopt;
      if (!plaintext) return false;
      loaded.clear();
      const bool ok = loadPlaintext(*plaintext, loaded);
      platform::secureWipe(*plaintext);
      return ok;
    };
    bool opened = key && haveFile && open(*path);
    if (!opened && key && haveTmp) {
      // A save that stored its key but was cut off before the rename.
      opened = open(tmp);
      if (opened) ::rename(tmp.c_str(), path->c_str());
    }
    if (key) platform::secureWipe(*key);
    if (!opened) {
      if (haveFile) ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Stored reports do not open; they are ignored");
      return false;
    }
  } else {
    auto path = serializationFilepath();
    if (!path || !fm.fileExistsAtPath(*path)) return false;
    // Without the first-unlock key the file cannot be opened yet; that is not a fault.
    auto key = serializationKey();
    if (!key) return false;
    auto sealed = platform::dataWithContentsOfFile(*path);
    auto plaintext = sealed ? nvzpAes256gcmDecryptBundleWithKey(*sealed, *key) : std::nullopt;
    platform::secureWipe(*key);
    const bool ok = plaintext && loadPlaintext(*plaintext, loaded);
    if (plaintext) platform::secureWipe(*plaintext);
    if (!ok) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Stored reports do not open; they are ignored");
      return false;
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  reports_ = std::move(loaded);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The reports payload

std::optional<Data> ZPAppReports::generatePrivateReport(const std::optional<PropertyList::Dictionary>& privateReport) {
  if (!privateReport) return std::nullopt;
  auto plist = PropertyListSerialization::dataWithPropertyList(PropertyList(*privateReport),
                                                               platform::PropertyListBinaryFormat_v1_0);
  if (!plist) return std::nullopt;
  auto body = PBZPAppNorvaleReport::builder()->setPlist(*plist).build();
  auto b = PBZPReport::builder();
  b->setTypeId(PBZPAppNorvaleReport::extension().fieldNumber())
      .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
      .setExtension(PBZPAppNorvaleReport::extension(), body);
  return b->build()->data();
}

Data ZPAppReports::generateAppVersionReport(const std::optional<std::string>& wrapperVersion) {
  auto bundle = platform::Bundle::mainBundle();
  // Every field is set, a missing value as an empty one.
  auto body = PBZPAppVersionReport::builder();
  body->setAppName(bundle ? nvzpGetBundleDisplayName(*bundle).value_or("") : "")
      .setAppIcon(ZPAppIcon::getAppIconData().value_or(Data{}))
      .setAppShortVersion(infoString(bundle.get(), "CFBundleShortVersionString"))
      .setAppVersion(infoString(bundle.get(), "CFBundleVersion"))
      .setLibraryVersion(Zephra_impl::kLibraryVersion)
      .setWrapperVersion(wrapperVersion.value_or(""));
  auto b = PBZPReport::builder();
  b->setTypeId(PBZPAppVersionReport::extension().fieldNumber())
      .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
      .setExtension(PBZPAppVersionReport::extension(), body->build());
  return b->build()->data();
}

std::optional<Data> ZPAppReports::generateReportsPayload(const Data& configurationsReport,
                                                         const std::optional<PropertyList::Dictionary>& privateReport,
                                                         const std::optional<std::string>& wrapperVersion) {
  PropertyList::Array items;
  items.emplace_back(configurationsReport);
  if (auto p = generatePrivateReport(privateReport)) items.emplace_back(std::move(*p));
  items.emplace_back(generateAppVersionReport(wrapperVersion));
  for (auto& d : getReportsDataArray(true)) items.emplace_back(std::move(d));
  return PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(items)),
                                                         platform::PropertyListBinaryFormat_v1_0);
}

}  // namespace zephra
