// The reports store.
#include "ZPAppReports.h"

#include "NSBundle+Zephra.h"
#include "ZPAppAnalyticsReport.h"
#include "ZPAppIcon.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZPSealedStoreFile.h"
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

// sizeof counts the terminating NUL, hence the minus one. The same 23 is passed as the label
// length in storeFile(), so a label of another length must stop the build instead of being cut
// short or overrun.
static_assert(sizeof(ZEPHRA_REPORTS_KEY_LABEL) - 1 == 23, "the reports key label is 23 bytes");

// Gives the decimal text of the id, so type 12 becomes "12". The same string keys the in-memory
// map and the saved dictionary, because plist dictionaries are keyed by strings.
std::string typeKey(int32_t typeId) { return std::to_string(typeId); }

// Built on the first call and shared from then on; initialization of a function-local static is
// thread-safe in C++11 and later.
const ZPSealedStoreFile& storeFile() {
  static const ZPSealedStoreFile file({"AppData", "AR.plist", "AppReports", "AppReports.plist",
                                       ZPAppReports::kLegacyKeyService, ZEPHRA_REPORTS_KEY_LABEL, 23, "reports"});
  return file;
}

// Parses one stored entry; a malformed one is logged and skipped, never raised.
std::shared_ptr<const PBZPReport> parseEntry(const std::string& key, const PropertyList& value) {
  const Data* bytes = value.asData();
  if (!bytes) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@: it is not data", key);
    return nullptr;
  }
  try {
    // The registry lets the parser recognise extension fields. The report bodies are carried as
    // extensions, so firstUnlocked() depends on this to read sessions back out of a stored
    // envelope.
    return PBZPReport::parseFromData(*bytes, ZephraRoot::extensionRegistry());
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@ that does not parse: %@ %@",
                              key, e.name(), e.reason());
  } catch (const std::exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Skipping stored report entry %@ that does not parse: %s",
                              key, e.what());
  }
  // Both catch blocks end up here, so one bad entry costs only itself and loadPlaintext() carries
  // on with the rest.
  return nullptr;
}

// Returns an empty string for a null bundle, a missing key or a value that is not a string, so
// callers can set the result without checking it.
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
  // Loading and first saving happen here and not in the constructor, so a store built directly has
  // to have init() called before use.
  store->init();
  return store;
}

void ZPAppReports::init() {
  // Comes before deserialize(), which hands the ZephraRoot extension registry to the parser.
  ZephraRoot::initialize();
  auto path = serializationFilepath();
  const bool haveFile = path && platform::FileManager::defaultManager().fileExistsAtPath(*path);
  // The mode follows from what is on disk: with no current file the store reads and writes the
  // legacy one until firstUnlocked() switches it over.
  usingLegacySerialization_ = !haveFile;
  {
    // The lock is confined to this block because deserialize() takes mutex_ again in load(), and
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> g(mutex_);
    reports_.clear();
  }
  deserialize();
  // True when the current file exists but the first-unlock key is not available yet. Reports
  // gathered from now on live only in memory, and firstUnlocked() merges them later.
  awaitingFirstUnlockLoad_ = haveFile && !(keymaster_ && keymaster_->haveFirstUnlockKey());
  // The only report class: the analytics report, made under the sessions rule when none is
  // stored, and saved at once.
  const std::string key = typeKey(ZPAppAnalyticsReport::classTypeID());
  // Remembers the insertion so that saving can wait until the lock is released; serialize()
  // reaches reports(), which locks mutex_ itself.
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

// Works on storage only: the reports_ map and the mode flags keep their values.
void ZPAppReports::cleanOnFirstLaunch() { storeFile().removeAll(); }

std::optional<std::string> ZPAppReports::serializationFilepath() { return storeFile().filepath(); }

std::optional<std::string> ZPAppReports::legacySerializationFilepath() { return storeFile().legacyFilepath(); }

std::optional<Data> ZPAppReports::serializationKey() const { return storeFile().key(keymaster_); }

std::optional<Data> ZPAppReports::legacySerializationKey() const { return storeFile().legacyKey(); }

std::optional<Data> ZPAppReports::generateLegacySerializationKey() { return storeFile().generateLegacyKey(); }

// ---------------------------------------------------------------------------------------------
// Reports

std::shared_ptr<ZPReportsProtocol> ZPAppReports::getReportOfType(int32_t typeId) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = reports_.find(typeKey(typeId));
  return it == reports_.end() ? nullptr : it->second;
}

