// Check-in scheduling: the decision, the next check-in time, the out-of-touch test, the timer
// on the virtual clock, the no-client and Guided Access paths, the reports payload and the log
// level driven by the managed app configuration.
#include <gtest/gtest.h>

#include "Directory.h"
#include "ZPAppReports.h"
#include "testing/ZPCheckinTestSupport.h"
#include "ZPLog.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAccessibility.h"

namespace zephra::checkin_test {
namespace {

using platform::SystemLog;

// Drives the core's check-in logic from outside: a test puts policies and a last-attempt time in
// place, triggers a decision or a check-in, drains the queued work and then looks at what reached
// the client, the captured log and the core's state. Time moves only through the platform clock
// and run loop, so the interval of 300 seconds passes without waiting. Tests that need a client
// call installClient before makeCore, and leaving that call out is itself the no-client case. A
// check-in takes the app to the background, so tests that go on afterwards use backToApp or answer
// the client before the next step.
class CheckinTest : public CoreFixture {};

TEST_F(CheckinTest, DecisionTable) {
  // One core and one client serve the whole table, so a row must undo what it changed before the
  // next one runs.
  installClient();
  struct Case {
    const char* name;
    PBZPAuthPolicyType state;
    int64_t lastAttemptAgo;    // -1: no attempt on record
    int64_t lastSuccessAgo;    // 0: none
    int32_t deauthorizeMins;
    bool active;
    bool prompted;
    bool checksIn;
    const char* waiting;
    const char* line;
  };
  // Against the interval of 300 seconds, an attempt 301 seconds old is due and one 100 seconds old
  // is not. In the third row the last success is 700 seconds old, past the 10 minute limit even
  // with its grace (600 + 10), so the authorized app has to wait for the answer. The last two rows
  // have no attempt on record, which would make a check-in due, and show that an inactive app or
  // an open prompt holds it back.
  const Case cases[] = {
      {"nothing on record, unauthorized", PBZPAuthUnauthorized, -1, 0, 0, true, false, true, "yes",
       "Checkin time is in the past; attempting checkin."},
      {"interval passed, authorized", PBZPAuthAuthorized, 301, 301, 0, true, false, true, "no",
       "Checkin time is in the past; attempting checkin."},
      {"interval passed, out of touch", PBZPAuthAuthorized, 400, 700, 10, true, false, true, "yes",
       "App is out of touch. Must wait for new configs."},
      {"within the interval", PBZPAuthAuthorized, 100, 100, 0, true, false, false, "", nullptr},
      {"app not active", PBZPAuthAuthorized, -1, 0, 0, false, false, false, "", "App is inactive - not doing any checkin"},
      {"prompt under way", PBZPAuthAuthorized, -1, 0, 0, true, true, false, "",
       "Prompted for user authentication - not doing any checkin"},
  };
  makeCore();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines captured in an earlier row would otherwise satisfy this row's check, since the first
    // two rows expect the same text.
    SystemLog::clearCapture();
    importPolicies({auth(c.state, c.lastSuccessAgo ? now() - c.lastSuccessAgo : 0, c.deauthorizeMins, 0,
                         "auth-" + std::to_string(++n))});
    // A stored 0 stands for no attempt, so the table's -1 is turned into 0 here instead of being
    // subtracted from the current time.
    core->setLocalLastCheckinAttemptSSE(c.lastAttemptAgo < 0 ? 0 : now() - c.lastAttemptAgo);
    core->promptedForAuthentication = c.prompted;
    if (!c.active) app->resignActive();
    // The client keeps the check-ins of earlier rows, so only the growth of the list tells what
    // this row did.
    const std::size_t before = client->checkIns().size();
    core->updateCheckinTimer();
    drain();
    if (c.line) {
      EXPECT_TRUE(SystemLog::captured(c.line));
    } else {
      // The row without a log line is the one within the interval: nothing is sent, and a running
      // timer has to cover the 200 seconds that are left.
      EXPECT_TRUE(core->checkinTimer && core->checkinTimer->isValid()) << "a timer for the rest";
    }
    // This has to stop the test on a mismatch, because back() below needs at least one entry.
    ASSERT_EQ(client->checkIns().size(), before + (c.checksIn ? 1 : 0));
    if (c.checksIn) {
      EXPECT_EQ(client->checkIns().back().waiting, c.waiting);
      // The stamp set above was 0 or lay 301 or 400 seconds back, so a value of at least now can
      // only come from this check-in. The client has not answered yet, which shows that the time
      // is recorded without waiting for a result.
      EXPECT_GE(core->localLastCheckinAttemptSSE(), now()) << "an attempt records its time first";
    }
    // The next decision may check in again: the pending check-in ends with the background.
    ZPAppInterfaceBus::sharedInstance()->didEnterBackground();
    // The flag lives on the shared core and would block the check-in of a row added after the
    // prompt row.
    core->promptedForAuthentication = false;
    backToApp();
  }
}

// Within the interval, an authorized app whose client provides secure services but whose keys
// are locked checks in for them (no local prompt is possible here) and keeps its timer.
TEST_F(CheckinTest, LockedSecureServicesWithinTheInterval) {
  installClient();
  makeCore();
  auto caps = PBZPAgentCapabilitiesPolicy::builder()->setCapabilities(PBZPAgentCapabilitySecureServices).build();
  // The unlocked round is the control: same policies and same attempt time, so the state of the
  // keys alone accounts for the extra check-in.
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    SystemLog::clearCapture();
    importPolicies({auth(PBZPAuthAuthorized, now(), 0, 0, locked ? "auth-l" : "auth-u"),
                    envelope(109, locked ? "caps-l" : "caps-u", caps)});
    if (locked) {
      // The key state is set after the import and before the decision, so that the decision sees
      // exactly this state.
      ZPKeymaster::sharedInstance()->lock();
    } else {
      ZPKeymaster::sharedInstance()->unlockWithAKSK(Data(32, 0xA1), Data(32, 0x5B));
    }
    // 100 seconds is well within the interval of 300, so elapsed time cannot be the reason for a
    // check-in in either round.
    core->setLocalLastCheckinAttemptSSE(now() - 100);
    const std::size_t before = client->checkIns().size();
    core->updateCheckinTimer();
    drain();
    // Comparing with the loop variable checks both directions: the line must appear when locked
    // and must be absent when unlocked.
    EXPECT_EQ(SystemLog::captured("App is authorized but secure services are unavailable; attempting checkin."), locked);
    ASSERT_EQ(client->checkIns().size(), before + (locked ? 1 : 0));
    if (locked) {
      EXPECT_EQ(client->checkIns().back().waiting, "no");
    }
    EXPECT_TRUE(core->checkinTimer && core->checkinTimer->isValid()) << "the timer for the rest still runs";
    ZPAppInterfaceBus::sharedInstance()->didEnterBackground();
    backToApp();
  }
}

