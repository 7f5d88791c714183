// The library's application class, which a host names as its principal class. It keeps the
// host's first delegate alive, installs and removes the delegate proxy, and reports touches to
// the activity logger after the platform has dispatched each event.
#pragma once

#include <memory>

#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIApplication.h"

namespace zephra {

class ZPAppDelegateProxy;

class ZephraUIApplication : public platform::UIApplication {
 public:
  static constexpr const char* kClassName = "ZephraUIApplication";

  // The runtime class "ZephraUIApplication" (a subclass of "UIApplication", with a factory for
  // the device's main app), so the application main finds it by name.
  static const std::shared_ptr<platform::runtime::Class>& runtimeClass();

  // The device's main app; no delegate is retained yet.
  ZephraUIApplication();
  explicit ZephraUIApplication(std::string bundleIdentifier);
  ~ZephraUIApplication() override;

  void setDelegate(const std::shared_ptr<platform::UIApplicationDelegate>& delegate) override;
  // Installs a proxy in front of the current delegate, or with null takes it out again.
  void setAppDelegateProxy(const std::shared_ptr<ZPAppDelegateProxy>& proxy);
  std::shared_ptr<ZPAppDelegateProxy> appDelegateProxy() const { return appDelegateProxy_; }
  // The proxied delegate while a proxy is installed, else the platform's delegate.
  std::shared_ptr<platform::UIApplicationDelegate> originalDelegate() const;

  // The platform's dispatch first; then, with a core, every began touch is activity.
  void sendEvent(const std::shared_ptr<platform::UIEvent>& event) override;

  bool shouldReleaseDelegate() const { return shouldReleaseDelegate_; }
  std::shared_ptr<platform::UIApplicationDelegate> retainedDelegate() const { return retainedDelegate_; }

 private:
  bool shouldReleaseDelegate_ = false;
  std::shared_ptr<platform::UIApplicationDelegate> retainedDelegate_;
  std::shared_ptr<ZPAppDelegateProxy> appDelegateProxy_;
};

}  // namespace zephra
