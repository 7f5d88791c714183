// The core's lifecycle handlers, its reactions to policy changes, and user authentication after
// inactivity (answered by the device's scripted authenticator).
#include <gtest/gtest.h>

#include "Configurations/ZPPasscodeConfig.h"
#include "NSData+Keychain.h"
#include "ZPActivityLogger.h"
#include "testing/ZPCheckinTestSupport.h"
#include "ZPLog.h"
#include "platform/security/DeviceAuthentication.h"

namespace zephra::checkin_test {
namespace {

using platform::SystemLog;
using platform::security::DeviceAuthentication;

// Runs a core against a simulated app, client and host. The core uses the process-wide key master,
// log and bus, so state can outlive a round, and a test that sets up more than once must clean up
// in between.
class LifecycleTest : public CoreFixture {
 protected:
  static constexpr const char* kActivityName = "com.example.activity";

  // A passcode policy in an envelope of type 106. The authentication mechanism is set only for
  // device authentication; otherwise it stays unset, and a locked app has to turn to the client or
  // the wrapper. PasscodeReactionAppliesThePolicy reads back the 600 seconds and the pasteboard
  // name.
  static std::shared_ptr<const PBZPConfiguration> passcode(bool required, bool deviceAuthentication,
                                                           const std::string& uuid = "passcode-1") {
    auto b = PBZPPasscodePolicy::builder();
    b->setRequired(required ? PBZPPasscodeRequired : PBZPPasscodeNotRequired)
        .setInactivityTimeoutSecs(600)
        .setActivityPasteboardName(kActivityName)
        .setActivityPasteboardKey(Data(32, 0x3C));
    if (deviceAuthentication) b->setCurrentAuthMechanism(PBZPAuthMechanismDeviceAuthentication);
    return envelope(106, uuid, b->build());
  }

  // An authorized, started core whose keys are unlocked and, with device authentication, also
  // kept in the keychain behind user presence.
  // The app is active and no check-in is due (the last one was just now).
  void authorizedWithPasscode(bool required, bool deviceAuthentication,
                              std::optional<std::string> wrapper = std::nullopt,
                              std::vector<std::shared_ptr<const PBZPConfiguration>> more = {}) {
    installClient();
    // The core is made while the app is inactive. The app becomes active only after the policies
    // and the time of the last attempt are in place, so the decision made then finds nothing due.
    app->resignActive();
    makeCore(true, wrapper);
    // The keys must be held before the policies arrive: the reaction to the passcode policy copies
    // them to the keychain, and a locked key master has nothing to store.
    ZPKeymaster::sharedInstance()->unlockWithAKSK(Data(32, 0xA1), Data(32, 0x5B));
    more.push_back(auth(PBZPAuthAuthorized, now()));
    more.push_back(passcode(required, deviceAuthentication));
    importPolicies(more);
    // Counts as an attempt made just now; without it, becoming active could start a check-in and
    // fail the assertion below.
    core->setLocalLastCheckinAttemptSSE(now());
    app->becomeActive();
    drain();
    ASSERT_TRUE(client->checkIns().empty());
    // The setup's own log lines and host events are dropped, so the tests can match whole journals
    // and search the log for what they caused themselves.
    SystemLog::clearCapture();
    host->journal.clear();
  }

