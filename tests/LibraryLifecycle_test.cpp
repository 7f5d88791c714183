// The library's whole lifecycle on one simulated device with the management-client stand-in
// installed: a host creates and starts the library through the facade, a check-in runs, the
// client's answer travels through the application object, the delegate proxy and the core to
// the bus, and the keys, the first-unlock key and the configurations land where they belong;
// then retire, stop, a second start, and a relaunch that finds the stored configurations.
//
// A start with no check-in on record checks in at once; a relaunch within the check-in interval
// does not, so there the test makes the attempt itself, with the arguments the scheduler passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "NSData+Keychain.h"
#include "ZPAppConfigurations.h"
#include "ZPActivityLogger.h"
#include "ZPAppDelegateProxy.h"
#include "ZPAppInterfaceBus.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZephraUIApplication.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/ProcessTerminator.h"
#include "platform/uikit/UIApplicationMain.h"
#include "schema/Zephra.pb.h"
#include "testing/ManagementClient.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Data;
using platform::PropertyList;
using platform::SystemLog;
using testing_support::ManagementClient;
using namespace zephra;
using zephra::checkin_test::envelope;

// The host's library delegate: every callback it answers goes into one journal, in order.
class HostLibraryDelegate : public ZephraDelegate {
 public:
  std::vector<std::string> journal;
  std::vector<std::shared_ptr<Zephra>> readyArguments;

  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<Zephra>& z) override {
    journal.push_back("ready");
    readyArguments.push_back(z);
  }
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState s, const std::string& m) override {
    journal.push_back("auth " + std::to_string(s) + " " + m);
  }
  void zephraPasteboardPolicyChangedTo(const std::shared_ptr<Zephra>&, ZPPasteboardPolicy p) override {
    journal.push_back("pasteboard " + std::to_string(p));
  }
  void zephraManagedPolicyChangedTo(const std::shared_ptr<Zephra>&, ZPManagedPolicy p) override {
    journal.push_back("managed " + std::to_string(p));
  }
  void zephraSecureServicesAvailabilityChangedTo(const std::shared_ptr<Zephra>&, ZPSecureServicesAvailability a) override {
    journal.push_back("secure services " + std::to_string(a));
  }
  void applicationWillResignActiveForZephra(const std::shared_ptr<Zephra>&) override {
    journal.push_back("will resign for zephra");
  }
  void applicationDidBecomeActiveFromZephra(const std::shared_ptr<Zephra>&) override {
    journal.push_back("did become active from zephra");
  }

  std::size_t count(const std::string& entry) const { return std::count(journal.begin(), journal.end(), entry); }
  std::size_t indexOf(const std::string& prefix) const {
    for (std::size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].rfind(prefix, 0) == 0) return i;
    }
    return journal.size();
  }
};

// The host's application delegate: records the URLs that reach it.
class HostAppDelegate : public platform::UIApplicationDelegate {
 public:
  std::vector<std::string> urls;
  bool respondsToSelector(std::string_view s) const override { return s == "application:openURL:options:"; }
  bool applicationOpenURLOptions(platform::UIApplication&, const platform::URL& url,
                                 const platform::UIApplicationOpenURLOptions&) override {
    urls.push_back(url.absoluteString());
    return true;
  }
};

class LibraryLifecycleTest : public testing_support::DeviceTest {
 protected:
  static constexpr const char* kAuthMessage = "Welcome to managed apps";
  static constexpr const char* kActivityName = "com.example.activity";

