// The application object.
#include "platform/uikit/UIApplication.h"

#include <mutex>
#include <unordered_map>

#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"
#include "platform/runtime/Runtime.h"

namespace platform {
namespace {

// The application objects of one device, by bundle identifier.
struct ApplicationRegistry {
  // Guards the map; each access to it below holds this lock.
  std::mutex mutex;
  // Owns the application objects, so a registered app lives at least until it is replaced or
  // unregistered.
  std::unordered_map<std::string, std::shared_ptr<UIApplication>> apps;
};

ApplicationRegistry& registry() { return device::Device::current().service<ApplicationRegistry>(); }

}  // namespace

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
  auto& dev = device::Device::current();
  const std::string mainId = dev.mainBundleIdentifier();
  // Uses the device already fetched above, so that the identifier and the registry belong to the
  // same device.
  auto& reg = dev.service<ApplicationRegistry>();
  std::scoped_lock lock(reg.mutex);
  // Indexing creates an empty slot for an unknown identifier; the reference lets the next line
  // fill it in place, under the same lock, so two threads cannot each make a main app.
  auto& slot = reg.apps[mainId];
  if (!slot) slot = std::make_shared<UIApplication>(mainId);
  return slot;
}

std::shared_ptr<UIApplication> UIApplication::applicationForBundleIdentifier(const std::string& bundleId) {
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  auto it = reg.apps.find(bundleId);
  return it == reg.apps.end() ? nullptr : it->second;
}

void UIApplication::registerApplication(const std::shared_ptr<UIApplication>& application) {
  if (!application) return;
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  reg.apps[application->bundleIdentifier()] = application;
}

void UIApplication::unregisterApplication(const std::string& bundleId) {
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  reg.apps.erase(bundleId);
}

const std::shared_ptr<runtime::Class>& UIApplication::runtimeClass() {
  // Built once, on first use, and shared by all devices; the factory's objects take the bundle
  // identifier of whichever device is current when they are made.
  static const auto cls = [] {
    auto c = runtime::Class::define("UIApplication");
    c->setFactory<UIApplication>([] { return std::make_shared<UIApplication>(); });
    return c;
  }();
  return cls;
}

UIApplication::UIApplication() : UIApplication(device::Device::current().mainBundleIdentifier()) {}

