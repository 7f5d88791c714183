// Display name lookup.
#include "NSBundle+Zephra.h"

namespace zephra {

// Takes the first key whose value is a string, so a display name of another type falls through to
// the bundle name.
std::optional<std::string> nvzpGetBundleDisplayName(const platform::Bundle& bundle) {
  const auto info = bundle.infoDictionary();
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = info.find(key);
    if (it != info.end() && it->second.asString() != nullptr) return *it->second.asString();
  }
  return std::nullopt;
}

}  // namespace zephra
