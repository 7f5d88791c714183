// URL routing between the device's apps: scheme lookup, app switching, scripted confirmations
// and the opener's identity.
#include "platform/device/URLRouting.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIApplication.h"
#include "testing/device/DeviceFixture.h"

namespace {

using namespace platform::device;
using platform::UIApplication;

// Drives the routing with two application objects, the main app and a peer whose delegate records
// each URL with its sender. The fixture also collects the names of the main app's notifications,
// so a test can compare the order of its lifecycle steps. Openings only take effect once the run
// loop is drained, and scripted dialogs also need step() to move the clock. The tests therefore
// open, drain or step, and then check deliveries, states and history.
struct Target : platform::UIApplicationDelegate {
  std::vector<std::pair<std::string, std::string>> urls;
  bool respondsToSelector(std::string_view s) const override { return s == "application:openURL:options:"; }
  bool applicationOpenURLOptions(UIApplication&, const platform::URL& url, const platform::UIApplicationOpenURLOptions& o) override {
    urls.emplace_back(url.absoluteString(),
                      std::any_cast<std::string>(o.at(platform::UIApplicationOpenURLOptionsSourceApplicationKey)));
    return true;
  }
};

class URLRoutingTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Device::current().installApp(AppInfo{"com.example.peer", "Peer", {"peer"}});
    main = UIApplication::sharedApplication();
    // Launched before the observer is added below, so launch notifications do not end up in
    // events.
    main->launchWithOptions();
    peer = UIApplication::makeApplication("com.example.peer");
    peerDelegate = std::make_shared<Target>();
    peer->setDelegate(peerDelegate);
    // The peer is launched in advance, so URLs reach its delegate through the open call and not
    // through launch options.
    peer->launchWithOptions({}, true);
    token = main->notificationCenter().addObserverForName(std::nullopt, nullptr, [this](const platform::Notification& n) {
      events.push_back(n.name);
    });
  }
  void TearDown() override {
    // The observer's block captures this fixture, so it is removed before the fixture goes away.
    main->notificationCenter().removeObserver(token);
    DeviceTest::TearDown();
  }
  void step(double seconds) {
    // Moves in ticks of 10 ms and drains after each, so work posted by one timed step runs before
    // the next step is due. step(1.0) makes about 100 ticks.
    for (double t = 0; t < seconds; t += 0.01) {
      platform::Clock::advance(0.01);
      drain();
    }
  }

  std::shared_ptr<UIApplication> main, peer;
  std::shared_ptr<Target> peerDelegate;
  std::vector<std::string> events;
  platform::NotificationObserverToken token;
};

TEST_F(URLRoutingTest, DirectSwitchDeliversTheOpenersIdentity) {
  auto url = *platform::URL::URLWithString("PEER:///hello");
  EXPECT_TRUE(main->canOpenURL(url)) << "schemes compare without letter case";
  EXPECT_FALSE(main->canOpenURL(*platform::URL::URLWithString("nobody:x")));
  EXPECT_FALSE(main->openURL(*platform::URL::URLWithString("nobody:x")));
  EXPECT_TRUE(main->openURL(url));
  EXPECT_TRUE(peerDelegate->urls.empty()) << "the switch happens on the run loop";
  drain();
  ASSERT_EQ(peerDelegate->urls.size(), 1u);
  EXPECT_EQ(peerDelegate->urls[0].second, kMainBundleId);
  EXPECT_EQ(main->applicationState(), platform::UIApplicationStateBackground);
  EXPECT_EQ(peer->applicationState(), platform::UIApplicationStateActive);
  EXPECT_EQ(URLRouting::current().foregroundApp(), "com.example.peer");
  EXPECT_EQ(events, (std::vector<std::string>{"UIApplicationWillResignActiveNotification",
                                              "UIApplicationDidEnterBackgroundNotification"}));
  auto history = URLRouting::current().history();
  // The refused "nobody:x" opening is recorded as well, while the canOpenURL() calls leave no
  // record.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_FALSE(history[0].opened);
  EXPECT_TRUE(history[1].opened);
  EXPECT_EQ(history[1].targetBundleIdentifier, "com.example.peer");
}

