// The reports store and session analytics: the reports as they are built, sessions on the
// virtual clock, persistence in both modes with the first-unlock move and relaunches, damaged
// files and entries, interrupted saves, and the payload handed to the bus and opened by the
// management client.
#include "ZPAppReports.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "NSData+Crytpo.h"
#include "NSData+Hex.h"
#include "NSData+Keychain.h"
#include "ZPAppAnalytics.h"
#include "ZPAppAnalyticsReport.h"
#include "ZPAppConfigurations.h"
#include "ZPAtomicFile.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZPSealedStoreFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "schema/ZephraRoot.h"
#include "testing/BusFixture.h"
#include "testing/device/CrashProbe.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::PropertyListSerialization;
using platform::SystemLog;

// Start is in whole Unix seconds, duration in seconds and offset in minutes east of UTC. Aggregate
// initialization uses this order, so {100, 1, 60} is one second at +60 minutes, while the report's
// add method takes the offset before the duration.
struct Session {
  int64_t start;
  int32_t duration;
  int32_t offset;
  bool operator==(const Session&) const = default;
};
// Found by argument-dependent lookup, so a failed vector comparison prints the three numbers of
// each session instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Session& s) {
  return os << "{" << s.start << ", " << s.duration << ", " << s.offset << "}";
}

// The report bodies are extensions of the envelope. Without the registry they would stay unknown
// fields, and getExtension in the checks would not see what was stored.
std::shared_ptr<const PBZPReport> parse(const Data& d) { return PBZPReport::parseFromData(d, ZephraRoot::extensionRegistry()); }

