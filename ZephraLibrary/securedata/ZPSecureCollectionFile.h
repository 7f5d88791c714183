// The shared implementation of the dictionary and array secure-file operations: each
// collection is stored as the keyed archive of itself under "root".
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace zephra::securecollection {

// The unarchived root object of any kind.
std::optional<platform::PropertyList> read(const std::string& path, platform::ErrorOut error);
// A URL that is not a file URL gives nothing, with NSCocoaErrorDomain 262 when asked to.
std::optional<platform::PropertyList> readURL(const platform::URL& url, bool reportNonFileURL,
                                              platform::ErrorOut error);
// The root object when it is of `type`; another kind gives nothing and NSCocoaErrorDomain 4864.
std::optional<platform::PropertyList> readOfType(const std::string& path, platform::PropertyList::Type type,
                                                 platform::ErrorOut error);
std::optional<platform::PropertyList> readURLOfType(const platform::URL& url, platform::PropertyList::Type type,
                                                    bool reportNonFileURL, platform::ErrorOut error);
bool write(const platform::PropertyList& object, const std::string& path, bool atomically,
           platform::ErrorOut error);
bool writeURL(const platform::PropertyList& object, const platform::URL& url, bool atomically,
              bool reportNonFileURL, platform::ErrorOut error);

// The six operations of one collection category (NSArray, NSMutableArray, NSDictionary or
// NSMutableDictionary): the categories differ only by the collection and by whether a URL
// that is not a file URL is reported with an error.
template <class Collection, bool kReportsNonFileURL>
struct SecureCollectionCategory {
  static constexpr bool kIsArray = std::is_same_v<Collection, platform::PropertyList::Array>;
  static_assert(kIsArray || std::is_same_v<Collection, platform::PropertyList::Dictionary>);
  static constexpr platform::PropertyList::Type kType =
      kIsArray ? platform::PropertyList::PlistArray : platform::PropertyList::PlistDictionary;

  // The unarchived object (not checked for its kind), or nothing with the reader's error.
  static std::optional<platform::PropertyList> arrayWithContentsOfSecureFile(const std::string& path,
                                                                             platform::ErrorOut error)
    requires kIsArray
  {
    return read(path, error);
  }
  static std::optional<platform::PropertyList> arrayWithContentsOfSecureURL(const platform::URL& url,
                                                                            platform::ErrorOut error)
    requires kIsArray
  {
    return readURL(url, kReportsNonFileURL, error);
  }
  static std::optional<platform::PropertyList> dictionaryWithContentsOfSecureFile(const std::string& path,
                                                                                  platform::ErrorOut error)
    requires(!kIsArray)
  {
    return read(path, error);
  }
  static std::optional<platform::PropertyList> dictionaryWithContentsOfSecureURL(const platform::URL& url,
                                                                                 platform::ErrorOut error)
    requires(!kIsArray)
  {
    return readURL(url, kReportsNonFileURL, error);
  }
  // The collection read back; nothing when it cannot be read or the file holds another kind.
  static std::optional<Collection> initWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error) {
    return collectionOf(readOfType(path, kType, error));
  }
  static std::optional<Collection> initWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error) {
    return collectionOf(readURLOfType(url, kType, kReportsNonFileURL, error));
  }
  static bool writeToSecureFile(const Collection& self, const std::string& path, bool atomically,
                                platform::ErrorOut error) {
    return write(platform::PropertyList(self), path, atomically, error);
  }
  static bool writeToSecureURL(const Collection& self, const platform::URL& url, bool atomically,
                               platform::ErrorOut error) {
    return writeURL(platform::PropertyList(self), url, atomically, kReportsNonFileURL, error);
  }

 private:
  static std::optional<Collection> collectionOf(std::optional<platform::PropertyList> object) {
    if (!object) return std::nullopt;
    if constexpr (kIsArray) {
      return std::move(*object->asArray());
    } else {
      return std::move(*object->asDictionary());
    }
  }
};

}  // namespace zephra::securecollection