TEST_F(CheckinTest, NextCheckinTime) {
  makeCore();
  auto authConfig = core->configurations()->getConfiguration<ZPAuthConfig>();
  // The sums below rest on this interval: an attempt 100 seconds ago gives t - 100 + 300 = t +
  // 200.
  ASSERT_EQ(authConfig->checkinIntervalSecs(), 300);
  const double t = platform::Clock::now();
  core->setLocalLastCheckinAttemptSSE(0);
  EXPECT_LT(core->calculateNextCheckinTimeFromAuthConfig(authConfig), 0) << "never tried: the distant past";
  core->setLocalLastCheckinAttemptSSE(now() - 100);
  EXPECT_NEAR(core->calculateNextCheckinTimeFromAuthConfig(authConfig), t + 200, 1);
  // A stamp ahead of the clock, as after the clock was set back, is not taken at face value: that
  // would give t + 5300 and hold off check-ins for far too long. The interval is counted from now
  // instead, giving t + 300.
  core->setLocalLastCheckinAttemptSSE(now() + 5000);
  EXPECT_NEAR(core->calculateNextCheckinTimeFromAuthConfig(authConfig), t + 300, 1) << "an attempt in the future";
}

TEST_F(CheckinTest, OutOfTouchLimitsWithTheirGrace) {
  makeCore();
  struct Case {
    int64_t sinceSuccess;  // 0: never
    int32_t deauthorizeMins, retireMins;
    bool outOfTouch, retire;
  };
  // A limit of 10 minutes takes effect after 600 seconds plus 10 of grace, and only beyond that
  // sum: 610 is still in touch, 611 is not. When both limits are passed, retiring is reported; at
  // 5000 seconds only the 10 minute one is, as 120 minutes are 7200. An app that never succeeded
  // is not out of touch, and a limit of 0 sets no limit.
  const Case cases[] = {
      {611, 0, 10, true, true},  {610, 0, 10, false, false}, {611, 10, 10, true, true},
      {5000, 10, 120, true, false}, {0, 1, 1, false, false},  {100000, 0, 0, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sinceSuccess << "s, limits " << c.deauthorizeMins << "/" << c.retireMins);
    importPolicies({auth(PBZPAuthAuthorized, c.sinceSuccess ? now() - c.sinceSuccess : 0, c.deauthorizeMins,
                         c.retireMins, "auth-" + std::to_string(++n))});
    // Starting from the opposite of the expected value makes the test fail if the call leaves the
    // output unwritten.
    bool retire = !c.retire;
    EXPECT_EQ(core->isOutOfTouch(&retire), c.outOfTouch);
    // The output has a meaning only together with a true result, so its value is not pinned down
    // for an app that is in touch.
    if (c.outOfTouch) {
      EXPECT_EQ(retire, c.retire);
    }
    // Callers that do not care about retiring may pass null and must get the same answer.
    EXPECT_EQ(core->isOutOfTouch(nullptr), c.outOfTouch);
  }
}

