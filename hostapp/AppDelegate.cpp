// The approvals host's application delegate.
#include "AppDelegate.h"

#include <array>
#include <cstdint>

#include "ZephraUIApplication.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"

namespace hostapp {

// The static local builds the class on the first call and returns the same object afterwards, so
// the call made at load time and later callers share one class. The factory uses make_shared
// because applicationDidBecomeActive calls shared_from_this, which needs an object already owned
// by a shared pointer.
const std::shared_ptr<platform::runtime::Class>& AppDelegate::runtimeClass() {
  static const auto cls = [] {
    auto c = platform::runtime::Class::define(kClassName);
    c->setFactory<platform::UIApplicationDelegate>([] { return std::make_shared<AppDelegate>(); });
    return c;
  }();
  return cls;
}

namespace {
// The class is known by name from load time on, as the application main looks it up by name.
[[maybe_unused]] const bool gRegistered = (AppDelegate::runtimeClass(), true);

// The count as the platform's integerValue reads it: numbers as they are, and text (push
// services often send numbers as strings) by its leading whole number, 0 when there is none.
int64_t pendingItemCount(const platform::PropertyList& value) {
  // Only text is parsed here; numbers and other kinds go through integerValue.
  if (!value.isString()) return value.integerValue();
  const std::string& text = *value.asString();
  std::size_t i = text.find_first_not_of(" \t\n");
  if (i == std::string::npos) return 0;
  bool negative = false;
  // The index moves past one sign only, so "-5" gives -5 while "--5" stops at the second sign and
  // gives 0.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. With n at
    // 922337203685477580, a next digit of 7 still fits and gives INT64_MAX, while 8 returns the
    // limit for the sign.
    if (n > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    n = n * 10 + digit;
  }
  return negative ? -n : n;
}
}  // namespace

// The final cast gives null both when no delegate is set and when the delegate is of another
// class, so callers must check the result.
std::shared_ptr<AppDelegate> AppDelegate::current() {
  auto app = platform::UIApplication::sharedApplication();
  std::shared_ptr<platform::UIApplicationDelegate> d;
  if (auto zapp = std::dynamic_pointer_cast<zephra::ZephraUIApplication>(app)) {
    d = zapp->originalDelegate();
  } else {
    d = app->delegate();
  }
  return std::dynamic_pointer_cast<AppDelegate>(d);
}

// The array must stay in step with the application callbacks overridden in this class, since a
// callback missing from it is reported as unanswered unless the library's delegate answers for it.
bool AppDelegate::respondsToSelector(std::string_view selector) const {
  static constexpr std::array<std::string_view, 5> kAnswered = {
      "application:didFinishLaunchingWithOptions:",
      "applicationDidBecomeActive:",
      "application:didRegisterForRemoteNotificationsWithDeviceToken:",
      "application:didFailToRegisterForRemoteNotificationsWithError:",
      "application:didReceiveRemoteNotification:fetchCompletionHandler:",
  };
  for (auto s : kAnswered) {
    if (s == selector) return true;
  }
  return zephra::ZephraDelegate::respondsToSelector(selector);
}

// An exact match on this one name; asking about a base class gives false.
bool AppDelegate::isKindOfClass(std::string_view className) const { return className == kClassName; }

bool AppDelegate::applicationDidFinishLaunchingWithOptions(platform::UIApplication&,
                                                           const platform::UIApplicationLaunchOptions&) {
  return true;
}

void AppDelegate::applicationDidBecomeActive(platform::UIApplication&) {
  removeNotifications();
  auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
  centre->setDelegate(shared_from_this());
  // The answer can arrive after the delegate is gone, so the handler holds no owning reference to
  // it.
  std::weak_ptr<AppDelegate> weakSelf = shared_from_this();
  centre->requestAuthorizationWithOptionsCompletionHandler(
      platform::UNAuthorizationOptionBadge | platform::UNAuthorizationOptionSound | platform::UNAuthorizationOptionAlert,
      [weakSelf](bool granted, std::optional<platform::Error> error) {
        // On the centre's queue. With an error the last known answer stays.
        if (error) return;
        if (auto self = weakSelf.lock()) {
          self->addBooleanToUserDefaults(granted, kPushNotificationsEnabledKey);
        } else {
          // The answer is still stored when the delegate has gone, because the setting lives in
          // the user defaults and not in this object.
          auto defaults = platform::UserDefaults::standardUserDefaults();
          defaults->setBoolForKey(granted, kPushNotificationsEnabledKey);
          defaults->synchronize();
        }
      });
}

void AppDelegate::applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::UIApplication&,
                                                                              const platform::Data& deviceToken) {
  setDeviceId(deviceIdFromToken(deviceToken));
}

void AppDelegate::applicationDidFailToRegisterForRemoteNotificationsWithError(platform::UIApplication&,
                                                                              const platform::Error& error) {
  platform::SystemLog::write(platform::format("Failed to get token, error: %@", error.description()));
}

void AppDelegate::applicationDidReceiveRemoteNotificationFetchCompletionHandler(
    platform::UIApplication&, const platform::PropertyList::Dictionary& userInfo,
    std::function<void(platform::UIBackgroundFetchResult)> completionHandler) {
  // Zero stands for "nothing pending" and also for a missing aps or TKTCount, so a push without a
  // count clears the badge too. A count of 3 leaves the badge as it is.
  int64_t count = 0;
  if (auto aps = userInfo.find("aps"); aps != userInfo.end()) {
    if (const auto* tkt = aps->second.find("TKTCount")) count = pendingItemCount(*tkt);
  }
  if (count == 0) removeNotifications();
  // Calling an empty std::function would throw, hence the test. The result is the same whether or
  // not the badge was cleared.
  if (completionHandler) completionHandler(platform::UIBackgroundFetchResultNewData);
}

void AppDelegate::removeNotifications() {
  auto app = platform::UIApplication::sharedApplication();
  // Passing through 1 makes the following 0 a real change even when the badge already stood at 0.
  app->setApplicationIconBadgeNumber(1);
  app->setApplicationIconBadgeNumber(0);
}

void AppDelegate::addBooleanToUserDefaults(bool value, const std::string& key) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setBoolForKey(value, key);
  defaults->synchronize();
}

std::optional<std::string> AppDelegate::deviceId() const {
  // The copy is made while the lock is held, so a caller never sees a half-written value and can
  // use its copy freely after a new token arrives.
  std::scoped_lock lock(mutex_);
  return deviceId_;
}

void AppDelegate::setDeviceId(std::optional<std::string> id) {
  std::scoped_lock lock(mutex_);
  deviceId_ = std::move(id);
}

// The high half of each byte comes first and leading zeros stay: 0x0a gives "0a", so the text is
// twice as long as the token. An empty token gives an empty string, which the admin screen treats
// as no device ID.
std::string deviceIdFromToken(const platform::Data& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(token.size() * 2);
  for (uint8_t b : token) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace hostapp
