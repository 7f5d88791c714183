// The library's application class.
#include "ZephraUIApplication.h"

#include "ZPActivityLogger.h"
#include "ZPAppDelegateProxy.h"
#include "Zephra_impl.h"

namespace zephra {

// Decides which object fills the platform's delegate slot: the host's delegate itself, or a proxy
// that holds it. Setting a delegate and installing or removing a proxy both work through the base
// class's slot, and while a proxy is installed a new delegate goes to the proxy instead. The first
// delegate is also held by an owning reference until the next one is set. Events take a separate
// path through the platform's dispatch and then to the activity logger.
const std::shared_ptr<platform::runtime::Class>& ZephraUIApplication::runtimeClass() {
  static const auto cls = [] {
    auto c = platform::runtime::Class::define(kClassName, platform::UIApplication::runtimeClass());
    c->setFactory<platform::UIApplication>([] { return std::make_shared<ZephraUIApplication>(); });
    return c;
  }();
  return cls;
}

ZephraUIApplication::ZephraUIApplication() = default;
ZephraUIApplication::ZephraUIApplication(std::string bundleIdentifier)
    : platform::UIApplication(std::move(bundleIdentifier)) {}
ZephraUIApplication::~ZephraUIApplication() = default;

void ZephraUIApplication::setDelegate(const std::shared_ptr<platform::UIApplicationDelegate>& delegate) {
  // The check is on the platform's slot, which an installed proxy also fills: a delegate first set
  // after a proxy takes the lower path and is not retained here.
  if (!platform::UIApplication::delegate()) {
    // The first delegate: nothing else owns it yet, so the application does.
    shouldReleaseDelegate_ = true;
    retainedDelegate_ = delegate;
    platform::UIApplication::setDelegate(delegate);
    return;
  }
  // The old delegate is released only after the new one is in place, so that a delegate that
  // sets its own successor is not destroyed while it runs.
  std::shared_ptr<platform::UIApplicationDelegate> released;
  if (shouldReleaseDelegate_) {
    released = std::move(retainedDelegate_);
    retainedDelegate_.reset();
    shouldReleaseDelegate_ = false;
  }
  if (appDelegateProxy_) {
    appDelegateProxy_->setProxiedDelegate(delegate);
  } else {
    platform::UIApplication::setDelegate(delegate);
  }
}

void ZephraUIApplication::setAppDelegateProxy(const std::shared_ptr<ZPAppDelegateProxy>& proxy) {
  if (proxy) {
    // Must come before the swap below: read afterwards, the slot would give the proxy itself as
    // its own target.
    proxy->setProxiedDelegate(platform::UIApplication::delegate());
    platform::UIApplication::setDelegate(proxy);
    appDelegateProxy_ = proxy;
    return;
  }
  if (!appDelegateProxy_) return;
  // The local keeps the proxy alive while its delegate moves back into the slot; the proxy is
  // emptied last because it is the source of that delegate.
  auto old = std::move(appDelegateProxy_);
  appDelegateProxy_.reset();
  platform::UIApplication::setDelegate(old->proxiedDelegate());
  old->setProxiedDelegate(nullptr);
}

std::shared_ptr<platform::UIApplicationDelegate> ZephraUIApplication::originalDelegate() const {
  if (appDelegateProxy_) return appDelegateProxy_->proxiedDelegate();
  return platform::UIApplication::delegate();
}

void ZephraUIApplication::sendEvent(const std::shared_ptr<platform::UIEvent>& event) {
  platform::UIApplication::sendEvent(event);
  if (!event || !Zephra_impl::sharedInstance()) return;
  for (const auto& touch : event->allTouches()) {
    if (touch && touch->phase() == platform::UITouchPhaseBegan) ZPActivityLogger::sharedInstance()->logEvent();
  }
}

}  // namespace zephra
