// Error objects of the secure-file interface: the library's error domain and the mapping from
// the secure-file layer's errno values.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/foundation/Error.h"

namespace zephra {

#ifndef ZEPHRA_ZPERRORDOMAIN_DEFINED
#define ZEPHRA_ZPERRORDOMAIN_DEFINED
inline constexpr const char* ZPErrorDomain = "ZPErrorDomain";
#endif

// Codes of ZPErrorDomain used by the secure-file interface.
enum ZPSecureFileErrorCode : int32_t {
  ZPSecureFileErrorAccess = 1,       // the key master is locked, or the system refused access
  ZPSecureFileErrorBadArgument = 6,  // bad arguments
  ZPSecureFileErrorNotAFile = 7,     // not a regular file, a missing or directory source, ...
};

// EACCES is ZPErrorDomain 1; any other errno is NSPOSIXErrorDomain with the errno.
inline platform::Error secureFileErrorForErrno(int error) {
  if (error == EACCES) return platform::Error(ZPErrorDomain, ZPSecureFileErrorAccess);
  return platform::Error(platform::NSPOSIXErrorDomain, error != 0 ? error : EIO);
}

}  // namespace zephra
