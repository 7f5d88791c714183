// The application object and its delegate protocol.
//
// Every simulated app on the device has one application object, registered with the device
// under its bundle identifier; sharedApplication() is the device's main app. The object holds
// the app's state (active, inactive, background) and moves through the lifecycle when the
// device switches apps, telling its delegate first and then posting the matching notification.
// Only the main app posts to NotificationCenter::defaultCenter(): the other apps stand for other
// processes, so each of them has a notification centre of its own.
//
// URLs are opened through the device's URL routing (platform/device/URLRouting.h). An incoming
// URL reaches the delegate with the sending app's bundle identifier, which the device fills in
// from the application object that opened it; a sender cannot choose it.
//
// A subclass (a principal class) may extend the object: setDelegate and sendEvent are virtual.
// The delegate is held weakly, as the platform holds it; whoever sets it keeps it alive.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIEvent.h"

namespace platform {

namespace runtime {
class Class;
}

class UIApplication;

// Launch and open-URL options: the platform's dictionaries, keyed by the constants below.
// URLs are held as platform::URL, source applications as std::string.
using UIApplicationLaunchOptions = std::map<std::string, std::any>;
using UIApplicationOpenURLOptions = std::map<std::string, std::any>;

inline constexpr const char* UIApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* UIApplicationLaunchOptionsSourceApplicationKey =
    "UIApplicationLaunchOptionsSourceApplicationKey";
inline constexpr const char* UIApplicationLaunchOptionsAnnotationKey = "UIApplicationLaunchOptionsAnnotationKey";
inline constexpr const char* UIApplicationLaunchOptionsRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";
inline constexpr const char* UIApplicationOpenURLOptionsSourceApplicationKey =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr const char* UIApplicationOpenURLOptionsAnnotationKey = "UIApplicationOpenURLOptionsAnnotationKey";
inline constexpr const char* UIApplicationOpenURLOptionsOpenInPlaceKey = "UIApplicationOpenURLOptionsOpenInPlaceKey";

inline constexpr const char* UIApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* UIApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
// userInfo key of the launch notification: the launch options (a UIApplicationLaunchOptions).
inline constexpr const char* UIApplicationLaunchOptionsUserInfoKey = "UIApplicationLaunchOptions";

enum UIApplicationState : int32_t {
  UIApplicationStateActive = 0,
  UIApplicationStateInactive = 1,
  UIApplicationStateBackground = 2,
};

enum UIBackgroundFetchResult : int32_t {
  UIBackgroundFetchResultNewData = 0,
  UIBackgroundFetchResultNoData = 1,
  UIBackgroundFetchResultFailed = 2,
};

// The application delegate protocol. Every operation is optional: the application sends one
// only when respondsToSelector answers its selector (written as the platform writes it, e.g.
// "application:openURL:options:"). The default bodies are what an unanswered operation means.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;

  // Which optional operations this delegate answers. The base answers none.
  virtual bool respondsToSelector(std::string_view selector) const { return false; }
  // Whether the delegate is of the named class (a subclass names its own classes); a
  // forwarding proxy answers for the object behind it.
  virtual bool isKindOfClass(std::string_view className) const { return false; }

  // "application:willFinishLaunchingWithOptions:"
  virtual bool applicationWillFinishLaunchingWithOptions(UIApplication& application,
                                                         const UIApplicationLaunchOptions& options) {
    return true;
  }
  // "application:didFinishLaunchingWithOptions:"
  virtual bool applicationDidFinishLaunchingWithOptions(UIApplication& application,
                                                        const UIApplicationLaunchOptions& options) {
    return true;
  }
  // "applicationDidBecomeActive:", "applicationWillResignActive:", "applicationDidEnterBackground:",
  // "applicationWillEnterForeground:", "applicationWillTerminate:"
  virtual void applicationDidBecomeActive(UIApplication& application) {}
  virtual void applicationWillResignActive(UIApplication& application) {}
  virtual void applicationDidEnterBackground(UIApplication& application) {}
  virtual void applicationWillEnterForeground(UIApplication& application) {}
  virtual void applicationWillTerminate(UIApplication& application) {}

  // "application:openURL:options:"
  virtual bool applicationOpenURLOptions(UIApplication& application, const URL& url,
                                         const UIApplicationOpenURLOptions& options) {
    return false;
  }
  // "application:openURL:sourceApplication:annotation:" (the older form)
  virtual bool applicationOpenURLSourceApplicationAnnotation(UIApplication& application, const URL& url,
                                                             const std::optional<std::string>& sourceApplication,
                                                             const std::any& annotation) {
    return false;
  }
  // "application:handleOpenURL:" (the oldest form)
  virtual bool applicationHandleOpenURL(UIApplication& application, const URL& url) { return false; }

  // "application:didRegisterForRemoteNotificationsWithDeviceToken:"
  virtual void applicationDidRegisterForRemoteNotificationsWithDeviceToken(UIApplication& application,
                                                                           const Data& deviceToken) {}
  // "application:didFailToRegisterForRemoteNotificationsWithError:"
  virtual void applicationDidFailToRegisterForRemoteNotificationsWithError(UIApplication& application,
                                                                           const Error& error) {}
  // "application:didReceiveRemoteNotification:fetchCompletionHandler:"
  virtual void applicationDidReceiveRemoteNotificationFetchCompletionHandler(
      UIApplication& application, const PropertyList::Dictionary& userInfo,
      std::function<void(UIBackgroundFetchResult)> completionHandler) {
    if (completionHandler) completionHandler(UIBackgroundFetchResultNoData);
  }
};