// Returns a copy of the map so callers can iterate without holding the lock. The report objects
// themselves are still shared with the store.
ZPAppReports::ReportMap ZPAppReports::reports() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reports_;
}

// Takes no lock, which is why init() and firstUnlocked() can call it while holding mutex_.
std::shared_ptr<ZPReportsProtocol> ZPAppReports::createReportObjectFromType(int32_t typeId) const {
  if (typeId != ZPAppAnalyticsReport::classTypeID()) return nullptr;
  auto report = std::make_shared<ZPAppAnalyticsReport>();
  report->setReportPB(
      ZPAppAnalyticsReport::makeEnvelope(PBZPReportConsolidationRuleSessions, ZPAppAnalyticsReport::defaultExtension()));
  return report;
}

// Null is the answer for a null envelope as well as for an unhandled type; loadPlaintext() drops
// the entry in that case.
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
  // Resetting comes after the loop, so the returned items hold the contents from before the reset.
  if (reset) resetReports();
  return items;
}

void ZPAppReports::resetReports() {
  for (const auto& [key, report] : reports()) {
    if (report->respondsToSelector("resetReport")) report->resetReport();
  }
  // Saves the cleared state, so that a later load does not bring the old contents back.
  serialize();
}

// ---------------------------------------------------------------------------------------------
// Transitions

void ZPAppReports::firstUnlocked() {
  // Sessions recorded while "AR.plist" could not be opened yet go on top of what it holds.
  std::vector<std::shared_ptr<const PBZPAppAnalyticsReport_PBZPAppSessionInformation>> pending;
  // The sessions must be taken before load(), which replaces the whole map and with it the report
  // that holds them.
  if (awaitingFirstUnlockLoad_) {
    if (auto report = getReportOfType(ZPAppAnalyticsReport::classTypeID())) {
      if (auto body = report->reportPB()->getExtension(ZPAppAnalyticsReport::extensionField())) pending = body->sessions();
    }
  }
  // Has to run before the mode flag changes below. In legacy mode this reads the legacy file, and
  // the closing serialize() then writes those reports in the current mode.
  const bool loaded = load();
  // Replays only after a successful load. If the file holds one report and 2 sessions are pending,
  // those 2 are added to the loaded report. After a failed load the map is untouched and still
  // contains them, so adding them would count them twice.
  if (awaitingFirstUnlockLoad_ && loaded && !pending.empty()) {
    // Looked up afresh, since load() has swapped in new report objects.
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
  // The legacy file and its key go once "AR.plist" has been saved.
  usingLegacySerialization_ = false;
  otherModeFileRemains_ = true;
  serialize();
}

// Saves the reports now in memory and does not reload anything first. Legacy mode skips the key
// check in serialize(), so this save does not wait for a first-unlock key.
void ZPAppReports::retireDueToNoClient() {
  // "AR.plist" goes once the legacy file that replaces it has been saved.
  usingLegacySerialization_ = true;
  awaitingFirstUnlockLoad_ = false;
  otherModeFileRemains_ = true;
  serialize();
}

// ---------------------------------------------------------------------------------------------
// Persistence

std::optional<Data> ZPAppReports::serializedPlist() const {
  PropertyList::Dictionary dict;
  for (const auto& [key, report] : reports()) {
    // Stores the envelope as raw bytes under its type key, the shape parseEntry() expects. A
    // report without an envelope is left out.
    if (auto pb = report->reportPB()) dict.emplace(key, pb->data());
  }
  return PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)),
                                                         platform::PropertyListBinaryFormat_v1_0);
}

