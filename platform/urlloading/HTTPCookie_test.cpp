// Cookies after RFC 6265: which Set-Cookie values are kept and how, which cookies go with a
// request, and the storage's accept policies.
#include "platform/urlloading/HTTPCookie.h"

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

// Checks cookies in two layers: first how a single Set-Cookie text or property set becomes a
// cookie or is refused, then how a store filters, orders, replaces and drops the cookies made that
// way. Wide rules are tested as tables of cases, one loop per table. The helper here dereferences
// the parsed URL unchecked, so it must be given text that parses. Expiry tests move the Clock
// instead of waiting, and the storage tests build local stores, so they do not touch the device's
// shared one.
URL u(const std::string& text) { return *URL::URLWithString(text); }

TEST(HTTPCookieTest, SetCookieTable) {
  struct Case {
    const char* url;
    const char* setCookie;
    const char* domain;  // nullptr: refused
    const char* path;
    bool hostOnly;
  };
  const Case cases[] = {
      {"http://www.example.test/a/b", "n=v", "www.example.test", "/a", true},
      {"http://www.example.test/", "n=v; Domain=example.test", ".example.test", "/", false},
      {"http://www.example.test/", "n=v; Domain=.Example.TEST", ".example.test", "/", false},
      {"http://www.example.test/", "n=v; Domain=www.example.test", ".www.example.test", "/", false},
      {"http://www.example.test/", "n=v; Domain=other.test", nullptr, nullptr, false},
      {"http://www.example.test/", "n=v; Domain=ample.test", nullptr, nullptr, false},
      {"http://www.example.test/", "n=v; Domain=sub.www.example.test", nullptr, nullptr, false},
      {"http://www.example.test/", "n=v; Domain=test", nullptr, nullptr, false},
      {"http://127.0.0.1/", "n=v; Domain=127.0.0.1", "127.0.0.1", "/", true},
      {"http://127.0.0.1/", "n=v; Domain=0.0.1", nullptr, nullptr, false},
      {"http://www.example.test/dir/page", "n=v; Path=/x/y", "www.example.test", "/x/y", true},
      {"http://www.example.test/dir/page", "n=v; Path=relative", "www.example.test", "/dir", true},
      {"http://www.example.test/", "n=v; Secure", nullptr, nullptr, false},
      {"https://www.example.test/", "n=v; Secure", "www.example.test", "/", true},
      {"http://www.example.test/", "noequals", nullptr, nullptr, false},
      {"http://www.example.test/", "=v", nullptr, nullptr, false},
      {"http://www.example.test/", "  n  =  spaced value  ", "www.example.test", "/", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectations below are shared by all rows.
    SCOPED_TRACE(std::string(c.url) + " " + c.setCookie);
    auto cookie = HTTPCookie::cookieWithSetCookieString(c.setCookie, u(c.url));
    if (c.domain == nullptr) {
      EXPECT_FALSE(cookie);
      continue;
    }
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->domain(), c.domain);
    EXPECT_EQ(cookie->path(), c.path);
    EXPECT_EQ(cookie->isHostOnly(), c.hostOnly);
  }
  // The table compares no name or value, so trimming is checked here: outer blanks go, the blank
  // inside the value stays.
  auto spaced = HTTPCookie::cookieWithSetCookieString("  n  =  spaced value  ", u("http://h.test/"));
  EXPECT_EQ(spaced->name(), "n");
  EXPECT_EQ(spaced->value(), "spaced value");
}

TEST(HTTPCookieTest, ControlCharactersAreNeverStored) {
  // The NUL case passes its length of 5, because a std::string made from a bare literal would end
  // at the NUL and hold just "n=v". The last case puts the control character in an attribute,
  // which refuses the cookie too.
  for (std::string bad : {std::string("n=a\rb"), std::string("n=a\nb"), std::string("n\r=v"), std::string("n=v\0x", 5),
                          std::string("n=v; Path=/\n")}) {
    EXPECT_FALSE(HTTPCookie::cookieWithSetCookieString(bad, u("http://h.test/")));
  }
  HTTPCookieProperties p;
  p.name = "n";
  // If this value were kept, its CR LF would end the header line it is written into and begin
  // another.
  p.value = "a\r\nSet-Cookie: evil=1";
  p.domain = "h.test";
  EXPECT_FALSE(HTTPCookie::cookieWithProperties(p));
}

