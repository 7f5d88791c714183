// The URL cache: what it keys and keeps, what it never answers with, and freshness.
#include "platform/urlloading/URLCache.h"

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

// Drives the cache through its public calls with small made-up responses and checks what a later
// lookup returns. Time is moved with Clock::advance instead of waiting, so an entry's age is exact
// enough to test both sides of its lifetime. The eviction test depends on the size the cache
// charges per entry, so changing that charge shifts which entries survive.
URL u(const std::string& text) { return *URL::URLWithString(text); }

// The default 10-byte body without headers is charged 266 bytes, far below the per-entry limit of
// a default cache, so size plays no part in tests that leave it alone.
std::shared_ptr<CachedURLResponse> cached(const std::string& url, int status, HTTPHeaderFields headers = {},
                                          URLCacheStoragePolicy policy = NSURLCacheStorageAllowed,
                                          std::size_t size = 10) {
  auto r = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(u(url), status, "HTTP/1.1", headers);
  return std::make_shared<CachedURLResponse>(r, Data(size, 'x'), policy);
}

class URLCacheTest : public testing_support::DeviceTest {};

TEST_F(URLCacheTest, KeysAreGETRequestsWithoutTheirFragment) {
  URLCache cache;
  auto get = MutableURLRequest::requestWithURL(u("http://h.test/a?q=1#top"));
  cache.storeCachedResponseForRequest(cached("http://h.test/a?q=1", 200), *get);
  EXPECT_TRUE(cache.cachedResponseForRequest(*MutableURLRequest::requestWithURL(u("http://h.test/a?q=1"))));
  EXPECT_TRUE(cache.cachedResponseForRequest(*MutableURLRequest::requestWithURL(u("http://h.test/a?q=1#other"))));
  EXPECT_FALSE(cache.cachedResponseForRequest(*MutableURLRequest::requestWithURL(u("http://h.test/a?q=2"))));
  auto post = MutableURLRequest::requestWithURL(u("http://h.test/a?q=1"));
  post->setHTTPMethod("POST");
  EXPECT_FALSE(cache.cachedResponseForRequest(*post));
  cache.storeCachedResponseForRequest(cached("http://h.test/p", 200), *MutableURLRequest::requestWithURL(u("http://h.test/p")));
  auto postP = MutableURLRequest::requestWithURL(u("http://h.test/p"));
  postP->setHTTPMethod("POST");
  // The POST response carries 201 so that the check below can tell whether it replaced the stored
  // 200 under the same URL.
  cache.storeCachedResponseForRequest(cached("http://h.test/p", 201), *postP);
  EXPECT_EQ(std::dynamic_pointer_cast<const HTTPURLResponse>(
                cache.cachedResponseForRequest(*MutableURLRequest::requestWithURL(u("http://h.test/p")))->response())
                ->statusCode(),
            200);
}

TEST_F(URLCacheTest, PartialNotModifiedAndNotAllowedAreNeverStored) {
  URLCache cache;
  auto req = MutableURLRequest::requestWithURL(u("http://h.test/r"));
  cache.storeCachedResponseForRequest(cached("http://h.test/r", 200), *req);
  // Each refused response must also leave the earlier good one in place. The third has status 200
  // like the stored one, so only its storage policy can show which of the two was kept.
  for (auto bad : {cached("http://h.test/r", 206), cached("http://h.test/r", 304),
                   cached("http://h.test/r", 200, {}, NSURLCacheStorageNotAllowed)}) {
    cache.storeCachedResponseForRequest(bad, *req);
    auto kept = cache.cachedResponseForRequest(*req);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::dynamic_pointer_cast<const HTTPURLResponse>(kept->response())->statusCode(), 200);
    EXPECT_EQ(kept->storagePolicy(), NSURLCacheStorageAllowed);
  }
  // Starts from nothing, to show that a refused response is not kept when there is no earlier
  // entry to hide it.
  URLCache empty;
  empty.storeCachedResponseForRequest(cached("http://h.test/r", 206), *req);
  EXPECT_FALSE(empty.cachedResponseForRequest(*req));
}

