// Fuzzes the reader of WWW-Authenticate and Proxy-Authenticate values: it must end on any
// text, give schemes that are tokens, and never produce more challenges or parameters than
// its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/urlloading/HTTPParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto challenges = platform::parseAuthenticateHeader(text);
  if (challenges.size() > 64) __builtin_trap();
  for (const auto& c : challenges) {
    if (c.scheme.empty() || !platform::isValidHTTPHeaderName(c.scheme)) __builtin_trap();
    if (c.params.size() > 32) __builtin_trap();
    (void)c.realm();
    (void)platform::authenticationMethodForScheme(c.scheme);
  }
  return 0;
}