// Keeps the order of the stored list, so comparing with an expected vector also checks the order
// in which sessions were appended.
std::vector<Session> sessionsOf(const std::shared_ptr<const PBZPReport>& pb) {
  std::vector<Session> out;
  auto body = pb->getExtension(PBZPAppAnalyticsReport::extension());
  for (const auto& s : body->sessions()) out.push_back({s->sessionStartTime(), s->sessionDurationSecs(), s->timezoneOffset()});
  return out;
}

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  // POSIX zone strings count westward: "IST-5:30" is 330 minutes east of UTC and "EST+5" is 300
  // minutes west. The call to tzset makes the C library take up the changed variable.
  explicit ScopedTimeZone(const char* tz) {
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the process back as it was, including the case of no TZ at all, so the zone does not leak
  // into whatever runs next in the same process.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set before, which differs from being set to an empty text; the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

// Works on a simulated device with its own key master. A relaunch is played by making a second
// store over the same disk, and a run that has not yet been unlocked by also replacing the key
// master.
class ReportsTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    // A key master of its own starts without a first-unlock key, so a test decides itself when
    // that key arrives and shares none with other tests.
    keymaster_ = ZPKeymaster::makeIsolatedInstance();
    // Log checks search everything captured so far, so lines from the set-up must not be able to
    // satisfy them.
    SystemLog::clearCapture();
  }
  void TearDown() override {
    // The fixture's store goes first, so that it does not outlive the device whose files and
    // keychain it works on.
    store_.reset();
    DeviceTest::TearDown();
  }

  // A second call acts as a relaunch: the new store loads from disk, and the old one is released
  // without saving. Whatever was not saved before the call is therefore gone.
  std::shared_ptr<ZPAppReports> makeStore() {
    store_ = ZPAppReports::create(keymaster_);
    return store_;
  }
  // The bytes are the same on each call, so a key given after a simulated relaunch opens a file
  // sealed before it. This only informs the key master; the store moves to its sealed file when
  // the test calls firstUnlocked.
  void giveFirstUnlockKey() { keymaster_->receiveFK(Data(32, 0x5A)); }
  // The tracker asks for the store through the callback, which reads store_ when called, so it
  // follows a later makeStore. The callback holds the fixture by raw pointer, so the tracker must
  // not outlive the test.
  std::shared_ptr<ZPAppAnalytics> analytics() {
    return std::make_shared<ZPAppAnalytics>([this] { return store_; });
  }
  // Looked up anew on each call, because a load can replace the store's map and a report kept from
  // before could then be stale. Needs makeStore to have run.
  std::shared_ptr<ZPAppAnalyticsReport> analyticsReport() {
    return std::dynamic_pointer_cast<ZPAppAnalyticsReport>(store_->getReportOfType(102));
  }
  std::vector<Session> sessions() { return sessionsOf(analyticsReport()->reportPB()); }
  int32_t rule() { return analyticsReport()->reportPB()->consolidationRule(); }
  // Changes only the report in memory; a test that needs the session on disk calls saveReports or
  // makes a mode change afterwards. The offset is fixed, which is why expected sessions end in 60.
  void addSession(int64_t start, int32_t duration) {
    analyticsReport()->addSessionWithStartTimeWithTimeZoneOffsetWithDuration(static_cast<double>(start), 60, duration);
  }

  static bool exists(const std::optional<std::string>& p) {
    return p && platform::FileManager::defaultManager().fileExistsAtPath(*p);
  }
  // Reads the keychain directly instead of asking the store, so the checks see the key that was
  // really persisted.
  static std::optional<Data> legacyKey() {
    return nvzpDataFromKeychainWithServiceAccount(ZPAppReports::kLegacyKeyService, kMainBundleId);
  }
  // The legacy file opened with the key in the keychain, as a dictionary.
  static std::optional<PropertyList::Dictionary> legacyContent() {
    // Both the file and its key are needed. A missing one, a failed decryption or a plaintext that
    // is not a dictionary all give nothing, so a test that asserts on the result covers the whole
    // chain.
    auto sealed = platform::dataWithContentsOfFile(*ZPAppReports::legacySerializationFilepath());
    auto key = legacyKey();
    if (!sealed || !key) return std::nullopt;
    auto plain = nvzpAesDecryptWithKey(*sealed, *key);
    auto plist = plain ? PropertyListSerialization::propertyListWithData(*plain) : std::nullopt;
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return *plist->asDictionary();
  }
  // Writes a legacy file of the given entries under a new key in the keychain.
  static void writeLegacyFile(PropertyList::Dictionary entries) {
    // The ASSERT macros return from this helper only, not from the calling test. The file must be
    // written before makeStore, since a store reads it at creation.
    Data key(32, 0x33);
    ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(key, ZPAppReports::kLegacyKeyService, kMainBundleId,
                                                                   platform::security::kSecAttrAccessibleAlways));
    auto plain = PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(entries)),
                                                                 platform::PropertyListBinaryFormat_v1_0);
    auto sealed = nvzpAesEncryptWithKey(*plain, key);
    ASSERT_TRUE(platform::dataWriteToFile(*sealed, *ZPAppReports::legacySerializationFilepath(), 0));
  }
  // Builds an envelope without going through a store. The rule is a raw number so that a test can
  // store one the store would not choose itself: 3, for example, reads back as the Other rule.
  static Data analyticsEnvelope(int32_t rule, std::vector<Session> list) {
    auto body = PBZPAppAnalyticsReport::builder();
    for (const auto& s : list) {
      body->addSessions(PBZPAppAnalyticsReport_PBZPAppSessionInformation::builder()
                            ->setSessionStartTime(s.start)
                            .setSessionDurationSecs(s.duration)
                            .setTimezoneOffset(s.offset)
                            .build());
    }
    return ZPAppAnalyticsReport::makeEnvelope(PBZPReportConsolidationRule(rule), body->build())->data();
  }

  static void writeInfoPlist() {
    auto& dev = platform::device::Device::current();
    // There is deliberately no short version string among these keys; the payload test relies on
    // that to see how a missing value is reported.
    auto plist = PropertyList::dictionary(
        {{"CFBundleIdentifier", kMainBundleId}, {"CFBundleDisplayName", "Managed App"}, {"CFBundleVersion", "42"}});
    auto bytes = PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListXMLFormat_v1_0);
    std::filesystem::create_directories(dev.bundleDirectory(kMainBundleId));
    ASSERT_TRUE(platform::dataWriteToFile(*bytes, (dev.bundleDirectory(kMainBundleId) / "Info.plist").string(), 0));
  }

  // Kept across makeStore for a relaunch that already has the key, and replaced by a new instance
  // for one that does not.
  std::shared_ptr<ZPKeymaster> keymaster_;
  // Null until makeStore runs. The helpers for sessions and rule dereference it without a check.
  std::shared_ptr<ZPAppReports> store_;
};

// ---------------------------------------------------------------------------------------------
// The reports as they are built

