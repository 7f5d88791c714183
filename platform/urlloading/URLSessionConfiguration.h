// Session configurations: what a URL session copies when it is made, namely the protocol
// classes its loads are decided over, its cookie and cache settings and its time-outs.
//
// Five operations go through the runtime (platform/runtime/Runtime.h), so that an exchange of
// any of them takes effect for every caller, the platform's own code included:
//   class side of "NSURLSessionConfiguration" (signature FactorySig or BackgroundFactorySig):
//     "defaultSessionConfiguration", "ephemeralSessionConfiguration",
//     "backgroundSessionConfigurationWithIdentifier:", "backgroundSessionConfiguration:";
//   instance side (SetProtocolClassesSig): "setProtocolClasses:", called by setProtocolClasses().
//
// The three kinds:
//   default    the device's cookie storage and URL cache; no protocol classes of its own.
//   ephemeral  a private cookie storage and a private in-memory URL cache of its own, so
//              nothing it loads is kept beyond it or seen by any other session.
//   background the device's storage and cache, and an identifier. A session with a
//              background configuration consults no protocol class at all, whatever the list
//              holds: every load goes to the built-in loader.
// A configuration is set up on one thread; a session takes a copy and never sees later changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLCache.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLRequest.h"

namespace platform {

class URLSessionConfiguration {
 public:
  using ProtocolClasses = std::vector<std::shared_ptr<runtime::Class>>;
  using FactorySig = std::shared_ptr<URLSessionConfiguration>();
  using BackgroundFactorySig = std::shared_ptr<URLSessionConfiguration>(const std::string& identifier);
  using SetProtocolClassesSig = void(URLSessionConfiguration& self, const ProtocolClasses& classes);

  // How long a whole task may take unless the configuration says otherwise: seven days.
  static constexpr double kDefaultTimeoutIntervalForResource = 7 * 24 * 3600.0;

  // The runtime class "NSURLSessionConfiguration", which holds the operations above.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // The factories; each runs its (possibly exchanged) entry of the class's table.
  static std::shared_ptr<URLSessionConfiguration> defaultSessionConfiguration();
  static std::shared_ptr<URLSessionConfiguration> ephemeralSessionConfiguration();
  static std::shared_ptr<URLSessionConfiguration> backgroundSessionConfigurationWithIdentifier(
      const std::string& identifier);
  // The older name of the same factory.
  static std::shared_ptr<URLSessionConfiguration> backgroundSessionConfiguration(const std::string& identifier);

  // Every setting, the cookie storage and the cache shared with the original.
  std::shared_ptr<URLSessionConfiguration> copy() const;

  // Set for a background configuration only.
  const std::optional<std::string>& identifier() const { return identifier_; }
  bool isBackgroundConfiguration() const { return identifier_.has_value(); }

  // The classes a session made with this configuration asks, first to last.
  const ProtocolClasses& protocolClasses() const { return protocolClasses_; }
  // Dispatched through the runtime table; the platform's entry keeps the list as given.
  void setProtocolClasses(const ProtocolClasses& classes);

  // Null: no cookies are sent or stored.
  const std::shared_ptr<HTTPCookieStorage>& cookieStorage() const { return cookieStorage_; }
  void setHTTPCookieStorage(std::shared_ptr<HTTPCookieStorage> storage) { cookieStorage_ = std::move(storage); }
  // Which cookies the session's loads keep. Until it is set, the cookie storage's own policy
  // applies (and reads as the answer); once set, it overrides the storage's for this session.
  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setHTTPCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) { cookieAcceptPolicy_ = policy; }
  // Off: no cookie is sent or stored, whatever the request says.
  bool HTTPShouldSetCookies() const { return shouldSetCookies_; }
  void setHTTPShouldSetCookies(bool on) { shouldSetCookies_ = on; }

  // Null: no cache is asked or filled.
  const std::shared_ptr<URLCache>& urlCache() const { return cache_; }
  void setURLCache(std::shared_ptr<URLCache> cache) { cache_ = std::move(cache); }
  // Applies to a task's request whose own policy is NSURLRequestUseProtocolCachePolicy.
  URLRequestCachePolicy requestCachePolicy() const { return requestCachePolicy_; }
  void setRequestCachePolicy(URLRequestCachePolicy policy) { requestCachePolicy_ = policy; }

  // How long a load may wait for the next bytes; a task uses the shorter of this and its
  // request's own time-out. Seconds of real time.
  double timeoutIntervalForRequest() const { return timeoutForRequest_; }
  void setTimeoutIntervalForRequest(double seconds) { timeoutForRequest_ = seconds; }
  // How long a whole task may take, redirects included, before it fails with
  // NSURLErrorTimedOut. Seconds on the device's clock.
  double timeoutIntervalForResource() const { return timeoutForResource_; }
  void setTimeoutIntervalForResource(double seconds) { timeoutForResource_ = seconds; }

  // The cookie and cache settings as the loading core takes them.
  URLLoaderConfiguration loaderConfiguration() const;

  struct Private {};
  explicit URLSessionConfiguration(Private) {}

 private:
  friend class URLSession;
  // A configuration of each kind made without the runtime: what the platform's own entries
  // hand out, and what the shared session is made with.
  static std::shared_ptr<URLSessionConfiguration> makeDefault();
  static std::shared_ptr<URLSessionConfiguration> makeEphemeral();
  static std::shared_ptr<URLSessionConfiguration> makeBackground(const std::string& identifier);

  std::optional<std::string> identifier_;
  ProtocolClasses protocolClasses_;
  std::shared_ptr<HTTPCookieStorage> cookieStorage_;
  std::optional<HTTPCookieAcceptPolicy> cookieAcceptPolicy_;
  bool shouldSetCookies_ = true;
  std::shared_ptr<URLCache> cache_;
  URLRequestCachePolicy requestCachePolicy_ = NSURLRequestUseProtocolCachePolicy;
  double timeoutForRequest_ = kURLRequestDefaultTimeoutInterval;
  double timeoutForResource_ = kDefaultTimeoutIntervalForResource;
};

}  // namespace platform
