// Dictionaries in secure files (NSDictionary and NSMutableDictionary): the file's plaintext is
// the keyed archive of the dictionary under "root". A URL that is not a file URL gives nothing
// (or false) and NSCocoaErrorDomain 262.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra::NSDictionary {

// The unarchived object (not checked for its class), or nothing with the reader's error.
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error);
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error);
// The collection read back; nothing when it cannot be read or the file holds another kind.
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error);
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error);
bool writeToSecureFile(const platform::PropertyList::Dictionary& self, const std::string& path, bool atomically,
                       platform::ErrorOut error);
bool writeToSecureURL(const platform::PropertyList::Dictionary& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error);

}  // namespace zephra::NSDictionary

namespace zephra::NSMutableDictionary {

// The unarchived object (not checked for its class), or nothing with the reader's error.
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error);
std::optional<platform::PropertyList> dictionaryWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error);
// The collection read back; nothing when it cannot be read or the file holds another kind.
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error);
std::optional<platform::PropertyList::Dictionary> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error);
bool writeToSecureFile(const platform::PropertyList::Dictionary& self, const std::string& path, bool atomically,
                       platform::ErrorOut error);
bool writeToSecureURL(const platform::PropertyList::Dictionary& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error);

}  // namespace zephra::NSMutableDictionary
