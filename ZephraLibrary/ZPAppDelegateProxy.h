// The application-delegate proxy: stands in for the host's application delegate, lets the
// core handle URL opens and five lifecycle events first, and passes every message on to the
// host's delegate. Without a core it only passes messages on.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uikit/UIApplication.h"

namespace zephra {

class ZPAppDelegateProxy : public platform::UIApplicationDelegate,
                           public std::enable_shared_from_this<ZPAppDelegateProxy> {
 public:
  static constexpr const char* kClassName = "ZPAppDelegateProxy";

  // init: the proxy itself, without a proxied delegate.
  ZPAppDelegateProxy() = default;

  // The host's delegate; not owned.
  std::shared_ptr<platform::UIApplicationDelegate> proxiedDelegate() const { return proxiedDelegate_.lock(); }
  void setProxiedDelegate(const std::shared_ptr<platform::UIApplicationDelegate>& delegate) {
    proxiedDelegate_ = delegate;
  }

  // True for the selectors the proxy implements itself, else what the proxied delegate answers.
  bool respondsToSelector(std::string_view selector) const override;
  // True for the proxy's own class, else what the proxied delegate answers.
  bool isKindOfClass(std::string_view className) const override;

  // URL opens: the core first; what it takes never reaches the host.
  bool applicationOpenURLOptions(platform::UIApplication& application, const platform::URL& url,
                                 const platform::UIApplicationOpenURLOptions& options) override;
  bool applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& application, const platform::URL& url,
                                                     const std::optional<std::string>& sourceApplication,
                                                     const std::any& annotation) override;

  // Lifecycle events: the core, then the host when it answers.
  void applicationDidBecomeActive(platform::UIApplication& application) override;
  void applicationWillResignActive(platform::UIApplication& application) override;
  void applicationWillTerminate(platform::UIApplication& application) override;
  void applicationDidEnterBackground(platform::UIApplication& application) override;
  void applicationWillEnterForeground(platform::UIApplication& application) override;

  // Everything else is forwarded to the host's delegate as it is.
  bool applicationWillFinishLaunchingWithOptions(platform::UIApplication& application,
                                                 const platform::UIApplicationLaunchOptions& options) override;
  bool applicationDidFinishLaunchingWithOptions(platform::UIApplication& application,
                                                const platform::UIApplicationLaunchOptions& options) override;
  bool applicationHandleOpenURL(platform::UIApplication& application, const platform::URL& url) override;
  void applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::UIApplication& application,
                                                                   const platform::Data& deviceToken) override;
  void applicationDidFailToRegisterForRemoteNotificationsWithError(platform::UIApplication& application,
                                                                   const platform::Error& error) override;
  void applicationDidReceiveRemoteNotificationFetchCompletionHandler(
      platform::UIApplication& application, const platform::PropertyList::Dictionary& userInfo,
      std::function<void(platform::UIBackgroundFetchResult)> completionHandler) override;

 private:
  std::weak_ptr<platform::UIApplicationDelegate> proxiedDelegate_;
};

}  // namespace zephra
