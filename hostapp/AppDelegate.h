// The approvals host's application delegate: clears the icon badge when the app becomes active
// and when a push reports no pending items, asks for permission to show notifications, and
// keeps the push token as the device identifier. It adopts the library's delegate protocol but
// never creates or starts the library.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Zephra.h"
#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UNUserNotificationCenter.h"
#include "platform/uikit/UIViewController.h"

namespace hostapp {

inline constexpr const char* kPushNotificationsEnabledKey = "pushNotificationsEnabled";

class AppDelegate : public platform::UIApplicationDelegate,
                    public zephra::ZephraDelegate,
                    public platform::UNUserNotificationCenterDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr const char* kClassName = "AppDelegate";
  // The runtime class "AppDelegate" with a factory, so the application main makes it by name.
  static const std::shared_ptr<platform::runtime::Class>& runtimeClass();
  // The host's delegate behind the application object (behind the library's proxy, should one
  // stand in front of it), or null.
  static std::shared_ptr<AppDelegate> current();

  bool respondsToSelector(std::string_view selector) const override;
  bool isKindOfClass(std::string_view className) const override;

  bool applicationDidFinishLaunchingWithOptions(platform::UIApplication& application,
                                                const platform::UIApplicationLaunchOptions& options) override;
  void applicationDidBecomeActive(platform::UIApplication& application) override;
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::UIApplication& application,
                                                                   const platform::Data& deviceToken) override;
  void applicationDidFailToRegisterForRemoteNotificationsWithError(platform::UIApplication& application,
                                                                   const platform::Error& error) override;
  void applicationDidReceiveRemoteNotificationFetchCompletionHandler(
      platform::UIApplication& application, const platform::PropertyList::Dictionary& userInfo,
      std::function<void(platform::UIBackgroundFetchResult)> completionHandler) override;

  // Sets the icon badge to 1 and then to 0, which also clears delivered notifications.
  void removeNotifications();
  void addBooleanToUserDefaults(bool value, const std::string& key);

  void zephraIsReady(const std::shared_ptr<zephra::Zephra>& zephra) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<zephra::Zephra>& zephra, zephra::ZPAuthState state,
                                           const std::string& message) override {}

  std::shared_ptr<platform::UIWindow> window;
  // The push token as lower-case hex; nothing until the platform delivers a token.
  std::optional<std::string> deviceId() const;
  void setDeviceId(std::optional<std::string> id);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> deviceId_;
};

// Two lower-case hex digits per byte, no separators.
std::string deviceIdFromToken(const platform::Data& token);

}  // namespace hostapp