  static bool keysInKeychain() { return ZPKeymaster::sharedInstance()->hasSecureServicesKeysInKeychain(); }
};

TEST_F(LifecycleTest, BackgroundEndsThePendingCheckinAndBecomeActiveDecidesAgain) {
  installClient();
  makeCore(true);
  core->checkinWaitingForResultForce(false, false);
  drain();
  ASSERT_EQ(client->checkIns().size(), 1u) << "start's decision checked in; the second attempt found it pending";
  // The trip to the client sent the app to the background, which ends the pending check-in.
  EXPECT_EQ(app->applicationState(), platform::UIApplicationStateBackground);
  EXPECT_TRUE(core->applicationDidEnterBackgroundFlag);
  EXPECT_FALSE(ZPAppInterfaceBus::sharedInstance()->isCheckInRequested());
  app->enterForeground();
  // Entering the foreground already clears the flag, before the app is active. The new check-in is
  // looked for only after becomeActive() and drain().
  EXPECT_FALSE(core->applicationDidEnterBackgroundFlag);
  app->becomeActive();
  drain();
  // Never checked in successfully: become-active forgets the attempt and checks in again.
  ASSERT_EQ(client->checkIns().size(), 2u);
  EXPECT_EQ(client->checkIns()[1].waiting, "yes");
  EXPECT_EQ(core->checkinTimer, nullptr) << "resigning for the trip cancelled the timer";
}

TEST_F(LifecycleTest, TerminateWritesTheReportsAndRemovesTheSpoolFolder) {
  bool cleaned = false;
  // The cleanup is swapped for a lambda that sets a local flag, which shows whether termination
  // called it.
  ZPCoreSeams::update([&](ZPCoreSeams& s) { s.urlProtocolHelperCleanup = [&] { cleaned = true; }; });
  installClient();
  // The answer records a successful check-in, so coming back schedules no second one.
  client->setConfigurations(blob({auth(PBZPAuthAuthorized, now())}));
  makeCore(true);
  drain();
  client->answerLastCheckIn();  // the bus now holds a key to seal the reports under
  drain();
  ASSERT_EQ(client->checkIns().size(), 1u);
  ASSERT_TRUE(client->busKeyFor(kMainBundleId));
  // No drain() follows, so the handler must have finished the cleanup and written the reports by
  // the time it returns.
  core->applicationWillTerminate(*app);
  EXPECT_TRUE(cleaned);
  auto reports = client->readReportsItem(kMainBundleId);
  ASSERT_TRUE(reports);
  auto plist = platform::PropertyListSerialization::propertyListWithData(*reports, nullptr, nullptr);
  ASSERT_TRUE(plist && plist->asArray());
  // A lower bound, so that additional reports do not break the test.
  EXPECT_GE(plist->asArray()->size(), 2u);
}

TEST_F(LifecycleTest, AuthReactions) {
  // The passcode is not required here, yet the keys are stored: keeping them depends on the device
  // authentication mechanism and not on the required setting.
  authorizedWithPasscode(false, true);
  ASSERT_TRUE(keysInKeychain()) << "device authentication keeps the keys in the keychain";
  // A log file has to exist on disk first, or its absence after the retirement would prove
  // nothing.
  ZPLog::enableLoggingToFile();
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "a line for the file");
  auto path = ZPLog::sharedInstance()->zpLogFilePath();
  ASSERT_TRUE(path && std::filesystem::exists(*path));

  // Authorized again: nothing changes.
  importPolicies({auth(PBZPAuthAuthorized, now(), 0, 0, "auth-2")});
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_TRUE(keysInKeychain());

  // Unauthorized: keys locked and out of the keychain, the log files stay.
  importPolicies({auth(PBZPAuthUnauthorized, now(), 0, 0, "auth-3")});
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_FALSE(keysInKeychain());
  EXPECT_TRUE(ZPLog::isLoggingToFileEnabled());

