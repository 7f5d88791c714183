// The app's icon as image data, for the management client: the largest of the icon files
// that the Info.plist names (or of the customary names), as PNG, else JPEG.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace zephra {

class ZPAppIcon {
 public:
  static std::optional<platform::Data> getAppIconData();

  // The candidate names: CFBundleIcons/CFBundlePrimaryIcon/CFBundleIconFiles, else the
  // top-level CFBundleIconFiles, else (missing or empty) the six customary names.
  static std::vector<std::string> candidateIconNames();

  ZPAppIcon() = delete;
};

}  // namespace zephra