TEST_F(ReportsTest, FreshInstallMakesASessionsRuleReportSavesItAndTheHandOverLeavesAnEmptySnapshotReport) {
  makeStore();
  EXPECT_TRUE(store_->usingLegacySerialization());
  ASSERT_NE(analyticsReport(), nullptr);
  EXPECT_EQ(store_->reports().size(), 1u);
  EXPECT_EQ(analyticsReport()->reportPB()->typeId(), 102);
  EXPECT_EQ(rule(), PBZPReportConsolidationRuleSessions);
  EXPECT_TRUE(sessions().empty());
  // Saved at once, with a legacy key made for the save.
  auto saved = legacyContent();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  // Compares whole envelopes byte for byte, so the rule and any other field on disk must match the
  // report in memory, not just the sessions.
  EXPECT_EQ(*saved->at("102").asData(), analyticsReport()->reportPB()->data());

  addSession(1767225600, 42);
  addSession(1767225700, 7);
  // Taken before the hand-over, since the reset replaces the content. The returned item must equal
  // it, which shows that reports are serialized first and reset afterwards.
  const Data before = analyticsReport()->reportPB()->data();
  auto items = store_->getReportsDataArray(true);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], before);
  EXPECT_EQ(sessionsOf(parse(items[0])), (std::vector<Session>{{1767225600, 42, 60}, {1767225700, 7, 60}}));
  // Reset to an empty snapshot report, and saved that way.
  EXPECT_EQ(rule(), PBZPReportConsolidationRuleSnapshot);
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(*legacyContent()->at("102").asData(), analyticsReport()->reportPB()->data());
  // Without reset the array leaves the reports alone.
  addSession(1767225800, 1);
  store_->getReportsDataArray(false);
  // Only the session at 1767225800 is counted: the two before it left with the reset, and reading
  // without reset removed nothing.
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(ReportsTest, TheAnalyticsReportRefusesAForeignEnvelopeAndAppendsSessionsOnCopies) {
  // No store is made in this test, so the schema root is initialized here before any report is
  // built.
  ZephraRoot::initialize();
  ZPAppAnalyticsReport report;
  EXPECT_EQ(report.typeID(), 102);
  EXPECT_EQ(ZPAppAnalyticsReport::classTypeID(), 102);
  EXPECT_TRUE(report.respondsToSelector("resetReport"));
  // A report constructed directly has the Snapshot rule, while one made by the store for lack of a
  // stored report has Sessions. Other tests use this difference to recognize a newly made report.
  EXPECT_EQ(report.reportPB()->consolidationRule(), PBZPReportConsolidationRuleSnapshot);

  auto versionBody = PBZPAppVersionReport::builder()->setAppVersion("1.0").build();
  // The type number is the right one and only the extension is foreign, so the refusal has to come
  // from looking at the body and not from comparing type ids.
  auto foreign = PBZPReport::builder()
                     ->setTypeId(102)
                     .setConsolidationRule(PBZPReportConsolidationRuleOther)
                     .setExtension(PBZPAppVersionReport::extension(), versionBody)
                     .build();
  auto old = report.reportPB();
  report.setReportPB(foreign);
  // Compares pointers: the refused envelope must leave the very same object in place, not an equal
  // copy or an empty report.
  EXPECT_EQ(report.reportPB(), old);
  EXPECT_TRUE(SystemLog::captured("Internal error: Set incorrect extension type in"));

  // The fraction of the start is cut off; the envelope keeps its rule and unknown fields.
  auto withUnknown = PBZPReport::builder();
  // The raw bytes add a field the schema does not declare, ending in the value 7. It travels along
  // while sessions are appended, which happens on a rebuilt copy of the envelope.
  withUnknown->mergeFrom(parse(analyticsEnvelope(3, {}))).mergeFromData(Data{0xF8, 0x3E, 0x07});  // field 999 = 7
  report.setReportPB(withUnknown->build());
  // The arguments are start, offset, duration. The start 1767261600.9 is stored as 1767261600, and
  // a negative offset is kept as it is.
  report.addSessionWithStartTimeWithTimeZoneOffsetWithDuration(1767261600.9, -300, 299);
  report.addSessionWithStartTimeWithTimeZoneOffsetWithDuration(1767262600.2, 330, 0);
  auto pb = report.reportPB();
  EXPECT_EQ(pb->consolidationRule(), PBZPReportConsolidationRuleOther);
  // Unknown fields are serialized after the known ones, so the last byte still shows the extra
  // field after two sessions were added.
  EXPECT_EQ(pb->data().back(), 0x07) << "unknown field kept";
  EXPECT_EQ(sessionsOf(pb), (std::vector<Session>{{1767261600, 299, -300}, {1767262600, 0, 330}}));
  auto first = pb->getExtension(PBZPAppAnalyticsReport::extension())->sessionsAtIndex(0);
  EXPECT_FALSE(first->hasHttpTrafficBytes());
  // The getter returns -1 for a field that was never set, so presence has to be asked with the has
  // method; a zero would mean a stored value.
  EXPECT_EQ(first->httpTrafficBytes(), -1);

  report.resetReport();
  EXPECT_EQ(report.reportPB()->consolidationRule(), PBZPReportConsolidationRuleSnapshot);
  EXPECT_TRUE(sessionsOf(report.reportPB()).empty());
}

TEST_F(ReportsTest, OnlyTheAnalyticsTypeHasAReportClass) {
  makeStore();
  // Types 100 and 103 do occur in the payload, but they are built afresh by static functions each
  // time and are not kept, so no report object exists for them.
  EXPECT_EQ(store_->createReportObjectFromType(100), nullptr);
  EXPECT_EQ(store_->createReportObjectFromType(103), nullptr);
  auto made = store_->createReportObjectFromType(102);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->reportPB()->consolidationRule(), PBZPReportConsolidationRuleSessions);
  // From an envelope: kept as it is, rule and sessions included.
  auto fromPB = store_->createReportObjectFromPB(parse(analyticsEnvelope(3, {{5, 6, 7}})));
  ASSERT_NE(fromPB, nullptr);
  EXPECT_EQ(fromPB->reportPB()->consolidationRule(), PBZPReportConsolidationRuleOther);
  EXPECT_EQ(sessionsOf(fromPB->reportPB()), (std::vector<Session>{{5, 6, 7}}));
  auto version = PBZPReport::builder()
                     ->setTypeId(100)
                     .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
                     .setExtension(PBZPAppVersionReport::extension(), PBZPAppVersionReport::builder()->build())
                     .build();
  EXPECT_EQ(store_->createReportObjectFromPB(version), nullptr);
}

