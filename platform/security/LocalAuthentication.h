// The local-authentication context: whether the owner can be asked to prove presence
// (biometrics, or biometrics or the passcode), and the asking itself, answered by the device's
// authenticator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace platform::security {

class DeviceAuthentication;

inline constexpr const char* LAErrorDomain = "LAErrorDomain";

enum LAPolicy : std::int32_t {
  LAPolicyDeviceOwnerAuthenticationWithBiometrics = 1,
  LAPolicyDeviceOwnerAuthentication = 2,
};

enum LAError : std::int32_t {
  LAErrorAuthenticationFailed = -1,
  LAErrorUserCancel = -2,
  LAErrorUserFallback = -3,
  LAErrorSystemCancel = -4,
  LAErrorPasscodeNotSet = -5,
  LAErrorBiometryNotAvailable = -6,
  LAErrorBiometryNotEnrolled = -7,
  LAErrorBiometryLockout = -8,
  LAErrorInvalidContext = -10,
};

class LAContext {
 public:
  // A context on the current device.
  LAContext();
  explicit LAContext(DeviceAuthentication& authentication);

  // Without biometric hardware: LAErrorBiometryNotAvailable; without enrolled biometrics:
  // LAErrorBiometryNotEnrolled; owner authentication without biometrics or passcode:
  // LAErrorPasscodeNotSet. Errors are in LAErrorDomain.
  bool canEvaluatePolicy(LAPolicy policy, ErrorOut error);

  // Asks the owner with `localizedReason`; `reply` runs on a global-queue thread with the
  // outcome (LAErrorAuthenticationFailed on a refusal, LAErrorUserCancel on a cancel).
  void evaluatePolicy(LAPolicy policy, const std::string& localizedReason,
                      std::function<void(bool success, std::optional<Error> error)> reply);

 private:
  DeviceAuthentication& authentication_;
};

}  // namespace platform::security
