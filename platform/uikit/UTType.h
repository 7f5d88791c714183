// Uniform type identifiers: the few system types the pasteboards use and the conformance tree
// between them ("public.utf8-plain-text" is a kind of "public.plain-text", which is a kind of
// "public.text"). Types the table does not know conform only to themselves.
#pragma once

#include <string_view>

namespace platform {

inline constexpr const char* kUTTypeItem = "public.item";
inline constexpr const char* kUTTypeContent = "public.content";
inline constexpr const char* kUTTypeData = "public.data";
inline constexpr const char* kUTTypeText = "public.text";
inline constexpr const char* kUTTypePlainText = "public.plain-text";
inline constexpr const char* kUTTypeUTF8PlainText = "public.utf8-plain-text";
inline constexpr const char* kUTTypeUTF16PlainText = "public.utf16-plain-text";
inline constexpr const char* kUTTypeURL = "public.url";
inline constexpr const char* kUTTypeFileURL = "public.file-url";
inline constexpr const char* kUTTypeImage = "public.image";
inline constexpr const char* kUTTypePNG = "public.png";
inline constexpr const char* kUTTypeJPEG = "public.jpeg";
inline constexpr const char* kUTTypeTIFF = "public.tiff";

// Type identifiers compare without letter case.
bool UTTypeEqual(std::string_view a, std::string_view b);
// Whether `type` is `conformsTo` or one of its descendants in the tree.
bool UTTypeConformsTo(std::string_view type, std::string_view conformsTo);

}  // namespace platform
