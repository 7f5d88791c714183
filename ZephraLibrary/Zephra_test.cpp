// The facade and the core's lifecycle: misuse, creation order, the delegate check, start and
// stop in both modes, readiness, the host's derived keys and the last-check-in-attempt record.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Configurations/ZPAuthConfig.h"
#include "ZPAppConfigurations.h"
#include "ZPAppDelegateProxy.h"
#include "ZPAppReports.h"
#include "ZPAppInterfaceBus.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZephraUIApplication.h"
#include "ZPActivityLogger.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAccessibility.h"
#include "platform/uikit/UIPasteboard.h"
#include "securedata/ZPMethodSwizzleUtil.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::SystemLog;

// Delegate for the plain protocol, used by the native entry points. It records how often readiness
// was reported and with which facade. The core keeps just a weak pointer to its delegate, so a
// test that looks at these fields afterwards must hold its own shared_ptr, as ReadinessOncePerCore
// does.
class HostDelegate : public ZephraDelegate {
 public:
  // Decides the answer for kSelZephraIsReady. Set it before the readiness work runs on the main
  // queue, or the callback is sent anyway.
  bool answersReady = true;
  int readyCalls = 0;
  std::shared_ptr<Zephra> readyArgument;
  bool respondsToSelector(std::string_view s) const override {
    // This one selector is answered from the flag, even though the method is implemented below;
    // other selectors get the base class's answer.
    if (s == kSelZephraIsReady) return answersReady;
    return ZephraDelegate::respondsToSelector(s);
  }
  void zephraIsReady(const std::shared_ptr<Zephra>& z) override {
    ++readyCalls;
    readyArgument = z;
  }
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

// Delegate that adopts the private protocol, which creation demands once a wrapper version is
// given. It passes the check with or without a version, so DelegateCheckTable also uses it for the
// recovery creation. The bodies do nothing because the tests need its type, not its behaviour.
class WrapperDelegate : public ZephraDelegatePrivate {
 public:
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
  void authenticateUser() override {}
  bool canAppDisplayPasscodeExtension() override { return false; }
  bool isPasscodeExtensionActive() override { return false; }
};

// Application delegate whose identity is what matters: the tests compare its pointer before start,
// behind the proxy and after stop.
class AppDelegateStub : public platform::UIApplicationDelegate {
 public:
  bool isKindOfClass(std::string_view name) const override { return name == "AppDelegateStub"; }
};

// Fixture that replaces four of the core's seams with hooks that append a name to `calls`, so a
// test can compare the exact order of the URL-loading work. It also supplies the resource bundle
// that start insists on and removes leftover singletons after each test.
class CoreTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Reset comes before update, so the hooks below are laid over the seams' default state and not
    // over those of an earlier test.
    ZPCoreSeams::reset();
    ZPCoreSeams::update([this](ZPCoreSeams& s) {
      s.registerURLProtocol = [this](std::string_view n) { calls.push_back("register " + std::string(n)); };
      s.unregisterURLProtocol = [this](std::string_view n) { calls.push_back("unregister " + std::string(n)); };
      s.sessionConfigurationInit = [this] {
        calls.push_back("exchange.configurations");
        // Runs in the middle of creation, on the creating thread, and asks for both singletons.
        // Neither call may wait for the creation to finish, or this would hang. The flag keeps an
        // earlier true. Stop calls the same hook, so read the flag before stopping the core.
        coreVisibleDuringCreation = coreVisibleDuringCreation || Zephra_impl::sharedInstance() || Zephra::sharedInstance();
      };
      s.sessionInit = [this] { calls.push_back("exchange.sessions"); };
    });
    auto bundle = platform::device::Device::current().bundleDirectory(kMainBundleId);
    // Start raises when this directory is missing. An empty one is enough, and StartFailures
    // removes it to provoke the error.
    std::filesystem::create_directories(bundle / "ZephraResources.bundle");
  }

  void TearDown() override {
    // The facade goes first; the next line then catches a core that is still there without one.
    // Both stops call the seams, so the hooks must still be in place and whatever they capture
    // must still be alive, which holds for the fixture's members but not for a test body's locals.
    if (auto z = Zephra::sharedInstance()) z->stop();
    if (auto c = Zephra_impl::sharedInstance()) c->stop();
    // Work already queued for the main thread runs here, before the hooks and the device go away.
    drain();
    // The hooks capture this fixture, so they are dropped before it is destroyed.
    ZPCoreSeams::reset();
    DeviceTest::TearDown();
  }

  // Makes the application object of the type that start requires in watch mode; a plain
  // UIApplication is refused there.
  std::shared_ptr<ZephraUIApplication> installZephraApplication() {
    return platform::UIApplication::makeApplication<ZephraUIApplication>(kMainBundleId);
  }

  // Matches the whole entry, so a protocol's name needs its "register " or "unregister " in front.
  bool called(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
  std::size_t indexOf(const std::string& c) const {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), c) - calls.begin());
  }

  // Seam calls in the order they came. Tests clear it between creation and stop to compare each
  // phase by itself.
  std::vector<std::string> calls;
  bool coreVisibleDuringCreation = false;
  // Whether the bus reaches a core: the bus asks its delegate to check in, which under Guided
  // Access the core refuses with its own log line.
  bool busReachesACore() {
    // Clears the capture so that the line found below can come from this call alone. Earlier log
    // lines are lost, so a test checks those before calling this.
    SystemLog::clearCapture();
    // Left on at return. DelegateCheckTable switches it off again before its next creation.
    platform::UIAccessibilitySetGuidedAccessEnabled(true);
    // The bus holds its delegate weakly, so with the core gone the request goes nowhere, the line
    // is not logged and the answer is false.
    ZPAppInterfaceBus::sharedInstance()->postPasscodeExtensionResult(std::nullopt);
    const bool reached = SystemLog::captured("A checkin attempt failed due to Guided Access.");
    return reached;
  }
};