void ZPAppReports::serialize() {
  const bool legacy = usingLegacySerialization_;
  // In current mode without the first-unlock key nothing is written and no error is raised;
  // changes stay in memory until a later save, such as the one in firstUnlocked().
  if (!legacy && !(keymaster_ && keymaster_->haveFirstUnlockKey())) return;
  auto plaintext = serializedPlist();
  if (!plaintext) return;
  storeFile().saveInMode(legacy, *plaintext, keymaster_, otherModeFileRemains_);
  // The buffer holds the reports in the clear, so it is overwritten as soon as the save has
  // finished with it.
  platform::secureWipe(*plaintext);
}

bool ZPAppReports::loadPlaintext(const Data& plaintext, ReportMap& out) const {
  auto plist = PropertyListSerialization::propertyListWithData(plaintext);
  // Only a plaintext that is not a dictionary counts as failure. Unusable entries are skipped, so
  // an empty dictionary, or one with nothing but bad entries, still succeeds with an empty map.
  if (!plist || !plist->isDictionary()) return false;
  for (const auto& [key, value] : *plist->asDictionary()) {
    auto pb = parseEntry(key, value);
    if (!pb) continue;
    auto report = createReportObjectFromPB(pb);
    if (!report) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Dropping stored report of type %d: no report class handles it",
                                pb->typeId());
      // The dropped entry never reaches reports_, so the next save writes the file without it.
      continue;
    }
    // Kept under its own type id, where every lookup and the creation-time check expect it.
    out[typeKey(report->typeID())] = report;
  }
  return true;
}

// The result is ignored: after a failed load init() goes on with its emptied map and creates a
// fresh analytics report.
void ZPAppReports::deserialize() { load(); }

bool ZPAppReports::load() {
  ReportMap loaded;
  auto read = [&](const Data& plaintext) {
    // Each call starts from an empty map, so entries from one plaintext cannot mix with those of
    // another.
    loaded.clear();
    return loadPlaintext(plaintext, loaded);
  };
  // On failure reports_ is left exactly as it was, which firstUnlocked() relies on to keep its
  // pending sessions.
  if (!(usingLegacySerialization_ ? storeFile().loadLegacy(read) : storeFile().load(keymaster_, read))) return false;
  // Reading and parsing are already done, so the lock covers just the swap.
  std::lock_guard<std::mutex> g(mutex_);
  reports_ = std::move(loaded);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The reports payload

std::optional<Data> ZPAppReports::generatePrivateReport(const std::optional<PropertyList::Dictionary>& privateReport) {
  // Only an absent dictionary is skipped here; an empty one is still serialized and reported.
  if (!privateReport) return std::nullopt;
  auto plist = PropertyListSerialization::dataWithPropertyList(PropertyList(*privateReport),
                                                               platform::PropertyListBinaryFormat_v1_0);
  if (!plist) return std::nullopt;
  auto body = PBZPAppNorvaleReport::builder()->setPlist(*plist).build();
  auto b = PBZPReport::builder();
  // The type id is the field number of the extension set below, so both must come from the same
  // message class.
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

// Packs the serialized reports into one plist array in a fixed order: configurations, private if
// there is one, app version, then the stored ones. With no private report and one stored report
// that makes 3 items.
std::optional<Data> ZPAppReports::generateReportsPayload(const Data& configurationsReport,
                                                         const std::optional<PropertyList::Dictionary>& privateReport,
                                                         const std::optional<std::string>& wrapperVersion) {
  PropertyList::Array items;
  items.emplace_back(configurationsReport);
  if (auto p = generatePrivateReport(privateReport)) items.emplace_back(std::move(*p));
  items.emplace_back(generateAppVersionReport(wrapperVersion));
  // Passing false leaves the stored reports as they are, so building a payload twice includes them
  // twice; clearing them is a separate call to resetReports().
  for (auto& d : getReportsDataArray(false)) items.emplace_back(std::move(d));
  return PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(items)),
                                                         platform::PropertyListBinaryFormat_v1_0);
}

}  // namespace zephra