TEST_F(CheckinTest, TimerChecksInWhenTheIntervalEnds) {
  installClient();
  makeCore();
  importPolicies({auth(PBZPAuthAuthorized, now() - 100)});
  // With 100 of the 300 seconds gone the timer has 200 left: nothing may go out after 199, and the
  // check-in must be there after 201.
  core->setLocalLastCheckinAttemptSSE(now() - 100);
  core->updateCheckinTimer();
  ASSERT_NE(core->checkinTimer, nullptr);
  EXPECT_TRUE(core->checkinTimer->isValid());
  platform::RunLoop::main().runFor(199);
  drain();
  EXPECT_TRUE(client->checkIns().empty());
  platform::RunLoop::main().runFor(2);
  drain();
  ASSERT_EQ(client->checkIns().size(), 1u);
  EXPECT_EQ(client->checkIns()[0].waiting, "no");
  backToApp();
  // A new decision cancels the old timer and schedules one interval from the new attempt.
  ZPAppInterfaceBus::sharedInstance()->didEnterBackground();
  // The check-in just made has stamped a new attempt, so the timer now runs for a full interval
  // and 301 seconds are enough to see it fire. Exactly two check-ins in the end means that no
  // earlier timer fired beside it.
  core->updateCheckinTimer();
  ASSERT_NE(core->checkinTimer, nullptr);
  platform::RunLoop::main().runFor(301);
  drain();
  EXPECT_EQ(client->checkIns().size(), 2u);
}

TEST_F(CheckinTest, NoManagementClientMakesTheLibraryReadyOnceAndRetires) {
  makeCore();
  // Legacy mode is switched off first so that finding it on again below proves that retiring the
  // library did it.
  core->setUsingLegacySerialization(false);
  core->checkinWaitingForResultForce(true, false);
  // The repeated call checks that readiness is announced to the host once, however often a
  // check-in finds no client.
  core->checkinWaitingForResultForce(true, false);
  drain();
  EXPECT_TRUE(core->isReady());
  EXPECT_EQ(host->count("ready"), 1u);
  EXPECT_TRUE(core->usingLegacySerialization());
  EXPECT_TRUE(core->configurations()->usingLegacySerialization());
  EXPECT_TRUE(core->reports()->usingLegacySerialization()) << "both stores retire";
  EXPECT_EQ(core->configurations()->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_RETIRED);
  // The attempt is recorded even though there was no client to send it to.
  EXPECT_GT(core->localLastCheckinAttemptSSE(), 0u);
}