  void SetUp() override {
    DeviceTest::SetUp();
    platform::ProcessTerminator::setActionForTesting([](int) {});
    ZephraRoot::initialize();
    // The core's hooks start empty here; the ones the library filled at load time come back
    // when the test ends, so that later tests in the program find them.
    loadTimeSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    installMainApp();
    client = ManagementClient::install();
    activityKey = Data(32, 0x3C);
    client->setKeys(Data(32, 0xA1), Data(32, 0x5B));
    client->setFirstUnlockKey(Data(32, 0xF4));
    client->setConfigurations(configurationSet());
    client->setActivityRecord(platform::Clock::now() - 30, false, activityKey);
  }

  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    if (auto c = Zephra_impl::sharedInstance()) c->stop();
    ZPAppInterfaceBus::sharedInstance()->setActivityDelegate(nullptr);
    drain();
    ZPCoreSeams::install(loadTimeSeams_);
    DeviceTest::TearDown();
  }

  // The main app as the system installs it: its Info.plist (with the library's callback
  // scheme among its URL types), the library's resource bundle, the library's application
  // class and the host's own application delegate.
  void installMainApp() {
    checkin_test::installMainAppBundle(kMainBundleId);
    launchApplication();
  }

  // A new application object, as a new run of the app makes.
  void launchApplication() {
    app = platform::UIApplication::makeApplication<ZephraUIApplication>(kMainBundleId);
    hostAppDelegate = std::make_shared<HostAppDelegate>();
    app->setDelegate(hostAppDelegate);
    app->launchWithOptions();
  }

  // A relaunch on the same device is a new run of the app: its bus starts with no exchange
  // and nothing pending.
  static void relaunchBus() {
    auto bus = ZPAppInterfaceBus::sharedInstance();
    bus->didEnterBackground();
    bus->retire();
  }

  Data configurationSet() const {
    auto auth = PBZPAuthPolicy::builder()
                    ->setPolicyType(PBZPAuthAuthorized)
                    .setAuthMessage(kAuthMessage)
                    .setLastSuccessfulCheckinSse(static_cast<uint64_t>(platform::Clock::now()))
                    .build();
    auto passcode = PBZPPasscodePolicy::builder()
                        ->setRequired(PBZPPasscodeRequired)
                        .setInactivityTimeoutSecs(600)
                        .setActivityPasteboardName(kActivityName)
                        .setActivityPasteboardKey(activityKey)
                        .build();
    auto clipboard = PBZPClipboardPolicy::builder();
    clipboard->setPolicyType(PBZPClipboardWhitelist).addWhitelistAppIdentifiers("com.example.other");
    const std::vector<std::shared_ptr<const PBZPConfiguration>> envelopes = {
        envelope(103, "auth-1", auth), envelope(106, "passcode-1", passcode), envelope(101, "clipboard-1", clipboard->build())};
    PropertyList::Dictionary dict;
    for (const auto& e : envelopes) dict.emplace(std::to_string(e->typeId()), PropertyList(e->data()));
    return *platform::PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)),
                                                                      platform::PropertyListBinaryFormat_v1_0);
  }

  // One check-in attempt with the arguments the check-in scheduler passes, then everything the
  // trip to the client and back sets off.
  void checkIn() {
    auto core = Zephra_impl::sharedInstance();
    ASSERT_NE(core, nullptr);
    core->setLocalLastCheckinAttemptSSE(static_cast<uint64_t>(platform::Clock::now()));
    auto info = platform::Bundle::mainBundle();
    auto text = [&](const char* key) {
      auto v = info->objectForInfoDictionaryKey(key);
      return v && v->asString() ? *v->asString() : std::string();
    };
    const bool first = core->firstTimeCheckin();
    core->appInterfaceBus()
        ->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
            true, false, std::nullopt, text("CFBundleDisplayName"), text("CFBundleVersion"),
            text("CFBundleShortVersionString"), core->wrapperVersion(), first, ZPKeymaster::sharedInstance()->isLocked());
    if (first) core->setFirstTimeCheckin(false);
    drain();
  }

  // Lets the store's delayed save happen.
  void letSavesRun() {
    platform::RunLoop::main().runFor(ZPAppConfigurations::kSerializeDelay + 0.5);
    drain();
  }

  static std::string appScheme() { return std::string("zp") + kMainBundleId; }

  std::shared_ptr<ZephraUIApplication> app;
  std::shared_ptr<HostAppDelegate> hostAppDelegate;
  std::shared_ptr<ManagementClient> client;
  Data activityKey;

 private:
  ZPCoreSeams loadTimeSeams_;
};