// A fresh device is a fresh process: nothing of the library's shared state crosses over.
TEST_F(CoreTest, SharedInstancesBelongToTheDevice) {
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  ASSERT_NE(Zephra::sharedInstance(), nullptr);
  ASSERT_NE(Zephra_impl::sharedInstance(), nullptr);
  auto keymaster = ZPKeymaster::sharedInstance();
  // Brings the first device's key master into the state a new one must not show: unlocked and
  // holding a first-unlock key.
  keymaster->unlockWithAKSK(platform::Data(32, 0xA1), platform::Data(32, 0x5B));
  keymaster->receiveFK(platform::Data(32, 0xF4));
  // Differs from the ZPLOG_DEBUG expected after the reset, so a level carried over would be
  // noticed.
  ZPLog::setLogLevel(ZPLOG_ERROR);
  const auto bus = ZPAppInterfaceBus::sharedInstance();
  const auto log = ZPLog::sharedInstance();
  const auto logger = ZPActivityLogger::sharedInstance();
  EXPECT_EQ(ZPKeymaster::sharedInstance(), keymaster) << "one instance per device";

  // Switches devices without stopping the core. The singletons must disappear because they belong
  // to the old device, not because something cleared them.
  platform::device::Device::reset(root_ / "next", kMainBundleId);
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
  EXPECT_EQ(Zephra_impl::sharedInstance(), nullptr);
  auto fresh = ZPKeymaster::sharedInstance();
  EXPECT_NE(fresh, keymaster);
  EXPECT_TRUE(fresh->isLocked());
  EXPECT_FALSE(fresh->haveFirstUnlockKey());
  EXPECT_FALSE(keymaster->isLocked()) << "the old device's key master is left as it was";
  EXPECT_NE(ZPAppInterfaceBus::sharedInstance(), bus);
  EXPECT_NE(ZPLog::sharedInstance(), log);
  EXPECT_NE(ZPActivityLogger::sharedInstance(), logger);
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_DEBUG));
}

TEST_F(CoreTest, FacadeMisuseIsLoggedAndIgnored) {
  Zephra::initWithDelegate(nullptr);
  EXPECT_TRUE(SystemLog::captured("[Zephra:Error] +initWithDelegate: zephraDelegate must not be nil."));
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
  EXPECT_EQ(Zephra_impl::sharedInstance(), nullptr);

  // Direct creation answers null and logs, but does not raise.
  EXPECT_EQ(Zephra::init(), nullptr);
  EXPECT_TRUE(SystemLog::captured(
      "[Zephra:Error] Zephra cannot be instantiated directly. Instead, call +initWithDelegate: and then "
      "+sharedInstance."));

  // Held in a local for the length of the test, since the core's own pointer to it is weak.
  auto delegate = std::make_shared<HostDelegate>();
  Zephra::initWithDelegate(delegate);
  auto facade = Zephra::sharedInstance();
  auto core = Zephra_impl::sharedInstance();
  ASSERT_NE(facade, nullptr);
  ASSERT_NE(core, nullptr);

  // A second creation logs and leaves both singletons as they were.
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  EXPECT_TRUE(SystemLog::captured("[Zephra:Error] +initWithDelegate: has already been called. +initWithDelegate: "
                                  "should only be called once per app launch."));
  EXPECT_EQ(Zephra::sharedInstance(), facade);
  EXPECT_EQ(Zephra_impl::sharedInstance(), core);

  // With the core gone under it, the facade answers 0 / false / nothing and raises nothing.
  core->stop();
  // Lets go of the test's own pointer too, so that the test does not keep the stopped core alive
  // while the facade is questioned.
  core.reset();
  EXPECT_NO_THROW({
    EXPECT_FALSE(facade->isReady());
    EXPECT_EQ(facade->authState(), ZPAUTHSTATE_UNAUTHORIZED);
    EXPECT_EQ(facade->authMessage(), std::nullopt);
    EXPECT_EQ(facade->openInWhitelist(), std::nullopt);
    EXPECT_EQ(facade->zephraDelegate(), nullptr);
    EXPECT_EQ(facade->zpTunnelingConfigForAssistdesk(), nullptr);
    EXPECT_EQ(facade->diagnoseTunnelingForURLResultHandler(*platform::URL::URLWithString("https://x.test/"), {}), 0);
    facade->startWithLaunchOptions({});
    facade->retire();
  });
  // The facade's singleton outlives a stop made on the core directly. Stopping the facade must
  // still clear it, even with no core left to stop.
  facade->stop();
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
}