TEST_F(CheckinTest, GuidedAccessUnauthorizesUntilItIsSwitchedOff) {
  installClient();
  makeCore();
  importPolicies({auth(PBZPAuthAuthorized, now())});
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  // The core must not be ready yet, as the next call is there to cover a refusal that comes before
  // readiness.
  ASSERT_FALSE(core->isReady());
  core->checkinWaitingForResultForce(false, false);  // before readiness: must not raise
  drain();
  EXPECT_TRUE(client->checkIns().empty());
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 0u) << "no attempt is recorded";
  EXPECT_TRUE(SystemLog::captured("A checkin attempt failed due to Guided Access. Unauthorizing the app."));
  auto authConfig = core->configurations()->getConfiguration<ZPAuthConfig>();
  EXPECT_EQ(authConfig->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(authConfig->authMessage(), ZPAuthConfig::localizedText(ZPAuthConfig::kGuidedAccessMessage));
  // A second failure registers no second observer: switching off checks in exactly once.
  core->checkinWaitingForResultForce(false, false);
  platform::UIAccessibilitySetGuidedAccessEnabled(false);
  // Switching Guided Access off only sets the new check-in going; it reaches the client once the
  // queue has been drained.
  drain();
  EXPECT_TRUE(SystemLog::captured("Guided Access mode disabled. Checking in again."));
  ASSERT_EQ(client->checkIns().size(), 1u);
  // Both calls above passed false for waiting, yet this check-in waits: the refusal left the app
  // unauthorized, and an unauthorized app has to wait for the answer.
  EXPECT_EQ(client->checkIns()[0].waiting, "yes");
}

TEST_F(CheckinTest, GuidedAccessLeavesARetiredAppAlone) {
  installClient();
  makeCore();
  importPolicies({auth(PBZPAuthRetired, now())});
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  core->checkinWaitingForResultForce(false, false);
  // The refusal is logged for a retired app too, so the log line alone does not mean that the
  // state was changed; the state is checked separately.
  EXPECT_TRUE(SystemLog::captured("A checkin attempt failed due to Guided Access. Unauthorizing the app."));
  EXPECT_EQ(core->configurations()->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_RETIRED);
  platform::UIAccessibilitySetGuidedAccessEnabled(false);
  drain();
  EXPECT_FALSE(SystemLog::captured("Guided Access mode disabled. Checking in again.")) << "no registration";
  EXPECT_TRUE(client->checkIns().empty());
}

TEST_F(CheckinTest, AWrapperChecksInUnderGuidedAccess) {
  installClient();
  // With the second argument of makeCore set, the same call that Guided Access refuses in the
  // tests above reaches the client and records its attempt.
  makeCore(false, std::string("5.0"));
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  core->checkinWaitingForResultForce(false, false);
  drain();
  EXPECT_EQ(client->checkIns().size(), 1u);
  EXPECT_GT(core->localLastCheckinAttemptSSE(), 0u);
  EXPECT_FALSE(SystemLog::captured("failed due to Guided Access"));
}

TEST_F(CheckinTest, ReportsPayload) {
  makeCore();
  // Outside legacy mode without a first-unlock key there is nothing to send.
  ASSERT_FALSE(ZPKeymaster::sharedInstance()->haveFirstUnlockKey());
  // Both conditions are needed for an empty result: legacy mode is off and there is no key to seal
  // the reports under. Turning legacy mode back on is enough to get a payload without the key.
  core->setUsingLegacySerialization(false);
  EXPECT_EQ(core->generateReports(), std::nullopt);
  core->setUsingLegacySerialization(true);
  // Decodes a payload into its report types in their order. A missing or unreadable payload gives
  // an empty list, which the size checks below turn into a test failure before any element is
  // read.
  auto typeIds = [&]() {
    std::vector<int32_t> ids;
    auto payload = core->generateReports();
    if (!payload) return ids;
    auto plist = platform::PropertyListSerialization::propertyListWithData(*payload, nullptr, nullptr);
    if (!plist || !plist->asArray()) return ids;
    for (const auto& item : *plist->asArray()) {
      ids.push_back(PBZPReport::parseFromData(*item.asData(), ZephraRoot::extensionRegistry())->typeId());
    }
    return ids;
  };
  auto ids = typeIds();
  // Only the leading reports are fixed, so the size is a lower bound and further reports may
  // follow them.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], 101);
  EXPECT_EQ(ids[1], 100);
  Zephra::sharedInstance()->setPrivateReport(PropertyList::Dictionary{{"k", PropertyList("v")}});
  ids = typeIds();
  ASSERT_GE(ids.size(), 3u);
  // The private report, type 103, goes between 101 and 100 rather than at the end, so a reader of
  // the payload may not rely on fixed positions.
  EXPECT_EQ((std::vector<int32_t>{ids[0], ids[1], ids[2]}), (std::vector<int32_t>{101, 103, 100}));
}

// ---------------------------------------------------------------------------------------------
// Check-ins with a client that answers

