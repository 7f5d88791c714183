// Cookie parsing and matching after RFC 6265, sections 5.1 to 5.4.
#include "platform/urlloading/HTTPCookie.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>

#include "platform/foundation/Clock.h"

namespace platform {
namespace {

// Shared by both cookie factories, which take a number only after every check has passed, so
// refused cookies use none up. Being atomic, it gives cookies made on different threads distinct
// numbers, starting at 1.
std::atomic<uint64_t> gCreationOrder{0};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the caller's text and lives no longer than it does.
std::string_view trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tab is let through, and so are bytes from 0x80 up: without the unsigned cast these could be
// negative and count as below 0x20.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool isSecureScheme(const URL& url) { return lower(url.scheme()) == "https"; }

std::string requestPath(const URL& url) {
  std::string p = url.percentEncodedPath();
  return p.empty() ? std::string("/") : p;
}

// A Domain attribute's value becomes the cookie's domain, or the cookie is refused (nothing).
// An empty result means "host-only".
std::optional<std::string> effectiveDomain(std::string_view attribute, const std::string& host) {
  // ".Example.COM" becomes "example.com". A value made only of dots ends up empty and so means
  // host-only, while "example.com." is refused for its trailing dot.
  std::string d = lower(attribute);
  while (!d.empty() && d.front() == '.') d.erase(d.begin());
  if (!d.empty() && d.back() == '.') return std::nullopt;
  if (d.empty()) return std::string();
  // Tested before the single-label rule, so a host such as "localhost" may name itself. An IP
  // address naming itself gives a host-only cookie, as addresses have no subdomains.
  if (d == host) return cookie_rules::isIPAddress(host) ? std::string() : d;
  if (cookie_rules::isIPAddress(host)) return std::nullopt;
  // A single label is a top-level domain: never a cookie domain of its own.
  if (d.find('.') == std::string::npos) return std::nullopt;
  // Host "a.example.com" may set "example.com", but not the other way round, nor a sibling such as
  // "b.example.com".
  if (!cookie_rules::domainMatches(host, d)) return std::nullopt;
  return d;
}

// Raw attributes before any check against the URL. An empty optional means absent or unusable;
// when an attribute is repeated, the last usable one wins.
struct Parsed {
  std::string name, value;
  std::optional<std::string> domainAttr, pathAttr, sameSite;
  std::optional<double> expires, maxAgeExpiry;
  bool secure = false, httpOnly = false;
};

// Control characters, a missing "=" or an empty name refuse the whole cookie. A bad attribute is
// merely ignored, and an empty value is allowed.
std::optional<Parsed> parseSetCookie(std::string_view text) {
  if (hasControl(text)) return std::nullopt;
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Parsed p;
  // The split is at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
  p.name = std::string(trimWS(pair.substr(0, eq)));
  p.value = std::string(trimWS(pair.substr(eq + 1)));
  if (p.name.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // text for ever.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    std::size_t aeq = av.find('=');
    std::string name = lower(trimWS(av.substr(0, aeq)));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trimWS(av.substr(aeq + 1));
    if (name == "expires") {
      if (auto d = cookie_rules::parseCookieDate(value)) p.expires = d;
    } else if (name == "max-age") {
      if (value.empty()) continue;
      bool neg = value.front() == '-';
      std::string_view digits = neg ? value.substr(1) : value;
      // Only digits after an optional minus count: "+5", "1.5" and "-" leave the cookie without
      // this Max-Age but otherwise intact.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // from_chars leaves n at 0 on overflow, which the next step would take for "expire now". A
      // huge number has to mean a far future instead.
      if (ec == std::errc::result_out_of_range) n = INT64_MAX / 2;
      (void)ptr;
      double now = Clock::now();
      // Turned into an absolute time: 60 read at time 1000 gives 1060. Zero or a negative number
      // gives 0.0, the epoch, which is long past.
      p.maxAgeExpiry = (neg || n == 0) ? 0.0 : now + static_cast<double>(std::min<int64_t>(n, INT64_MAX / 2));
    } else if (name == "domain") {
      p.domainAttr = std::string(value);
    } else if (name == "path") {
      p.pathAttr = std::string(value);
    } else if (name == "secure") {
      p.secure = true;
    } else if (name == "httponly") {
      p.httpOnly = true;
    } else if (name == "samesite") {
      p.sameSite = std::string(value);
    }
  }
  return p;
}

// Only the first three letters count, in any case, so "September" gives 8. The index starts at 0,
// as tm_mon expects; -1 means no month.
int monthIndex(std::string_view token) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return -1;
  std::string t = lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (t == months[i]) return i;
  }
  return -1;
}