TEST_F(CoreTest, CreationRunsItsStepsInOrderWithNoSingletonVisible) {
  // Set away from the expected ZPLOG_STATUS, so the later check proves that creation sets the
  // level itself.
  ZPLog::setLogLevel(ZPLOG_DEBUG);
  // What an earlier installation left: stale store files, a legacy named pasteboard.
  const std::string id = kMainBundleId;
  // The paths are taken before creation, while no store exists, and are the ones checked for
  // removal afterwards.
  auto staleStore = ZPAppConfigurations::serializationFilepath();
  auto staleLegacy = ZPAppConfigurations::legacySerializationFilepath();
  ASSERT_TRUE(staleStore && staleLegacy);
  auto staleReports = ZPAppReports::serializationFilepath();
  ASSERT_TRUE(staleReports);
  for (const auto& path : {*staleStore, *staleLegacy, *staleReports}) std::ofstream(path) << "stale";
  // Created here with true. The lookup after creation passes false, because passing true would
  // make the pasteboard again and hide whether it had been removed.
  ASSERT_NE(platform::UIPasteboard::pasteboardWithNameCreate("ZephraConfigs:" + id, true), nullptr);

  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  EXPECT_FALSE(coreVisibleDuringCreation);
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_STATUS));
  // Each protocol is unregistered just before it is registered, in the order tunnelling,
  // certificates, Chromium, and the two exchanges come last. The whole vector is compared, so an
  // extra, missing or moved call fails the test.
  const std::vector<std::string> expected = {
      "unregister ZPTunnelingURLProtocol", "register ZPTunnelingURLProtocol",
      "unregister ZPCertURLProtocol", "register ZPCertURLProtocol", "unregister ZPChromiumURLProtocol",
      "register ZPChromiumURLProtocol", "exchange.configurations", "exchange.sessions"};
  EXPECT_EQ(calls, expected);
  // The pasteboard exchanges are in place and the proxies know how to pass them.
  auto swizzleTable = ZPMethodSwizzleUtil::swizzledMethods();
  ASSERT_TRUE(swizzleTable);
  EXPECT_TRUE(swizzleTable->count("UIPasteboard"));
  EXPECT_TRUE(SystemLog::captured("App launching for the first time."));
  // Creation leaves this marker in the user defaults. The second creation on the same device finds
  // it, and so does not log a first launch.
  EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->objectForKey("ZephraFirstLaunch"));
  auto core = Zephra_impl::sharedInstance();
  EXPECT_TRUE(core->firstTimeCheckin());
  // The plain entry point turns watch mode on; WrapperEntriesChooseWatchMode covers the entries
  // that differ.
  EXPECT_TRUE(core->watchDelegate());
  ASSERT_NE(core->zephraisReadyCondition(), nullptr);
  EXPECT_EQ(core->zephraisReadyCondition()->name(), "ZephraisReadyCondition");

  // The first-launch clean-ups ran before the store was made: the stale files are gone, and
  // the new store holds the library's defaults.
  EXPECT_FALSE(std::filesystem::exists(*staleStore));
  EXPECT_FALSE(std::filesystem::exists(*staleReports));
  ASSERT_NE(core->reports(), nullptr);
  EXPECT_NE(core->reports()->getReportOfType(102), nullptr);
  EXPECT_NE(core->appAnalytics(), nullptr);
  EXPECT_EQ(platform::UIPasteboard::pasteboardWithNameCreate("ZephraConfigs:" + id, false), nullptr);
  ASSERT_NE(core->configurations(), nullptr);
  // Read from the store and not through core->authState(), which raises until the library is
  // ready.
  auto auth = core->configurations()->getConfiguration<ZPAuthConfig>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->authMessage(), ZPAuthConfig::kDefaultAuthMessage);
  // The bus singleton is linked and reaches this core.
  EXPECT_EQ(core->appInterfaceBus(), ZPAppInterfaceBus::sharedInstance());
  // Comes after the log checks above, because the helper clears the captured log.
  EXPECT_TRUE(busReachesACore());

  // A second launch (after stop) skips the first-launch clean-ups.
  Zephra::sharedInstance()->stop();
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
  EXPECT_EQ(Zephra_impl::sharedInstance(), nullptr);
  calls.clear();
  // Without this the first creation's line would still be captured and the check below would fail.
  SystemLog::clearCapture();
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  EXPECT_NE(Zephra::sharedInstance(), nullptr);
  EXPECT_FALSE(SystemLog::captured("App launching for the first time."));
}