// The durations of the sessions in the analytics report of a reports payload.
std::vector<uint32_t> sessionDurations(const std::optional<Data>& payload) {
  std::vector<uint32_t> out;
  // No payload, an unreadable one and one without sessions all give an empty list, so callers can
  // compare the result directly with the durations they expect.
  auto plist = payload ? platform::PropertyListSerialization::propertyListWithData(*payload, nullptr, nullptr)
                       : std::nullopt;
  if (!plist || !plist->asArray()) return out;
  for (const auto& item : *plist->asArray()) {
    auto report = PBZPReport::parseFromData(*item.asData(), ZephraRoot::extensionRegistry());
    // 102 is the type that carries the analytics extension; the other reports in the payload have
    // no sessions to read.
    if (report->typeId() != 102) continue;
    for (const auto& s : report->getExtension(PBZPAppAnalyticsReport::extension())->sessions()) {
      out.push_back(static_cast<uint32_t>(s->sessionDurationSecs()));
    }
  }
  return out;
}

// Out of legacy mode (an earlier run left its "LLCA" file) an attempt cannot be sealed without
// the first-unlock key. An answer that brings none must not draw another check-in at once; the
// next one waits for the interval, and goes out as any other.
TEST_F(CheckinTest, AnAnswerWithoutAFirstUnlockKeyIsNotFollowedByAnotherCheckinAtOnce) {
  ASSERT_FALSE(ZPKeymaster::sharedInstance()->haveFirstUnlockKey());
  auto folder = Directory::createBackupExcludedSubirectory("AppData");
  ASSERT_TRUE(folder);
  // The file has to be in place before the core is made, since the core starts out of legacy mode
  // because of it. The expectation after the loop confirms that it did.
  ASSERT_TRUE(platform::dataWriteToFile(Data(56, 0x11), *folder + "/LLCA", 0));
  installClient();
  client->setKeys(Data(32, 0xA1), Data(32, 0x5B));
  client->setConfigurations(blob({auth(PBZPAuthAuthorized, now())}));
  makeCore(true);
  drain();
  // The client answers each check-in at once; a few rounds show whether answers draw new ones.
  for (std::size_t answered = 0; answered < 5 && client->checkIns().size() > answered; ++answered) {
    ASSERT_TRUE(client->answerLastCheckIn());
    drain();
  }
  EXPECT_FALSE(core->usingLegacySerialization());
  // Without this the single check-in below could also mean that the answer was ignored. Unlocked
  // keys show that it was applied and still drew no further check-in.
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked()) << "the answer was taken";
  ASSERT_EQ(client->checkIns().size(), 1u);
  ASSERT_NE(core->checkinTimer, nullptr);
  EXPECT_TRUE(core->checkinTimer->isValid());

  // One second more than the interval lets the timer fire, which shows that the check-in was put
  // off and not dropped.
  platform::RunLoop::main().runFor(301);
  drain();
  ASSERT_EQ(client->checkIns().size(), 2u);
  // The second check-in carries as many query entries as the first, so the missing key does not
  // make it send less.
  EXPECT_EQ(client->checkIns()[1].query.size(), client->checkIns()[0].query.size());
  EXPECT_EQ(client->checkIns()[1].hasEncryptionKeys, "yes");
}

// The resign-active that a check-in's trip to the client causes finds the app's key pair new
// and the client's still old: the reports item that the check-in wrote under the key the client
// holds stays as it is.
TEST_F(CheckinTest, TheTripToTheClientLeavesTheReportsItemTheClientCanOpen) {
  installClient();
  client->setKeys(Data(32, 0xA1), Data(32, 0x5B));
  client->setConfigurations(blob({auth(PBZPAuthAuthorized, now())}));
  makeCore(true);
  drain();
  // The first answer hands over the keys; only after it can a check-in carry reports that the
  // client is able to open.
  ASSERT_TRUE(client->answerLastCheckIn());
  drain();
  core->checkinWaitingForResultForce(false, false);
  drain();
  ASSERT_EQ(client->checkIns().size(), 2u);
  ASSERT_TRUE(client->checkIns()[1].openedReports);
  // This guards the comparison below: had the app not resigned, nothing would have tried to
  // replace the item and the test would prove nothing.
  EXPECT_EQ(app->applicationState(), platform::UIApplicationStateBackground) << "the trip resigned the app";
  EXPECT_EQ(client->readReportsItem(kMainBundleId), client->checkIns()[1].openedReports);
}

