// Arrays in secure files (NSArray and NSMutableArray): the file's plaintext is the keyed
// archive of the array under "root". A URL that is not a file URL gives nothing (or false):
// with NSCocoaErrorDomain 262 for NSMutableArray, without an error object for NSArray.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra::NSArray {

// The unarchived object (not checked for its class), or nothing with the reader's error.
std::optional<platform::PropertyList> arrayWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error);
std::optional<platform::PropertyList> arrayWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error);
// The collection read back; nothing when it cannot be read or the file holds another kind.
std::optional<platform::PropertyList::Array> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error);
std::optional<platform::PropertyList::Array> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error);
bool writeToSecureFile(const platform::PropertyList::Array& self, const std::string& path, bool atomically,
                       platform::ErrorOut error);
bool writeToSecureURL(const platform::PropertyList::Array& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error);

}  // namespace zephra::NSArray

namespace zephra::NSMutableArray {

// The unarchived object (not checked for its class), or nothing with the reader's error.
std::optional<platform::PropertyList> arrayWithContentsOfSecureFile(const std::string& path, platform::ErrorOut error);
std::optional<platform::PropertyList> arrayWithContentsOfSecureURL(const platform::URL& url, platform::ErrorOut error);
// The collection read back; nothing when it cannot be read or the file holds another kind.
std::optional<platform::PropertyList::Array> initWithContentsOfSecureFile(const std::string& path,
                                                                      platform::ErrorOut error);
std::optional<platform::PropertyList::Array> initWithContentsOfSecureURL(const platform::URL& url,
                                                                     platform::ErrorOut error);
bool writeToSecureFile(const platform::PropertyList::Array& self, const std::string& path, bool atomically,
                       platform::ErrorOut error);
bool writeToSecureURL(const platform::PropertyList::Array& self, const platform::URL& url, bool atomically,
                      platform::ErrorOut error);

}  // namespace zephra::NSMutableArray