TEST_F(ReportsTest, ThePayloadCarriesConfigurationsPrivateVersionAndKeptReportsInOrder) {
  // Must come before the payload is built, because the version report takes its fields from the
  // main bundle.
  writeInfoPlist();
  makeStore();
  addSession(1767225600, 12);
  auto configurations = ZPAppConfigurations::create(keymaster_);
  const Data configurationsReport = configurations->generateConfigurationsReport();

  PropertyList::Dictionary privateReport{{"wrapper", PropertyList("yes")}, {"count", PropertyList(3)}};
  auto payload = store_->generateReportsPayload(configurationsReport, privateReport, std::string("3.1"));
  ASSERT_TRUE(payload);
  auto plist = PropertyListSerialization::propertyListWithData(*payload);
  ASSERT_TRUE(plist && plist->asArray());
  const auto& items = *plist->asArray();
  ASSERT_EQ(items.size(), 4u);
  std::vector<int32_t> types;
  for (const auto& item : items) types.push_back(parse(*item.asData())->typeId());
  EXPECT_EQ(types, (std::vector<int32_t>{101, 103, 100, 102}));
  EXPECT_EQ(*items[0].asData(), configurationsReport);

  auto priv = parse(*items[1].asData());
  EXPECT_EQ(priv->consolidationRule(), PBZPReportConsolidationRuleSnapshot);
  // The dictionary is nested twice: the envelope's extension carries the bytes of a property list
  // of its own, which has to be decoded separately from the outer array.
  auto privPlist = PropertyListSerialization::propertyListWithData(priv->getExtension(PBZPAppNorvaleReport::extension())->plist());
  ASSERT_TRUE(privPlist && privPlist->isDictionary());
  EXPECT_EQ(*privPlist->asDictionary(), privateReport);

  // Every version field is present, the missing short version as an empty text.
  auto version = parse(*items[2].asData());
  EXPECT_EQ(version->consolidationRule(), PBZPReportConsolidationRuleSnapshot);
  auto v = version->getExtension(PBZPAppVersionReport::extension());
  EXPECT_EQ(v->appVersion(), "42");
  // Tied to the library's own version, so this literal has to change together with it.
  EXPECT_EQ(v->libraryVersion(), "2.6.1.5");
  EXPECT_EQ(v->wrapperVersion(), "3.1");
  EXPECT_EQ(v->appName(), "Managed App");
  EXPECT_TRUE(v->hasAppShortVersion() && v->hasAppIcon() && v->hasWrapperVersion());
  EXPECT_EQ(v->appShortVersion(), "");

  EXPECT_EQ(sessionsOf(parse(*items[3].asData())), (std::vector<Session>{{1767225600, 12, 60}}));
  EXPECT_EQ(sessions().size(), 1u) << "kept until the payload has been sealed for the client";

  // No private report: no item; a wrapper-less version report still has the field.
  auto second = PropertyListSerialization::propertyListWithData(*store_->generateReportsPayload(configurationsReport, std::nullopt, std::nullopt));
  ASSERT_EQ(second->asArray()->size(), 3u);
  // Without a private report the order is 101, 100, 102, so the version report moves from index 2
  // to index 1.
  auto v2 = parse(*second->asArray()->at(1).asData())->getExtension(PBZPAppVersionReport::extension());
  EXPECT_TRUE(v2->hasWrapperVersion());
  EXPECT_EQ(v2->wrapperVersion(), "");
  EXPECT_FALSE(ZPAppReports::generatePrivateReport(std::nullopt));
}

// ---------------------------------------------------------------------------------------------
// Sessions on the virtual clock

TEST_F(ReportsTest, SessionsAreMeasuredFromBecomeActiveToResignActive) {
  ScopedTimeZone zone("IST-5:30");
  makeStore();
  auto tracker = analytics();
  // 2026-01-01 10:00:00.9 UTC to 10:05:00.2: 299 whole seconds.
  const double tenOClock = 1767261600.0;
  platform::Clock::setWallTime(tenOClock + 0.9);
  tracker->beginSession();
  ASSERT_NE(tracker->currentSession(), nullptr);
  EXPECT_EQ(tracker->currentSession()->timeZoneOffset(), 330);
  // The duration is worked out when the session ends; while it is running it reads as zero.
  EXPECT_EQ(tracker->currentSession()->duration(), 0);
  // The elapsed 299.3 seconds are cut to 299. Subtracting the whole-second start from the
  // whole-second end would give 1767261900 - 1767261600 = 300, so the fraction must be cut after
  // the subtraction.
  platform::Clock::advance(299.3);
  tracker->endSession();
  EXPECT_EQ(tracker->currentSession(), nullptr);
  EXPECT_EQ(sessions(), (std::vector<Session>{{1767261600, 299, 330}}));

  // Ending again (a check-in already ended it) adds nothing.
  tracker->endSession();
  EXPECT_EQ(sessions().size(), 1u);

  // Background time is not counted: active 60 s, background 600 s, active 30 s.
  tracker->beginSession();
  platform::Clock::advance(60);
  tracker->endSession();
  platform::Clock::advance(600);
  tracker->beginSession();
  platform::Clock::advance(30);
  tracker->endSession();
  const int64_t t1 = 1767261900;  // 10:05:00.2
  ASSERT_EQ(sessions().size(), 3u);
  EXPECT_EQ(sessions()[1], (Session{t1, 60, 330}));
  // The third start is 60 active plus 600 background seconds after the second, hence t1 + 660. The
  // pause moves the start but enters no duration.
  EXPECT_EQ(sessions()[2], (Session{t1 + 660, 30, 330}));
}