class UIApplication : public std::enable_shared_from_this<UIApplication> {
 public:
  // The device's main app. When no application object was registered for it yet, a plain
  // UIApplication is made and registered.
  static std::shared_ptr<UIApplication> sharedApplication();
  // The application object of an app on the current device, or null.
  static std::shared_ptr<UIApplication> applicationForBundleIdentifier(const std::string& bundleId);
  // Registers an application object with the current device under its bundle identifier,
  // replacing an earlier one (the application main does this with the principal class).
  static void registerApplication(const std::shared_ptr<UIApplication>& application);
  static void unregisterApplication(const std::string& bundleId);
  // Makes, registers and returns an application object of class T for `bundleId`.
  template <class T = UIApplication>
  static std::shared_ptr<T> makeApplication(const std::string& bundleId) {
    auto app = std::make_shared<T>(bundleId);
    registerApplication(app);
    return app;
  }

  // The runtime class "UIApplication" (with a factory), so that a principal class can be found
  // and made by name; a subclass defines its own class with this one as superclass.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // The main app of the current device.
  UIApplication();
  explicit UIApplication(std::string bundleIdentifier);
  virtual ~UIApplication();
  UIApplication(const UIApplication&) = delete;
  UIApplication& operator=(const UIApplication&) = delete;

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  bool isMainApplication() const;

  std::shared_ptr<UIApplicationDelegate> delegate() const { return delegate_.lock(); }
  // Keeps a weak reference.
  virtual void setDelegate(const std::shared_ptr<UIApplicationDelegate>& delegate);

  UIApplicationState applicationState() const { return state_; }
  bool isLaunched() const { return launched_; }
  bool isTerminated() const { return terminated_; }

  int64_t applicationIconBadgeNumber() const { return badgeNumber_; }
  void setApplicationIconBadgeNumber(int64_t number) { badgeNumber_ = number; }

  // Whether some app on the device claims the URL's scheme.
  bool canOpenURL(const URL& url) const;
  // Asks the device to open the URL in the app that claims its scheme. True when the device
  // took it (the switch to the other app follows on the main run loop, after the system's
  // confirmation when one is scripted); false when no app claims it or the system refuses.
  bool openURL(const URL& url);
  // The same; the completion runs on the main thread with whether the other app was opened
  // (false when the user cancelled the confirmation).
  void openURLOptionsCompletionHandler(const URL& url, const UIApplicationOpenURLOptions& options,
                                       std::function<void(bool)> completion);

  // The platform's event dispatch: hands the event to the event handler (the window layer)
  // when one is set.
  virtual void sendEvent(const std::shared_ptr<UIEvent>& event);
  void setEventHandler(std::function<void(const UIEvent&)> handler) { eventHandler_ = std::move(handler); }
  uint64_t dispatchedEventCount() const { return dispatchedEvents_; }

  void registerForRemoteNotifications() { registeredForRemoteNotifications_ = true; }
  void unregisterForRemoteNotifications() { registeredForRemoteNotifications_ = false; }
  bool isRegisteredForRemoteNotifications() const { return registeredForRemoteNotifications_; }

  // Where this app's lifecycle notifications are posted (see the file comment).
  NotificationCenter& notificationCenter();

  // ---- Driven by the device (URL routing, app switching, push service) and by tests. ----
  // Launches the app: will/did finish launching, the launch notification, an open-URL
  // delivery when the options hold a URL and the delegate agreed, then active (or background
  // when `inBackground`). Does nothing when the app is already launched.
  void launchWithOptions(const UIApplicationLaunchOptions& options = {}, bool inBackground = false);
  // One lifecycle step each; a step that does not apply to the current state does nothing.
  void resignActive();      // active -> inactive
  void enterBackground();   // inactive -> background (resigning first when active)
  void enterForeground();   // background -> inactive
  void becomeActive();      // inactive or background -> active
  void terminate();         // to background, then "will terminate"; the app is then ended
  // Hands an incoming URL to the delegate: "application:openURL:options:" when it answers,
  // else the older form, else "application:handleOpenURL:". False when none answers.
  bool deliverOpenURL(const URL& url, const std::string& sourceBundleIdentifier,
                      const std::any& annotation = {});
  void deliverRemoteNotificationsDeviceToken(const Data& token);
  void deliverRemoteNotificationsRegistrationError(const Error& error);
  void deliverRemoteNotification(const PropertyList::Dictionary& userInfo,
                                 std::function<void(UIBackgroundFetchResult)> completion = {});

 private:
  void post(const char* name, NotificationUserInfo userInfo = {});
  bool answers(const std::shared_ptr<UIApplicationDelegate>& d, std::string_view selector) const {
    return d != nullptr && d->respondsToSelector(selector);
  }

  std::string bundleIdentifier_;
  std::weak_ptr<UIApplicationDelegate> delegate_;
  UIApplicationState state_ = UIApplicationStateInactive;
  bool launched_ = false;
  bool terminated_ = false;
  int64_t badgeNumber_ = 0;
  bool registeredForRemoteNotifications_ = false;
  std::function<void(const UIEvent&)> eventHandler_;
  uint64_t dispatchedEvents_ = 0;
  std::unique_ptr<NotificationCenter> ownCenter_;
};

}  // namespace platform