TEST(HTTPCookieTest, ExpiryFromMaxAgeOverExpires) {
  // Max-Age counts from the current time, so the clock must be fixed before the exact sums below
  // can hold.
  Clock::useVirtual(1767225600.0);  // 2026-01-01 00:00:00 UTC
  auto expires = HTTPCookie::cookieWithSetCookieString("n=v; Expires=Thu, 01 Jan 2026 01:00:00 GMT", u("http://h.test/"));
  ASSERT_TRUE(expires && expires->expiresDate());
  EXPECT_EQ(*expires->expiresDate(), 1767229200.0);
  // The two attributes disagree on purpose: Expires lies 3600 seconds ahead, Max-Age 60. The
  // result 1767225600 + 60 = 1767225660 shows that Max-Age decides.
  auto both = HTTPCookie::cookieWithSetCookieString("n=v; Expires=Thu, 01 Jan 2026 01:00:00 GMT; Max-Age=60",
                                                    u("http://h.test/"));
  EXPECT_EQ(*both->expiresDate(), 1767225660.0);
  // Max-Age=0 still yields a cookie, already expired, and not null; a store needs that object to
  // find and delete the stored one.
  auto gone = HTTPCookie::cookieWithSetCookieString("n=v; Max-Age=0", u("http://h.test/"));
  EXPECT_TRUE(gone->isExpiredAt(Clock::now()));
  // A Max-Age that is not a number is ignored, which leaves no expiry at all.
  auto session = HTTPCookie::cookieWithSetCookieString("n=v; Max-Age=abc", u("http://h.test/"));
  EXPECT_TRUE(session->isSessionOnly());
  Clock::useReal();
}

TEST(HTTPCookieTest, CookieDates) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The first three rows spell one instant in three formats and must give one number. 30 February
  // is refused and not rolled over into March.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Feb 30 2020 10:00:00", std::nullopt},
      {"Nov 06 1994", std::nullopt},           // no time
      {"06 Nov 1994 25:00:00", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookie_rules::parseCookieDate(c.text), c.seconds) << c.text;
  }
  // The two-digit year 69 means 2069, while 94 in the table means 1994, so the change of century
  // lies between them.
  EXPECT_EQ(cookie_rules::parseCookieDate("06 Nov 69 00:00:00"), cookie_rules::parseCookieDate("06 Nov 2069 00:00:00"));
}

TEST(HTTPCookieTest, CombinedSetCookieSplitsOutsideDates) {
  // Of the three commas, the one after "Wed" belongs to the date and must not split; the other two
  // do, which gives three cookies.
  HTTPHeaderFields f{{"Set-Cookie", "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT, b=2; Path=/, c=3"}};
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFieldsForURL(f, u("http://h.test/"));
  // Must be fatal, since the lines below index into the vector.
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0]->name(), "a");
  EXPECT_FALSE(cookies[0]->isSessionOnly());
  EXPECT_EQ(cookies[1]->name(), "b");
  EXPECT_EQ(cookies[2]->name(), "c");
  // A refused cookie drops out alone; its neighbour in the same field is still kept.
  HTTPHeaderFields foreign{{"Set-Cookie", "a=1; Domain=evil.test, b=2"}};
  auto kept = HTTPCookie::cookiesWithResponseHeaderFieldsForURL(foreign, u("http://h.test/"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->name(), "b");
}

TEST(HTTPCookieTest, RequestHeaderFieldsJoinCookiesInOneField) {
  auto a = HTTPCookie::cookieWithSetCookieString("a=1", u("http://h.test/"));
  auto b = HTTPCookie::cookieWithSetCookieString("b=2", u("http://h.test/"));
  auto f = HTTPCookie::requestHeaderFieldsWithCookies({a, b});
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.value("Cookie"), "a=1; b=2");
  EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

class HTTPCookieStorageTest : public testing_support::DeviceTest {};

