// The cookie store.
#include "platform/urlloading/HTTPCookieStorage.h"

#include <algorithm>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"

namespace platform {
namespace {

// Keeps cookies in one vector behind one mutex and filters them at read time. Both ways of storing
// end in storeLocked, which takes no lock itself: std::mutex is not recursive, so its callers must
// already hold it. An expired cookie may stay in the vector until a store, a delete or a clear
// removes it, which is why both reads test expiry against the current clock. The accept policy is
// read under the same lock as the store that follows, so a policy change cannot fall between the
// two.
struct SharedCookieStorage {
  std::shared_ptr<HTTPCookieStorage> storage = std::make_shared<HTTPCookieStorage>();
};

// The last two labels of a host (or the host itself), the domain that "main document domain"
// compares.
std::string siteOf(const std::string& host) {
  if (cookie_rules::isIPAddress(host)) return host;
  std::size_t last = host.rfind('.');
  // A dot at index 0 must return here, since last - 1 would wrap to npos and the next search would
  // find that same dot again.
  if (last == std::string::npos || last == 0) return host;
  std::size_t prev = host.rfind('.', last - 1);
  return prev == std::string::npos ? host : host.substr(prev + 1);
}

}  // namespace

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
  return device::Device::current().service<SharedCookieStorage>().storage;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookies() const {
  double now = Clock::now();
  std::scoped_lock lock(mutex_);
  std::vector<std::shared_ptr<HTTPCookie>> out;
  for (const auto& c : cookies_) {
    if (!c->isExpiredAt(now)) out.push_back(c);
  }
  return out;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookiesForURL(const URL& url) const {
  double now = Clock::now();
  std::vector<std::shared_ptr<HTTPCookie>> out;
  {
    std::scoped_lock lock(mutex_);
    for (const auto& c : cookies_) {
      if (!c->isExpiredAt(now) && c->matchesURL(url)) out.push_back(c);
    }
  }
  // Sorts the copied pointers, so the lock is already free. Paths of 10, 5 and 1 characters come
  // out in that order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a->path().size() != b->path().size()) return a->path().size() > b->path().size();
    return a->creationOrder() < b->creationOrder();
  });
  return out;
}

void HTTPCookieStorage::storeLocked(const std::shared_ptr<HTTPCookie>& cookie) {
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const auto& c) { return c->hasSameIdentity(*cookie); });
  bool expired = cookie->isExpiredAt(Clock::now());
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
    } else {
      *same = cookie;
    }
    return;
  }
  if (!expired) cookies_.push_back(cookie);
}

void HTTPCookieStorage::setCookie(const std::shared_ptr<HTTPCookie>& cookie) {
  if (!cookie) return;
  std::scoped_lock lock(mutex_);
  // Under this policy even an expired cookie is ignored, so it deletes nothing here.
  if (policy_ == NSHTTPCookieAcceptPolicyNever) return;
  storeLocked(cookie);
}

void HTTPCookieStorage::deleteCookie(const std::shared_ptr<HTTPCookie>& cookie) {
  if (!cookie) return;
  std::scoped_lock lock(mutex_);
  std::erase_if(cookies_, [&](const auto& c) { return c->hasSameIdentity(*cookie); });
}

void HTTPCookieStorage::removeAllCookies() {
  std::scoped_lock lock(mutex_);
  cookies_.clear();
}

void HTTPCookieStorage::setCookiesForURLMainDocumentURL(const std::vector<std::shared_ptr<HTTPCookie>>& cookies,
                                                        const URL& url, const std::optional<URL>& mainDocumentURL) {
  std::string host = cookie_rules::canonicalHost(url);
  std::scoped_lock lock(mutex_);
  if (policy_ == NSHTTPCookieAcceptPolicyNever) return;
  if (policy_ == NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain && mainDocumentURL) {
    std::string mainHost = cookie_rules::canonicalHost(*mainDocumentURL);
    if (mainHost.empty() || siteOf(mainHost) != siteOf(host)) return;
  }
  for (const auto& c : cookies) {
    if (!c) continue;
    // A domain cookie's domain starts with a dot, which domainMatches does not take:
    // ".example.test" is compared as "example.test".
    bool fits = c->isHostOnly() ? c->domain() == host
                                : cookie_rules::domainMatches(host, std::string_view(c->domain()).substr(1));
    if (fits) storeLocked(c);
  }
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
  std::scoped_lock lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  std::scoped_lock lock(mutex_);
  policy_ = policy;
}

}  // namespace platform