TEST_F(ReportsTest, SessionEdgeCases) {
  makeStore();
  {
    // Limited to this block, so the earlier zone is back for the sessions that follow; for those
    // only the duration is checked, not the offset.
    ScopedTimeZone west("EST+5");
    auto tracker = analytics();
    // Two become-actives: only the second is measured.
    platform::Clock::setWallTime(1767261600.0);
    tracker->beginSession();
    platform::Clock::advance(100);
    // Replaces the running session without recording it. The start becomes 1767261600 + 100 =
    // 1767261700, and only the 20 seconds after it count.
    tracker->beginSession();
    platform::Clock::advance(20);
    tracker->endSession();
    EXPECT_EQ(sessions(), (std::vector<Session>{{1767261700, 20, -300}}));
  }
  // The clock set back before the start gives a zero duration.
  auto tracker = analytics();
  tracker->beginSession();
  const double start = platform::Clock::now();
  // The difference would be -3600 seconds. It is held at zero, and the session is still recorded
  // instead of being discarded.
  platform::Clock::setWallTime(start - 3600);
  tracker->endSession();
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(sessions()[1].duration, 0);
  // Without a reports store the session is dropped quietly.
  auto orphan = std::make_shared<ZPAppAnalytics>([] { return std::shared_ptr<ZPAppReports>(); });
  orphan->beginSession();
  orphan->endSession();
  EXPECT_EQ(orphan->currentSession(), nullptr);
  // Without a core the default tracker finds no store either.
  ZPAppAnalytics coreless;
  coreless.beginSession();
  coreless.endSession();
  EXPECT_EQ(sessions().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Persistence

TEST_F(ReportsTest, FirstUnlockMovesToTheSealedFileAndRelaunchesReadItBack) {
  makeStore();
  addSession(100, 1);
  store_->saveReports();
  // A relaunch in legacy mode reads the legacy file.
  makeStore();
  EXPECT_TRUE(store_->usingLegacySerialization());
  EXPECT_EQ(sessions(), (std::vector<Session>{{100, 1, 60}}));

  // The key has to be with the key master before firstUnlocked runs, because the key that seals
  // "AR.plist" is derived from it.
  giveFirstUnlockKey();
  store_->firstUnlocked();
  EXPECT_FALSE(store_->usingLegacySerialization());
  EXPECT_FALSE(exists(ZPAppReports::legacySerializationFilepath()));
  EXPECT_FALSE(legacyKey());
  ASSERT_TRUE(exists(ZPAppReports::serializationFilepath()));
  // Kept for the later byte comparison, which shows that a store without the key does not touch
  // this file.
  auto sealed = platform::dataWithContentsOfFile(*ZPAppReports::serializationFilepath());
  auto key = store_->serializationKey();
  ASSERT_TRUE(sealed && key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(nvzpAes256gcmDecryptBundleWithKey(*sealed, *key));
  EXPECT_EQ(sessions(), (std::vector<Session>{{100, 1, 60}}));

  // Relaunch: a new run has no first-unlock key, so the file stays closed and untouched.
  auto withKey = keymaster_;
  keymaster_ = ZPKeymaster::makeIsolatedInstance();
  makeStore();
  // The mode follows from the file on disk and not from having a key: "AR.plist" is there, so the
  // store does not fall back to the legacy form although it cannot open the file yet.
  EXPECT_FALSE(store_->usingLegacySerialization());
  EXPECT_EQ(rule(), PBZPReportConsolidationRuleSessions);
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(store_->serializationKey());
  addSession(200, 2);
  // This save must write nothing. Writing the memory content now would replace the unopened file
  // and lose session 100.
  store_->saveReports();
  EXPECT_EQ(*platform::dataWithContentsOfFile(*ZPAppReports::serializationFilepath()), *sealed);
  // The key arrives: the file's content comes back, and the session recorded meanwhile is kept.
  giveFirstUnlockKey();
  store_->firstUnlocked();
  // Stored sessions come first and those recorded while waiting are appended, which keeps them in
  // time order.
  EXPECT_EQ(sessions(), (std::vector<Session>{{100, 1, 60}, {200, 2, 60}}));
  // And a later relaunch that has the key reads both.
  keymaster_ = withKey;
  makeStore();
  // No saveReports was called since the key arrived, so firstUnlocked itself must have saved the
  // merged list.
  EXPECT_EQ(sessions(), (std::vector<Session>{{100, 1, 60}, {200, 2, 60}}));
}

// The stored files as a later build, or another reader of them, must find them: "AR.plist"
// sealed under HMAC-SHA256(first-unlock key, label) and the legacy file under the keychain key,
// each holding a binary property list from the type id as text to the serialized envelope.
TEST_F(ReportsTest, TheStoredFilesHaveTheirFixedLayout) {
  // A failed assertion here leaves only the lambda. The size is checked first because the next
  // line reads eight bytes.
  auto checkPlaintext = [](const Data& plain) {
    ASSERT_GE(plain.size(), 8u);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 8), "bplist00");
    auto plist = PropertyListSerialization::propertyListWithData(plain);
    ASSERT_TRUE(plist && plist->isDictionary());
    ASSERT_EQ(plist->asDictionary()->size(), 1u);
    const PropertyList* entry = plist->find("102");
    ASSERT_TRUE(entry && entry->asData());
    auto pb = PBZPReport::parseFromData(*entry->asData(), ZephraRoot::extensionRegistry());
    EXPECT_EQ(pb->typeId(), 102);
    EXPECT_EQ(sessionsOf(pb), (std::vector<Session>{{100, 1, 60}}));
  };
  makeStore();
  addSession(100, 1);
  store_->saveReports();
  {
    auto sealed = platform::dataWithContentsOfFile(*ZPAppReports::legacySerializationFilepath());
    auto key = legacyKey();
    ASSERT_TRUE(sealed && key);
    auto plain = nvzpAesDecryptWithKey(*sealed, *key);
    ASSERT_TRUE(plain);
    checkPlaintext(*plain);
  }
  giveFirstUnlockKey();
  store_->firstUnlocked();
  // The label is part of the file format: with another text, or with its terminating null counted
  // in, the derived key would change and existing files would no longer open.
  const std::string label = ZEPHRA_REPORTS_KEY_LABEL;
  ASSERT_EQ(label.size(), 23u);
  const Data fk(32, 0x5A);
  Data key(32);
  unsigned int length = 0;
  // Derived here with the crypto library alone and not through serializationKey, so a change in
  // the store's derivation cannot go unnoticed by altering both sides. SHA-256 gives 32 bytes,
  // exactly the size of the buffer.
  ASSERT_NE(HMAC(EVP_sha256(), fk.data(), static_cast<int>(fk.size()),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), key.data(), &length),
            nullptr);
  auto sealed = platform::dataWithContentsOfFile(*ZPAppReports::serializationFilepath());
  ASSERT_TRUE(sealed);
  auto plain = nvzpAes256gcmDecryptBundleWithKey(*sealed, key);
  ASSERT_TRUE(plain);
  checkPlaintext(*plain);
}