TEST_F(LibraryLifecycleTest, CreateStartCheckInRetireStopAndStartAgain) {
  // A fresh device is a fresh process: nothing is known of an earlier run.
  ASSERT_FALSE(ZPKeymaster::sharedInstance()->haveFirstUnlockKey());
  // The platform registered the callback scheme from the Info.plist's URL types.
  ASSERT_EQ(platform::device::Device::current().appForURLScheme(appScheme()), std::optional<std::string>(kMainBundleId));

  auto host = std::make_shared<HostLibraryDelegate>();
  Zephra::initWithDelegate(host);
  auto facade = Zephra::sharedInstance();
  ASSERT_NE(facade, nullptr);
  facade->startWithLaunchOptions({});
  auto core = Zephra_impl::sharedInstance();
  ASSERT_NE(core, nullptr);
  auto proxy = core->appDelegateProxy();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(proxy->proxiedDelegate(), hostAppDelegate);
  EXPECT_FALSE(core->isReady());
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_TRUE(core->usingLegacySerialization());
  auto store = core->configurations();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->usingLegacySerialization());

  // Start's check-in decision found no attempt on record and checked in at once.
  drain();

  // The check-in went out and the answer came back to the app through its own scheme.
  ASSERT_EQ(client->checkIns().size(), 1u);
  EXPECT_EQ(client->checkIns()[0].firstTimeCheckin, "yes");
  EXPECT_EQ(client->checkIns()[0].appName, "Managed App");
  ASSERT_TRUE(client->lastAnswer());
  EXPECT_EQ(client->lastAnswer()->rfind(appScheme() + ":///appConfigurationsUpdated?", 0), 0u);
  EXPECT_EQ(platform::device::URLRouting::current().foregroundApp(), kMainBundleId);
  // The library took its answer: the host's own delegate never saw it.
  EXPECT_TRUE(hostAppDelegate->urls.empty());

  // Keys: unlocked, and the first-unlock key moved the stores out of legacy mode.
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->haveFirstUnlockKey());
  EXPECT_FALSE(core->usingLegacySerialization());
  EXPECT_FALSE(store->usingLegacySerialization());
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount(Zephra_impl::kLastCheckinAttemptService, kMainBundleId),
            std::nullopt);
  EXPECT_GT(core->localLastCheckinAttemptSSE(), 0u);

  // The configurations are in the store.
  auto auth = store->getConfiguration<ZPAuthConfig>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(auth->authMessage(), kAuthMessage);
  auto passcode = store->getConfiguration<ZPPasscodeConfig>();
  ASSERT_NE(passcode, nullptr);
  EXPECT_EQ(passcode->configurationPB()->uuid(), "passcode-1");
  auto clipboard = store->getConfiguration<ZPPasteboardConfig>();
  ASSERT_NE(clipboard, nullptr);
  EXPECT_EQ(clipboard->pasteboardPolicy(), ZPPASTEBOARDPOLICY_WHITELIST);

  // The passcode policy reached the activity logger, whose key opened the activity record.
  auto activityLogger = ZPActivityLogger::sharedInstance();
  EXPECT_EQ(activityLogger->activityPasteboardName(), std::optional<std::string>(kActivityName));
  EXPECT_EQ(activityLogger->activityPasteboardKey(), std::optional<Data>(activityKey));
  EXPECT_EQ(activityLogger->maxInactivityDuration(), 600.0);
  ASSERT_TRUE(activityLogger->lastActivityClockTime());
  EXPECT_GE(*activityLogger->lastActivityClockTime(), platform::Clock::now() - 30);

  // The host heard, in order: the trip to the client and back, the keys, then readiness once,
  // before every policy callback.
  EXPECT_TRUE(core->isReady());
  EXPECT_EQ(host->count("ready"), 1u);
  ASSERT_EQ(host->readyArguments.size(), 1u);
  EXPECT_EQ(host->readyArguments[0], facade);
  const std::size_t ready = host->indexOf("ready");
  EXPECT_LT(host->indexOf("will resign for zephra"), host->indexOf("did become active from zephra"));
  EXPECT_LT(host->indexOf("did become active from zephra"), ready);
  EXPECT_EQ(host->count("secure services 1"), 1u);
  EXPECT_EQ(host->count(std::string("auth 1 ") + kAuthMessage), 1u);
  EXPECT_EQ(host->count("pasteboard 2"), 1u);
  EXPECT_EQ(host->count("managed 2"), 1u);
  for (const char* callback : {"auth ", "pasteboard ", "managed "}) {
    EXPECT_LT(ready, host->indexOf(callback)) << callback;
  }
  // Back from the client, become-active scheduled the next check-in one interval ahead.
  ASSERT_NE(core->checkinTimer, nullptr);
  EXPECT_TRUE(core->checkinTimer->isValid());

  // The store saves, sealed, into AC.plist and leaves no legacy file behind.
  letSavesRun();
  auto sealedPath = ZPAppConfigurations::serializationFilepath();
  auto legacyPath = ZPAppConfigurations::legacySerializationFilepath();
  ASSERT_TRUE(sealedPath && legacyPath);
  EXPECT_EQ(std::filesystem::path(*sealedPath).filename(), "AC.plist");
  EXPECT_TRUE(std::filesystem::exists(*sealedPath));
  EXPECT_FALSE(std::filesystem::exists(*legacyPath));

  // Retire: the auth policy becomes retired and the core reacts; the host gets no callback
  // for a retire it asked for itself.
  const std::size_t beforeRetire = host->journal.size();
  facade->retire();
  drain();
  auth = store->getConfiguration<ZPAuthConfig>();
  EXPECT_EQ(auth->authState(), ZPAUTHSTATE_RETIRED);
  EXPECT_EQ(auth->authMessage(), "The app has deleted your secure data.");
  // The core's reaction to the retired state: the keys are locked and file logging is off.
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_FALSE(ZPLog::isLoggingToFileEnabled());
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 0u);
  EXPECT_TRUE(core->firstTimeCheckin());
  EXPECT_EQ(std::count_if(host->journal.begin() + static_cast<std::ptrdiff_t>(beforeRetire), host->journal.end(),
                          [](const std::string& e) { return e.rfind("auth ", 0) == 0; }),
            0);
  letSavesRun();

  // Stop: the host's application delegate is back, no core is left, and the keys are locked.
  std::weak_ptr<Zephra_impl> weakCore = core;
  core.reset();
  proxy.reset();
  facade->stop();
  drain();
  EXPECT_EQ(app->delegate(), hostAppDelegate);
  EXPECT_EQ(app->appDelegateProxy(), nullptr);
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
  EXPECT_EQ(Zephra_impl::sharedInstance(), nullptr);
  EXPECT_EQ(weakCore.lock(), nullptr) << "nothing keeps the stopped core alive";
  EXPECT_TRUE(ZPKeymaster::sharedInstance()->isLocked());

  // A second create-and-start works, finds the retired state it saved, and its stop wakes a
  // loading thread that waits for readiness.
  SystemLog::clearCapture();
  auto secondHost = std::make_shared<HostLibraryDelegate>();
  Zephra::initWithDelegate(secondHost);
  ASSERT_NE(Zephra::sharedInstance(), nullptr);
  Zephra::sharedInstance()->startWithLaunchOptions({});
  core = Zephra_impl::sharedInstance();
  ASSERT_NE(core, nullptr);
  EXPECT_FALSE(SystemLog::captured("App launching for the first time."));
  EXPECT_EQ(app->delegate(), core->appDelegateProxy());
  EXPECT_EQ(core->configurations()->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_RETIRED);
  EXPECT_FALSE(core->isReady());

  auto condition = core->zephraisReadyCondition();
  ASSERT_NE(condition, nullptr);
  std::atomic<bool> waiting{false}, woke{false};
  std::thread loader([&] {
    condition->lock();
    waiting = true;
    while (!core->isReady() && core->zephraisReadyCondition() != nullptr) {
      if (!condition->waitFor(30)) break;
    }
    woke = true;
    condition->unlock();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = std::chrono::steady_clock::now();
  Zephra::sharedInstance()->stop();
  loader.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(core->zephraisReadyCondition(), nullptr);
  EXPECT_EQ(app->delegate(), hostAppDelegate);
  EXPECT_EQ(Zephra::sharedInstance(), nullptr);
}

TEST_F(LibraryLifecycleTest, RelaunchReloadsTheStoredConfigurations) {
  // First run: one check-in with the configurations, saved before the app ends.
  auto firstHost = std::make_shared<HostLibraryDelegate>();
  Zephra::initWithDelegate(firstHost);
  Zephra::sharedInstance()->startWithLaunchOptions({});
  drain();  // start's decision checks in
  ASSERT_EQ(firstHost->count("pasteboard 2"), 1u);
  letSavesRun();
  Zephra::sharedInstance()->stop();
  drain();

  // The relaunch: a new application object, a fresh bus, a new core on the same device.
  launchApplication();
  relaunchBus();
  SystemLog::clearCapture();
  auto host = std::make_shared<HostLibraryDelegate>();
  Zephra::initWithDelegate(host);
  Zephra::sharedInstance()->startWithLaunchOptions({});
  auto core = Zephra_impl::sharedInstance();
  ASSERT_NE(core, nullptr);
  EXPECT_FALSE(SystemLog::captured("App launching for the first time."));

  // The client answers with the same configuration set. Once the first-unlock key has opened
  // the store, every configuration matches what was stored, so the host is told it is ready
  // and hears of no policy change.
  checkIn();
  ASSERT_EQ(client->checkIns().size(), 2u);
  EXPECT_EQ(client->checkIns()[1].firstTimeCheckin, "no");
  EXPECT_FALSE(ZPKeymaster::sharedInstance()->isLocked());
  EXPECT_EQ(host->count("ready"), 1u);
  EXPECT_EQ(host->indexOf("auth "), host->journal.size());
  EXPECT_EQ(host->indexOf("pasteboard "), host->journal.size());
  auto store = core->configurations();
  EXPECT_EQ(store->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(store->getConfiguration<ZPAuthConfig>()->configurationPB()->uuid(), "auth-1");
  EXPECT_EQ(store->getConfiguration<ZPPasteboardConfig>()->pasteboardPolicy(), ZPPASTEBOARDPOLICY_WHITELIST);
  EXPECT_EQ(store->getConfiguration<ZPPasscodeConfig>()->configurationPB()->uuid(), "passcode-1");
}

}  // namespace
