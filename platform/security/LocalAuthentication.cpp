// The local-authentication context over the device's authenticator.
#include "platform/security/LocalAuthentication.h"

#include "platform/foundation/Dispatch.h"
#include "platform/security/DeviceAuthentication.h"

namespace platform::security {
namespace {

// Tells whether the owner can be authenticated under a policy, and runs the authentication. One
// check turns the authenticator's state into an error or nothing: canEvaluatePolicy reports it at
// once, while evaluatePolicy makes it on a global-queue thread just before prompting, then turns
// the owner's answer into a reply.
Error laError(LAError code, const char* description) {
  return Error(LAErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

std::optional<Error> policyError(DeviceAuthentication& auth, LAPolicy policy) {
  if (policy == LAPolicyDeviceOwnerAuthenticationWithBiometrics) {
    // Hardware comes before enrolment, so a device with neither reports
    // LAErrorBiometryNotAvailable.
    if (!auth.biometryAvailable()) return laError(LAErrorBiometryNotAvailable, "Biometry is not available.");
    if (!auth.biometryEnrolled()) return laError(LAErrorBiometryNotEnrolled, "No identities are enrolled.");
    return std::nullopt;
  }
  if (policy == LAPolicyDeviceOwnerAuthentication) {
    if (!auth.canAuthenticateOwner()) return laError(LAErrorPasscodeNotSet, "Passcode not set.");
    return std::nullopt;
  }
  return laError(LAErrorInvalidContext, "Unknown policy.");
}

}  // namespace

LAContext::LAContext() : authentication_(DeviceAuthentication::current()) {}

LAContext::LAContext(DeviceAuthentication& authentication) : authentication_(authentication) {}

bool LAContext::canEvaluatePolicy(LAPolicy policy, ErrorOut error) {
  if (auto e = policyError(authentication_, policy)) {
    setError(error, std::move(*e));
    return false;
  }
  return true;
}

void LAContext::evaluatePolicy(LAPolicy policy, const std::string& localizedReason,
                               std::function<void(bool, std::optional<Error>)> reply) {
  // The block captures the authenticator and not `this`, so a temporary LAContext may be gone
  // before the reply. The authenticator must outlive the block.
  DeviceAuthentication* auth = &authentication_;
  dispatch::globalAsync([auth, policy, localizedReason, reply = std::move(reply)] {
    if (auto e = policyError(*auth, policy)) {
      if (reply) reply(false, std::move(e));
      return;
    }
    switch (auth->authenticate(localizedReason)) {
      case AuthenticationAnswerAllow:
        if (reply) reply(true, std::nullopt);
        break;
      case AuthenticationAnswerCancel:
        if (reply) reply(false, laError(LAErrorUserCancel, "Canceled by user."));
        break;
      // Any answer but allow or cancel counts as a refusal.
      default:
        if (reply) reply(false, laError(LAErrorAuthenticationFailed, "Authentication failed."));
        break;
    }
  });
}

}  // namespace platform::security
