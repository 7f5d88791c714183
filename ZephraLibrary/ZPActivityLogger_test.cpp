// The activity logger: its inactivity timer on the virtual clock, the sealed record "LA.plist"
// across a relaunch, the activity shared with another managed app on the same device, its part
// as the bus's activity delegate, stop, and the tick conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "TimeUtils.h"
#include "testing/ZPConfigurationTestSupport.h"
#include "ZPActivityLogger.h"
#include "ZPAppInterfaceBus.h"
#include "Zephra_impl.h"
#include "schema/ZephraRoot.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "testing/BusFixture.h"

namespace zephra {
namespace {

using platform::Clock;
using platform::Data;
using platform::PropertyList;
using platform::RunLoop;
using platform::SystemLog;

// The core's stand-in: records when inactivity was reported, and whether the core's lock was
// held by the reporting thread at that moment.
struct InactivityRecorder : ZPActivityLoggerDelegate {
  std::vector<double> detectedAt;  // monotonic seconds
  std::vector<bool> coreLockHeld;
  void detectedInactivity(const std::shared_ptr<ZPActivityLogger>&) override {
    detectedAt.push_back(Clock::monotonicSeconds());
    if (auto core = Zephra_impl::sharedInstance()) {
      bool lockedElsewhere = false;
      std::thread probe([&] {
        lockedElsewhere = !core->lock().try_lock();
        if (!lockedElsewhere) core->lock().unlock();
      });
      probe.join();
      coreLockHeld.push_back(lockedElsewhere);
    }
  }
};

class ActivityLoggerTest : public testing_support::BusTest {
 protected:
  static constexpr const char* kActivityName = "com.example.activity";
  static constexpr const char* kOtherApp = "com.example.otherapp";

  void SetUp() override {
    BusTest::SetUp();
    key = Data(32, 0x5A);
    recorder = std::make_shared<InactivityRecorder>();
    logger = makeLogger(bus, kActivityName);
  }
  void TearDown() override {
    for (auto& l : loggers) l->stop();
    BusTest::TearDown();
  }

  // A logger wired to `b` as a core wires the library's logger to the library's bus.
  std::shared_ptr<ZPActivityLogger> makeLogger(const std::shared_ptr<ZPAppInterfaceBus>& b,
                                               std::optional<std::string> name, double limit = 600) {
    auto l = ZPActivityLogger::initWithDelegateInactiveDuration(recorder, limit);
    l->setAppInterfaceBus(b);
    l->setActivityPasteboardName(name);
    l->setActivityPasteboardKey(key);
    b->setActivityDelegate(l);
    loggers.push_back(l);
    return l;
  }

  std::filesystem::path recordPath(const std::string& bundleId = kMainBundleId) const {
    return platform::device::Device::current().applicationSupportDirectory(bundleId) / "AppData" / "LA.plist";
  }
  std::optional<PropertyList> openRecord(const std::string& bundleId = kMainBundleId) const {
    std::ifstream in(recordPath(bundleId), std::ios::binary);
    if (!in) return std::nullopt;
    Data sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = nvzpAes256gcmDecryptBundleWithKey(sealed, key);
    if (!plain) return std::nullopt;
    return platform::PropertyListSerialization::propertyListWithData(*plain);
  }
  // Runs `fn` as the app `bundleId` would, in its own sandbox.
  template <class F>
  void asApp(const std::string& bundleId, F fn) {
    auto& device = platform::device::Device::current();
    device.setMainBundleIdentifier(bundleId);
    fn();
    device.setMainBundleIdentifier(kMainBundleId);
  }
  static void run(double seconds) { RunLoop::main().runFor(seconds); }