// The colon (0x3a) is left out so that "08:49:37" stays one token, whereas "-" is a delimiter and
// splits "06-Nov-94" into three.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Leading digits of a token (at least min, at most max); -1 when it does not fit.
int leadingNumber(std::string_view t, std::size_t min, std::size_t max, std::size_t* used = nullptr) {
  // The whole run of digits is counted before the limits are applied, so "123" with max 2 fails
  // instead of being read as 12. `used` is written only on success.
  std::size_t n = 0;
  while (n < t.size() && std::isdigit(static_cast<unsigned char>(t[n]))) ++n;
  if (n < min || n > max) return -1;
  if (used != nullptr) *used = n;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

}  // namespace

namespace cookie_rules {

// Brackets come off so that isIPAddress can recognise an IPv6 host, and trailing dots so that
// "example.com." equals "example.com". An empty result means the URL has no usable host, which
// callers must test for.
std::string canonicalHost(const URL& url) {
  auto h = url.host();
  if (!h) return std::string();
  std::string host = lower(*h);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Expects IPv6 without brackets. The copy supplies the terminating zero inet_pton needs, and the
// buffer is sized for the larger of the two address kinds.
bool isIPAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Compares bytes, so both sides must already be in lower case. The dot test keeps "badexample.com"
// from matching "example.com": the character before the suffix is "d". Addresses match only when
// equal, never by suffix.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  if (isIPAddress(host)) return false;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only up to a path boundary: "/docs" matches "/docs/a" but not "/docsearch", and
// "/docs/" does not match "/docs".
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.size() > cookiePath.size() && requestPath.substr(0, cookiePath.size()) == cookiePath) {
    return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
  }
  return false;
}

// Cuts at the last slash: "/a/b" and "/a/" both give "/a", while "/a" gives "/".
std::string defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// Each token fills the first field still open that it fits, tried in the order time, day, month,
// year. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit nothing and are passed over; the
// result is 784111777 seconds since 1970.
std::optional<double> parseCookieDate(std::string_view text) {
  int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (hour < 0) {
      // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, anything after it ignored.
      std::size_t a = 0, b = 0, c = 0;
      int h = leadingNumber(token, 1, 2, &a);
      if (h >= 0 && a < token.size() && token[a] == ':') {
        std::string_view r = token.substr(a + 1);
        int m = leadingNumber(r, 1, 2, &b);
        if (m >= 0 && b < r.size() && r[b] == ':') {
          std::string_view r2 = r.substr(b + 1);
          int s = leadingNumber(r2, 1, 2, &c);
          if (s >= 0 && (c == r2.size() || !std::isdigit(static_cast<unsigned char>(r2[c])))) {
            hour = h;
            minute = m;
            second = s;
            continue;
          }
        }
      }
    }
    // Tried before the year, so the first one- or two-digit number is always the day: "06-Nov-94"
    // works, but "94-Nov-06" takes 94 as the day and is refused below.
    if (day < 0) {
      std::size_t used = 0;
      int d = leadingNumber(token, 1, 2, &used);
      if (d >= 0 && (used == token.size() || !std::isdigit(static_cast<unsigned char>(token[used])))) {
        day = d;
        continue;
      }
    }
    if (month < 0) {
      int m = monthIndex(token);
      if (m >= 0) {
        month = m;
        continue;
      }
    }
    if (year < 0) {
      std::size_t used = 0;
      int y = leadingNumber(token, 2, 4, &used);
      if (y >= 0 && (used == token.size() || !std::isdigit(static_cast<unsigned char>(token[used])))) {
        year = y;
        continue;
      }
    }
  }
  // Minute and second need no test because they are set together with the hour.
  if (hour < 0 || day < 0 || month < 0 || year < 0) return std::nullopt;
  // 94 becomes 1994 and 25 becomes 2025. A three-digit year stays as it is and fails the 1601
  // limit.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static const int daysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` starts at 0 here. The table grants February 29 days, and the leap-year test then
  // settles whether the 29th exists.
  if (day > daysIn[month]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone; a zone named in the text has no
  // effect.
  return static_cast<double>(timegm(&tm));
}

}  // namespace cookie_rules

