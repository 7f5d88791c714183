// HTTP cookies as RFC 6265 sets and sends them.
//
// A cookie is immutable. It is made from a Set-Cookie header (cookiesWithResponseHeaderFields)
// or from properties. Either way a cookie is refused when its name is empty, when its name or
// value holds a control character (CR and LF among them), when its Domain does not
// domain-match the host it came from (or names a single label such as "test"), or when a
// Secure cookie comes over plain http.
//
// domain() is ".example.test" for a domain cookie (sent to the domain and every host below
// it) and "host.example.test" for a host-only cookie. description() never shows the value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"

namespace platform {

// What a cookie is made of when it is made by hand.
struct HTTPCookieProperties {
  std::string name;
  std::string value;
  // ".example.test" for a domain cookie, "example.test" for a host-only one; empty takes the
  // host of originURL.
  std::string domain;
  std::string path = "/";
  std::optional<URL> originURL;
  // Wall-clock seconds since 1970; none for a cookie that ends with the session.
  std::optional<double> expiresDate;
  bool secure = false;
  bool httpOnly = false;
  std::optional<std::string> sameSitePolicy;
};

class HTTPCookie {
 public:
  // Null when the properties make no valid cookie (see the file comment).
  static std::shared_ptr<HTTPCookie> cookieWithProperties(const HTTPCookieProperties& properties);

  // Every cookie that the "Set-Cookie" field of a response for `url` sets, in order. A field
  // that holds several cookies joined with commas (as header fields of one name are joined)
  // is split again; a comma inside an Expires date does not split.
  static std::vector<std::shared_ptr<HTTPCookie>> cookiesWithResponseHeaderFieldsForURL(
      const HTTPHeaderFields& headerFields, const URL& url);
  // One Set-Cookie value (one cookie) for `url`; null when refused.
  static std::shared_ptr<HTTPCookie> cookieWithSetCookieString(std::string_view setCookie, const URL& url);

  // {"Cookie": "a=1; b=2"}, or no field for no cookies.
  static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  const std::optional<double>& expiresDate() const { return expires_; }
  bool isSessionOnly() const { return !expires_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  bool isHostOnly() const { return hostOnly_; }
  const std::optional<std::string>& sameSitePolicy() const { return sameSite_; }
  // Monotonic order of making, for the order in which cookies are sent.
  uint64_t creationOrder() const { return creationOrder_; }

  // Whether the cookie is past its expiry date at wall time `now`.
  bool isExpiredAt(double now) const { return expires_ && *expires_ <= now; }
  // Whether the cookie goes with a request for `url` (domain, path and Secure; not expiry).
  bool matchesURL(const URL& url) const;
  // Same name, domain and path: a later one replaces an earlier one.
  bool hasSameIdentity(const HTTPCookie& other) const;

  std::string description() const;

 private:
  HTTPCookie() = default;
  std::string name_, value_, domain_, path_;
  std::optional<double> expires_;
  bool secure_ = false;
  bool httpOnly_ = false;
  bool hostOnly_ = true;
  std::optional<std::string> sameSite_;
  uint64_t creationOrder_ = 0;
};

// The pieces of RFC 6265 that other code needs on its own.
namespace cookie_rules {
// Lower-cased host of a URL, without a trailing dot; empty when the URL has none.
std::string canonicalHost(const URL& url);
bool isIPAddress(std::string_view host);
// host domain-matches domain (both lower case, domain without a leading dot).
bool domainMatches(std::string_view host, std::string_view domain);
// requestPath path-matches cookiePath.
bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
// The default path of a cookie set for a request path.
std::string defaultPath(std::string_view requestPath);
// Parses a cookie date; wall-clock seconds since 1970, or nothing.
std::optional<double> parseCookieDate(std::string_view text);
}  // namespace cookie_rules

}  // namespace platform
