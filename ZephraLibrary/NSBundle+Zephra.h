// The app's display name from a bundle's Info.plist.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"

namespace zephra {

// "CFBundleDisplayName", else "CFBundleName"; nothing when the Info.plist has neither.
std::optional<std::string> nvzpGetBundleDisplayName(const platform::Bundle& bundle);

}  // namespace zephra