UIApplication::UIApplication(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {}

UIApplication::~UIApplication() = default;

bool UIApplication::isMainApplication() const {
  return bundleIdentifier_ == device::Device::current().mainBundleIdentifier();
}

void UIApplication::setDelegate(const std::shared_ptr<UIApplicationDelegate>& delegate) { delegate_ = delegate; }

NotificationCenter& UIApplication::notificationCenter() {
  // Decided on each call from the current device's main identifier, not stored in the object.
  if (isMainApplication()) return NotificationCenter::defaultCenter();
  if (!ownCenter_) ownCenter_ = std::make_unique<NotificationCenter>();
  return *ownCenter_;
}

void UIApplication::post(const char* name, NotificationUserInfo userInfo) {
  // The application itself goes along as the sender. shared_from_this() requires that the object
  // is owned by a shared_ptr, so an application on the stack cannot post.
  notificationCenter().postNotificationName(name, std::static_pointer_cast<void>(shared_from_this()),
                                            std::move(userInfo));
}

bool UIApplication::canOpenURL(const URL& url) const { return device::URLRouting::current().canOpenURL(url); }

bool UIApplication::openURL(const URL& url) { return device::URLRouting::current().openURL(*this, url, nullptr); }

void UIApplication::openURLOptionsCompletionHandler(const URL& url, const UIApplicationOpenURLOptions& options,
                                                    std::function<void(bool)> completion) {
  // The routing answers a refusal through the completion as well, on the main run loop.
  device::URLRouting::current().openURL(*this, url, std::move(completion));
}

void UIApplication::sendEvent(const std::shared_ptr<UIEvent>& event) {
  if (!event) return;
  // Counts events even when no handler is set; only null events are left out.
  ++dispatchedEvents_;
  if (eventHandler_) eventHandler_(*event);
}

void UIApplication::launchWithOptions(const UIApplicationLaunchOptions& options, bool inBackground) {
  if (launched_) return;
  // Set before the delegate is called, so a launch requested from inside a callback returns at
  // once.
  launched_ = true;
  terminated_ = false;
  state_ = inBackground ? UIApplicationStateBackground : UIApplicationStateInactive;
  auto self = shared_from_this();  // a delegate may drop the last other reference
  auto d = delegate();
  bool handleURL = true;
  if (answers(d, "application:willFinishLaunchingWithOptions:")) {
    // The call stands left of && so that it is made whatever handleURL holds. In the second step
    // this matters: a delegate that refused in "will finish" still gets "did finish", and one
    // refusal is enough to hold back the URL.
    handleURL = d->applicationWillFinishLaunchingWithOptions(*this, options) && handleURL;
  }
  // Fetched again because the first callback may have set another delegate.
  d = delegate();
  if (answers(d, "application:didFinishLaunchingWithOptions:")) {
    handleURL = d->applicationDidFinishLaunchingWithOptions(*this, options) && handleURL;
  }
  post(UIApplicationDidFinishLaunchingNotification, {{UIApplicationLaunchOptionsUserInfoKey, std::any(options)}});
  auto urlIt = options.find(UIApplicationLaunchOptionsURLKey);
  if (handleURL && urlIt != options.end()) {
    // The pointer form of any_cast gives null for a value of another type, so such an entry is
    // skipped instead of throwing.
    if (const URL* url = std::any_cast<URL>(&urlIt->second)) {
      std::string source;
      auto srcIt = options.find(UIApplicationLaunchOptionsSourceApplicationKey);
      if (srcIt != options.end()) {
        if (const auto* s = std::any_cast<std::string>(&srcIt->second)) source = *s;
      }
      std::any annotation;
      auto annIt = options.find(UIApplicationLaunchOptionsAnnotationKey);
      if (annIt != options.end()) annotation = annIt->second;
      // Delivered while the app is still inactive or in the background, after the launch
      // notification and before it becomes active.
      deliverOpenURL(*url, source, annotation);
    }
  }
  if (!inBackground) becomeActive();
}

void UIApplication::resignActive() {
  if (state_ != UIApplicationStateActive) return;
  // Keeps the object alive if the delegate or an observer drops the last other reference; the
  // other lifecycle steps do the same.
  auto self = shared_from_this();
  // Changed before the delegate and observers run, so both already read the new state.
  state_ = UIApplicationStateInactive;
  if (auto d = delegate(); answers(d, "applicationWillResignActive:")) d->applicationWillResignActive(*this);
  post(UIApplicationWillResignActiveNotification);
}

void UIApplication::enterBackground() {
  // Does nothing unless the app is active. From active, the order is therefore "will resign
  // active", then "did enter background"; from inactive, only the second is sent.
  resignActive();
  // Stops here when the app is already in the background, or when a callback during resigning
  // moved it to another state.
  if (state_ != UIApplicationStateInactive) return;
  auto self = shared_from_this();
  state_ = UIApplicationStateBackground;
  if (auto d = delegate(); answers(d, "applicationDidEnterBackground:")) d->applicationDidEnterBackground(*this);
  post(UIApplicationDidEnterBackgroundNotification);
}

void UIApplication::enterForeground() {
  if (state_ != UIApplicationStateBackground) return;
  auto self = shared_from_this();
  state_ = UIApplicationStateInactive;
  if (auto d = delegate(); answers(d, "applicationWillEnterForeground:")) d->applicationWillEnterForeground(*this);
  post(UIApplicationWillEnterForegroundNotification);
}

void UIApplication::becomeActive() {
  // Brings a background app to inactive first, so it sends "will enter foreground" before "did
  // become active". An app already active passes through both checks without any call.
  enterForeground();
  if (state_ != UIApplicationStateInactive) return;
  auto self = shared_from_this();
  state_ = UIApplicationStateActive;
  if (auto d = delegate(); answers(d, "applicationDidBecomeActive:")) d->applicationDidBecomeActive(*this);
  post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::terminate() {
  if (terminated_) return;
  auto self = shared_from_this();
  // An active app thus sends three notifications in order: will resign active, did enter
  // background, will terminate.
  enterBackground();
  if (auto d = delegate(); answers(d, "applicationWillTerminate:")) d->applicationWillTerminate(*this);
  post(UIApplicationWillTerminateNotification);
  // Set last, so isTerminated() is still false during the callbacks above. Clearing launched_ as
  // well lets launchWithOptions() start the same object again.
  terminated_ = true;
  launched_ = false;
}

bool UIApplication::deliverOpenURL(const URL& url, const std::string& sourceBundleIdentifier,
                                   const std::any& annotation) {
  auto self = shared_from_this();
  auto d = delegate();
  if (!d) return false;
  std::optional<std::string> source;
  // An empty identifier means an unknown sender: the options then lack the source key, and the
  // older form receives nullopt.
  if (!sourceBundleIdentifier.empty()) source = sourceBundleIdentifier;
  // The newest form the delegate answers is the only one called. Its result is final, so a false
  // from it does not lead to a try with an older form.
  if (d->respondsToSelector("application:openURL:options:")) {
    UIApplicationOpenURLOptions options;
    if (source) options[UIApplicationOpenURLOptionsSourceApplicationKey] = *source;
    if (annotation.has_value()) options[UIApplicationOpenURLOptionsAnnotationKey] = annotation;
    options[UIApplicationOpenURLOptionsOpenInPlaceKey] = false;
    return d->applicationOpenURLOptions(*this, url, options);
  }
  if (d->respondsToSelector("application:openURL:sourceApplication:annotation:")) {
    return d->applicationOpenURLSourceApplicationAnnotation(*this, url, source, annotation);
  }
  if (d->respondsToSelector("application:handleOpenURL:")) return d->applicationHandleOpenURL(*this, url);
  return false;
}

void UIApplication::deliverRemoteNotificationsDeviceToken(const Data& token) {
  // The strong reference from delegate() holds the delegate through the call, though the
  // application itself keeps only a weak one.
  auto d = delegate();
  if (answers(d, "application:didRegisterForRemoteNotificationsWithDeviceToken:")) {
    d->applicationDidRegisterForRemoteNotificationsWithDeviceToken(*this, token);
  }
}

void UIApplication::deliverRemoteNotificationsRegistrationError(const Error& error) {
  auto d = delegate();
  if (answers(d, "application:didFailToRegisterForRemoteNotificationsWithError:")) {
    d->applicationDidFailToRegisterForRemoteNotificationsWithError(*this, error);
  }
}

void UIApplication::deliverRemoteNotification(const PropertyList::Dictionary& userInfo,
                                              std::function<void(UIBackgroundFetchResult)> completion) {
  auto d = delegate();
  if (answers(d, "application:didReceiveRemoteNotification:fetchCompletionHandler:")) {
    // From here the delegate is responsible for running the completion, which may be empty.
    d->applicationDidReceiveRemoteNotificationFetchCompletionHandler(*this, userInfo, std::move(completion));
  } else if (completion) {
    // With no delegate to answer, the sender still hears back, with "no data".
    completion(UIBackgroundFetchResultNoData);
  }
}

}  // namespace platform