// Of the three wrapper entries, the proxying one alone selects watch mode. All three must pass the
// wrapper version on to the core.
TEST_F(CoreTest, WrapperEntriesChooseWatchMode) {
  struct Case {
    std::function<void(const std::shared_ptr<ZephraDelegate>&)> create;
    bool watch;
  };
  const std::vector<Case> cases = {
      {[](const auto& d) { Zephra::initPrivateWithProxyingAndDelegateVersion(d, "9.1"); }, true},
      {[](const auto& d) { Zephra::initPrivateWithDelegateVersion(d, "9.1"); }, false},
      {[](const auto& d) { Zephra::initPrivateWithDelegateVersionSwizzledMethods(d, "9.1", std::nullopt); }, false},
  };
  for (const auto& c : cases) {
    // These entries give a version, so the delegate has to be of the private kind or creation
    // would raise.
    c.create(std::make_shared<WrapperDelegate>());
    auto core = Zephra_impl::sharedInstance();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->watchDelegate(), c.watch);
    EXPECT_EQ(core->wrapperVersion(), std::optional<std::string>("9.1"));
    // A creation is refused while a core exists, so each case has to stop its own before the next
    // begins.
    Zephra::sharedInstance()->stop();
  }
}

// The rule under test: the private protocol is required exactly when a wrapper version is given.
// Of the four combinations, "3.0" with a HostDelegate is the one that raises.
TEST_F(CoreTest, DelegateCheckTable) {
  struct Case {
    const char* name;
    std::optional<std::string> wrapperVersion;
    bool privateDelegate;
    bool passes;
  };
  const Case cases[] = {
      {"native, plain delegate", std::nullopt, false, true},
      {"native, private delegate", std::nullopt, true, true},
      {"wrapper, plain delegate", "3.0", false, false},
      {"wrapper, private delegate", "3.0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLog::clearCapture();
    // Emptied for each case, so that the check for a registration below sees this creation's calls
    // and not those of the case before.
    calls.clear();
    std::shared_ptr<ZephraDelegate> d;
    if (c.privateDelegate) {
      d = std::make_shared<WrapperDelegate>();
    } else {
      d = std::make_shared<HostDelegate>();
    }
    // The checks in the handler run only if something was raised. Comparing this flag afterwards
    // also catches a refusal that did not happen, and a raise where none was expected.
    bool raised = false;
    try {
      Zephra::initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(d, false, c.wrapperVersion,
                                                                               std::nullopt);
    } catch (const platform::Exception& e) {
      raised = true;
      EXPECT_EQ(e.name(), "Zephra unable to start");
      EXPECT_EQ(e.reason(), "zephraDelegate object class is not conforming to ZephraDelegatePrivate protocol.");
      EXPECT_TRUE(SystemLog::captured("[Zephra:Error] Zephra is unable to start because zephraDelegate object class "
                                      "is not conforming to ZephraDelegatePrivate protocol."));
    }
    EXPECT_EQ(raised, !c.passes);
    if (c.passes) {
      ASSERT_NE(Zephra::sharedInstance(), nullptr);
      // `d` is still held here, so the core's weak pointer can give the same object back.
      EXPECT_EQ(Zephra::sharedInstance()->zephraDelegate(), d);
      Zephra::sharedInstance()->stop();
    } else {
      // Nothing points at the half-made core, and a new creation can follow.
      EXPECT_EQ(Zephra::sharedInstance(), nullptr);
      EXPECT_EQ(Zephra_impl::sharedInstance(), nullptr);
      // The bus must not be left with a link to the refused core either. The log was already
      // checked in the handler, before this call clears it.
      EXPECT_FALSE(busReachesACore());
      // Undoes what busReachesACore switched on before the next core is made.
      platform::UIAccessibilitySetGuidedAccessEnabled(false);
      // Shows that the delegate check comes before the protocols are registered, so a refusal
      // leaves no registration behind.
      EXPECT_FALSE(called("register ZPTunnelingURLProtocol"));
      // Succeeds only if the raise released the creation lock and left no singleton set.
      Zephra::initPrivateWithDelegateVersion(std::make_shared<WrapperDelegate>(), c.wrapperVersion);
      EXPECT_NE(Zephra::sharedInstance(), nullptr);
      Zephra::sharedInstance()->stop();
    }
  }
}

TEST_F(CoreTest, ConcurrentCreationsMakeOneCore) {
  // Static: the hook outlives the test body, and the tear-down's stop calls it once more.
  static std::atomic<int> made;
  // Set on each run, since a static keeps its value when the test is repeated in one process.
  made = 0;
  // Replaces this one hook; the others from SetUp stay.
  ZPCoreSeams::update([&](ZPCoreSeams& s) {
    s.sessionConfigurationInit = [&] {
      ++made;
      // Keeps the first creation busy long enough for the other threads to arrive during it.
      // Without the pause they might simply run one after another and never compete.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // No wrapper version is given, so the plain delegate passes the check. One thread makes the
    // core and the other five must find it made.
    threads.emplace_back([] { Zephra::initPrivateWithDelegateVersion(std::make_shared<HostDelegate>(), std::nullopt); });
  }
  for (auto& t : threads) t.join();
  // A creation runs this hook once, so the count is the number of cores made. Stop calls it as
  // well, so it is read before the tear-down.
  EXPECT_EQ(made.load(), 1);
  EXPECT_NE(Zephra::sharedInstance(), nullptr);
}

// Each row breaks exactly one of start's preconditions. Creation succeeds in both, because the
// application object and the resource bundle are looked at by start alone.
TEST_F(CoreTest, StartFailures) {
  struct Case {
    const char* name;
    bool zephraApplication;
    bool resources;
    const char* reason;
  };
  const Case cases[] = {
      {"plain application object in watch mode", false, true,
       "[UIApplication sharedApplication] is not an instance of ZephraUIApplication."},
      {"no resource bundle", true, false, "ZephraResources.bundle was not found in the app."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLog::clearCapture();
    if (c.zephraApplication) {
      installZephraApplication();
    } else {
      // The default entry point below chooses watch mode, and there this type is not enough.
      // Outside watch mode it is accepted, as StartAndStopOutsideWatchModeRestoreTheDelegate
      // shows.
      platform::UIApplication::makeApplication<platform::UIApplication>(kMainBundleId);
    }
    auto bundle = platform::device::Device::current().bundleDirectory(kMainBundleId) / "ZephraResources.bundle";
    if (c.resources) {
      std::filesystem::create_directories(bundle);
    } else {
      // Takes away the directory that SetUp made.
      std::filesystem::remove_all(bundle);
    }
    Zephra::initWithDelegate(std::make_shared<HostDelegate>());
    try {
      Zephra::sharedInstance()->startWithLaunchOptions({});
      ADD_FAILURE() << "start did not raise";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "Zephra unable to start");
      EXPECT_EQ(e.reason(), c.reason);
    }
    EXPECT_TRUE(SystemLog::captured(std::string("[Zephra:Error] Zephra is unable to start because ") + c.reason));
    // Start must raise before it puts a proxy in front of the application's delegate, so a failed
    // start leaves nothing to undo there.
    EXPECT_EQ(Zephra_impl::sharedInstance()->appDelegateProxy(), nullptr);
    // Stop has to work on a core whose start failed; the next case could not create one otherwise.
    Zephra::sharedInstance()->stop();
  }
}

TEST_F(CoreTest, StartAndStopInWatchModeRestoreTheDelegate) {
  auto app = installZephraApplication();
  auto hostDelegate = std::make_shared<AppDelegateStub>();
  // Set before start, which puts its proxy in front of the delegate it finds.
  app->setDelegate(hostDelegate);
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  calls.clear();
  Zephra::sharedInstance()->startWithLaunchOptions({});
  EXPECT_TRUE(SystemLog::captured("[Zephra:Status] Starting. Library version: 2.6.1.5"));
  // The first check-in decision ran (the application is not active yet).
  EXPECT_TRUE(SystemLog::captured("[Zephra:Status] App is inactive - not doing any checkin"));
  // The core is the activity logger's delegate, the logger the bus's activity delegate.
  auto activityLogger = ZPActivityLogger::sharedInstance();
  EXPECT_EQ(activityLogger->delegate(), std::static_pointer_cast<ZPActivityLoggerDelegate>(Zephra_impl::sharedInstance()));
  auto proxy = Zephra_impl::sharedInstance()->appDelegateProxy();
  ASSERT_NE(proxy, nullptr);
  // The chain after start runs from the application to the proxy and from there to the host's own
  // delegate. The application also keeps the proxy separately, and stop has to clear both places.
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(app->appDelegateProxy(), proxy);
  EXPECT_EQ(proxy->proxiedDelegate(), hostDelegate);

  // A second start is refused instead of chaining a second proxy.
  Zephra::sharedInstance()->startWithLaunchOptions({});
  EXPECT_TRUE(SystemLog::captured("[Zephra:Error] (startWithLaunchOptions) Zephra has already been started."));
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(proxy->proxiedDelegate(), hostDelegate);

  // From here on the list holds the calls of stop alone.
  calls.clear();
  // Moved away from ZPLOG_STATUS so that the check after stop shows the level being put back.
  ZPLog::setLogLevel(ZPLOG_DEBUG);
  Zephra::sharedInstance()->stop();
  // The protocols leave in the reverse of the order in which they were registered. The two
  // exchange hooks are the ones creation called, in the same order as then.
  const std::vector<std::string> stopped = {
      "unregister ZPChromiumURLProtocol", "unregister ZPCertURLProtocol",
      "unregister ZPTunnelingURLProtocol", "exchange.configurations", "exchange.sessions"};
  EXPECT_EQ(calls, stopped);
  EXPECT_FALSE(ZPMethodSwizzleUtil::swizzledMethods());
  EXPECT_EQ(app->delegate(), hostDelegate);
  EXPECT_EQ(app->appDelegateProxy(), nullptr);
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_STATUS));
  EXPECT_TRUE(SystemLog::captured("[Zephra:Status] Stopping..."));
  EXPECT_TRUE(SystemLog::captured("[Zephra:Status] Stopped."));
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_NE(ZPActivityLogger::sharedInstance(), activityLogger) << "stop discards the activity logger";
}

// Sessions have no factory to exchange before 8.0, so the core leaves it alone there, both
// when it installs the exchanges and when it removes them.
TEST_F(CoreTest, BeforeSystem8TheSessionFactoryIsNotExchanged) {
  // Set before creation, because the version already matters when the exchanges are installed.
  platform::device::Device::current().setSystemVersion("7.1");
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "exchange.configurations"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "exchange.sessions"), calls.end());
  // Separates the two phases, so that each is shown to leave the session exchange out.
  calls.clear();
  Zephra::sharedInstance()->stop();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "exchange.configurations"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "exchange.sessions"), calls.end());
}

