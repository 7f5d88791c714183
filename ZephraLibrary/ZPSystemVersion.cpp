// Version comparison over the device's system version.
#include "ZPSystemVersion.h"

#include <algorithm>
#include <vector>

#include "platform/foundation/NumberParsing.h"
#include "platform/uikit/UIDevice.h"

namespace zephra {
namespace {

// Cuts at each dot, so "9.3.1" gives {9, 3, 1}. A trailing dot adds no part, because the rest is
// then empty and the loop ends; an empty text gives no parts.
std::vector<long> versionParts(std::string_view v) {
  std::vector<long> parts;
  while (!v.empty()) {
    const auto dot = v.find('.');
    parts.push_back(platform::parseWholeNumber<long>(v.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

int compareVersionStrings(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  // Unpadded, {8} would rank below {8, 0}, since a vector that is a prefix of another compares as
  // smaller.
  pa.resize(n, 0);
  pb.resize(n, 0);
  if (pa < pb) return -1;
  return pa == pb ? 0 : 1;
}

bool systemVersionIsAtLeast(std::string_view version) {
  return compareVersionStrings(platform::UIDevice::currentDevice().systemVersion(), version) >= 0;
}

}  // namespace zephra
