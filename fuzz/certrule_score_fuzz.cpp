// Fuzzes the scoring of client-certificate rules with arbitrary rule texts and request pieces, as
// app settings and requests bring them. Input: scheme, host, path and rule text, split at NULs
// (missing pieces are empty). A score is 0 or covers the whole host and a prefix of the path, so
// it never exceeds their lengths together; nothing may crash, and a rule's host pattern is
// searched under the regular expressions' time limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzDevice.h"
#include "interception/ZPCertTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (fuzz_support::startFuzzDevice("certrule-score"), true);
  (void)started;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (int i = 0; i < 3; ++i) {
    std::size_t split = rest.find('\0');
    pieces.emplace_back(rest.substr(0, split));
    rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  }
  const std::string rule(rest);
  auto tools = zephra::ZPCertTools::sharedInstance();
  uint64_t score =
      tools->scoreMatchBetweenRequestSchemeRequestHostRequestPathAndMatchingRule(pieces[0], pieces[1], pieces[2], rule);
  if (score > pieces[1].size() + pieces[2].size() + 1) __builtin_trap();
  platform::SystemLog::clearCapture();
  return 0;
}
