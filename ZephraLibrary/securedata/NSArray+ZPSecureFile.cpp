// Arrays in secure files.
#include "securedata/NSArray+ZPSecureFile.h"

#include "securedata/ZPSecureCollectionFile.h"

namespace zephra::NSArray {

namespace {
// Makes a URL that is not a file URL fail without filling in the error. The constant lives in an
// unnamed namespace inside NSArray, so the like-named functions of NSMutableArray use their own
// value.
constexpr bool kReportsNonFileURL = false;
}

// Names no expected type and so returns a general PropertyList; a caller has to check that it
// holds an array.
std::optional<platform::PropertyList> arrayWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error) {
  return securecollection::read(path, error);
}
std::optional<platform::PropertyList> arrayWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error) {
  return securecollection::readURL(url, kReportsNonFileURL, error);
}
// Asks for an array explicitly, so a file holding another type gives nothing, as a failed read
// does.
std::optional<platform::PropertyList::Array> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error) {
  std::optional<platform::PropertyList> o = securecollection::readOfType(path, platform::PropertyList::PlistArray, error);
  if (!o) return std::nullopt;
  // The pointer is used without a check because readOfType was asked for arrays only. The list is
  // local, so its array can be moved out without copying the elements.
  return std::move(*o->asArray());
}
std::optional<platform::PropertyList::Array> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error) {
  std::optional<platform::PropertyList> o =
      securecollection::readURLOfType(url, platform::PropertyList::PlistArray, kReportsNonFileURL, error);
  if (!o) return std::nullopt;
  // Relies on the type requested above, as in the path version.
  return std::move(*o->asArray());
}
// The writer takes a PropertyList, so the array is wrapped in a temporary one and self stays
// unchanged.
bool writeToSecureFile(const platform::PropertyList::Array& self, const std::string& path, bool atomically,
                       platform::ErrorOut error) {
  return securecollection::write(platform::PropertyList(self), path, atomically, error);
}
bool writeToSecureURL(const platform::PropertyList::Array& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error) {
  return securecollection::writeURL(platform::PropertyList(self), url, atomically, kReportsNonFileURL, error);
}

}  // namespace zephra::NSArray

namespace zephra::NSMutableArray {

namespace {
// The one difference from NSArray: here a URL that is not a file URL also fills in the error.
constexpr bool kReportsNonFileURL = true;
}

// A path has no scheme to reject, so the flag plays no part and this matches the NSArray function.
std::optional<platform::PropertyList> arrayWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error) {
  return securecollection::read(path, error);
}
std::optional<platform::PropertyList> arrayWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error) {
  return securecollection::readURL(url, kReportsNonFileURL, error);
}
std::optional<platform::PropertyList::Array> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error) {
  std::optional<platform::PropertyList> o = securecollection::readOfType(path, platform::PropertyList::PlistArray, error);
  if (!o) return std::nullopt;
  // The reader has already enforced the array type, so the pointer is not null here.
  return std::move(*o->asArray());
}
// Nothing can mean a URL that is not a file URL, a failed read or a different type; the error, if
// the caller passed one, tells them apart.
std::optional<platform::PropertyList::Array> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error) {
  std::optional<platform::PropertyList> o =
      securecollection::readURLOfType(url, platform::PropertyList::PlistArray, kReportsNonFileURL, error);
  if (!o) return std::nullopt;
  return std::move(*o->asArray());
}
bool writeToSecureFile(const platform::PropertyList::Array& self, const std::string& path, bool atomically,
                       platform::ErrorOut error) {
  return securecollection::write(platform::PropertyList(self), path, atomically, error);
}
// Returns false with an error for a URL that is not a file URL, where the NSArray version returns
// false alone.
bool writeToSecureURL(const platform::PropertyList::Array& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error) {
  return securecollection::writeURL(platform::PropertyList(self), url, atomically, kReportsNonFileURL, error);
}

}  // namespace zephra::NSMutableArray