TEST_F(HTTPCookieStorageTest, CookiesForURLFollowDomainPathSecureAndExpiry) {
  HTTPCookieStorage s;
  // The origin is https so that the Secure cookie is accepted, and its path gives "host", which
  // names no Path, the default "/docs".
  URL origin = u("https://www.example.test/docs/page");
  for (const char* sc : {"host=1", "dom=2; Domain=example.test; Path=/", "deep=3; Path=/docs/page", "sec=4; Secure; Path=/",
                         "other=5; Path=/else", "short=6; Domain=example.test; Path=/; Max-Age=10"}) {
    s.setCookie(HTTPCookie::cookieWithSetCookieString(sc, origin));
  }
  auto names = [&](const char* url) {
    // Names are joined in the order returned, so each expectation checks the sorting as well as
    // the choice.
    std::string out;
    for (const auto& c : s.cookiesForURL(u(url))) out += c->name() + " ";
    return out;
  };
  // Path lengths are 10 for deep, 5 for host and 1 for the rest, which then follow in order of
  // making: dom, sec, short.
  EXPECT_EQ(names("https://www.example.test/docs/page"), "deep host dom sec short ");
  EXPECT_EQ(names("http://www.example.test/docs/x"), "host dom short ");
  // Another host under example.test gets the domain cookies alone; host and sec are host-only.
  EXPECT_EQ(names("https://api.example.test/"), "dom short ");
  EXPECT_EQ(names("https://example.test/"), "dom short ");
  // "/docsmore" begins with "/docs" but not at a "/" border, so host stays out.
  EXPECT_EQ(names("https://www.example.test/docsmore"), "dom sec short ");
  EXPECT_EQ(names("https://notexample.test/"), "");
  // Eleven seconds pass the Max-Age of short, which is 10; dom has no expiry and remains.
  Clock::advance(11);
  EXPECT_EQ(names("https://example.test/"), "dom ");
}

TEST_F(HTTPCookieStorageTest, ReplacementAndDeletionByIdentity) {
  HTTPCookieStorage s;
  URL url = u("http://h.test/");
  s.setCookie(HTTPCookie::cookieWithSetCookieString("n=old", url));
  // Same name, host and default path as the cookie before, so it takes that one's place.
  s.setCookie(HTTPCookie::cookieWithSetCookieString("n=new", url));
  ASSERT_EQ(s.cookies().size(), 1u);
  EXPECT_EQ(s.cookies()[0]->value(), "new");
  s.setCookie(HTTPCookie::cookieWithSetCookieString("n=x; Max-Age=0", url));
  EXPECT_TRUE(s.cookies().empty());
}

TEST_F(HTTPCookieStorageTest, AcceptPolicies) {
  struct Case {
    HTTPCookieAcceptPolicy policy;
    std::optional<std::string> mainDocument;
    bool kept;
  };
  const Case cases[] = {
      {NSHTTPCookieAcceptPolicyAlways, "http://elsewhere.test/", true},
      {NSHTTPCookieAcceptPolicyNever, std::nullopt, false},
      {NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain, "http://www.example.test/", true},
      {NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain, "http://example.test/", true},
      {NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain, "http://elsewhere.test/", false},
      {NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain, std::nullopt, true},
  };
  URL url = u("http://api.example.test/");
  for (const Case& c : cases) {
    // A new store for each row, so a cookie kept by one row cannot make the next one pass.
    HTTPCookieStorage s;
    s.setCookieAcceptPolicy(c.policy);
    std::optional<URL> main;
    if (c.mainDocument) main = u(*c.mainDocument);
    s.setCookiesForURLMainDocumentURL({HTTPCookie::cookieWithSetCookieString("n=v", url)}, url, main);
    EXPECT_EQ(!s.cookies().empty(), c.kept) << c.policy << " " << c.mainDocument.value_or("none");
  }
  // A cookie made for another host is not kept for this URL, whatever the policy.
  HTTPCookieStorage s;
  // The store has the default policy, which accepts everything, so only the host comparison can
  // drop this cookie.
  s.setCookiesForURLMainDocumentURL({HTTPCookie::cookieWithSetCookieString("n=v", u("http://evil.test/"))}, url,
                                    std::nullopt);
  EXPECT_TRUE(s.cookies().empty());
}

}  // namespace
}  // namespace platform