TEST_F(ReportsTest, RetiringForLackOfAClientGoesBackToTheLegacyFile) {
  giveFirstUnlockKey();
  makeStore();
  store_->firstUnlocked();
  addSession(300, 3);
  // Session 300 has not been saved at this point, so the change of mode has to write the reports
  // in memory and not just convert the old file.
  store_->retireDueToNoClient();
  EXPECT_TRUE(store_->usingLegacySerialization());
  EXPECT_FALSE(exists(ZPAppReports::serializationFilepath()));
  auto saved = legacyContent();
  ASSERT_TRUE(saved);
  EXPECT_EQ(sessionsOf(parse(*saved->at("102").asData())), (std::vector<Session>{{300, 3, 60}}));
  // Clean-up on a first launch removes both files and the key.
  ASSERT_TRUE(platform::dataWriteToFile(Data(64, 1), *ZPAppReports::serializationFilepath(), 0));
  ZPAppReports::cleanOnFirstLaunch();
  EXPECT_FALSE(exists(ZPAppReports::serializationFilepath()));
  EXPECT_FALSE(exists(ZPAppReports::legacySerializationFilepath()));
  EXPECT_FALSE(legacyKey());
}

TEST_F(ReportsTest, DamagedFilesReadAsMissingAndAreLogged) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "sealed");
    // Run by hand to give each mode an empty device. The framework's own SetUp came before the
    // loop and its TearDown comes after it, so the calls stay paired.
    TearDown();
    SetUp();
    if (!legacy) giveFirstUnlockKey();
    makeStore();
    if (!legacy) store_->firstUnlocked();
    addSession(400, 4);
    store_->saveReports();
    auto path = legacy ? ZPAppReports::legacySerializationFilepath() : ZPAppReports::serializationFilepath();
    for (int variant = 0; variant < 2; ++variant) {
      auto bytes = *platform::dataWithContentsOfFile(*path);
      if (variant == 0) {
        // The legacy form has no integrity check, so a garbled middle block may still read as
        // a property list; its first block, which holds the magic, never does.
        bytes[legacy ? 0 : bytes.size() / 2] ^= 0x01;
      } else {
        bytes.resize(bytes.size() / 3);
      }
      ASSERT_TRUE(platform::dataWriteToFile(bytes, *path, 0));
      // Cleared after the damage and before the relaunch, so the message checked below can only
      // come from this load.
      SystemLog::clearCapture();
      makeStore();
      // The saved file held a session, so the Sessions rule with an empty list shows a report
      // newly made in place of the unreadable one.
      EXPECT_EQ(rule(), PBZPReportConsolidationRuleSessions) << variant;
      EXPECT_TRUE(sessions().empty()) << variant;
      EXPECT_TRUE(SystemLog::captured("Stored reports do not open")) << variant;
      // The fresh report replaced the damaged file at once.
      addSession(400, 4);
      // Gives the next variant an intact file to damage, so that the truncation is tested by
      // itself and not on top of the flipped bit.
      store_->saveReports();
    }
  }
}