TEST_F(CoreTest, StartAndStopOutsideWatchModeRestoreTheDelegate) {
  auto app = platform::UIApplication::makeApplication<platform::UIApplication>(kMainBundleId);
  auto hostDelegate = std::make_shared<AppDelegateStub>();
  app->setDelegate(hostDelegate);
  // An entry without watch mode, which lets start accept the plain application object. The version
  // makes the private delegate necessary and appears in the starting line.
  Zephra::initPrivateWithDelegateVersion(std::make_shared<WrapperDelegate>(), "4.2");
  Zephra::sharedInstance()->startWithLaunchOptions({});
  EXPECT_TRUE(SystemLog::captured("Starting. Library version: 2.6.1.5 | Wrapper version: 4.2"));
  auto proxy = Zephra_impl::sharedInstance()->appDelegateProxy();
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(proxy->proxiedDelegate(), hostDelegate);
  Zephra::sharedInstance()->stop();
  EXPECT_EQ(app->delegate(), hostDelegate);
}

// Both launches name the same source application, so the URL's scheme alone decides. The
// own-scheme URL is taken by the bus and refused, which changes the stored auth message; the other
// scheme leaves the policy as it was.
TEST_F(CoreTest, LaunchURLGoesToTheBusAndABadFirstOneUnauthorizes) {
  struct Case {
    const char* name;
    const char* url;
    bool unauthorizes;
  };
  const Case cases[] = {
      // The app's own answer path from an accepted client, but without the client's key.
      {"own scheme before any check-in", "zpcom.example.managedapp:///appConfigurationsUpdated", true},
      {"another scheme", "approvals://open", false},
  };
  installZephraApplication();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLog::clearCapture();
    Zephra::initWithDelegate(std::make_shared<HostDelegate>());
    platform::UIApplicationLaunchOptions options = {
        {platform::UIApplicationLaunchOptionsURLKey, std::any(*platform::URL::URLWithString(c.url))},
        {platform::UIApplicationLaunchOptionsSourceApplicationKey, std::any(std::string("com.norvale.agent"))}};
    Zephra::sharedInstance()->startWithLaunchOptions(options);
    // Read straight from the store, since the core is not ready and its guarded authState would
    // raise.
    auto auth = Zephra_impl::sharedInstance()->configurations()->getConfiguration<ZPAuthConfig>();
    ASSERT_NE(auth, nullptr);
    // Holds in both cases, because an app without a check-in is unauthorized by default. The
    // message is what tells the two apart. In the second case the default message also shows that
    // the first case's one did not survive the stop and the new creation.
    EXPECT_EQ(auth->authState(), ZPAUTHSTATE_UNAUTHORIZED);
    EXPECT_EQ(auth->authMessage(), c.unauthorizes ? ZPAuthConfig::kBadFirstCheckinURLMessage
                                                  : ZPAuthConfig::kDefaultAuthMessage);
    EXPECT_EQ(SystemLog::captured("[Zephra:Error] Invalid zpcom.example.managedapp: URL."), c.unauthorizes);
    Zephra::sharedInstance()->stop();
  }
}