// Sessions are reset only once a payload that holds them was sealed for a key the client
// holds: not by a resign-active before the first bus key, nor by the first check-in of a run.
TEST_F(CheckinTest, SessionsStayUntilAPayloadHoldingThemIsSealedForTheClient) {
  installClient();
  client->setKeys(Data(32, 0xA1), Data(32, 0x5B));
  client->setConfigurations(blob({auth(PBZPAuthAuthorized, now())}));
  // A check-in has succeeded before, so coming back from the client does not check in again.
  makeCore();
  importPolicies({auth(PBZPAuthAuthorized, now())});
  Zephra::sharedInstance()->startWithLaunchOptions({});
  drain();
  ASSERT_EQ(client->checkIns().size(), 1u);
  EXPECT_FALSE(client->checkIns()[0].rpt) << "no bus key yet";
  backToApp();
  // The clock moves 75 seconds in this test, well short of the interval, so no timed check-in gets
  // in between the ones counted here.
  platform::Clock::advance(50);
  app->resignActive();
  drain();
  EXPECT_FALSE(client->readReportsItem(kMainBundleId)) << "nothing to seal the reports under";

  // The client answers; the next check-in carries the session.
  ASSERT_TRUE(client->answerLastCheckIn());
  drain();
  platform::Clock::advance(20);
  // Going to the client ends the running session, so the payload holds the 50 seconds that could
  // not be sealed earlier and the 20 since the answer.
  core->checkinWaitingForResultForce(false, false);
  drain();
  ASSERT_EQ(client->checkIns().size(), 2u);
  EXPECT_EQ(sessionDurations(client->checkIns()[1].openedReports), (std::vector<uint32_t>{50, 20}));

  // Handed over: the next payload starts afresh.
  backToApp();
  platform::Clock::advance(5);
  app->resignActive();
  drain();
  EXPECT_EQ(sessionDurations(client->readReportsItem(kMainBundleId)), (std::vector<uint32_t>{50, 20}))
      << "before the answer nothing replaces the check-in's item";
  ASSERT_TRUE(client->answerLastCheckIn());
  drain();
  app->resignActive();
  drain();
  // The 5 seconds were kept while the item could not be replaced. The 0 is the session after the
  // answer, which ended before the clock moved.
  EXPECT_EQ(sessionDurations(client->readReportsItem(kMainBundleId)), (std::vector<uint32_t>{5, 0}));
}

TEST_F(CheckinTest, LogLevelFromTheAppConfiguration) {
  makeCore();
  struct Case {
    const char* level;
    double expiresIn;  // 0: no expiration
    uint32_t expected;
    bool timer;
  };
  // Debug and verbose need an expiration that lies ahead, and fall back to Status when it has
  // passed or is missing; Info holds without one. The lower-case row shows that case does not
  // matter. In the last row the level is unknown and gives Status, but the timer follows the
  // expiration and is set all the same.
  const Case cases[] = {
      {"Debug", 600, ZPLOG_DEBUG, true},  {"verbose", 600, ZPLOG_VERBOSE, true}, {"Debug", -10, ZPLOG_STATUS, false},
      {"Info", 0, ZPLOG_INFO, false},     {"Verbose", 0, ZPLOG_STATUS, false},   {"Other", 600, ZPLOG_STATUS, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.expiresIn);
    // A timer left by the row before would pass for one set by this row, or spoil a row that
    // expects none.
    core->cancelUpdateLogLevelTimer();
    PropertyList::Dictionary settings{{"NV_ZP_LOG_LEVEL", PropertyList(c.level)}};
    if (c.expiresIn != 0) {
      settings.emplace("NV_ZP_LOG_LEVEL_EXPIRATION", PropertyList::date(platform::Clock::now() + c.expiresIn));
    }
    importPolicies({appConfig(settings, "cfg-" + std::to_string(++n))});
    core->configureLogLevel();
    EXPECT_EQ(ZPLog::logLevel(), c.expected);
    EXPECT_EQ(core->updateLogLevelTimer != nullptr && core->updateLogLevelTimer->isValid(), c.timer);
  }
  // The expiry timer runs the switch again, which then falls back to Status.
  importPolicies({appConfig({{"NV_ZP_LOG_LEVEL", PropertyList("Debug")},
                             {"NV_ZP_LOG_LEVEL_EXPIRATION", PropertyList::date(platform::Clock::now() + 60)}},
                            "cfg-expiring")});
  core->configureLogLevel();
  ASSERT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_DEBUG));
  // One second past the expiration of 60. Nothing calls configureLogLevel here, so the change of
  // level can only come from the timer.
  platform::RunLoop::main().runFor(61);
  drain();
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_STATUS));
}

