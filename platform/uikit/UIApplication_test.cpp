// The application object: lifecycle order, delegate answers, URL delivery, events.
#include "platform/uikit/UIApplication.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/runtime/Runtime.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::UIApplication;

// A delegate that answers the selectors it is given and records every call.
struct Recorder : platform::UIApplicationDelegate {
  // The selectors this delegate claims to answer. The transparent comparator lets a string_view be
  // looked up without first building a string.
  std::set<std::string, std::less<>> answers;
  // Not owned: it points at a vector in the test, which has to outlive every call to the recorder.
  std::vector<std::string>* log = nullptr;
  // One entry for each URL call whose form carries a source, empty when none was given; the oldest
  // form carries none and adds nothing here.
  std::vector<std::string> sources;

  explicit Recorder(std::set<std::string, std::less<>> a, std::vector<std::string>* l) : answers(std::move(a)), log(l) {}
  // The overrides below log whenever they are called, so a log entry for a selector outside the
  // set would show that the app sent it without heeding this answer.
  bool respondsToSelector(std::string_view s) const override { return answers.count(s) != 0; }
  bool applicationDidFinishLaunchingWithOptions(UIApplication&, const platform::UIApplicationLaunchOptions&) override {
    log->push_back("D:didFinishLaunching");
    return true;
  }
  void applicationDidBecomeActive(UIApplication&) override { log->push_back("D:didBecomeActive"); }
  void applicationWillResignActive(UIApplication&) override { log->push_back("D:willResignActive"); }
  void applicationDidEnterBackground(UIApplication&) override { log->push_back("D:didEnterBackground"); }
  void applicationWillEnterForeground(UIApplication&) override { log->push_back("D:willEnterForeground"); }
  void applicationWillTerminate(UIApplication&) override { log->push_back("D:willTerminate"); }
  bool applicationOpenURLOptions(UIApplication&, const platform::URL&, const platform::UIApplicationOpenURLOptions& o) override {
    log->push_back("D:openURL:options:");
    auto it = o.find(platform::UIApplicationOpenURLOptionsSourceApplicationKey);
    // The cast throws if the option holds anything but a std::string, so this checks the stored
    // type as well as the value.
    sources.push_back(it == o.end() ? "" : std::any_cast<std::string>(it->second));
    return true;
  }
  bool applicationOpenURLSourceApplicationAnnotation(UIApplication&, const platform::URL&,
                                                     const std::optional<std::string>& s, const std::any&) override {
    log->push_back("D:openURL:sourceApplication:annotation:");
    sources.push_back(s.value_or(""));
    return true;
  }
  bool applicationHandleOpenURL(UIApplication&, const platform::URL&) override {
    log->push_back("D:handleOpenURL:");
    return true;
  }
};

// Leaves out the URL selectors, so a recorder built from this set answers lifecycle operations
// alone.
const std::set<std::string, std::less<>> kLifecycle = {
    "application:didFinishLaunchingWithOptions:", "applicationDidBecomeActive:", "applicationWillResignActive:",
    "applicationDidEnterBackground:", "applicationWillEnterForeground:", "applicationWillTerminate:"};

class UIApplicationTest : public testing_support::DeviceTest {};

// The delegate and the observers write to one log, with "D:" and "N:" prefixes, so the comparison
// at the end checks the order between the two kinds and not just within each.
TEST_F(UIApplicationTest, LifecycleTellsTheDelegateThenPosts) {
  std::vector<std::string> log;
  auto app = UIApplication::sharedApplication();
  EXPECT_EQ(app, UIApplication::sharedApplication());
  auto d = std::make_shared<Recorder>(kLifecycle, &log);
  app->setDelegate(d);
  auto& center = app->notificationCenter();
  EXPECT_EQ(&center, &platform::NotificationCenter::defaultCenter());
  std::vector<platform::NotificationObserverToken> tokens;
  for (const char* n : {platform::UIApplicationDidFinishLaunchingNotification, platform::UIApplicationDidBecomeActiveNotification,
                        platform::UIApplicationWillResignActiveNotification, platform::UIApplicationDidEnterBackgroundNotification,
                        platform::UIApplicationWillEnterForegroundNotification, platform::UIApplicationWillTerminateNotification}) {
    // The null sender means the observer takes the notification from whichever object posts it.
    // The handler keeps a reference to the local log.
    tokens.push_back(center.addObserverForName(std::string(n), nullptr,
                                               [&log](const platform::Notification& note) { log.push_back("N:" + note.name); }));
  }
  app->launchWithOptions();
  app->enterBackground();  // resigns first
  app->becomeActive();     // comes to the foreground first
  app->becomeActive();     // already active: nothing
  // Terminating from the active state passes through resigning and entering the background first,
  // which accounts for the last six entries expected below.
  app->terminate();
  // The handlers refer to the local log, so they have to be gone before it is destroyed.
  for (auto t : tokens) center.removeObserver(t);
  // Nine transitions give eighteen entries, each delegate call directly followed by its
  // notification. The second becomeActive contributes none, so "D:didBecomeActive" appears twice:
  // once for launching and once for the return from the background.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "D:didFinishLaunching", "N:UIApplicationDidFinishLaunchingNotification", "D:didBecomeActive",
                     "N:UIApplicationDidBecomeActiveNotification", "D:willResignActive",
                     "N:UIApplicationWillResignActiveNotification", "D:didEnterBackground",
                     "N:UIApplicationDidEnterBackgroundNotification", "D:willEnterForeground",
                     "N:UIApplicationWillEnterForegroundNotification", "D:didBecomeActive",
                     "N:UIApplicationDidBecomeActiveNotification", "D:willResignActive",
                     "N:UIApplicationWillResignActiveNotification", "D:didEnterBackground",
                     "N:UIApplicationDidEnterBackgroundNotification", "D:willTerminate",
                     "N:UIApplicationWillTerminateNotification"}));
  EXPECT_TRUE(app->isTerminated());
}

