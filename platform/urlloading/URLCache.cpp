// The in-memory URL cache.
#include "platform/urlloading/URLCache.h"

#include <algorithm>
#include <cctype>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/urlloading/HTTPCookie.h"

namespace platform {
namespace {

// Pairs a list ordered by last use with a map from key to list position, so a lookup, a promotion
// or a removal needs no scan. The list, the map and the byte count describe the same entries and
// change together under one mutex. Storing drops the old entry for the key, puts the new one at
// the front and trims from the back. Freshness is worked out from the response headers at lookup,
// so a stale entry stays until it is replaced, removed or evicted.
struct SharedURLCache {
  std::shared_ptr<URLCache> cache = std::make_shared<URLCache>();
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A flat 256 bytes is charged on top of the body and header text, so even an empty response counts
// towards the capacity: a 10-byte body without headers costs 266.
uint64_t sizeOf(const CachedURLResponse& r) {
  uint64_t n = r.data().size() + 256;
  if (auto http = std::dynamic_pointer_cast<HTTPURLResponse>(r.response())) {
    for (const auto& [k, v] : http->allHeaderFields()) n += k.size() + v.size();
  }
  return n;
}

// The seconds of "max-age=N" in a Cache-Control value, or -1.
double maxAge(const std::string& cacheControl) {
  std::string cc = lower(cacheControl);
  std::size_t at = cc.find("max-age=");
  if (at == std::string::npos) return -1;
  std::size_t i = at + 8;
  if (i < cc.size() && cc[i] == '"') ++i;
  double v = 0;
  // Tells "max-age=0", which gives 0, from "max-age=" without digits, which gives -1 and lets
  // isFresh fall back to Expires.
  bool any = false;
  while (i < cc.size() && std::isdigit(static_cast<unsigned char>(cc[i]))) {
    v = v * 10 + (cc[i] - '0');
    any = true;
    ++i;
  }
  return any ? v : -1;
}

}  // namespace

std::shared_ptr<URLCache> URLCache::sharedURLCache() { return device::Device::current().service<SharedURLCache>().cache; }

URLCache::URLCache(uint64_t memoryCapacity, uint64_t diskCapacity)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity) {}

std::string URLCache::keyForRequest(const URLRequest& request) {
  if (request.HTTPMethod() != "GET") return std::string();
  const std::string& text = request.url().absoluteString();
  if (text.empty()) return std::string();
  return text.substr(0, text.find('#'));
}

bool URLCache::isFresh(const CachedURLResponse& cached, double ageSeconds) {
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(cached.response());
  if (!http) return false;
  if (auto pragma = http->valueForHTTPHeaderField("Pragma"); pragma && lower(*pragma).find("no-cache") != std::string::npos) {
    return false;
  }
  if (auto cc = http->valueForHTTPHeaderField("Cache-Control")) {
    std::string l = lower(*cc);
    // Tested before max-age, so "max-age=60, no-cache" is stale at any age.
    if (l.find("no-cache") != std::string::npos || l.find("no-store") != std::string::npos) return false;
    double m = maxAge(*cc);
    if (m >= 0) return ageSeconds < m;
  }
  auto expires = http->valueForHTTPHeaderField("Expires");
  auto date = http->valueForHTTPHeaderField("Date");
  if (expires && date) {
    auto e = cookie_rules::parseCookieDate(*expires);
    auto d = cookie_rules::parseCookieDate(*date);
    // The lifetime is the gap between the server's own two dates, so the local clock need not
    // agree with the server's. Expires 30 seconds after Date gives 30, and an age of exactly 30 is
    // already stale.
    if (e && d) return ageSeconds < *e - *d;
  }
  return false;
}

std::shared_ptr<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) {
  std::string key = keyForRequest(request);
  if (key.empty()) return nullptr;
  std::scoped_lock lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator held in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->response;
}

std::shared_ptr<CachedURLResponse> URLCache::freshCachedResponseForRequest(const URLRequest& request) {
  std::string key = keyForRequest(request);
  if (key.empty()) return nullptr;
  std::shared_ptr<CachedURLResponse> found;
  double storedAt = 0;
  {
    std::scoped_lock lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    found = it->second->response;
    storedAt = it->second->storedAt;
  }
  // Judged outside the lock; found keeps the response alive even if the entry is evicted
  // meanwhile. A stale result has still been moved to the front.
  return isFresh(*found, Clock::now() - storedAt) ? found : nullptr;
}

void URLCache::storeCachedResponseForRequest(const std::shared_ptr<CachedURLResponse>& cached, const URLRequest& request) {
  if (!cached || !cached->response()) return;
  if (cached->storagePolicy() == NSURLCacheStorageNotAllowed) return;
  if (auto http = std::dynamic_pointer_cast<HTTPURLResponse>(cached->response())) {
    if (http->statusCode() == 206 || http->statusCode() == 304) return;
  }
  std::string key = keyForRequest(request);
  if (key.empty()) return;
  uint64_t size = sizeOf(*cached);
  std::scoped_lock lock(mutex_);
  // The old entry goes before the size check, so an oversized replacement leaves nothing under the
  // key instead of an outdated answer. The refusals further up return earlier and leave the old
  // entry in place.
  if (auto it = index_.find(key); it != index_.end()) {
    usage_ -= it->second->size;
    lru_.erase(it->second);
    index_.erase(it);
  }
  // With a capacity of 20000 the limit is 1000 bytes, the 256-byte charge included.
  if (size > memoryCapacity_ / 20) return;
  lru_.push_front(Entry{key, cached, size, Clock::now()});
  index_[key] = lru_.begin();
  usage_ += size;
  evictLocked();
}

void URLCache::evictLocked() {
  while (usage_ > memoryCapacity_ && !lru_.empty()) {
    usage_ -= lru_.back().size;
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  std::string key = keyForRequest(request);
  std::scoped_lock lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  usage_ -= it->second->size;
  lru_.erase(it->second);
  index_.erase(it);
}

void URLCache::removeAllCachedResponses() {
  std::scoped_lock lock(mutex_);
  lru_.clear();
  index_.clear();
  usage_ = 0;
}

uint64_t URLCache::memoryCapacity() const {
  std::scoped_lock lock(mutex_);
  return memoryCapacity_;
}

void URLCache::setMemoryCapacity(uint64_t bytes) {
  std::scoped_lock lock(mutex_);
  memoryCapacity_ = bytes;
  // Only the total is checked here: an entry above a twentieth of the new capacity stays while the
  // sum still fits.
  evictLocked();
}

uint64_t URLCache::currentMemoryUsage() const {
  std::scoped_lock lock(mutex_);
  return usage_;
}

}  // namespace platform