TEST_F(URLCacheTest, FreshnessFromMaxAgeAndExpires) {
  URLCache cache;
  auto req = MutableURLRequest::requestWithURL(u("http://h.test/f"));
  cache.storeCachedResponseForRequest(cached("http://h.test/f", 200, {{"Cache-Control", "public, max-age=60"}}), *req);
  EXPECT_TRUE(cache.freshCachedResponseForRequest(*req));
  // One second past the 60-second lifetime. The plain lookup below still succeeds, because age
  // decides only whether the entry is fresh.
  Clock::advance(61);
  EXPECT_FALSE(cache.freshCachedResponseForRequest(*req));
  EXPECT_TRUE(cache.cachedResponseForRequest(*req));  // still there, just stale

  // Storing again restarts the age at zero. Only the 30 seconds between the two dates matter, not
  // how they relate to the test clock, so advancing by 31 makes the entry stale.
  cache.storeCachedResponseForRequest(
      cached("http://h.test/f", 200, {{"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"Expires", "Thu, 01 Jan 2026 00:00:30 GMT"}}),
      *req);
  EXPECT_TRUE(cache.freshCachedResponseForRequest(*req));
  Clock::advance(31);
  EXPECT_FALSE(cache.freshCachedResponseForRequest(*req));
  cache.storeCachedResponseForRequest(cached("http://h.test/f", 200, {{"Cache-Control", "max-age=60, no-cache"}}), *req);
  EXPECT_FALSE(cache.freshCachedResponseForRequest(*req));
  // With neither Cache-Control nor Expires there is no lifetime to go by, so the entry is stale at
  // once.
  cache.storeCachedResponseForRequest(cached("http://h.test/f", 200), *req);
  EXPECT_FALSE(cache.freshCachedResponseForRequest(*req));
}

TEST_F(URLCacheTest, CapacityEvictsTheLeastRecentlyUsed) {
  URLCache cache(20000);
  auto a = MutableURLRequest::requestWithURL(u("http://h.test/a"));
  auto b = MutableURLRequest::requestWithURL(u("http://h.test/b"));
  auto big = MutableURLRequest::requestWithURL(u("http://h.test/big"));
  // Charged 5256 bytes against a limit of 20000 / 20 = 1000.
  cache.storeCachedResponseForRequest(cached("http://h.test/big", 200, {}, NSURLCacheStorageAllowed, 5000), *big);
  EXPECT_FALSE(cache.cachedResponseForRequest(*big));  // over a twentieth of the capacity
  // Each numbered entry is charged 856 bytes, a and b 266 each. After i = 22 the sum is 23 * 856 +
  // 532 = 20220, so entry 0 goes; i = 23 pushes out entry 1, and i = 24 pushes out b, leaving
  // 19954. Entry a would have gone before b, but the lookup in each round moves it back to the
  // front.
  for (int i = 0; i < 40; ++i) {
    auto r = MutableURLRequest::requestWithURL(u("http://h.test/" + std::to_string(i)));
    cache.storeCachedResponseForRequest(cached(r->url().absoluteString(), 200, {}, NSURLCacheStorageAllowed, 600), *r);
    if (i == 0) cache.storeCachedResponseForRequest(cached("http://h.test/a", 200), *a);
    if (i == 1) cache.storeCachedResponseForRequest(cached("http://h.test/b", 200), *b);
    cache.cachedResponseForRequest(*a);  // keeps a recent
  }
  EXPECT_LE(cache.currentMemoryUsage(), cache.memoryCapacity());
  EXPECT_TRUE(cache.cachedResponseForRequest(*a));
  EXPECT_FALSE(cache.cachedResponseForRequest(*b));
}

}  // namespace
}  // namespace platform