TEST_F(URLRoutingTest, ScriptedConfirmations) {
  struct Row {
    OpenURLScript script;
    bool returned;
    // Empty would mean that the completion never ran, which differs from a completion that ran
    // with false.
    std::optional<bool> completion;
    std::size_t delivered;
    std::vector<std::string> events;
  };
  const std::string R = "UIApplicationWillResignActiveNotification", A = "UIApplicationDidBecomeActiveNotification",
                    B = "UIApplicationDidEnterBackgroundNotification", F = "UIApplicationWillEnterForegroundNotification";
  // Accept gives R when the dialog appears, A when it closes after 0.2 s, then R and B from the
  // switch. CancelThenLeave acts at 0.2, 0.4 and 0.6 s, all within the one second stepped below. A
  // system refusal shows no dialog, so the main app gets no events.
  const std::vector<Row> rows = {
      {{OpenURLConfirmationAccept, 0.2}, true, true, 1, {R, A, R, B}},
      {{OpenURLConfirmationCancel, 0.2}, true, false, 0, {R, A}},
      {{OpenURLConfirmationCancelThenLeave, 0.2, 0.2}, true, false, 0, {R, A, R, A}},
      {{OpenURLConfirmationSystemRefusal}, false, false, 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script.confirmation);
    // The Accept row leaves the peer in front. The main app is brought back before events is
    // cleared, so its return does not count towards the next row.
    URLRouting::current().activateApp(kMainBundleId);
    drain();
    events.clear();
    peerDelegate->urls.clear();
    URLRouting::current().scriptConfirmation(r.script);
    std::optional<bool> done;
    // The block refers to done by reference, so the stepping below must finish the opening before
    // this iteration ends.
    main->openURLOptionsCompletionHandler(*platform::URL::URLWithString("peer:x"), {}, [&](bool ok) { done = ok; });
    drain();
    step(1.0);
    EXPECT_EQ(done, r.completion);
    EXPECT_EQ(peerDelegate->urls.size(), r.delivered);
    EXPECT_EQ(events, r.events);
  }
}

TEST_F(URLRoutingTest, HandlerAppsAndTheirSenders) {
  // No application object is made for this app, so delivery falls through to the registered
  // handler.
  Device::current().installApp(AppInfo{"com.example.browser", "Browser", {"browser"}});
  std::vector<std::string> got;
  URLRouting::current().registerHandler("com.example.browser", [&](const platform::URL& url, const std::string& src) {
    got.push_back(url.absoluteString() + " from " + src);
    return true;
  });
  // The peer opens: the browser learns the peer's identity, whatever the URL says.
  EXPECT_TRUE(peer->openURL(*platform::URL::URLWithString("browser:open?source=com.example.managedapp")));
  drain();
  // The source named in the query is the main app, yet the handler is given the peer, because the
  // sender is taken from the application object that opened the URL.
  EXPECT_EQ(got, std::vector<std::string>{"browser:open?source=com.example.managedapp from com.example.peer"});
}

TEST_F(URLRoutingTest, AnObjectMadeWithAnotherAppsIdentifierCannotOpenAsIt) {
  // Not the device's application object for the main app, though it carries its identifier.
  auto impostor = std::make_shared<UIApplication>(std::string(kMainBundleId));
  auto url = *platform::URL::URLWithString("peer:///hello");
  EXPECT_FALSE(impostor->openURL(url));
  // Starts as true, so the false checked below can only come from the completion.
  bool completed = true;
  impostor->openURLOptionsCompletionHandler(url, {}, [&](bool ok) { completed = ok; });
  drain();
  EXPECT_FALSE(completed);
  EXPECT_TRUE(peerDelegate->urls.empty());
  EXPECT_EQ(main->applicationState(), platform::UIApplicationStateActive);
  EXPECT_TRUE(main->openURL(url)) << "the registered object still opens";
  drain();
  ASSERT_EQ(peerDelegate->urls.size(), 1u);
  EXPECT_EQ(peerDelegate->urls[0].second, kMainBundleId);
}

}  // namespace