std::shared_ptr<HTTPCookie> HTTPCookie::cookieWithProperties(const HTTPCookieProperties& p) {
  // A ";" or a control character in the name or value would corrupt the Cookie header that is
  // later built from them, and "=" in a name would move the split.
  if (p.name.empty() || hasControl(p.name) || hasControl(p.value) || p.name.find_first_of("=;") != std::string::npos ||
      p.value.find(';') != std::string::npos || hasControl(p.domain) || hasControl(p.path)) {
    return nullptr;
  }
  std::string host = p.originURL ? cookie_rules::canonicalHost(*p.originURL) : std::string();
  std::shared_ptr<HTTPCookie> c(new HTTPCookie());
  std::string domain = lower(p.domain);
  // The spelling decides the scope: empty takes the origin's host, a leading dot covers subdomains
  // too, and a bare name is host-only. Without an origin URL an empty domain is refused, and a
  // given one is not compared with any host.
  if (domain.empty()) {
    if (host.empty()) return nullptr;
    c->domain_ = host;
    c->hostOnly_ = true;
  } else if (domain.front() == '.') {
    std::string bare = domain.substr(1);
    if (bare.empty() || bare.find('.') == std::string::npos) return nullptr;
    if (!host.empty() && !cookie_rules::domainMatches(host, bare)) return nullptr;
    c->domain_ = domain;
    c->hostOnly_ = false;
  } else {
    if (!host.empty() && host != domain) return nullptr;
    c->domain_ = domain;
    c->hostOnly_ = true;
  }
  if (p.secure && p.originURL && !isSecureScheme(*p.originURL)) return nullptr;
  c->name_ = p.name;
  c->value_ = p.value;
  c->path_ = p.path.empty() || p.path.front() != '/' ? std::string("/") : p.path;
  c->expires_ = p.expiresDate;
  c->secure_ = p.secure;
  c->httpOnly_ = p.httpOnly;
  c->sameSite_ = p.sameSitePolicy;
  c->creationOrder_ = ++gCreationOrder;
  return c;
}

