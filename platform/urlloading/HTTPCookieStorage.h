// The cookie store: one shared store per device (the app's), plus private stores that URL
// sessions make for themselves. Thread-safe; cookies live in memory for the device's life.
//
// Expired cookies are never handed out, and setting an expired cookie deletes the stored one
// of the same name, domain and path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPCookie.h"

namespace platform {

enum HTTPCookieAcceptPolicy : int32_t {
  NSHTTPCookieAcceptPolicyAlways = 0,
  NSHTTPCookieAcceptPolicyNever = 1,
  NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain = 2,
};

class HTTPCookieStorage {
 public:
  // The device's shared store.
  static std::shared_ptr<HTTPCookieStorage> sharedHTTPCookieStorage();

  HTTPCookieStorage() = default;

  // Every stored cookie that has not expired.
  std::vector<std::shared_ptr<HTTPCookie>> cookies() const;
  // The cookies to send with a request for `url`: domain, path, Secure and expiry checked;
  // longer paths first, then older cookies first.
  std::vector<std::shared_ptr<HTTPCookie>> cookiesForURL(const URL& url) const;
  // Stores one cookie unless the accept policy is "never"; replaces one of the same identity.
  void setCookie(const std::shared_ptr<HTTPCookie>& cookie);
  void deleteCookie(const std::shared_ptr<HTTPCookie>& cookie);
  void removeAllCookies();
  // Stores the cookies that a response for `url` set, under the accept policy. With
  // "only from main document domain", a cookie is kept only when the URL's host and the main
  // document's host lie in one domain (no main document URL: kept). A cookie whose domain
  // does not fit `url` is never kept.
  void setCookiesForURLMainDocumentURL(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const URL& url,
                                       const std::optional<URL>& mainDocumentURL);

  HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
  void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

 private:
  void storeLocked(const std::shared_ptr<HTTPCookie>& cookie);
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HTTPCookie>> cookies_;
  HTTPCookieAcceptPolicy policy_ = NSHTTPCookieAcceptPolicyAlways;
};

}  // namespace platform