TEST_F(CoreTest, ReadinessOncePerCore) {
  auto delegate = std::make_shared<HostDelegate>();
  Zephra::initWithDelegate(delegate);
  auto core = Zephra_impl::sharedInstance();
  EXPECT_FALSE(core->isReady());
  EXPECT_THROW(core->authState(), platform::Exception);
  try {
    core->authState();
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "ZPPropertyAccessException");
    // The reason names the operation that was called, so each guarded read has its own text.
    EXPECT_EQ(e.reason(), "Method authState called before recovering the first unlock key");
  }
  // Two triggers before the main queue runs, and one after: one callback.
  core->notifyZephraReadyState();
  core->notifyZephraReadyState();
  // The flag is set by work on the main queue, not by the notification itself. It is therefore
  // still false until drain runs that work.
  EXPECT_FALSE(core->isReady());
  drain();
  core->notifyZephraReadyState();
  drain();
  EXPECT_TRUE(core->isReady());
  EXPECT_EQ(delegate->readyCalls, 1);
  // The host is given the facade, not the core.
  EXPECT_EQ(delegate->readyArgument, Zephra::sharedInstance());
  EXPECT_NO_THROW(core->authState());

  // A delegate that does not answer zephraIsReady: is not sent it.
  Zephra::sharedInstance()->stop();
  auto silent = std::make_shared<HostDelegate>();
  silent->answersReady = false;
  Zephra::initWithDelegate(silent);
  Zephra_impl::sharedInstance()->notifyZephraReadyState();
  drain();
  // The missing answer suppresses the callback alone; the library still becomes ready.
  EXPECT_TRUE(Zephra_impl::sharedInstance()->isReady());
  EXPECT_EQ(silent->readyCalls, 0);
}

