// Fuzzes redirect targets: a Location value is resolved against the request's URL and turned
// into the next request. The target is always an http or https URL with a host that parses
// again from its own text, and credentials never follow a redirect to another origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/urlloading/BuiltInHTTPLoader.h"
#include "platform/urlloading/HTTPParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto base = platform::URL::URLWithString("https://origin.test/dir/page?q=1#top");
  const std::string_view location(reinterpret_cast<const char*>(data + 1), size - 1);
  auto target = platform::resolveRedirectLocation(location, *base);
  if (target) {
    std::string scheme = target->scheme();
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "http" && scheme != "https") __builtin_trap();
    if (!target->host() || target->host()->empty()) __builtin_trap();
    if (!platform::URL::URLWithString(target->absoluteString())) __builtin_trap();
  }
  static const int statuses[] = {301, 302, 303, 307, 308, 300, 200};
  platform::HTTPHeaderFields fields;
  if (!fields.setValue("Location", location)) return 0;
  auto response = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
      *base, statuses[data[0] % 7], "HTTP/1.1", fields);
  auto request = platform::MutableURLRequest::requestWithURL(*base);
  request->setHTTPMethod(data[0] & 0x80 ? "POST" : "GET");
  request->setValueForHTTPHeaderField("Bearer secret", "Authorization");
  request->setValueForHTTPHeaderField("a=1", "Cookie");
  auto next = platform::BuiltInHTTPLoader::redirectRequest(*request, *response);
  if (!next) return 0;
  if (next->url().host() != base->host() || next->url().scheme() != base->scheme() ||
      next->url().port() != base->port()) {
    if (next->valueForHTTPHeaderField("Authorization") || next->valueForHTTPHeaderField("Cookie")) __builtin_trap();
  }
  return 0;
}
