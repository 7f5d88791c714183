// Which system line the library runs on: version texts compared part by part as numbers, so
// that "10.0" is above "9.3" and "8" equals "8.0". A part that is not a number counts as 0.
#pragma once

#include <string_view>

namespace zephra {

// Below zero when `a` is below `b`, zero when they are equal, above zero otherwise.
int compareVersionStrings(std::string_view a, std::string_view b);

// The device's system version (UIDevice) is `version` or later.
bool systemVersionIsAtLeast(std::string_view version);

}  // namespace zephra