std::shared_ptr<HTTPCookie> HTTPCookie::cookieWithSetCookieString(std::string_view setCookie, const URL& url) {
  std::string host = cookie_rules::canonicalHost(url);
  if (host.empty()) return nullptr;
  auto parsed = parseSetCookie(setCookie);
  if (!parsed) return nullptr;
  std::shared_ptr<HTTPCookie> c(new HTTPCookie());
  c->name_ = parsed->name;
  c->value_ = parsed->value;
  if (parsed->domainAttr) {
    // Nothing refuses the cookie, while an empty string accepts it as host-only. Otherwise the dot
    // is put back: "example.com" is stored as ".example.com".
    auto d = effectiveDomain(*parsed->domainAttr, host);
    if (!d) return nullptr;
    if (d->empty()) {
      c->domain_ = host;
      c->hostOnly_ = true;
    } else {
      c->domain_ = "." + *d;
      c->hostOnly_ = false;
    }
  } else {
    c->domain_ = host;
    c->hostOnly_ = true;
  }
  // A path that does not start with "/" is treated as missing, and the default comes from the
  // directory of the request URL.
  if (parsed->pathAttr && !parsed->pathAttr->empty() && parsed->pathAttr->front() == '/') {
    c->path_ = *parsed->pathAttr;
  } else {
    c->path_ = cookie_rules::defaultPath(requestPath(url));
  }
  if (parsed->secure && !isSecureScheme(url)) return nullptr;
  c->secure_ = parsed->secure;
  c->httpOnly_ = parsed->httpOnly;
  c->sameSite_ = parsed->sameSite;
  // Max-Age beats Expires whatever their order in the header. With neither, the cookie has no
  // expiry and lasts for the session.
  c->expires_ = parsed->maxAgeExpiry ? parsed->maxAgeExpiry : parsed->expires;
  c->creationOrder_ = ++gCreationOrder;
  return c;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookie::cookiesWithResponseHeaderFieldsForURL(
    const HTTPHeaderFields& headerFields, const URL& url) {
  std::vector<std::shared_ptr<HTTPCookie>> out;
  auto field = headerFields.value("Set-Cookie");
  if (!field) return out;
  std::string_view all(*field);
  // Split at commas that start a new cookie. A comma right after "expires=<weekday>" belongs
  // to the date.
  std::size_t start = 0;
  // Runs one step past the end so that the last cookie, which no comma follows, goes through the
  // same code.
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && all[i] != ',') continue;
    if (i < all.size()) {
      std::string_view before = all.substr(start, i - start);
      std::size_t semi = before.rfind(';');
      std::string_view attr = trimWS(semi == std::string_view::npos ? std::string_view() : before.substr(semi + 1));
      // In "a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT, b=2" the first comma follows
      // "expires=Sun", all letters, and is skipped. At the second the value holds digits, so the
      // cookie ends there.
      if (attr.size() > 8 && lower(attr.substr(0, 8)) == "expires=") {
        std::string_view v = trimWS(attr.substr(8));
        if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
          continue;
        }
      }
    }
    std::string_view one = trimWS(all.substr(start, i - start));
    start = i + 1;
    if (one.empty()) continue;
    if (auto c = cookieWithSetCookieString(one, url)) out.push_back(std::move(c));
  }
  return out;
}

// Does no matching, expiry check or sorting: the caller passes the cookies that apply, in the
// order they are to be sent. Two give "a=1; b=2"; none gives no Cookie field at all.
HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies) {
  HTTPHeaderFields f;
  std::string line;
  for (const auto& c : cookies) {
    if (!c) continue;
    if (!line.empty()) line += "; ";
    line += c->name_ + "=" + c->value_;
  }
  if (!line.empty()) f.setValue("Cookie", line);
  return f;
}

// Checks host, scheme and path but not expiry, which is left to the caller.
bool HTTPCookie::matchesURL(const URL& url) const {
  std::string host = cookie_rules::canonicalHost(url);
  if (host.empty()) return false;
  if (hostOnly_) {
    if (host != domain_) return false;
  } else {
    // Domain cookies are stored with their leading dot, which domainMatches does not expect.
    // front() needs a non-empty domain, and both factories see to that.
    std::string_view bare = std::string_view(domain_).substr(domain_.front() == '.' ? 1 : 0);
    if (!cookie_rules::domainMatches(host, bare)) return false;
  }
  if (secure_ && !isSecureScheme(url)) return false;
  return cookie_rules::pathMatches(requestPath(url), path_);
}

// The value is left out, so a cookie with a new value still counts as the same one. The stored dot
// does count: "example.com" and ".example.com" are different cookies.
bool HTTPCookie::hasSameIdentity(const HTTPCookie& o) const {
  return name_ == o.name_ && domain_ == o.domain_ && path_ == o.path_;
}

std::string HTTPCookie::description() const {
  // The value is withheld because cookies often carry session secrets and descriptions tend to end
  // up in logs.
  std::string s = "<NSHTTPCookie name:" + name_ + " value:<redacted> domain:" + domain_ + " path:" + path_;
  s += expires_ ? " expires:" + std::to_string(static_cast<int64_t>(*expires_)) : std::string(" sessionOnly:1");
  if (secure_) s += " secure";
  if (httpOnly_) s += " httpOnly";
  return s + ">";
}

}  // namespace platform
