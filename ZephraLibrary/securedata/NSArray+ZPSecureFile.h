// Arrays in secure files (NSArray and NSMutableArray): the file's plaintext is the keyed
// archive of the array under "root". A URL that is not a file URL gives nothing (or false):
// with NSCocoaErrorDomain 262 for NSMutableArray, without an error object for NSArray.
#pragma once

#include "platform/foundation/PropertyList.h"
#include "securedata/ZPSecureCollectionFile.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra {

using NSArray =
    securecollection::SecureCollectionCategory<platform::PropertyList::Array, /*reportsNonFileURL=*/false>;
using NSMutableArray =
    securecollection::SecureCollectionCategory<platform::PropertyList::Array, /*reportsNonFileURL=*/true>;

}  // namespace zephra
