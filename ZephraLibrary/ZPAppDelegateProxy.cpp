// The application-delegate proxy.
#include "ZPAppDelegateProxy.h"

#include <array>

#include "Zephra_impl.h"

namespace zephra {

namespace {

// Everything the proxy class implements itself, the forwarding machinery included.
constexpr std::array<std::string_view, 14> kOwnSelectors = {
    "init",
    "respondsToSelector:",
    "methodSignatureForSelector:",
    "forwardInvocation:",
    "isKindOfClass:",
    "application:openURL:options:",
    "application:openURL:sourceApplication:annotation:",
    "applicationDidBecomeActive:",
    "applicationWillResignActive:",
    "applicationWillTerminate:",
    "applicationDidEnterBackground:",
    "applicationWillEnterForeground:",
    "proxiedDelegate",
    "setProxiedDelegate:",
};

// Reads one string entry of the options. A missing key and a value that holds another type both
// give nullopt, so the caller cannot tell the two apart.
std::optional<std::string> stringOption(const platform::UIApplicationOpenURLOptions& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  // Given a pointer, any_cast yields null on a type mismatch instead of throwing. The match is
  // exact: a const char* stored in the any is not taken for a std::string.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

}  // namespace

// The own list is checked first, so its selectors get true even without a host. The launch,
// remote-notification and handleOpenURL methods are overridden in this class but are not in the
// list, so for them the host's answer counts: "application:handleOpenURL:" gives false while no
// host is set. A selector that the proxy starts to handle itself must join the list, or callers
// that ask first may never send it.
bool ZPAppDelegateProxy::respondsToSelector(std::string_view selector) const {
  for (auto own : kOwnSelectors) {
    if (own == selector) return true;
  }
  // The host is held weakly, so the pointer is locked once and kept for both the null test and the
  // call.
  auto d = proxiedDelegate();
  return d != nullptr && d->respondsToSelector(selector);
}

// The proxy passes for its own class and for whatever the host claims to be, so a check for the
// host's delegate class still succeeds with the proxy in place. Both operands compare by content,
// not by address.
bool ZPAppDelegateProxy::isKindOfClass(std::string_view className) const {
  if (className == kClassName) return true;
  auto d = proxiedDelegate();
  return d != nullptr && d->isKindOfClass(className);
}

bool ZPAppDelegateProxy::applicationOpenURLSourceApplicationAnnotation(
    platform::UIApplication& application, const platform::URL& url, const std::optional<std::string>& sourceApplication,
    const std::any& annotation) {
  // A missing core and a core that returns false lead to the same path: the URL goes on to the
  // host.
  if (auto core = Zephra_impl::sharedInstance();
      core && core->applicationOpenURLSourceApplicationAnnotation(application, url, sourceApplication, annotation)) {
    return true;
  }
  auto d = proxiedDelegate();
  if (!d) return false;
  // The host gets the URL once, in the richest form it answers. Its result is final: a false from
  // this form does not lead to a try with handleOpenURL.
  if (d->respondsToSelector("application:openURL:sourceApplication:annotation:")) {
    return d->applicationOpenURLSourceApplicationAnnotation(application, url, sourceApplication, annotation);
  }
  if (d->respondsToSelector("application:handleOpenURL:")) return d->applicationHandleOpenURL(application, url);
  return false;
}

// The core is reached through the older four-argument form, so the source application and
// annotation are unpacked from the options first. The host is then tried from the newest form to
// the oldest.
bool ZPAppDelegateProxy::applicationOpenURLOptions(platform::UIApplication& application, const platform::URL& url,
                                                   const platform::UIApplicationOpenURLOptions& options) {
  const auto source = stringOption(options, platform::UIApplicationOpenURLOptionsSourceApplicationKey);
  // Stays empty when the options carry no annotation; otherwise it takes the value with whatever
  // type it holds.
  std::any annotation;
  if (auto it = options.find(platform::UIApplicationOpenURLOptionsAnnotationKey); it != options.end()) {
    annotation = it->second;
  }
  if (auto core = Zephra_impl::sharedInstance();
      core && core->applicationOpenURLSourceApplicationAnnotation(application, url, source, annotation)) {
    return true;
  }
  auto d = proxiedDelegate();
  if (!d) return false;
  // This form alone passes the options on whole. The next one keeps just the two unpacked values,
  // and handleOpenURL keeps neither.
  if (d->respondsToSelector("application:openURL:options:")) return d->applicationOpenURLOptions(application, url, options);
  if (d->respondsToSelector("application:openURL:sourceApplication:annotation:")) {
    return d->applicationOpenURLSourceApplicationAnnotation(application, url, source, annotation);
  }
  if (d->respondsToSelector("application:handleOpenURL:")) return d->applicationHandleOpenURL(application, url);
  return false;
}

// The core first, then the host when it answers. The host's delegate is looked up after the
// core's handler, which may have run host code that replaced it.
#define ZP_PROXY_LIFECYCLE(method, selector)                                          \
  void ZPAppDelegateProxy::method(platform::UIApplication& application) {            \
    if (auto core = Zephra_impl::sharedInstance()) core->method(application);        \
    if (auto d = proxiedDelegate(); d && d->respondsToSelector(selector)) {           \
      d->method(application);                                                         \
    }                                                                                 \
  }

// The first argument names the method called on both core and host, the second the selector the
// host is asked about, so the two must agree. The host has to be asked separately because the
// proxy itself answers true for these five, whatever the host implements. Another event needs a
// line here, a declaration in the class and an entry in kOwnSelectors.
ZP_PROXY_LIFECYCLE(applicationDidBecomeActive, "applicationDidBecomeActive:")
ZP_PROXY_LIFECYCLE(applicationWillResignActive, "applicationWillResignActive:")
ZP_PROXY_LIFECYCLE(applicationWillTerminate, "applicationWillTerminate:")
ZP_PROXY_LIFECYCLE(applicationDidEnterBackground, "applicationDidEnterBackground:")
ZP_PROXY_LIFECYCLE(applicationWillEnterForeground, "applicationWillEnterForeground:")
#undef ZP_PROXY_LIFECYCLE

bool ZPAppDelegateProxy::applicationWillFinishLaunchingWithOptions(platform::UIApplication& application,
                                                                   const platform::UIApplicationLaunchOptions& options) {
  auto d = proxiedDelegate();
  // The core takes no part in the launch calls. Without a host the answer is true.
  return d ? d->applicationWillFinishLaunchingWithOptions(application, options) : true;
}

bool ZPAppDelegateProxy::applicationDidFinishLaunchingWithOptions(platform::UIApplication& application,
                                                                  const platform::UIApplicationLaunchOptions& options) {
  auto d = proxiedDelegate();
  return d ? d->applicationDidFinishLaunchingWithOptions(application, options) : true;
}

// No selector check is made before forwarding: respondsToSelector already gives the host's answer
// for this one. Without a host the URL counts as not handled.
bool ZPAppDelegateProxy::applicationHandleOpenURL(platform::UIApplication& application, const platform::URL& url) {
  auto d = proxiedDelegate();
  return d ? d->applicationHandleOpenURL(application, url) : false;
}

void ZPAppDelegateProxy::applicationDidRegisterForRemoteNotificationsWithDeviceToken(platform::UIApplication& application,
                                                                                     const platform::Data& deviceToken) {
  // Without a host the token is dropped; the proxy keeps no copy for a delegate set later.
  if (auto d = proxiedDelegate()) d->applicationDidRegisterForRemoteNotificationsWithDeviceToken(application, deviceToken);
}

void ZPAppDelegateProxy::applicationDidFailToRegisterForRemoteNotificationsWithError(platform::UIApplication& application,
                                                                                     const platform::Error& error) {
  if (auto d = proxiedDelegate()) d->applicationDidFailToRegisterForRemoteNotificationsWithError(application, error);
}

void ZPAppDelegateProxy::applicationDidReceiveRemoteNotificationFetchCompletionHandler(
    platform::UIApplication& application, const platform::PropertyList::Dictionary& userInfo,
    std::function<void(platform::UIBackgroundFetchResult)> completionHandler) {
  if (auto d = proxiedDelegate()) {
    // Moving the handler hands the host the duty to call it; the proxy must not call it
    // afterwards.
    d->applicationDidReceiveRemoteNotificationFetchCompletionHandler(application, userInfo, std::move(completionHandler));
  } else if (completionHandler) {
    // With no host to answer, the proxy completes the fetch itself, since the system waits for
    // this call. The test before it matters because calling an empty std::function throws.
    completionHandler(platform::UIBackgroundFetchResultNoData);
  }
}

}  // namespace zephra
