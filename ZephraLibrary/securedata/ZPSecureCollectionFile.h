// The shared implementation of the dictionary and array secure-file operations: each
// collection is stored as the keyed archive of itself under "root".
#pragma once

#include <optional>
#include <string>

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

}  // namespace zephra::securecollection
