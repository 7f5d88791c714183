// Dictionaries in secure files (NSDictionary and NSMutableDictionary): the file's plaintext is
// the keyed archive of the dictionary under "root". A URL that is not a file URL gives nothing
// (or false) and NSCocoaErrorDomain 262.
#pragma once

#include "platform/foundation/PropertyList.h"
#include "securedata/ZPSecureCollectionFile.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra {

using NSDictionary =
    securecollection::SecureCollectionCategory<platform::PropertyList::Dictionary, /*reportsNonFileURL=*/true>;
using NSMutableDictionary =
    securecollection::SecureCollectionCategory<platform::PropertyList::Dictionary, /*reportsNonFileURL=*/true>;

}  // namespace zephra