TEST_F(CoreTest, StopWakesAThreadWaitingForReadiness) {
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  // Held so that the loader can go on using the core after stop has cleared the singletons.
  auto core = Zephra_impl::sharedInstance();
  // Fetched once and kept, because stop empties the core's own pointer while the loader still has
  // to wait on the condition and unlock it.
  auto condition = core->zephraisReadyCondition();
  std::atomic<bool> waiting{false}, woke{false};
  std::thread loader([&] {
    // Taken before `waiting` is set, and given up during the wait. The predicate is thus tested
    // with the condition locked.
    condition->lock();
    waiting = true;
    // The loading threads wait in slices; a long one shows that the broadcast woke it.
    while (!core->isReady() && core->zephraisReadyCondition() != nullptr) {
      // A woken thread tests the predicate again. The library never becomes ready here, so the
      // loop ends only if the core's condition pointer is null by then; otherwise the thread would
      // begin another long wait.
      if (!condition->waitFor(30)) break;
    }
    // Also reached when the wait runs out, so this flag alone proves little. The five-second bound
    // below is what tells a wake-up from a timeout.
    woke = true;
    condition->unlock();
  });
  while (!waiting) std::this_thread::yield();
  // Gives the loader time to get from setting `waiting` into the wait itself, so that stop meets a
  // thread that is really asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = std::chrono::steady_clock::now();
  Zephra::sharedInstance()->stop();
  loader.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(core->zephraisReadyCondition(), nullptr);
}

// Retiring records the retired state and wipes the traces of earlier check-ins, but the core and
// its store remain usable.
TEST_F(CoreTest, RetireResetsTheAttemptRecordAndFirstCheckin) {
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  auto core = Zephra_impl::sharedInstance();
  // Legacy mode (no "LLCA" file at creation): the record lives in the keychain.
  ASSERT_TRUE(core->usingLegacySerialization());
  core->setLocalLastCheckinAttemptSSE(1700000000);
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 1700000000u);
  // A fresh core already has true here, so it is set to false to make the reset visible.
  core->setFirstTimeCheckin(false);
  Zephra::sharedInstance()->retire();
  auto auth = core->configurations()->getConfiguration<ZPAuthConfig>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->authState(), ZPAUTHSTATE_RETIRED);
  EXPECT_EQ(auth->authMessage(), "The app has deleted your secure data.");
  EXPECT_TRUE(SystemLog::captured("[Zephra:Status] Retiring at app's request"));
  // Zero stands for no recorded attempt.
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 0u);
  EXPECT_TRUE(core->firstTimeCheckin());
}

// HMAC-SHA256 over the build's prefix and the index, computed apart from the library.
std::array<uint8_t, 32> independentHmac(const platform::Data& root, const std::string& index) {
  // The index is used whole, with no cut at a zero byte, so callers pass the part that is expected
  // to count.
  const std::string label = std::string(ZEPHRA_DERIVED_KEY_PREFIX) + index;
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), root.data(), static_cast<int>(root.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), out.data(), &length);
  // A SHA-256 digest has 32 bytes, which is exactly the room in `out`.
  EXPECT_EQ(length, 32u);
  return out;
}

