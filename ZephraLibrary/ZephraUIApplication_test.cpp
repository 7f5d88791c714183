// The application class and the application-delegate proxy.
#include <gtest/gtest.h>

#include "ZPActivityLogger.h"
#include "ZPAppDelegateProxy.h"
#include "ZPCoreSeams.h"
#include "ZephraUIApplication.h"
#include "Zephra_impl.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/Runtime.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

// A host delegate that answers a chosen set of selectors and records what it got.
class RecordingDelegate : public platform::UIApplicationDelegate {
 public:
  // `answers` alone decides what respondsToSelector says, although every callback below is
  // implemented. A call recorded for a selector outside `answers` would therefore show that the
  // caller did not ask first.
  explicit RecordingDelegate(std::set<std::string> answers, bool urlResult = true)
      : answers_(std::move(answers)), urlResult_(urlResult) {}
  bool respondsToSelector(std::string_view s) const override { return answers_.count(std::string(s)) != 0; }
  bool isKindOfClass(std::string_view n) const override { return n == "RecordingDelegate"; }
  void applicationDidBecomeActive(platform::UIApplication&) override {
    got.push_back("didBecomeActive");
    if (journal) {
      // The core's become-active handling ends with its check-in decision, which logs.
      if (platform::SystemLog::captured("not doing any checkin")) journal->push_back("core didBecomeActive");
      // Pushed after the check above, so a journal holding the core entry and then this one shows
      // that the core's log line already existed when the host was called.
      journal->push_back("host didBecomeActive");
    }
  }
  void applicationWillResignActive(platform::UIApplication&) override { got.push_back("willResignActive"); }
  void applicationDidEnterBackground(platform::UIApplication&) override { got.push_back("didEnterBackground"); }
  void applicationWillEnterForeground(platform::UIApplication&) override { got.push_back("willEnterForeground"); }
  void applicationWillTerminate(platform::UIApplication&) override { got.push_back("willTerminate"); }
  bool applicationOpenURLOptions(platform::UIApplication&, const platform::URL&,
                                 const platform::UIApplicationOpenURLOptions&) override {
    got.push_back("openURL:options:");
    return urlResult_;
  }
  bool applicationOpenURLSourceApplicationAnnotation(platform::UIApplication&, const platform::URL&,
                                                     const std::optional<std::string>& source,
                                                     const std::any&) override {
    // A missing source is recorded as "-", so it can't be confused with an empty one.
    got.push_back("openURL:sourceApplication:" + source.value_or("-"));
    return urlResult_;
  }
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::UIApplication&,
                                                                   const platform::Data& token) override {
    got.push_back("didRegister " + std::to_string(token.size()));
  }
  bool applicationHandleOpenURL(platform::UIApplication&, const platform::URL&) override {
    got.push_back("handleOpenURL:");
    return urlResult_;
  }
  std::vector<std::string> got;
  std::vector<std::string>* journal = nullptr;  // shared with the test, for order

 private:
  std::set<std::string> answers_;
  bool urlResult_;
};

// Overrides just the two pure callbacks and leaves respondsToSelector to the base, so it claims no
// optional callback of its own.
class HostStub : public ZephraDelegate {
 public:
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

// Gives each test a fresh application on the device fixture and starts without a core; a test that
// needs one calls makeCore, and TearDown stops it again.
class ApplicationClassTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ZPCoreSeams::reset();
    app = platform::UIApplication::makeApplication<ZephraUIApplication>(kMainBundleId);
  }
  void TearDown() override {
    // Stopping clears the facade singleton, so the next test again begins without a core. It runs
    // before the seams are reset and while the device fixture is still up.
    if (auto z = Zephra::sharedInstance()) z->stop();
    // The hook set by makeCore captures this fixture, so it must not remain after the test.
    ZPCoreSeams::reset();
    DeviceTest::TearDown();
  }
  // A core, so that the proxy and the application class have someone to tell.
  void makeCore() {
    ZPCoreSeams::update([this](ZPCoreSeams& s) {
      // The last step of the core's terminate handling.
      s.urlProtocolHelperCleanup = [this] { coreGot.push_back("willTerminate"); };
    });
    // With no wrapper version, creation does not check for ZephraDelegatePrivate, so a plain
    // HostStub is enough.
    Zephra::initPrivateWithDelegateVersion(std::make_shared<HostStub>(), std::nullopt);
  }
  std::shared_ptr<ZephraUIApplication> app;
  std::vector<std::string> coreGot;
  std::vector<std::string> journal;
};

