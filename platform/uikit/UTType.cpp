// The conformance tree of the system types the pasteboards use.
#include "platform/uikit/UTType.h"

#include <cctype>
#include <string>
#include <vector>

namespace platform {
namespace {

// Decides whether one type identifier equals another or descends from it, by walking up a fixed
// table of parents. UTTypeConformsTo turns away empty names and starts the search, and conforms
// recurses through the rows that find returns. Names are compared through UTTypeEqual, so letter
// case does not matter.
struct Parent {
  const char* type;
  std::vector<const char*> parents;
};

const std::vector<Parent>& tree() {
  // kUTTypeItem has no row because it is the root.
  static const std::vector<Parent> t{
      {kUTTypeContent, {kUTTypeItem}},
      {kUTTypeData, {kUTTypeItem}},
      {kUTTypeText, {kUTTypeData, kUTTypeContent}},
      {kUTTypePlainText, {kUTTypeText}},
      {kUTTypeUTF8PlainText, {kUTTypePlainText}},
      {kUTTypeUTF16PlainText, {kUTTypePlainText}},
      {kUTTypeURL, {kUTTypeData}},
      {kUTTypeFileURL, {kUTTypeURL}},
      {kUTTypeImage, {kUTTypeData, kUTTypeContent}},
      {kUTTypePNG, {kUTTypeImage}},
      {kUTTypeJPEG, {kUTTypeImage}},
      {kUTTypeTIFF, {kUTTypeImage}},
  };
  return t;
}

const Parent* find(std::string_view type) {
  for (const auto& p : tree()) {
    if (UTTypeEqual(p.type, type)) return &p;
  }
  return nullptr;
}

bool conforms(std::string_view type, std::string_view to, int depth) {
  if (UTTypeEqual(type, to)) return true;
  if (depth > 16) return false;  // the tree is shallow; this only guards against a bad table
  const Parent* p = find(type);
  // Equality was tested above, so a type without a row conforms only to itself.
  if (p == nullptr) return false;
  // A type can have two parents: public.text reaches public.content only after the branch through
  // public.data has failed.
  for (const char* parent : p->parents) {
    if (conforms(parent, to, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool UTTypeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for the negative values a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool UTTypeConformsTo(std::string_view type, std::string_view conformsTo) {
  // Without this, two empty names would compare equal and conform.
  if (type.empty() || conformsTo.empty()) return false;
  return conforms(type, conformsTo, 0);
}

}  // namespace platform