TEST_F(ReportsTest, StoredEntriesOfOtherTypesOrThatDoNotParseAreDropped) {
  auto version = PBZPReport::builder()
                     ->setTypeId(100)
                     .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
                     .setExtension(PBZPAppVersionReport::extension(), PBZPAppVersionReport::builder()->build())
                     .build()
                     ->data();
  writeLegacyFile({{"100", PropertyList(version)},
                   {"101", PropertyList(Data{0x08, 0x65, 0x10, 0x00})},  // rule 0: not initialized
                   {"104", PropertyList(Data{0xFF, 0xFF})},              // truncated
                   {"105", PropertyList("not data")},
                   {"102", PropertyList(analyticsEnvelope(2, {{9, 8, 7}}))}});
  makeStore();
  EXPECT_EQ(store_->reports().size(), 1u);
  EXPECT_EQ(sessions(), (std::vector<Session>{{9, 8, 7}}));
  EXPECT_TRUE(SystemLog::captured("Skipping stored report entry 101 that does not parse"));
  EXPECT_TRUE(SystemLog::captured("Skipping stored report entry 104 that does not parse"));
  EXPECT_TRUE(SystemLog::captured("Skipping stored report entry 105: it is not data"));
  // This entry parses but has no report class, so it gets a different message from the entries
  // that could not be read. One bad entry does not stop the others: 102 is still loaded.
  EXPECT_TRUE(SystemLog::captured("Dropping stored report of type 100"));
  // The next save writes back only what the store holds.
  store_->saveReports();
  auto saved = legacyContent();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
  EXPECT_TRUE(saved->count("102"));
}

TEST_F(ReportsTest, InterruptedLegacySavesLeaveTheOldFileReadable) {
  makeStore();
  addSession(500, 5);
  store_->saveReports();
  const auto goodKey = legacyKey();
  // Every check in the loop expects the old content after the failure. The last atomic-file point
  // is not among these; the crash test further down runs the full list.
  std::vector<const char*> points(ZPAtomicFile::kFaultPoints.begin(), ZPAtomicFile::kFaultPoints.end() - 1);
  points.push_back(ZPSealedStoreFile::kCommitLegacyKey);
  for (const char* point : points) {
    SCOPED_TRACE(point);
    addSession(600, 6);
    {
      // The failure applies only inside this block, so only this save is hit and the checks below
      // run undisturbed.
      testing_support::FailingPoint failing(point);
      store_->saveReports();
    }
    // The file and the keychain key form a pair. Were the key replaced although the save failed,
    // the old file would still be there but could not be opened.
    EXPECT_EQ(legacyKey(), goodKey) << "the key of the file on disk stays";
    auto saved = legacyContent();
    ASSERT_TRUE(saved);
    EXPECT_EQ(sessionsOf(parse(*saved->at("102").asData())), (std::vector<Session>{{500, 5, 60}}));
    EXPECT_TRUE(ZPAtomicFile::temporariesOf(*ZPAppReports::legacySerializationFilepath()).empty());
    // The failed save left session 600 in memory. Putting the single session back lets each point
    // start from the same state instead of collecting more of them.
    store_->getReportOfType(102)->setReportPB(parse(analyticsEnvelope(2, {{500, 5, 60}})));
  }
  // No key material reaches the log.
  for (const auto& line : SystemLog::capturedLines()) {
    EXPECT_EQ(line.find(*nvzpHex(*goodKey)), std::string::npos);
  }
}

