// The URL cache: responses with their bodies, kept in memory and keyed by request.
//
// Only GET requests are stored and answered; the key is the request's URL without its
// fragment. A partial (206) or not-modified (304) response is never stored, so it can never
// answer a request as if it were the full resource. Responses with storage policy "not
// allowed" are not stored; "allowed" and "in memory only" both stay in memory (this cache has
// no disk part). Entries larger than a twentieth of the memory capacity are not kept, and the
// least recently used ones go first when the capacity is reached.
//
// One shared cache per device; URL sessions make their own. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {

class URLCache {
 public:
  static constexpr uint64_t kDefaultMemoryCapacity = 4 * 1024 * 1024;

  // The device's shared cache.
  static std::shared_ptr<URLCache> sharedURLCache();

  explicit URLCache(uint64_t memoryCapacity = kDefaultMemoryCapacity, uint64_t diskCapacity = 0);

  // The stored response for the request, or null. Its freshness is the caller's affair.
  std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
  // The stored response when it may still answer without asking the server (see isFresh),
  // its age counted from when it was stored.
  std::shared_ptr<CachedURLResponse> freshCachedResponseForRequest(const URLRequest& request);
  void storeCachedResponseForRequest(const std::shared_ptr<CachedURLResponse>& cachedResponse,
                                     const URLRequest& request);
  void removeCachedResponseForRequest(const URLRequest& request);
  void removeAllCachedResponses();

  uint64_t memoryCapacity() const;
  void setMemoryCapacity(uint64_t bytes);
  uint64_t diskCapacity() const { return diskCapacity_; }
  uint64_t currentMemoryUsage() const;
  uint64_t currentDiskUsage() const { return 0; }

  // The cache key of a request, or empty when the request is not cacheable (not GET, no URL).
  static std::string keyForRequest(const URLRequest& request);
  // Whether a stored response may answer a request now without asking the server:
  // "Cache-Control: max-age" or "Expires" in the future, no "no-cache" or "no-store".
  static bool isFresh(const CachedURLResponse& cached, double ageSeconds);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<CachedURLResponse> response;
    uint64_t size = 0;
    double storedAt = 0;  // wall clock
  };
  void evictLocked();

  mutable std::mutex mutex_;
  uint64_t memoryCapacity_;
  uint64_t diskCapacity_;
  uint64_t usage_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace platform