TEST_F(UIApplicationTest, DelegateIsWeakAndUnansweredOperationsAreNotSent) {
  std::vector<std::string> log;
  auto app = UIApplication::sharedApplication();
  {
    // Answers a single selector, so the end of launching and the later resignation must pass
    // without a call.
    auto d = std::make_shared<Recorder>(std::set<std::string, std::less<>>{"applicationDidBecomeActive:"}, &log);
    app->setDelegate(d);
    app->launchWithOptions();
    app->resignActive();
    EXPECT_EQ(log, std::vector<std::string>{"D:didBecomeActive"});
  }
  // The block held the only strong reference to the recorder; a null delegate here shows that the
  // application did not keep it alive.
  EXPECT_EQ(app->delegate(), nullptr);
  app->becomeActive();  // no delegate: nothing to call, no crash
  EXPECT_EQ(app->applicationState(), platform::UIApplicationStateActive);
}

TEST_F(UIApplicationTest, URLDeliveryPrefersTheNewestForm) {
  // One case: the selectors the delegate answers, the log entry expected from the delivery (empty
  // for no call) and the value deliverOpenURL should return.
  struct Row {
    std::set<std::string, std::less<>> answers;
    std::string called;
    bool result;
  };
  // Each row drops the newest form still left in the row before, so the next older one has to be
  // picked; the last row answers nothing and expects false.
  const std::vector<Row> rows = {
      {{"application:openURL:options:", "application:openURL:sourceApplication:annotation:", "application:handleOpenURL:"},
       "D:openURL:options:", true},
      {{"application:openURL:sourceApplication:annotation:", "application:handleOpenURL:"},
       "D:openURL:sourceApplication:annotation:", true},
      {{"application:handleOpenURL:"}, "D:handleOpenURL:", true},
      {{}, "", false},
  };
  auto app = UIApplication::sharedApplication();
  auto url = *platform::URL::URLWithString("zpx:///y");
  for (const auto& r : rows) {
    std::vector<std::string> log;
    auto d = std::make_shared<Recorder>(r.answers, &log);
    // Replaces the recorder of the previous row, which ended with its iteration; the app itself is
    // shared by all the rows.
    app->setDelegate(d);
    EXPECT_EQ(app->deliverOpenURL(url, "com.example.sender"), r.result);
    // Comparing the whole log shows that exactly one form was called, so an older form is not
    // tried in addition to a newer one.
    EXPECT_EQ(log, r.called.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.called});
    // Empty for the last two rows: the handleOpenURL form has no source to record, and the row
    // without answers makes no call.
    if (!d->sources.empty()) {
      EXPECT_EQ(d->sources[0], "com.example.sender");
    }
  }
}

TEST_F(UIApplicationTest, LaunchURLReachesTheDelegateAfterLaunching) {
  std::vector<std::string> log;
  auto app = UIApplication::makeApplication("com.example.other");
  auto d = std::make_shared<Recorder>(
      std::set<std::string, std::less<>>{"application:didFinishLaunchingWithOptions:", "application:openURL:options:"}, &log);
  app->setDelegate(d);
  // The values travel as std::any and must hold the exact types read back later: a URL, and a
  // std::string rather than a character literal.
  app->launchWithOptions({{platform::UIApplicationLaunchOptionsURLKey, std::any(*platform::URL::URLWithString("a:b"))},
                          {platform::UIApplicationLaunchOptionsSourceApplicationKey, std::any(std::string("com.x"))}});
  EXPECT_EQ(log, (std::vector<std::string>{"D:didFinishLaunching", "D:openURL:options:"}));
  // The launch option's source application reaches the delegate as the source in the open-URL
  // options.
  EXPECT_EQ(d->sources, std::vector<std::string>{"com.x"});
  EXPECT_NE(&app->notificationCenter(), &platform::NotificationCenter::defaultCenter())
      << "another app stands for another process";
}

TEST_F(UIApplicationTest, EventsBadgeAndPrincipalClass) {
  auto app = UIApplication::sharedApplication();
  int touches = 0;
  // Adds up touches rather than events, so one event with two touches counts as 2.
  app->setEventHandler([&](const platform::UIEvent& e) { touches += static_cast<int>(e.allTouches().size()); });
  app->sendEvent(platform::UIEvent::touchEventWithPhases({platform::UITouchPhaseMoved, platform::UITouchPhaseBegan}));
  // A null event reaches neither the handler nor the counter: touches stays at 2 and the
  // dispatched count at 1.
  app->sendEvent(nullptr);
  EXPECT_EQ(touches, 2);
  EXPECT_EQ(app->dispatchedEventCount(), 1u);
  app->setApplicationIconBadgeNumber(3);
  EXPECT_EQ(app->applicationIconBadgeNumber(), 3);
  // Starts from a value other than the expected one, so that NoData can come only from the
  // completion handler being called.
  platform::UIBackgroundFetchResult result = platform::UIBackgroundFetchResultNewData;
  app->deliverRemoteNotification({}, [&](platform::UIBackgroundFetchResult r) { result = r; });
  EXPECT_EQ(result, platform::UIBackgroundFetchResultNoData) << "an unanswered push still completes";
  // Makes the application through its runtime class, as the application main does, and checks that
  // an instance made without a bundle identifier takes the main bundle's.
  auto made = UIApplication::runtimeClass()->instantiate<UIApplication>();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bundleIdentifier(), kMainBundleId);
}

}  // namespace
