// Session configurations, their runtime class and the platform's factories.
#include "platform/urlloading/URLSessionConfiguration.h"

namespace platform {

// Builds session configurations and sends the factories and the protocol-class setter through a
// runtime method table. A public call looks up its entry by selector, and the platform's entry
// then calls a make function or writes the field directly. The table is created on the first call
// to runtimeClass() and shared from then on. The other methods work on the fields so filled:
// copy() duplicates them, and loaderConfiguration() hands the cookie and cache part to the loading
// core.
const std::shared_ptr<runtime::Class>& URLSessionConfiguration::runtimeClass() {
  static const auto cls = [] {
    auto c = runtime::Class::define("NSURLSessionConfiguration");
    auto meta = c->metaclass();
    // The entries call the make functions, not the public factories: those dispatch through this
    // same table, so an entry calling its own factory would recurse without end.
    meta->addMethod<FactorySig>("defaultSessionConfiguration", [] { return makeDefault(); });
    meta->addMethod<FactorySig>("ephemeralSessionConfiguration", [] { return makeEphemeral(); });
    meta->addMethod<BackgroundFactorySig>("backgroundSessionConfigurationWithIdentifier:",
                                          [](const std::string& identifier) { return makeBackground(identifier); });
    meta->addMethod<BackgroundFactorySig>("backgroundSessionConfiguration:",
                                          [](const std::string& identifier) { return makeBackground(identifier); });
    c->addMethod<SetProtocolClassesSig>("setProtocolClasses:",
                                        [](URLSessionConfiguration& self, const ProtocolClasses& classes) {
                                          // Writes the field itself, since setProtocolClasses()
                                          // would dispatch straight back to this entry.
                                          self.protocolClasses_ = classes;
                                        });
    return c;
  }();
  return cls;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  return runtime::invoke<FactorySig>(*runtimeClass()->metaclass(), "defaultSessionConfiguration");
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::ephemeralSessionConfiguration() {
  return runtime::invoke<FactorySig>(*runtimeClass()->metaclass(), "ephemeralSessionConfiguration");
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
  return runtime::invoke<BackgroundFactorySig>(*runtimeClass()->metaclass(),
                                               "backgroundSessionConfigurationWithIdentifier:", identifier);
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfiguration(
    const std::string& identifier) {
  return runtime::invoke<BackgroundFactorySig>(*runtimeClass()->metaclass(), "backgroundSessionConfiguration:",
                                               identifier);
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::makeDefault() {
  auto c = std::make_shared<URLSessionConfiguration>(Private{});
  c->cookieStorage_ = HTTPCookieStorage::sharedHTTPCookieStorage();
  c->cache_ = URLCache::sharedURLCache();
  return c;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::makeEphemeral() {
  auto c = std::make_shared<URLSessionConfiguration>(Private{});
  c->cookieStorage_ = std::make_shared<HTTPCookieStorage>();
  c->cache_ = std::make_shared<URLCache>();
  return c;
}

// Starts from makeDefault() rather than the dispatched factory, so an exchanged
// "defaultSessionConfiguration" has no effect here. Setting the identifier is what makes the
// configuration a background one, even if the string is empty.
std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::makeBackground(const std::string& identifier) {
  auto c = makeDefault();
  c->identifier_ = identifier;
  return c;
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::copy() const {
  return std::make_shared<URLSessionConfiguration>(*this);
}

void URLSessionConfiguration::setProtocolClasses(const ProtocolClasses& classes) {
  runtime::invoke<SetProtocolClassesSig>(*runtimeClass(), "setProtocolClasses:", *this, classes);
}

// An explicit policy wins even when the storage is null. Otherwise the storage is asked anew on
// each call, so a later change of its policy shows here.
HTTPCookieAcceptPolicy URLSessionConfiguration::cookieAcceptPolicy() const {
  if (cookieAcceptPolicy_) return *cookieAcceptPolicy_;
  return cookieStorage_ ? cookieStorage_->cookieAcceptPolicy() : NSHTTPCookieAcceptPolicyNever;
}

URLLoaderConfiguration URLSessionConfiguration::loaderConfiguration() const {
  URLLoaderConfiguration c;
  c.cookieStorage = cookieStorage_;
  c.cache = cache_;
  c.shouldSetCookies = shouldSetCookies_;
  // Passes on the optional, not the resolved answer of cookieAcceptPolicy(), so a policy that was
  // not set stays unset instead of being fixed at the storage's present value.
  c.cookieAcceptPolicy = cookieAcceptPolicy_;
  return c;
}

}  // namespace platform
