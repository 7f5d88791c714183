// The public policy values that the host sees through the facade and its delegate callbacks.
// They are plain 32-bit integers; the facade's chief header includes this file rather than
// declaring them again.
#pragma once

#include <cstdint>

namespace zephra {

enum ZPAuthState : int32_t {
  ZPAUTHSTATE_UNAUTHORIZED = 0,
  ZPAUTHSTATE_AUTHORIZED = 1,
  ZPAUTHSTATE_RETIRED = 2,
};

enum ZPOpenInPolicy : int32_t {
  ZPOPENINPOLICY_UNAUTHORIZED = 0,
  ZPOPENINPOLICY_AUTHORIZED = 1,
  ZPOPENINPOLICY_WHITELIST = 2,
};

enum ZPPasteboardPolicy : int32_t {
  ZPPASTEBOARDPOLICY_UNAUTHORIZED = 0,
  ZPPASTEBOARDPOLICY_AUTHORIZED = 1,
  ZPPASTEBOARDPOLICY_WHITELIST = 2,
};

enum ZPPrintPolicy : int32_t {
  ZPPRINTPOLICY_UNAUTHORIZED = 0,
  ZPPRINTPOLICY_AUTHORIZED = 1,
};

enum ZPSecureFileIOPolicy : int32_t {
  ZPSECUREFILEIOPOLICY_OPTIONAL = 0,
  ZPSECUREFILEIOPOLICY_REQUIRED = 1,
};

enum ZPManagedPolicy : int32_t {
  ZPMANAGEDPOLICY_UNKNOWN = 0,
  ZPMANAGEDPOLICY_UNMANAGED = 1,
  ZPMANAGEDPOLICY_MANAGED = 2,
};

enum ZPSecureServicesAvailability : int32_t {
  ZPSECURESERVICES_UNAVAILABLE = 0,
  ZPSECURESERVICES_AVAILABLE = 1,
};

// What the host reports back for a policy; any value other than 0 and 1 counts as an error.
enum ZPPolicyState : int32_t {
  ZPPOLICY_UNSUPPORTED = 0,
  ZPPOLICY_APPLIED = 1,
  ZPPOLICY_ERROR = 2,
};

}  // namespace zephra