TEST_F(CheckinTest, FileLoggingFollowsTheConfigurationOnceReady) {
  makeCore();
  // File logging is switched only once the library is ready, and without a client this call is the
  // shortest way there.
  core->checkinWaitingForResultForce(true, false);  // no client: ready
  drain();
  ASSERT_TRUE(core->isReady());
  auto defaults = platform::UserDefaults::standardUserDefaults();
  importPolicies({appConfig({{"NV_ZP_LOG_LEVEL", PropertyList("Debug")},
                             {"NV_ZP_LOG_LEVEL_EXPIRATION", PropertyList::date(platform::Clock::now() + 600)},
                             {"NV_ZP_ENABLE_LOGGING_TO_FILE", PropertyList("yes")}},
                            "cfg-debug")});
  core->configureLogLevel();
  EXPECT_TRUE(ZPLog::isLoggingToFileEnabled());
  EXPECT_TRUE(defaults->boolForKey("ZPLoggingToFileEnabled"));
  EXPECT_EQ(defaults->integerForKey("ZPLogLevel"), ZPLOG_DEBUG);
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "a detailed line");
  auto path = ZPLog::sharedInstance()->zpLogFilePath();
  ASSERT_TRUE(path);
  // The file must exist while the detailed line is being logged; otherwise its absence later on
  // would say nothing about removal.
  ASSERT_TRUE(std::filesystem::exists(*path));

  // Down from Debug to Info: the detailed lines go before logging goes on.
  importPolicies({appConfig({{"NV_ZP_LOG_LEVEL", PropertyList("Info")}, {"NV_ZP_ENABLE_LOGGING_TO_FILE", PropertyList("Yes")}},
                            "cfg-info")});
  core->configureLogLevel();
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_INFO));
  EXPECT_TRUE(ZPLog::isLoggingToFileEnabled());
  EXPECT_EQ(defaults->integerForKey("ZPLogLevel"), ZPLOG_INFO);
  // Reads the file afresh on each call. A file that is gone reads as empty text, so the check
  // below holds whether the old lines were cut out or the whole file was removed.
  auto contents = [&] {
    std::ifstream in(*path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(contents().find("a detailed line"), std::string::npos);

  // Without the switch file logging stops and the files go.
  importPolicies({appConfig({{"NV_ZP_LOG_LEVEL", PropertyList("Info")}}, "cfg-off")});
  core->configureLogLevel();
  EXPECT_FALSE(ZPLog::isLoggingToFileEnabled());
  EXPECT_FALSE(defaults->boolForKey("ZPLoggingToFileEnabled"));
}

TEST_F(CheckinTest, AlternativeStackSwitch) {
  bool enabled = false;
  // Both hooks work on the one local flag, which takes the place of the real stack and records the
  // last switch. They refer to a local variable, so they may be called only while this test body
  // runs.
  ZPCoreSeams::update([&](ZPCoreSeams& s) {
    s.chromiumProtocolSetEnable = [&](bool e) { enabled = e; };
    s.chromiumProtocolIsEnabled = [&] { return enabled; };
  });
  makeCore();
  Zephra::sharedInstance()->enableChromiumHTTPStack();
  EXPECT_TRUE(Zephra::sharedInstance()->isChromiumStackEnabled());
  importPolicies({appConfig({{"NV_ZP_ENABLE_CHROMIUM", PropertyList("NO")}}, "cfg-1")});
  core->configureChromiumHTTPStack();
  EXPECT_FALSE(enabled) << "the configuration overrides the host's switch";
  importPolicies({appConfig({{"NV_ZP_ENABLE_CHROMIUM", PropertyList("yes")}}, "cfg-2")});
  core->configureChromiumHTTPStack();
  EXPECT_TRUE(enabled);
  importPolicies({appConfig({{"other", PropertyList("x")}}, "cfg-3")});
  // The yes before left the flag on. Clearing it by hand means that a true value below has to come
  // from configureChromiumHTTPStack bringing back the host's choice.
  enabled = false;
  core->configureChromiumHTTPStack();
  EXPECT_TRUE(enabled) << "without the key the host's switch holds";
}

}  // namespace
}  // namespace zephra::checkin_test
