// Fuzzes Set-Cookie parsing: whatever a server sends, no cookie is ever made for a domain the
// response's host does not lie in, and no stored name, value, domain or path carries CR, LF
// or NUL. The first byte picks the host the response comes from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"

namespace {

bool hasBreak(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* hosts[] = {"http://www.example.test/a/b", "https://example.test/", "http://127.0.0.1/x",
                                "https://a.b.c.example.test/deep/path/"};
  const std::string urlText = hosts[data[0] % 4];
  const platform::URL url = *platform::URL::URLWithString(urlText);
  const std::string host = platform::cookie_rules::canonicalHost(url);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  platform::HTTPHeaderFields fields;
  std::vector<std::shared_ptr<platform::HTTPCookie>> cookies;
  if (fields.setValue("Set-Cookie", text)) {
    cookies = platform::HTTPCookie::cookiesWithResponseHeaderFieldsForURL(fields, url);
  }
  // The single-cookie reader sees the raw bytes, line breaks included.
  if (auto one = platform::HTTPCookie::cookieWithSetCookieString(text, url)) cookies.push_back(one);

  platform::HTTPCookieStorage storage;
  for (const auto& c : cookies) {
    if (hasBreak(c->name()) || hasBreak(c->value()) || hasBreak(c->domain()) || hasBreak(c->path())) __builtin_trap();
    if (c->isHostOnly()) {
      if (c->domain() != host) __builtin_trap();
    } else {
      if (c->domain().size() < 2 || c->domain()[0] != '.') __builtin_trap();
      if (!platform::cookie_rules::domainMatches(host, std::string_view(c->domain()).substr(1))) __builtin_trap();
    }
    if (c->path().empty() || c->path()[0] != '/') __builtin_trap();
    storage.setCookie(c);
  }
  auto header = platform::HTTPCookie::requestHeaderFieldsWithCookies(storage.cookiesForURL(url));
  if (auto v = header.value("Cookie"); v && hasBreak(*v)) __builtin_trap();
  return 0;
}