TEST_F(CoreTest, DerivedKeys) {
  using Derive = std::optional<platform::Error> (Zephra::*)(uint8_t*, const std::optional<std::string>&);
  // Different root keys, so that a mix-up of the app key and the shared key changes the result.
  const platform::Data ak(32, 0xA7), sk(32, 0x5C);
  // A pointer to the facade's method paired with the root key it should use, so one test body
  // covers both derivations.
  struct Which {
    const char* name;
    Derive derive;
    const platform::Data* root;
  };
  const Which both[] = {{"app", &Zephra::derivedAppKeyWithIndex, &ak},
                        {"shared", &Zephra::derivedSharedKeyWithIndex, &sk}};
  // 0 for success; the error's code otherwise, checking what every error shares.
  auto code = [](const std::optional<platform::Error>& e) -> int64_t {
    if (!e) return 0;
    EXPECT_EQ(e->domain, "ZPErrorDomain");
    EXPECT_TRUE(e->userInfo.empty());
    return e->code;
  };
  // A known pattern: comparing a buffer with it afterwards reveals a write made by a refused call.
  std::array<uint8_t, 32> untouched;
  untouched.fill(0xEE);

  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  auto zephra = Zephra::sharedInstance();
  auto keymaster = ZPKeymaster::sharedInstance();
  ASSERT_TRUE(keymaster->isLocked());
  const std::optional<std::string> index = std::string("documents");

  for (const auto& w : both) {
    SCOPED_TRACE(w.name);
    auto derive = [&](uint8_t* buffer, const std::optional<std::string>& i) { return ((*zephra).*w.derive)(buffer, i); };
    // Locked: 1, whatever the arguments (the lock is tested first), and the buffer is left alone.
    keymaster->lock();
    auto buffer = untouched;
    EXPECT_EQ(code(derive(buffer.data(), index)), 1);
    // A null buffer would be error 6 if the arguments were tested first; 1 shows that the lock
    // state wins.
    EXPECT_EQ(code(derive(nullptr, index)), 1);
    EXPECT_EQ(code(derive(buffer.data(), std::nullopt)), 1);
    EXPECT_EQ(buffer, untouched);

    keymaster->unlockWithAKSK(ak, sk);
    // Unlocked: bad arguments are 6.
    EXPECT_EQ(code(derive(nullptr, index)), 6);
    EXPECT_EQ(code(derive(buffer.data(), std::nullopt)), 6);
    EXPECT_EQ(buffer, untouched);

    // The key is HMAC-SHA256 under the root key over prefix + index, stable across calls.
    ASSERT_EQ(code(derive(buffer.data(), index)), 0);
    EXPECT_EQ(buffer, independentHmac(*w.root, *index));
    // Starts from the pattern again and not from the derived key, so equality proves that the
    // second call wrote the buffer.
    auto again = untouched;
    ASSERT_EQ(code(derive(again.data(), index)), 0);
    EXPECT_EQ(again, buffer);
    auto other = untouched;
    ASSERT_EQ(code(derive(other.data(), std::string("photos"))), 0);
    EXPECT_NE(other, buffer);
    EXPECT_EQ(other, independentHmac(*w.root, "photos"));
    // The index counts up to its first zero byte; an empty one leaves the prefix alone.
    ASSERT_EQ(code(derive(other.data(), std::string("documents\0trailer", 17))), 0);
    EXPECT_EQ(other, buffer);
    // An empty index is valid and differs from a missing one, which was refused with 6 above.
    ASSERT_EQ(code(derive(other.data(), std::string())), 0);
    EXPECT_EQ(other, independentHmac(*w.root, ""));
  }
  // The two root keys give different keys for the same index.
  std::array<uint8_t, 32> app{}, shared{};
  // No error means success. The key master is still unlocked from the last round, so both calls
  // can derive.
  ASSERT_FALSE(zephra->derivedAppKeyWithIndex(app.data(), index));
  ASSERT_FALSE(zephra->derivedSharedKeyWithIndex(shared.data(), index));
  EXPECT_NE(app, shared);

  // Once stopped (which locks the keys) there is no core: still an error, never an untouched
  // buffer passed off as a key.
  zephra->stop();
  for (const auto& w : both) {
    auto buffer = untouched;
    // The facade is still held by `zephra`, so the call is valid after its singleton is gone and
    // must report the locked error.
    EXPECT_EQ(code(((*zephra).*w.derive)(buffer.data(), index)), 1);
    EXPECT_EQ(buffer, untouched);
  }
}

TEST_F(CoreTest, SealedAttemptRecordNeedsTheFirstUnlockKey) {
  Zephra::initWithDelegate(std::make_shared<HostDelegate>());
  auto core = Zephra_impl::sharedInstance();
  // A new installation starts in legacy mode, where the record lives in the keychain. Switching it
  // off sends the record to the sealed file.
  core->setUsingLegacySerialization(false);
  auto path = core->localLastCheckinAttemptFilepath();
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).filename(), "LLCA");
  EXPECT_EQ(std::filesystem::path(*path).parent_path().filename(), "AppData");
  ASSERT_FALSE(ZPKeymaster::sharedInstance()->haveFirstUnlockKey());
  core->setLocalLastCheckinAttemptSSE(42);
  // Without the first-unlock key nothing may be written, not even an unsealed file.
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 42u) << "held in memory until it can be sealed";
  platform::Data fk(32, 0x5a);
  ZPKeymaster::sharedInstance()->receiveFK(fk);
  // Too large for 32 bits, so reading it back also shows that the full 64-bit value survives
  // sealing.
  core->setLocalLastCheckinAttemptSSE(1234567890123ull);
  ASSERT_TRUE(std::filesystem::exists(*path));
  // Pins the size of the sealed file at 56 bytes, so a change to its layout is noticed here.
  EXPECT_EQ(std::filesystem::file_size(*path), 8u + 48u);
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 1234567890123ull);
}

}  // namespace
}  // namespace zephra