// The move to "AR.plist" at the first unlock and back to the legacy file for lack of a client
// keep the sessions through a crash at any step of the save; the old file goes only after it.
TEST_F(ReportsTest, ModeChangesKeepTheSessionsThroughACrashAtEveryStep) {
  for (bool toLegacy : {false, true}) {
    std::vector<const char*> points(ZPAtomicFile::kFaultPoints.begin(), ZPAtomicFile::kFaultPoints.end());
    // Only the way back to the legacy file stores a new keychain key, so only that direction can
    // reach this point.
    if (toLegacy) points.push_back(ZPSealedStoreFile::kCommitLegacyKey);
    for (const char* point : points) {
      SCOPED_TRACE(std::string(toLegacy ? "no client, " : "first unlock, ") + point);
      TearDown();
      SetUp();
      if (toLegacy) giveFirstUnlockKey();
      makeStore();
      if (toLegacy) store_->firstUnlocked();
      addSession(700, 7);
      store_->saveReports();
      giveFirstUnlockKey();
      // Requiring the outcome CrashedAtPoint makes sure the step was really reached; otherwise a
      // mode change that never passes it would count as having survived it.
      ASSERT_EQ(testing_support::crashAt(point,
                                         [&] {
                                           if (toLegacy) {
                                             store_->retireDueToNoClient();
                                           } else {
                                             store_->firstUnlocked();
                                           }
                                         }),
                testing_support::CrashProbeOutcome::CrashedAtPoint);
      makeStore();
      // After the crash either file, or both, may be on disk. The relaunched store must find the
      // session exactly once, neither lost nor doubled by reading both.
      EXPECT_EQ(sessions(), (std::vector<Session>{{700, 7, 60}}));
    }
  }
  // Uninterrupted, only the new mode's file (and, for the legacy file, its key) remains.
  TearDown();
  SetUp();
  giveFirstUnlockKey();
  makeStore();
  store_->firstUnlocked();
  EXPECT_TRUE(exists(ZPAppReports::serializationFilepath()));
  EXPECT_FALSE(exists(ZPAppReports::legacySerializationFilepath()) || legacyKey());
  store_->retireDueToNoClient();
  EXPECT_FALSE(exists(ZPAppReports::serializationFilepath()));
  EXPECT_TRUE(exists(ZPAppReports::legacySerializationFilepath()) && legacyKey());
}

// ---------------------------------------------------------------------------------------------
// The hand-over to the bus

class ReportsBusTest : public testing_support::BusTest {};

TEST_F(ReportsBusTest, ThePayloadReachesTheClientUnderThePreviousBusKeyAndThroughThePasteboards) {
  auto keymaster = ZPKeymaster::makeIsolatedInstance();
  auto store = ZPAppReports::create(keymaster);
  auto configurations = ZPAppConfigurations::create(keymaster);
  auto tracker = std::make_shared<ZPAppAnalytics>([store] { return store; });
  // Builds a new payload on each call, so the second one shows the state after resetReports.
  // Building it does not reset the kept reports.
  auto payload = [&] {
    return store->generateReportsPayload(configurations->generateConfigurationsReport(), std::nullopt, std::nullopt);
  };
  auto analyticsIn = [](const std::optional<Data>& opened) {
    auto plist = opened ? PropertyListSerialization::propertyListWithData(*opened) : std::nullopt;
    // An unreadable payload gives one session of -1 values and not an empty list, so it cannot
    // pass for a report without sessions; the duration checks then fail.
    if (!plist || !plist->asArray()) return std::vector<Session>{{-1, -1, -1}};
    // The kept reports follow the other items, and only the analytics report is kept, so it is the
    // last one.
    return sessionsOf(parse(*plist->asArray()->back().asData()));
  };

  // The first check-in of a run has no bus key yet; its answer makes one.
  checkIn();
  backgroundAndBack();
  ASSERT_TRUE(client->busKeyFor(kMainBundleId));

  tracker->beginSession();
  platform::Clock::advance(75);
  tracker->endSession();
  store->saveReports();
  auto first = payload();
  ASSERT_TRUE(first);
  EXPECT_TRUE(checkIn(first)) << "sealed under the key of the previous answer";
  // Only done once the check-in has succeeded, since its payload was sealed for a key the client
  // holds. Earlier, a payload that nobody can open would take the sessions with it.
  store->resetReports();
  ASSERT_EQ(client->checkIns().size(), 2u);
  EXPECT_EQ(client->checkIns().back().openedReports, first);
  const auto sent = analyticsIn(client->checkIns().back().openedReports);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].duration, 75);
  backgroundAndBack();

  // A resign-active hands the next sessions over on the pasteboards, under the new bus key.
  tracker->beginSession();
  platform::Clock::advance(5);
  tracker->endSession();
  auto second = payload();
  EXPECT_TRUE(bus->writeReports(second));
  EXPECT_EQ(client->readReportsItem(kMainBundleId), second);
  const auto onPasteboard = analyticsIn(client->readReportsItem(kMainBundleId));
  // One session of 5 seconds is expected; without the reset after the check-in, the one of 75
  // seconds would be delivered a second time.
  ASSERT_EQ(onPasteboard.size(), 1u) << "the sessions sent before are not sent again";
  EXPECT_EQ(onPasteboard[0].duration, 5);
}

}  // namespace
}  // namespace zephra