TEST_F(ApplicationClassTest, IsKnownByNameAsASubclassOfTheApplication) {
  // The name is spelled out rather than taken from kClassName, so a changed constant fails here:
  // hosts refer to the class by this string.
  auto cls = platform::runtime::Class::named("ZephraUIApplication");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->isSubclassOfClass(*platform::UIApplication::runtimeClass()));
  // Shows that the class has its own factory: one producing a plain UIApplication would make the
  // cast give null.
  EXPECT_NE(std::dynamic_pointer_cast<ZephraUIApplication>(cls->instantiate<platform::UIApplication>()), nullptr);
}

TEST_F(ApplicationClassTest, KeepsTheFirstDelegateUntilAnotherIsSet) {
  // A weak pointer observes the delegate's lifetime without extending it. Once the inner scope
  // ends, the application's reference is what can still keep the object alive.
  std::weak_ptr<RecordingDelegate> first;
  {
    auto d = std::make_shared<RecordingDelegate>(std::set<std::string>{});
    first = d;
    app->setDelegate(d);
  }
  ASSERT_NE(first.lock(), nullptr) << "the application keeps its first delegate alive";
  EXPECT_TRUE(app->shouldReleaseDelegate());
  auto second = std::make_shared<RecordingDelegate>(std::set<std::string>{});
  app->setDelegate(second);
  // The old delegate is gone as soon as setDelegate returns, because the local that took over the
  // owning reference ends with that call.
  EXPECT_EQ(first.lock(), nullptr);
  EXPECT_FALSE(app->shouldReleaseDelegate());
  EXPECT_EQ(app->retainedDelegate(), nullptr);
  EXPECT_EQ(app->delegate(), second);
}

TEST_F(ApplicationClassTest, ProxyInstallAndRemovalTable) {
  auto host = std::make_shared<RecordingDelegate>(std::set<std::string>{});
  app->setDelegate(host);

  // Removing when none is installed does nothing.
  app->setAppDelegateProxy(nullptr);
  EXPECT_EQ(app->delegate(), host);

  auto proxy = std::make_shared<ZPAppDelegateProxy>();
  app->setAppDelegateProxy(proxy);
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(app->originalDelegate(), host);
  EXPECT_EQ(proxy->proxiedDelegate(), host);

  // A delegate set while the proxy is in place lands behind it.
  auto replacement = std::make_shared<RecordingDelegate>(std::set<std::string>{});
  // The application also gives up its owning reference to the first host here; the proxy stays in
  // the slot and just its target changes.
  app->setDelegate(replacement);
  EXPECT_EQ(app->delegate(), proxy);
  EXPECT_EQ(proxy->proxiedDelegate(), replacement);
  EXPECT_EQ(app->originalDelegate(), replacement);

  app->setAppDelegateProxy(nullptr);
  EXPECT_EQ(app->delegate(), replacement);
  // Removal empties the proxy too, so a caller that still holds it, as this test does, can't reach
  // the host through it.
  EXPECT_EQ(proxy->proxiedDelegate(), nullptr);
  EXPECT_EQ(app->appDelegateProxy(), nullptr);
}

