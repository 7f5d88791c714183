// Choosing and encoding the app icon.
#include "ZPAppIcon.h"

#include <memory>

#include "platform/foundation/Bundle.h"
#include "platform/uikit/UIImage.h"

namespace zephra {
namespace {

using platform::PropertyList;

// Accepts null so that lookups can be chained: one missing level turns the whole chain into null.
// The result points into the dictionary, which must outlive it.
const PropertyList* member(const PropertyList::Dictionary* dict, const char* key) {
  if (dict == nullptr) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

const PropertyList::Dictionary* asDict(const PropertyList* p) {
  return p == nullptr ? nullptr : p->asDictionary();
}

}  // namespace

std::vector<std::string> ZPAppIcon::candidateIconNames() {
  // Kept in a local because files points into it until the names are copied out.
  const auto info = platform::Bundle::mainBundle()->infoDictionary();
  const PropertyList* files =
      member(asDict(member(asDict(member(&info, "CFBundleIcons")), "CFBundlePrimaryIcon")),
             "CFBundleIconFiles");
  // Tried only when the nested key is absent. A nested list that is empty or no array still counts
  // as found and leads to the customary names.
  if (files == nullptr) files = member(&info, "CFBundleIconFiles");

  std::vector<std::string> names;
  if (files != nullptr && files->asArray() != nullptr) {
    for (const auto& f : *files->asArray()) {
      // Entries that are not strings are skipped.
      if (f.asString() != nullptr) names.push_back(*f.asString());
    }
  }
  if (names.empty()) {
    names = {"Icon.png",      "Icon@2x.png",    "Icon-72.png",
             "Icon-72@2x.png", "Icon-Small.png", "Icon-Small@2x.png"};
  }
  return names;
}

std::optional<platform::Data> ZPAppIcon::getAppIconData() {
  std::shared_ptr<platform::UIImage> best;
  double bestArea = 0;
  for (const auto& name : candidateIconNames()) {
    auto image = platform::UIImage::imageNamed(name);
    if (!image) continue;
    const auto size = image->size();
    const double area = size.width * size.height;
    // Starting from 0, an image without area is never chosen. Areas come from size(), in points
    // rather than pixels.
    if (area > bestArea) {  // the first of equal areas stays
      best = image;
      bestArea = area;
    }
  }
  if (!best) return std::nullopt;
  if (auto png = platform::UIImagePNGRepresentation(*best)) return png;
  return platform::UIImageJPEGRepresentation(*best, 0.9);
}

}  // namespace zephra