  Data key;
  std::shared_ptr<InactivityRecorder> recorder;
  std::shared_ptr<ZPActivityLogger> logger;
  std::vector<std::shared_ptr<ZPActivityLogger>> loggers;
};

TEST_F(ActivityLoggerTest, TimerFollowsTouchesAndTheLimit) {
  EXPECT_EQ(ZPActivityLogger::initWithDelegateInactiveDuration(nullptr, 3600)->maxInactivityDuration(), 3600.0);
  // A touch before the delayed start is ignored.
  logger->logEvent();
  logger->start();
  run(0.5);
  EXPECT_FALSE(logger->activityLoggerStarted());
  EXPECT_FALSE(logger->lastActivityClockTime());
  run(0.5);
  ASSERT_TRUE(logger->activityLoggerStarted());
  // Nothing known of the last activity: the first check finds the app inactive, and checks
  // again after the whole limit.
  ASSERT_EQ(recorder->detectedAt.size(), 1u);
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Detected inactivity."));
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Setting new activity timer in 600.000000 seconds"));
  // A touch while the lock is due changes nothing.
  logger->logEvent();
  EXPECT_FALSE(logger->lastActivityClockTime());

  // The user authenticated; a touch 300 s later postpones the lock to 600 s after it.
  logger->updateActivityToCurrentTime();
  const double t0 = Clock::monotonicSeconds();
  run(300);
  logger->logEvent();
  EXPECT_EQ(logger->lastActivityClockTime(), Clock::now());
  run(599);
  EXPECT_EQ(recorder->detectedAt.size(), 1u);
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Setting new activity timer in 300.000000 seconds"));
  run(2);
  ASSERT_EQ(recorder->detectedAt.size(), 2u);
  EXPECT_DOUBLE_EQ(recorder->detectedAt[1], t0 + 900);
}

TEST_F(ActivityLoggerTest, NextCheckTable) {
  struct Case {
    double inactivity;
    bool detected;
    const char* timerLine;
  };
  const Case cases[] = {
      {3500, false, "[Zephra:Debug] Setting new activity timer in 100.000000 seconds"},
      {3700, true, "[Zephra:Debug] Setting new activity timer in 3600.000000 seconds"},
      {3600, true, "[Zephra:Debug] Setting new activity timer in 3600.000000 seconds"},
      // A last activity ahead of the clock never schedules past the limit.
      {-500, false, "[Zephra:Debug] Setting new activity timer in 3600.000000 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inactivity);
    SystemLog::clearCapture();
    recorder->detectedAt.clear();
    auto l = makeLogger(bus, std::nullopt, 3600);  // no shared record: the case alone counts
    l->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(Clock::now() - c.inactivity, 0, std::nullopt);
    l->updateActivity();
    EXPECT_EQ(recorder->detectedAt.size(), c.detected ? 1u : 0u);
    EXPECT_TRUE(SystemLog::captured(c.timerLine)) << ::testing::PrintToString(SystemLog::capturedLines());
    EXPECT_TRUE(l->hasCheckActivityTimer());
  }
  // A limit that is not a positive number of seconds falls back to the default.
  for (double bad : {0.0, -10.0}) {
    logger->setMaxInactivityDuration(bad);
    EXPECT_EQ(logger->maxInactivityDuration(), 3600.0);
  }
}

TEST_F(ActivityLoggerTest, MonotonicTicksWhenNoClockTimeIsKnown) {
  logger->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::nullopt, Clock::monotonicTicks(), std::nullopt);
  Clock::advance(42.5);
  EXPECT_EQ(logger->getInactivityDuration(), 42.0);
  // The larger tick count is kept.
  logger->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::nullopt, 1, std::nullopt);
  EXPECT_EQ(logger->getInactivityDuration(), 42.0);
}

TEST_F(ActivityLoggerTest, RecordIsSealedAndSurvivesARelaunch) {
  logger->updateActivityToCurrentTime();
  const double touched = Clock::now();
  const uint64_t ticks = Clock::monotonicTicks();
  auto record = openRecord();
  ASSERT_TRUE(record && record->isDictionary());
  EXPECT_EQ(record->find("lastActivityClockTime")->asDate(), touched);
  EXPECT_EQ(record->find("lastActivityAbsoluteTime")->asInteger(), static_cast<int64_t>(ticks));
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Updating last activity time to: "));
  // The key never appears in a log line.
  for (const auto& line : SystemLog::capturedLines()) EXPECT_EQ(line.find("5a5a5a"), std::string::npos) << line;

  // The app is quit and relaunched 100 s later; without a shared record only the file tells.
  logger->stop();
  Clock::advance(100);
  auto relaunched = makeLogger(bus, std::nullopt);
  relaunched->start();
  run(1);
  EXPECT_TRUE(relaunched->activityLoggerStarted());
  EXPECT_EQ(relaunched->lastActivityClockTime(), touched);
  EXPECT_TRUE(recorder->detectedAt.empty());
  // 101 s have passed when the delayed start reads the record.
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Setting new activity timer in 499.000000 seconds"));

  // Under another key the record does not open: the activity is unknown, so the app is inactive.
  relaunched->stop();
  key = Data(32, 0x77);
  auto rekeyed = makeLogger(bus, std::nullopt);
  rekeyed->start();
  run(1);
  EXPECT_EQ(recorder->detectedAt.size(), 1u);
}

TEST_F(ActivityLoggerTest, WithoutAUsableKeyNothingIsWritten) {
  for (std::optional<Data> k : {std::optional<Data>(), std::optional<Data>(Data(16, 7))}) {
    std::filesystem::remove(recordPath());
    logger->setActivityPasteboardKey(k);
    logger->updateActivityToCurrentTime();
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
  }
}

TEST_F(ActivityLoggerTest, LegacyKeychainRecordMovesToTheFile) {
  const Data legacy = {1, 2, 3, 4};
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(legacy, ZPActivityLogger::kLegacyKeychainService,
                                                                 kMainBundleId,
                                                                 platform::security::kSecAttrAccessibleAlways));
  makeLogger(bus, kActivityName);
  std::ifstream in(recordPath(), std::ios::binary);
  EXPECT_EQ(Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), legacy);
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount(ZPActivityLogger::kLegacyKeychainService, kMainBundleId),
            std::nullopt);
}

