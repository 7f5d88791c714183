// Object graphs in secure files: the plaintext of such a file is the keyed archive of the
// object under "root".
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra::NSKeyedArchiver {

// Archives the object and writes the archive with the secure data writer (atomically when
// asked).
bool archiveRootObjectToSecureFile(const platform::PropertyList& object, const std::string& path,
                                   platform::ErrorOut error);
bool archiveRootObjectToSecureFile(const platform::PropertyList& object, const std::string& path,
                                   bool atomically, platform::ErrorOut error);

}  // namespace zephra::NSKeyedArchiver

namespace zephra::NSKeyedUnarchiver {

// The object decoded for "root", or nothing with the reader's error. Plaintext that is not a
// keyed archive raises the unarchiver's exception (NSInvalidArgumentException), as it does for
// plain files; an archive without a root gives nothing.
std::optional<platform::PropertyList> unarchiveObjectWithSecureFile(const std::string& path,
                                                                    platform::ErrorOut error);

}  // namespace zephra::NSKeyedUnarchiver
