// Fuzzes the response-head reader that the transport feeds line by line: on any bytes it
// ends, stays within its bounds, and a head it completes has a three-digit final status and
// fields whose names and values could never split a header line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/urlloading/HTTPParsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  platform::HTTPResponseHeadParser parser;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (!parser.addLine(line)) return 0;
    if (parser.head()) break;
  }
  const auto& head = parser.head();
  if (!head) return 0;
  if (head->statusCode < 200 || head->statusCode > 999) __builtin_trap();
  if (head->headers.size() > platform::HTTPResponseHeadParser::kMaxFields) __builtin_trap();
  for (const auto& [name, value] : head->headers) {
    if (!platform::isValidHTTPHeaderName(name) || !platform::isValidHTTPHeaderText(value)) __builtin_trap();
  }
  return 0;
}