  // Retired: file logging stops and the files go.
  importPolicies({auth(PBZPAuthRetired, now(), 0, 0, "auth-4")});
  EXPECT_FALSE(ZPLog::isLoggingToFileEnabled());
  // The path was taken while file logging was still on, so the check does not depend on asking for
  // it after logging has stopped.
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(LifecycleTest, PasscodeReactionAppliesThePolicy) {
  authorizedWithPasscode(true, false);
  auto stored = core->configurations()->getConfiguration<ZPPasscodeConfig>();
  // The reaction also records in the stored configuration that the policy was applied, besides
  // acting on it.
  EXPECT_EQ(stored->configurationPB()->state(), PBZPConfigurationStateApplied);
  EXPECT_FALSE(keysInKeychain()) << "without device authentication no keys are kept";
  auto logger = ZPActivityLogger::sharedInstance();
  EXPECT_EQ(logger->activityPasteboardName(), std::optional<std::string>(kActivityName));
  EXPECT_EQ(logger->maxInactivityDuration(), 600.0);
}

TEST_F(LifecycleTest, InactivityOutcomes) {
  using platform::security::AuthenticationAnswer;
  struct Case {
    const char* name;
    bool unauthorized;
    bool required;
    // Also decides how many prompts are expected: one if an answer is given, none otherwise.
    std::optional<AuthenticationAnswer> answer;  // none: no prompt expected
    bool clientInstalled;
  };
  // Device authentication is on in every row, so the outcomes differ only by authorization, the
  // required setting, the user's answer and whether a client is there to show a failure.
  const Case cases[] = {
      {"unauthorized only logs", true, true, std::nullopt, true},
      {"no passcode required", false, false, std::nullopt, true},
      {"allow", false, true, platform::security::AuthenticationAnswerAllow, true},
      {"deny", false, true, platform::security::AuthenticationAnswerDeny, true},
      {"cancel, no client to show the failure", false, true, platform::security::AuthenticationAnswerCancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authorizedWithPasscode(c.required, true);
    ASSERT_TRUE(keysInKeychain());
    if (c.unauthorized) {
      // Unauthorized without the reaction that would lock the keys.
      auto cfg = core->configurations()->createConfigurationFromPB(auth(PBZPAuthUnauthorized, now(), 0, 0, "auth-x"));
      // The entry under 103 is replaced directly in the map and not imported, so the reaction that
      // locks the keys does not run. The keys found unlocked later then show that inactivity alone
      // did not lock them.
      auto all = core->configurations()->configurations();
      all["103"] = cfg;
      core->configurations()->setConfigurations(all);
    }
    // Only now, because the setup above has just installed the client.
    if (!c.clientInstalled) client->uninstall();
    if (c.answer) DeviceAuthentication::current().scriptAnswers({*c.answer});
    // The prompt list keeps growing over the rounds, so each round compares with its own starting
    // count.
    const std::size_t promptsBefore = DeviceAuthentication::current().prompts().size();
    core->detectedInactivity(nullptr);
    drain();
    // An empty optional never equals an answer, so the rows without a prompt count as not allowed.
    const bool allowed = c.answer == platform::security::AuthenticationAnswerAllow;
    EXPECT_EQ(DeviceAuthentication::current().prompts().size(), promptsBefore + (c.answer ? 1 : 0));
    if (!c.answer) {
      EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
      EXPECT_FALSE(SystemLog::captured("User was inactive"));
    } else {
      EXPECT_TRUE(SystemLog::captured("User was inactive; triggering passcode challenge"));
      // Inactivity locks the keys first. Allow brings them back from the keychain, while deny and
      // cancel leave the key master locked.
      EXPECT_EQ(ZPKeymaster::sharedInstance()->isLocked(), !allowed);
      // The local prompt takes the app out of the active state once and back once. The journal was
      // cleared in the setup, so it must hold exactly this pair.
      EXPECT_EQ(host->journal, (std::vector<std::string>{"resign", "active"}));
    }
    if (c.answer && allowed) {
      EXPECT_FALSE(core->promptedForAuthentication);
    }
    if (c.answer && !allowed && c.clientInstalled) {
      ASSERT_FALSE(client->shownMessages().empty());
      EXPECT_EQ(client->shownMessages().back().first, "Failed to authenticate user.");
    }
    if (c.answer && !allowed && !c.clientInstalled) {
      // Nothing more happens until the app enters the background.
      EXPECT_TRUE(core->promptedForAuthentication);
      // Cleared so that the line checked below can come only from the two calls that follow.
      SystemLog::clearCapture();
      // Two ways to a new prompt or check-in are tried while the failed one is outstanding.
      // promptedForAuthentication has to stop both, so the count stays at one more than before.
      core->updateCheckinTimer();
      core->promptForAuthentication();
      drain();
      EXPECT_TRUE(SystemLog::captured("Prompted for user authentication - not doing any checkin"));
      EXPECT_EQ(DeviceAuthentication::current().prompts().size(), promptsBefore + 1);
      // Going to the background ends this waiting state, so a later activation can prompt or check
      // in again.
      app->enterBackground();
      EXPECT_FALSE(core->promptedForAuthentication);
    }
    // The next round builds a new core in the same process, so this one is stopped and the client,
    // the app state and the bus are reset.
    Zephra::sharedInstance()->stop();
    drain();
    if (c.clientInstalled) client->uninstall();
    backToApp();
    ZPAppInterfaceBus::sharedInstance()->didEnterBackground();
    // Keys left here would let the next round's keysInKeychain() assertion pass even if its own
    // setup had stored nothing.
    ZPKeymaster::sharedInstance()->removeSecureServicesKeysFromKeychain();
  }
}

TEST_F(LifecycleTest, WithoutALocalPromptInactivityChecksIn) {
  authorizedWithPasscode(true, false);  // no device authentication: the client asks instead
  const std::size_t checkIns = client->checkIns().size();
  core->detectedInactivity(nullptr);
  drain();
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  ASSERT_EQ(client->checkIns().size(), checkIns + 1);
  // The keys are locked before the check-in goes out, so the request tells the client that the app
  // has none.
  EXPECT_EQ(client->checkIns().back().hasEncryptionKeys, "no");
}

// The check-in decision prompts locally for locked secure services when it can.
TEST_F(LifecycleTest, DecisionPromptsForLockedSecureServices) {
  auto caps = PBZPAgentCapabilitiesPolicy::builder()->setCapabilities(PBZPAgentCapabilitySecureServices).build();
  authorizedWithPasscode(false, true, std::nullopt, {envelope(109, "caps-1", caps)});
  ASSERT_TRUE(keysInKeychain());
  // Locks the keys in memory but leaves the keychain copy, which is what makes a local prompt
  // worthwhile.
  ZPKeymaster::sharedInstance()->lock();
  DeviceAuthentication::current().scriptAnswers({platform::security::AuthenticationAnswerAllow});
  const std::size_t prompts = DeviceAuthentication::current().prompts().size();
  core->updateCheckinTimer();
  drain();
  EXPECT_TRUE(SystemLog::captured(
      "App is authorized but secure services are unavailable; prompting for user authentication."));
  EXPECT_EQ(DeviceAuthentication::current().prompts().size(), prompts + 1);
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
  // The allowed prompt brought the keys back, so the decision needs no trip to the client.
  EXPECT_TRUE(client->checkIns().empty());
}

TEST_F(LifecycleTest, DeviceCheckNeedsBiometricsOrAPasscode) {
  makeCore();
  auto& device = DeviceAuthentication::current();
  struct Case {
    bool enrolled, passcode, expected;
  };
  // Either biometrics or a passcode is enough, and only the lack of both fails. Both settings are
  // written in every round, so none is inherited from the row before.
  for (const Case& c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    device.setBiometryEnrolled(c.enrolled);
    device.setPasscodeSet(c.passcode);
    EXPECT_EQ(core->deviceHasTouchIdOrDevicePasscode(), c.expected) << c.enrolled << c.passcode;
  }
}

TEST_F(LifecycleTest, WrapperPasscodeExtension) {
  auto caps = PBZPAgentCapabilitiesPolicy::builder()->setCapabilities(PBZPAgentCapabilityPasscodeExtension).build();
  authorizedWithPasscode(true, false, std::string("5.0"), {envelope(109, "caps-1", caps)});
  // Read before the host is told that it can display the extension: the app info names no
  // extension yet, but it already carries the pasteboard key.
  EXPECT_FALSE(core->getAppInfo()->count("PasscodeExtensionBundleId"));
  EXPECT_TRUE(core->getAppInfo()->count("ActivityPasteboardKey"));
  // With the capability granted and a host able to show the extension, inactivity should hand the
  // authentication to the wrapper. The journal is cleared so that the counts below cover only this
  // step.
  host->canDisplayExtension = true;
  host->journal.clear();
  core->detectedInactivity(nullptr);
  drain();
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_EQ(host->count("wrapper authenticates"), 1u);
  EXPECT_EQ(host->count("resign"), 0u) << "no local prompt";
}

}  // namespace
}  // namespace zephra::checkin_test
