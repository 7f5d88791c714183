// The approvals host driven as a user and the device would: the page URLs from its settings,
// the badge rules, the notification permission and its image, the alerts and the device ID.
#include <filesystem>

#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "Screens.h"
#include "URLConfiguration.h"
#include "ZephraUIApplication.h"
#include "platform/device/Device.h"
#include "platform/device/ManagedBrowser.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIApplicationMain.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UNUserNotificationCenter.h"
#include "testing/device/DeviceFixture.h"

namespace hostapp {
namespace {

namespace fs = std::filesystem;
using platform::AlertRecord;
using platform::NotificationSettings;

// Runs the host against a simulated device. SetUp fills the main bundle, launch() builds the
// application, delegate and screens, and each test then presses buttons or delivers device events
// and calls drain() before it checks work that was queued.
class HostAppTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    auto bundle = platform::device::Device::current().bundleDirectory(kMainBundleId);
    // The page settings and the two permission images are read from the main bundle, so the host's
    // resources must be there before launch() runs. Overwriting lets a resource replace a file of
    // the same name already in the bundle.
    for (const auto& e : fs::directory_iterator(HOSTAPP_RESOURCES_DIR)) {
      fs::copy(e.path(), bundle / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  void TearDown() override {
    // The prompt is set on a shared settings object, so it is removed here to keep one test's
    // callback out of the next. Draining before the base class tears down lets queued work finish
    // while the device still exists.
    NotificationSettings::current().setPrompt({});
    drain();
    DeviceTest::TearDown();
  }

  // Launches the host as the application main does, and loads its storyboard.
  void launch() {
    app = platform::UIApplication::makeApplication<zephra::ZephraUIApplication>(kMainBundleId);
    delegate = std::dynamic_pointer_cast<AppDelegate>(
        AppDelegate::runtimeClass()->instantiate<platform::UIApplicationDelegate>());
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_NE(delegate, nullptr);
    // The delegate must be in place before the launch, or the launch and become-active callbacks
    // would not reach it.
    app->setDelegate(delegate);
    app->launchWithOptions({});
    // Becoming active asks for notification permission, and the answer is stored on another queue.
    // Waiting here means it is stored before the screens are built.
    drain();
    // This comes after the delegate is set because the main screen looks up AppDelegate::current()
    // as its view loads, and that happens inside this call.
    instantiateMainInterface(*delegate);
    tabs = std::dynamic_pointer_cast<HostTabController>(delegate->window->rootViewController());
  }

  // Selecting index 1 loads the admin view on first use, which creates its buttons and image view.
  // Until then, they do not exist, so tests reach the screen through this helper.
  std::shared_ptr<AdminViewController> adminScreen() {
    tabs->setSelectedIndex(1);
    return tabs->adminScreen();
  }

  // The identifier has the form "identifier:imageName", and the part after the first colon is
  // returned. Without a colon, find gives npos, npos + 1 wraps to 0, and the whole identifier
  // comes back.
  static std::string shownImage(AdminViewController& admin) {
    auto id = admin.pushNotificationEnabledState()->accessibilityIdentifier();
    return id.substr(id.find(':') + 1);
  }

  bool enabledDefault() {
    return platform::UserDefaults::standardUserDefaults()->boolForKey(kPushNotificationsEnabledKey);
  }

  // These are null until launch() has run.
  std::shared_ptr<zephra::ZephraUIApplication> app;
  std::shared_ptr<AppDelegate> delegate;
  std::shared_ptr<HostTabController> tabs;
};

// Builds both URLs from settings given in code, so no launch is needed. The parts are joined as
// plain text, and each row gives the full expected result.
TEST_F(HostAppTest, PageURLsAreJoinedFromTheSettingsAsTheyStand) {
  using Dict = platform::PropertyList::Dictionary;
  struct Case {
    const char* name;
    Dict settings;
    std::optional<std::string> deviceId;
    std::string approver;
    std::string admin;
  };
  const Dict full = {{"NorvaleBrowser", "nvbrowser://"}, {"Domain", "approvals.example.com"},
                     {"ApplicationName", "/approvals"}, {"UserRoute", "/approver"},
                     {"AdminRoute", "/admin"},         {"DeviceIdQueryParam", "?deviceId="}};
  // The space, '#' and '%' would be changed by any URL escaping, so this copy shows that the
  // joined text is left untouched.
  Dict odd = full;
  odd["UserRoute"] = "/a pprover#x";
  odd["DeviceIdQueryParam"] = "&id=%";
  // A setting that is absent appears in the URL as the text "(null)", as it would in a platform
  // format string, and the other parts keep their places.
  Dict missing = full;
  missing.erase("Domain");
  const Case cases[] = {
      {"all settings", full, "0aff10",
       "nvbrowser://approvals.example.com/approvals/approver?deviceId=0aff10",
       "nvbrowser://approvals.example.com/approvals/admin"},
      {"nothing escaped", odd, "ab", "nvbrowser://approvals.example.com/approvals/a pprover#x&id=%ab",
       "nvbrowser://approvals.example.com/approvals/admin"},
      {"no device ID yet", full, std::nullopt, "nvbrowser://approvals.example.com/approvals/approver?deviceId=",
       "nvbrowser://approvals.example.com/approvals/admin"},
      {"a missing key", missing, "01", "nvbrowser://(null)/approvals/approver?deviceId=01",
       "nvbrowser://(null)/approvals/admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = URLConfiguration::fromDictionary(c.settings);
    EXPECT_EQ(config.approverPageURL(c.deviceId), c.approver);
    EXPECT_EQ(config.adminPageURL(), c.admin);
  }
  // The same join, this time fed from the settings copied into the bundle by SetUp.
  EXPECT_EQ(URLConfiguration::fromMainBundle().adminPageURL(), "nvbrowser://approvals.example.com/approvals/admin");
}

TEST_F(HostAppTest, ApproverPageOpensInTheManagedBrowserWithTheDeviceID) {
  // Stands in for the browser that answers the nvbrowser scheme. It must live until the end of the
  // test, as it takes the opened URLs and records the visits.
  platform::device::ManagedBrowser browser("nvbrowser");
  launch();
  // The bytes 0x0a and 0x00 are included because they lose digits if leading zeros are dropped;
  // the expected ID keeps all ten.
  app->deliverRemoteNotificationsDeviceToken(platform::Data{0x0a, 0xff, 0x10, 0x00, 0xbe});
  drain();
  EXPECT_EQ(delegate->deviceId(), std::optional<std::string>("0aff1000be"));
  tabs->mainScreen()->openApproverPageButton()->sendActionsForTouchUpInside();
  drain();
  adminScreen()->openAdminPageButton()->sendActionsForTouchUpInside();
  drain();
  auto visits = browser.visits();
  // Fatal, because the lines below index the list.
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].url.absoluteString(), "nvbrowser://approvals.example.com/approvals/approver?deviceId=0aff1000be");
  EXPECT_EQ(visits[0].sourceBundleIdentifier, kMainBundleId);
  EXPECT_EQ(visits[1].url.absoluteString(), "nvbrowser://approvals.example.com/approvals/admin");
  EXPECT_FALSE(AlertRecord::current().visibleAlert());
}

TEST_F(HostAppTest, AnUnopenableURLShowsURLError) {
  launch();  // no managed browser on this device
  tabs->mainScreen()->openApproverPageButton()->sendActionsForTouchUpInside();
  auto alert = AlertRecord::current().visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "URL error");
  // No token was delivered, so the device ID is missing and the URL ends right after the equals
  // sign. The alert shows the URL text exactly as it was built.
  EXPECT_EQ(alert->message, "No custom URL defined for nvbrowser://approvals.example.com/approvals/approver?deviceId=");
  EXPECT_EQ(alert->actionTitles, std::vector<std::string>{"OK"});
  EXPECT_TRUE(alert->animated);
  // Tapping runs the action's handler, which writes "OK" to the system log, and also takes the
  // alert down.
  EXPECT_TRUE(AlertRecord::current().tapActionWithTitle("OK"));
  EXPECT_TRUE(platform::SystemLog::captured("OK"));
  EXPECT_FALSE(AlertRecord::current().visibleAlert());
}

TEST_F(HostAppTest, BadgeRules) {
  launch();
  EXPECT_EQ(app->applicationIconBadgeNumber(), 0) << "becoming active clears the badge";
  struct Case {
    const char* name;
    platform::PropertyList::Dictionary payload;
    int64_t badgeAfter;
  };
  // The badge is set to 3 before each push, so an expected 0 means the push cleared it and an
  // expected 3 means it was left alone. The number in the payload is never copied to the badge.
  const Case cases[] = {
      {"no aps", {}, 0},
      {"no TKTCount", {{"aps", platform::PropertyList::dictionary({{"alert", "hi"}})}}, 0},
      {"TKTCount 0", {{"aps", platform::PropertyList::dictionary({{"TKTCount", 0}})}}, 0},
      {"TKTCount 3", {{"aps", platform::PropertyList::dictionary({{"TKTCount", 3}})}}, 3},
      // Push services often send the count as text; it is read as the number it spells.
      {"TKTCount \"3\"", {{"aps", platform::PropertyList::dictionary({{"TKTCount", "3"}})}}, 3},
      {"TKTCount \"0\"", {{"aps", platform::PropertyList::dictionary({{"TKTCount", "0"}})}}, 0},
      {"aps not a dictionary", {{"aps", "3"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->setApplicationIconBadgeNumber(3);
    // Starts empty in each round, so a completion handler that was never called shows up as a
    // mismatch.
    std::optional<platform::UIBackgroundFetchResult> result;
    app->deliverRemoteNotification(c.payload, [&](platform::UIBackgroundFetchResult r) { result = r; });
    drain();
    EXPECT_EQ(app->applicationIconBadgeNumber(), c.badgeAfter);
    EXPECT_EQ(result, std::optional(platform::UIBackgroundFetchResultNewData));
  }
  // Without any push, a return to the active state alone must clear the badge.
  app->setApplicationIconBadgeNumber(5);
  app->resignActive();
  app->becomeActive();
  drain();
  EXPECT_EQ(app->applicationIconBadgeNumber(), 0);
}

TEST_F(HostAppTest, AuthorizationOutcomesAndThePermissionImage) {
  // Allowed at the first prompt: stored at become-active, approved image on the screen.
  NotificationSettings::current().setPrompt([](uint32_t options) {
    // All three options must be requested together, and the prompt runs away from the main thread.
    EXPECT_EQ(options, platform::UNAuthorizationOptionBadge | platform::UNAuthorizationOptionSound |
                           platform::UNAuthorizationOptionAlert);
    EXPECT_FALSE(platform::RunLoop::isMainThread());
    return true;
  });
  launch();
  EXPECT_TRUE(enabledDefault());
  // The admin view loads only now, after launch() has stored the answer, so its first image
  // already reflects the permission.
  auto admin = adminScreen();
  EXPECT_EQ(shownImage(*admin), kApprovedImageName);
  auto approved = platform::UIImage::imageNamed(kApprovedImageName);
  ASSERT_NE(approved, nullptr);
  // An image carries no name, so the pixels are compared to show that the picture itself matches
  // the identifier.
  EXPECT_EQ(admin->pushNotificationEnabledState()->image()->rgba(), approved->rgba());

  // Denied later in the device's settings: the next become-active stores NO, and the screen
  // shows the rejected image after the next foreground.
  NotificationSettings::current().setAuthorizationStatus(platform::UNAuthorizationStatusDenied);
  // Coming to the foreground only rereads the stored answer. The denial has not been stored yet,
  // as only becoming active asks the centre again, so the approved image stays.
  app->enterBackground();
  app->enterForeground();
  EXPECT_EQ(shownImage(*admin), kApprovedImageName);
  // Now the delegate asks again and stores the refusal. The screen still needs another foreground
  // notification before it changes its image.
  app->becomeActive();
  drain();
  EXPECT_FALSE(enabledDefault());
  app->enterBackground();
  app->enterForeground();
  EXPECT_EQ(shownImage(*admin), kRejectedImageName);

  // A request that fails stores nothing.
  NotificationSettings::current().setAuthorizationStatus(platform::UNAuthorizationStatusAuthorized);
  // The status is authorized but the request fails, so the handler returns before storing anything
  // and the earlier NO must remain.
  NotificationSettings::current().failNextRequestWithError(
      platform::Error(platform::UNErrorDomain, platform::UNErrorCodeNotificationsNotAllowed));
  app->becomeActive();
  drain();
  EXPECT_FALSE(enabledDefault());
}

// Presses the admin screen's button once for each outcome: granted, refused and failed. The first
// two show one alert each and the third shows none; the stored setting must stay the same
// throughout.
TEST_F(HostAppTest, ToggleNotificationsAlertsOnTheMainThreadAndStoresNothing) {
  struct Case {
    platform::UNAuthorizationStatus status;
    bool fails;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {platform::UNAuthorizationStatusAuthorized, false,
       "Push notifications are enabled for this app. No action necessary."},
      {platform::UNAuthorizationStatusDenied, false,
       "Push notifications are disabled. Go to Settings and allow notifications for this app."},
      {platform::UNAuthorizationStatusAuthorized, true, std::nullopt},
  };
  launch();
  auto admin = adminScreen();
  for (const auto& c : cases) {
    // Taken before the status changes, so the last check compares against whatever the launch or
    // the previous case left.
    const bool before = enabledDefault();
    NotificationSettings::current().setAuthorizationStatus(c.status);
    if (c.fails) NotificationSettings::current().failNextRequestWithError(platform::Error(platform::UNErrorDomain, 1));
    // Counting past alerts tells a new alert from one left by an earlier case, even when the texts
    // are alike.
    const auto shownBefore = AlertRecord::current().history().size();
    auto toggle = std::dynamic_pointer_cast<platform::UIButton>(
        admin->view()->viewWithAccessibilityIdentifier(AdminViewController::kToggleNotificationsId));
    toggle->sendActionsForTouchUpInside();
    drain();
    auto history = AlertRecord::current().history();
    if (!c.message) {
      EXPECT_EQ(history.size(), shownBefore);
    } else {
      // Fatal, so that back() is not read from an empty or outdated list.
      ASSERT_EQ(history.size(), shownBefore + 1);
      EXPECT_EQ(history.back().title, "Push Notifications");
      EXPECT_EQ(history.back().message, *c.message);
      EXPECT_TRUE(history.back().presentedOnMainThread);
      // Dismisses the alert so the next case starts with none on screen.
      EXPECT_TRUE(AlertRecord::current().tapActionAtIndex(0));
    }
    EXPECT_EQ(enabledDefault(), before);
  }
}

TEST_F(HostAppTest, CopyingTheDeviceIDNeedsOne) {
  launch();
  auto admin = adminScreen();
  auto pasteboard = platform::UIPasteboard::generalPasteboard();
  // A known earlier text makes it visible if a press without a device ID touches the pasteboard.
  pasteboard->setString(std::string("earlier"));

  admin->getDeviceIdButton()->sendActionsForTouchUpInside();
  auto alert = AlertRecord::current().visibleAlert();
  ASSERT_TRUE(alert);
  // The exact wording is left open here; the alert only must not claim that something was copied.
  EXPECT_NE(alert->title, "Success");
  EXPECT_EQ(alert->message.find("copied"), std::string::npos);
  EXPECT_EQ(pasteboard->string(), std::optional<std::string>("earlier"));
  // The first alert is removed so that the next visible one belongs to the second press.
  AlertRecord::current().tapActionAtIndex(0);

  app->deliverRemoteNotificationsDeviceToken(platform::Data{0xde, 0xad, 0xbe, 0xef});
  drain();
  admin->getDeviceIdButton()->sendActionsForTouchUpInside();
  alert = AlertRecord::current().visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Success");
  EXPECT_EQ(alert->message, "Device ID copied to clipboard!");
  EXPECT_EQ(pasteboard->string(), std::optional<std::string>("deadbeef"));
}

// Only the start of the log line is checked, because the rest is the platform's own error
// description. The device ID must stay unset, not become an empty string.
TEST_F(HostAppTest, AFailedRegistrationIsLogged) {
  launch();
  app->deliverRemoteNotificationsRegistrationError(platform::Error(platform::NSCocoaErrorDomain, 3000));
  drain();
  EXPECT_TRUE(platform::SystemLog::captured("Failed to get token, error: "));
  EXPECT_EQ(delegate->deviceId(), std::nullopt);
}

TEST_F(HostAppTest, TheApplicationMainLaunchesByClassName) {
  // Queued in advance because UIApplicationMain runs the main loop and does not return until the
  // application ends. The block runs inside that loop, checks that the delegate was made by name,
  // and terminates the application so the test can go on.
  platform::RunLoop::main().perform([] {
    auto current = AppDelegate::current();
    EXPECT_NE(current, nullptr);
    platform::UIApplication::sharedApplication()->terminate();
  });
  EXPECT_EQ(platform::UIApplicationMain(0, nullptr, "ZephraUIApplication", "AppDelegate"), 0);
  auto launched = std::dynamic_pointer_cast<zephra::ZephraUIApplication>(platform::UIApplication::sharedApplication());
  ASSERT_NE(launched, nullptr);
  EXPECT_TRUE(launched->isTerminated());
  // An unknown application class name must throw instead of starting some default application.
  EXPECT_THROW(platform::UIApplicationMain(0, nullptr, "NoSuchApplication", "AppDelegate"), platform::Exception);
}

}  // namespace
}  // namespace hostapp
