// Dictionaries in secure files.
#include "securedata/NSDictionary+ZPSecureFile.h"

#include "securedata/ZPSecureCollectionFile.h"

namespace zephra::NSDictionary {

namespace {
// Stores and loads dictionaries in secure files by handing each call to the securecollection
// helpers; nothing is kept between calls. The two namespaces hold the same functions with the same
// bodies, so a change in one has to be repeated in the other to keep them alike. Loading comes in
// two forms: the dictionaryWith functions pass on the property list the helper yields, while the
// initWith functions request a dictionary and unwrap it. Writing goes the other way and wraps the
// dictionary in a property list first. The flag goes to the URL helpers and makes a URL that is
// not a file URL an error rather than a silent failure.
constexpr bool kReportsNonFileURL = true;
}

// No type is requested here, so the result stays a PropertyList and the caller has to test for a
// dictionary before using it as one.
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error) {
  return securecollection::read(path, error);
}
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error) {
  return securecollection::readURL(url, kReportsNonFileURL, error);
}
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error) {
  std::optional<platform::PropertyList> o = securecollection::readOfType(path, platform::PropertyList::PlistDictionary, error);
  if (!o) return std::nullopt;
  // The dereference has no test of its own: it relies on readOfType yielding a value only when
  // that value is a dictionary. Moving out of the local is fine because it is discarded on return.
  return std::move(*o->asDictionary());
}
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error) {
  std::optional<platform::PropertyList> o =
      securecollection::readURLOfType(url, platform::PropertyList::PlistDictionary, kReportsNonFileURL, error);
  if (!o) return std::nullopt;
  return std::move(*o->asDictionary());
}
bool writeToSecureFile(const platform::PropertyList::Dictionary& self, const std::string& path, bool atomically,
                       platform::ErrorOut error) {
  return securecollection::write(platform::PropertyList(self), path, atomically, error);
}
bool writeToSecureURL(const platform::PropertyList::Dictionary& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error) {
  return securecollection::writeURL(platform::PropertyList(self), url, atomically, kReportsNonFileURL, error);
}

}  // namespace zephra::NSDictionary

namespace zephra::NSMutableDictionary {

namespace {
// Separate from the constant of the same name above, which belongs to the other namespace;
// changing one leaves the other as it was.
constexpr bool kReportsNonFileURL = true;
}

std::optional<platform::PropertyList> dictionaryWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error) {
  return securecollection::read(path, error);
}
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error) {
  return securecollection::readURL(url, kReportsNonFileURL, error);
}
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error) {
  std::optional<platform::PropertyList> o = securecollection::readOfType(path, platform::PropertyList::PlistDictionary, error);
  if (!o) return std::nullopt;
  return std::move(*o->asDictionary());
}
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error) {
  std::optional<platform::PropertyList> o =
      securecollection::readURLOfType(url, platform::PropertyList::PlistDictionary, kReportsNonFileURL, error);
  if (!o) return std::nullopt;
  return std::move(*o->asDictionary());
}
bool writeToSecureFile(const platform::PropertyList::Dictionary& self, const std::string& path, bool atomically,
                       platform::ErrorOut error) {
  return securecollection::write(platform::PropertyList(self), path, atomically, error);
}
bool writeToSecureURL(const platform::PropertyList::Dictionary& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error) {
  return securecollection::writeURL(platform::PropertyList(self), url, atomically, kReportsNonFileURL, error);
}

}  // namespace zephra::NSMutableDictionary