TEST_F(ActivityLoggerTest, TwoManagedAppsShareTheirActivity) {
  platform::device::Device::current().installApp(platform::device::AppInfo{kOtherApp, "Other App", {}});
  // App A is used and unlocked.
  logger->start();
  run(1);
  ASSERT_EQ(recorder->detectedAt.size(), 1u);
  logger->updateActivityToCurrentTime();
  const double t0 = Clock::monotonicSeconds();

  // The user moves to app B, which finds A's recent activity, works there for 400 s and leaves.
  std::shared_ptr<ZPAppInterfaceBus_IOS7> busB;
  std::shared_ptr<ZPActivityLogger> other;
  asApp(kOtherApp, [&] {
    busB = std::make_shared<ZPAppInterfaceBus_IOS7>();
    other = makeLogger(busB, kActivityName);
    other->start();
  });
  run(1);
  EXPECT_EQ(recorder->detectedAt.size(), 1u) << "B found A's activity";
  run(399);
  asApp(kOtherApp, [&] {
    other->logEvent();
    other->pause();
  });
  // B's record is in B's own sandbox.
  auto recordB = openRecord(kOtherApp);
  ASSERT_TRUE(recordB);
  EXPECT_EQ(recordB->find("lastActivityClockTime")->asDate(), Clock::now());

  // A's check at 600 s finds B's touch, so A locks only 600 s after it.
  run(300);
  EXPECT_EQ(recorder->detectedAt.size(), 1u);
  run(400);
  ASSERT_EQ(recorder->detectedAt.size(), 2u);
  EXPECT_DOUBLE_EQ(recorder->detectedAt[1], t0 + 1000);

  // A record that says the user logged out clears A's activity: the next check locks.
  logger->updateActivityToCurrentTime();
  bus->writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForFindPasteboard(), key,
                                                              Clock::now(), true);
  logger->updateActivity();
  EXPECT_EQ(recorder->detectedAt.size(), 3u);
  EXPECT_FALSE(logger->lastActivityClockTime());
  EXPECT_EQ(logger->lastActivityAbsoluteTime(), 0u);
}

TEST_F(ActivityLoggerTest, ActsAsTheBusActivityDelegate) {
  logger->updateActivityToCurrentTime();
  const double touched = Clock::now();
  Clock::advance(100);

  // The check-in carries the last activity, sealed under the activity key.
  client->setActivityRecord(touched + 50, false, key);
  checkIn();
  ASSERT_EQ(client->checkIns().size(), 1u);
  ASSERT_TRUE(client->checkIns()[0].lat);
  auto plain = testing_support::ManagementClient::open(*client->checkIns()[0].lat, key);
  ASSERT_TRUE(plain);
  auto sent = platform::PropertyListSerialization::propertyListWithData(*plain);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("lastActivityClockTime")->asDate(), touched);
  // The answer's later activity (another app's) wins; an earlier one changes nothing.
  EXPECT_EQ(logger->lastActivityClockTime(), touched + 50);
  backgroundAndBack();
  client->setActivityRecord(touched + 10, false, key);
  checkIn();
  EXPECT_EQ(logger->lastActivityClockTime(), touched + 50);
  // Logged out at the client: both times are cleared.
  backgroundAndBack();
  client->setActivityRecord(touched + 60, true, key);
  checkIn();
  EXPECT_FALSE(logger->lastActivityClockTime());

  // A passcode extension that unlocked the app makes the activity now and starts the logger.
  bus->postPasscodeExtensionResult(
      PropertyList::Dictionary{{"checkInRequired", PropertyList(false)}, {"ak", bytes(1)}, {"sk", bytes(2)}});
  EXPECT_EQ(logger->lastActivityClockTime(), Clock::now());
  run(1);
  EXPECT_TRUE(logger->activityLoggerStarted());
}