TEST_F(ApplicationClassTest, ProxyAnswersForItselfAndForTheHost) {
  // The host answers a single selector, so the other rows expected to be true must be answered by
  // the proxy itself.
  auto host = std::make_shared<RecordingDelegate>(std::set<std::string>{"application:didRegisterForRemoteNotificationsWithDeviceToken:"});
  auto proxy = std::make_shared<ZPAppDelegateProxy>();
  proxy->setProxiedDelegate(host);
  struct Case {
    const char* query;
    bool responds;
  };
  const Case cases[] = {
      {"applicationDidBecomeActive:", true},  // the proxy's own, whatever the host answers
      {"application:openURL:options:", true},
      {"application:didRegisterForRemoteNotificationsWithDeviceToken:", true},  // the host's
      {"application:handleOpenURL:", false},
      {"isKindOfClass:", true},
      {"setProxiedDelegate:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy->respondsToSelector(c.query), c.responds) << c.query;
  // What the proxy does not handle itself reaches the host through the application as it is.
  app->setDelegate(host);
  // Installation sets the proxied delegate again from the application's slot, which holds the same
  // host, so the earlier setProxiedDelegate matters just for the table above.
  app->setAppDelegateProxy(proxy);
  app->deliverRemoteNotificationsDeviceToken(platform::Data(32, 0xab));
  // The recorder notes the token's size, so the 32 bytes built above give "didRegister 32".
  EXPECT_EQ(host->got, std::vector<std::string>{"didRegister 32"});
  // The proxy claims its own class as well as whatever the host claims; a name that neither knows
  // is refused.
  EXPECT_TRUE(proxy->isKindOfClass("ZPAppDelegateProxy"));
  EXPECT_TRUE(proxy->isKindOfClass("RecordingDelegate"));
  EXPECT_FALSE(proxy->isKindOfClass("Other"));
}

// Each host answers at most one URL handler, so the table shows which fallbacks exist but not
// their priority when a host answers several.
TEST_F(ApplicationClassTest, URLOpensWithoutACoreFollowTheHostsHandlers) {
  const auto url = *platform::URL::URLWithString("approvals://open");
  // `viaOptions` picks the proxy entry that is called, `answers` the handlers the host claims, and
  // `got` the host handler that must have run.
  struct Case {
    std::set<std::string> answers;
    bool viaOptions;
    bool expected;
    std::vector<std::string> got;
  };
  // The options entry can fall back to both older handlers: in the second row the source "com.src"
  // is taken out of the options and passed as an argument. The older entry has no way to the
  // options handler, so the last row gives false and no call.
  const std::vector<Case> cases = {
      {{"application:openURL:options:"}, true, true, {"openURL:options:"}},
      {{"application:openURL:sourceApplication:annotation:"}, true, true, {"openURL:sourceApplication:com.src"}},
      {{"application:handleOpenURL:"}, true, true, {"handleOpenURL:"}},
      {{}, true, false, {}},
      {{"application:openURL:sourceApplication:annotation:"}, false, true, {"openURL:sourceApplication:com.src"}},
      {{"application:handleOpenURL:"}, false, true, {"handleOpenURL:"}},
      {{"application:openURL:options:"}, false, false, {}},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps `got` free of calls from earlier rows.
    auto host = std::make_shared<RecordingDelegate>(c.answers);
    ZPAppDelegateProxy proxy;
    proxy.setProxiedDelegate(host);
    bool result = c.viaOptions
                      ? proxy.applicationOpenURLOptions(
                            *app, url,
                            {{platform::UIApplicationOpenURLOptionsSourceApplicationKey, std::any(std::string("com.src"))}})
                      : proxy.applicationOpenURLSourceApplicationAnnotation(*app, url, std::string("com.src"), {});
    // The recorder's URL handlers return true by default, so false here means that no host handler
    // was used.
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(host->got, c.got);
  }
}

TEST_F(ApplicationClassTest, LifecycleEventsWithoutACoreReachOnlyAHostThatAnswers) {
  ZPAppDelegateProxy proxy;
  proxy.applicationDidBecomeActive(*app);  // no host delegate at all: nothing happens
  // Only one lifecycle selector is answered, so of the three events sent below just the first may
  // be recorded, although the recorder implements them all.
  auto host = std::make_shared<RecordingDelegate>(std::set<std::string>{"applicationWillResignActive:"});
  proxy.setProxiedDelegate(host);
  proxy.applicationWillResignActive(*app);
  proxy.applicationDidBecomeActive(*app);  // not answered by the host
  proxy.applicationDidEnterBackground(*app);
  EXPECT_EQ(host->got, std::vector<std::string>{"willResignActive"});
}

TEST_F(ApplicationClassTest, TheCoreSeesURLsAndLifecycleEventsFirst) {
  makeCore();
  auto host = std::make_shared<RecordingDelegate>(
      std::set<std::string>{"application:openURL:options:", "applicationDidBecomeActive:"});
  // The proxy is called directly and never installed in the application, so the order seen here is
  // the proxy's own.
  auto proxy = std::make_shared<ZPAppDelegateProxy>();
  proxy->setProxiedDelegate(host);

  // The library's own callback URL never reaches the host, even from a sender the bus then
  // refuses (it is still the bus's URL); another URL does, with its options as they came.
  const platform::UIApplicationOpenURLOptions fromStranger = {
      {platform::UIApplicationOpenURLOptionsSourceApplicationKey, std::any(std::string("com.stranger.app"))}};
  EXPECT_TRUE(proxy->applicationOpenURLOptions(
      *app, *platform::URL::URLWithString("zpcom.example.managedapp:///appConfigurationsUpdated"), fromStranger));
  EXPECT_TRUE(proxy->applicationOpenURLSourceApplicationAnnotation(
      *app, *platform::URL::URLWithString("zpcom.example.managedapp:///appConfigurationsUpdated"),
      std::string("com.stranger.app"), {}));
  // The host does answer the options handler, so an empty record shows that both true results came
  // without it.
  EXPECT_TRUE(host->got.empty());
  EXPECT_TRUE(proxy->applicationOpenURLOptions(*app, *platform::URL::URLWithString("approvals://x"), fromStranger));
  EXPECT_EQ(host->got, std::vector<std::string>{"openURL:options:"});

  // Drops the URL entry, so the final check of `got` covers lifecycle events alone.
  host->got.clear();
  host->journal = &journal;
  // The recorder looks for the core's check-in line in the captured log. A line left from before
  // this point would make the core appear to have run first even if it had not.
  platform::SystemLog::clearCapture();
  proxy->applicationDidBecomeActive(*app);
  EXPECT_EQ(journal, (std::vector<std::string>{"core didBecomeActive", "host didBecomeActive"}));
  // The core's handling is seen through the seam hook from makeCore, which writes to coreGot; the
  // host's record must stay unchanged.
  proxy->applicationWillTerminate(*app);  // the host does not answer it
  EXPECT_EQ(host->got, std::vector<std::string>{"didBecomeActive"});
  EXPECT_EQ(coreGot, std::vector<std::string>{"willTerminate"});
}

TEST_F(ApplicationClassTest, BeganTouchesAreActivityOnlyWithACore) {
  using platform::UIEvent;
  // A running activity logger whose last activity is known: each recorded touch moves it to now.
  auto logger = ZPActivityLogger::sharedInstance();
  logger->delayedStart();
  logger->updateActivityToCurrentTime();
  // A missing activity time reads as 0, so it fails the comparisons below instead of throwing.
  auto touchedAt = [&] { return logger->lastActivityClockTime().value_or(0); };
  // Moves the clock away from the last activity. If that was at 100, now is 110: an ignored touch
  // leaves 100, which is now - 10, and a recorded one would give 110.
  platform::Clock::advance(10);
  app->sendEvent(UIEvent::touchEventWithPhases({platform::UITouchPhaseBegan}));
  EXPECT_EQ(touchedAt(), platform::Clock::now() - 10) << "without a core a touch is not activity";
  makeCore();
  // Taken after the first event, so the count at the end covers only the events sent with a core.
  const uint64_t dispatched = app->dispatchedEventCount();
  // The began touch comes second on purpose: looking at just the first touch of an event would
  // miss it.
  app->sendEvent(UIEvent::touchEventWithPhases({platform::UITouchPhaseMoved, platform::UITouchPhaseBegan}));
  EXPECT_EQ(touchedAt(), platform::Clock::now());
  platform::Clock::advance(10);
  // Neither this motion event nor the ended touch after it contains a began touch, so the activity
  // time must stay 10 behind the clock.
  app->sendEvent(std::make_shared<UIEvent>(platform::UIEventTypeMotion));
  app->sendEvent(UIEvent::touchEventWithPhases({platform::UITouchPhaseEnded}));
  EXPECT_EQ(touchedAt(), platform::Clock::now() - 10);
  // Three events follow the saved count: the mixed touches, the motion and the ended touch. Events
  // that record no activity are still dispatched.
  EXPECT_EQ(app->dispatchedEventCount(), dispatched + 3) << "the platform dispatches every event first";
  // The logger is a shared instance started by this test, so it is stopped here rather than left
  // running for later ones.
  logger->stop();
}

}  // namespace
}  // namespace zephra
