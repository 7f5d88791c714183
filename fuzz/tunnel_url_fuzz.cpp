// Fuzzes the tunnel-URL and referer-URL builders with arbitrary request URL, referer and gateway
// host texts, split at NULs in that order. A tunnel URL is either refused or has the gateway
// host, port 443, no user info, and exactly the request's path and query; a URL moved to a
// referer keeps the request's path and query and carries no user info of the request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Configurations/ZPTunnelingConfig.h"
#include "fuzz/FuzzDevice.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "platform/foundation/URL.h"

namespace {

std::string_view nextPiece(std::string_view& rest) {
  std::size_t split = rest.find('\0');
  std::string_view piece = rest.substr(0, split);
  rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (fuzz_support::startFuzzDevice("tunnel-url"), true);
  (void)started;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view urlText = nextPiece(rest);
  const std::string_view referer = nextPiece(rest);
  const std::string_view gateway = nextPiece(rest);
  auto url = platform::URL::URLWithString(urlText);
  if (!url) return 0;

  zephra::ZPTunnelingURLProtocol protocol;
  platform::PropertyList::Dictionary warden{{zephra::kExternalHostnameKey, std::string(gateway)},
                                            {zephra::kExternalPortKey, 8443LL}};
  if (auto tunnel = protocol.redirectedURLWardenInfo(*url, warden)) {
    if (tunnel->scheme() != "https" || tunnel->port() != 443) __builtin_trap();
    if (!tunnel->host() || *tunnel->host() != gateway) __builtin_trap();
    if (tunnel->user() || tunnel->password()) __builtin_trap();
    if (tunnel->percentEncodedPath() != url->percentEncodedPath() || tunnel->query() != url->query()) __builtin_trap();
  }

  const std::string moved = protocol.urlWithRefererHostWithReferer(*url, std::string(referer));
  auto refererURL = platform::URL::URLWithString(referer);
  if (refererURL && refererURL->host()) {
    auto out = platform::URL::URLWithString(moved);
    if (out) {
      if (out->percentEncodedPath() != url->percentEncodedPath() || out->query() != url->query()) __builtin_trap();
      if (out->user() || out->password()) __builtin_trap();
    }
  } else if (moved != url->absoluteString()) {
    __builtin_trap();
  }
  platform::SystemLog::clearCapture();
  return 0;
}