TEST_F(ActivityLoggerTest, StopTable) {
  // Before the delayed start: it never runs.
  logger->start();
  logger->stop();
  run(2);
  EXPECT_FALSE(logger->activityLoggerStarted());
  EXPECT_TRUE(recorder->detectedAt.empty());

  // Started: the timer goes and the last activity is published.
  auto started = makeLogger(bus, kActivityName);
  started->start();
  run(1);
  started->updateActivityToCurrentTime();
  const double touched = Clock::now();
  ASSERT_TRUE(started->hasCheckActivityTimer());
  std::filesystem::remove(recordPath());
  SystemLog::clearCapture();
  started->stop();
  EXPECT_TRUE(SystemLog::captured("[Zephra:Debug] Canceling activity timer"));
  EXPECT_FALSE(started->hasCheckActivityTimer());
  EXPECT_FALSE(started->activityLoggerStarted());
  EXPECT_FALSE(started->lastActivityClockTime());
  auto record = openRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("lastActivityClockTime")->asDate(), touched);
  run(7200);
  EXPECT_EQ(recorder->detectedAt.size(), 1u);

  // The singleton is made anew after stop.
  auto first = ZPActivityLogger::sharedInstance();
  EXPECT_EQ(ZPActivityLogger::sharedInstance(), first);
  first->stop();
  EXPECT_NE(ZPActivityLogger::sharedInstance(), first);
  ZPActivityLogger::sharedInstance()->stop();
}

TEST_F(ActivityLoggerTest, CheckRunsUnderTheCoreLock) {
  ZephraRoot::initialize();
  Zephra_impl::initWithDelegateWatchDelegateWrapperVersionSwizzledMethods(nullptr, false, std::nullopt, std::nullopt);
  ASSERT_NE(Zephra_impl::sharedInstance(), nullptr);
  logger->updateActivity();  // nothing known: inactive
  Zephra_impl::sharedInstance()->stop();
  ASSERT_EQ(recorder->coreLockHeld.size(), 1u);
  EXPECT_TRUE(recorder->coreLockHeld[0]);
}

// A wrapper's delegate whose passcode extension is on screen.
struct ExtensionOnScreen : ZephraDelegatePrivate {
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
  void authenticateUser() override {}
  bool canAppDisplayPasscodeExtension() override { return true; }
  bool isPasscodeExtensionActive() override { return true; }
};

TEST_F(ActivityLoggerTest, NoCheckTimerWhileThePasscodeExtensionIsActive) {
  ZephraRoot::initialize();
  auto host = std::make_shared<ExtensionOnScreen>();
  Zephra_impl::initWithDelegateWatchDelegateWrapperVersionSwizzledMethods(host, false, std::string("4.2"), std::nullopt);
  auto core = Zephra_impl::sharedInstance();
  ASSERT_NE(core, nullptr);
  logger->updateActivityToCurrentTime();
  logger->updateActivity();
  EXPECT_TRUE(logger->hasCheckActivityTimer()) << "without the capability the extension does not count";
  core->configurations()->importConfigurations(
      testsupport::delivery({testsupport::envelope(109, "caps-1", PBZPConfigurationStateDefault,
                                                   testsupport::capabilities(PBZPAgentCapabilityPasscodeExtension))}));
  ASSERT_TRUE(core->isPasscodeExtensionActive());
  logger->updateActivity();
  EXPECT_FALSE(logger->hasCheckActivityTimer());
  core->stop();
}

TEST(TimeUtilsTest, SecondsFromTicksTable) {
  struct Case {
    uint64_t ticks;
    uint32_t numer, denom;
    uint64_t seconds;
  };
  const uint64_t e15 = 1000000000000000ull;
  uint64_t overflowed = 100000;  // exactly 1e15 ticks is still multiplied first, and wraps
  overflowed = overflowed * e15 / 1000000000ull;
  const Case cases[] = {
      {0, 1, 1, 0},
      {999999999, 1, 1, 0},
      {5000000000ull, 1, 1, 5},
      {3000000000ull, 125, 3, 125},
      {e15, 100000, 1, overflowed},
      {e15 + 1, 100000, 1, 100000000000ull},
      {e15 * 10, 125, 3, 416666666},
      {5000000000ull, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(TimeUtils::secondsFromAbsoluteIntervalWithTimebase(c.ticks, c.numer, c.denom), c.seconds);
  }
  EXPECT_EQ(TimeUtils::secondsFromAbsoluteInterval(7500000000ull), 7u);
}

}  // namespace
}  // namespace zephra
