// The local-authentication context over the device's state and its authenticator.
#include "platform/security/LocalAuthentication.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/security/DeviceAuthentication.h"
#include "testing/device/DeviceFixture.h"

namespace platform::security {
namespace {

// Checks the context against a table of device states and against scripted owner answers. Both
// tests steer the current device's authenticator, which a default-made context also uses. The
// second waits for each reply before asking again, so the scripted answers and expected outcomes
// must stay in the same order.
class LocalAuthenticationTest : public testing_support::DeviceTest {};

TEST_F(LocalAuthenticationTest, CanEvaluateFollowsTheDeviceState) {
  struct Case {
    bool hardware, enrolled, passcode;
    LAPolicy policy;
    std::optional<LAError> error;
  };
  // No error in a row means success. Hardware and enrolment without a passcode pass both policies,
  // while a passcode without enrolment passes only owner authentication.
  const Case cases[] = {
      {true, true, false, LAPolicyDeviceOwnerAuthenticationWithBiometrics, std::nullopt},
      {true, false, true, LAPolicyDeviceOwnerAuthenticationWithBiometrics, LAErrorBiometryNotEnrolled},
      {false, false, true, LAPolicyDeviceOwnerAuthenticationWithBiometrics, LAErrorBiometryNotAvailable},
      {true, false, true, LAPolicyDeviceOwnerAuthentication, std::nullopt},
      {true, true, false, LAPolicyDeviceOwnerAuthentication, std::nullopt},
      {true, false, false, LAPolicyDeviceOwnerAuthentication, LAErrorPasscodeNotSet},
  };
  auto& auth = DeviceAuthentication::current();
  for (const auto& c : cases) {
    // All three flags are set for every row, so nothing carries over from the one before.
    auth.setBiometryAvailable(c.hardware);
    auth.setBiometryEnrolled(c.enrolled);
    auth.setPasscodeSet(c.passcode);
    std::optional<Error> error;
    EXPECT_EQ(LAContext().canEvaluatePolicy(c.policy, &error), !c.error.has_value());
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, LAErrorDomain);
      EXPECT_EQ(error->code, *c.error);
    }
  }
}

TEST_F(LocalAuthenticationTest, EvaluateRepliesOffTheMainThreadWithTheOwnersAnswer) {
  auto& auth = DeviceAuthentication::current();
  auth.scriptAnswers({AuthenticationAnswerAllow, AuthenticationAnswerDeny, AuthenticationAnswerCancel});
  const std::pair<bool, std::optional<LAError>> expected[] = {
      {true, std::nullopt}, {false, LAErrorAuthenticationFailed}, {false, LAErrorUserCancel}};
  for (const auto& [success, code] : expected) {
    std::promise<std::tuple<bool, std::optional<Error>, bool>> done;
    LAContext().evaluatePolicy(LAPolicyDeviceOwnerAuthentication, "Unlock", [&](bool ok, std::optional<Error> e) {
      done.set_value({ok, e, RunLoop::isMainThread()});
    });
    // Waiting here keeps `done`, which the reply captures by reference, alive until the value is
    // set. The temporary context is already destroyed by then.
    auto [ok, error, onMain] = done.get_future().get();
    EXPECT_EQ(ok, success);
    EXPECT_FALSE(onMain);
    EXPECT_EQ(error.has_value(), code.has_value());
    if (error && code) {
      EXPECT_EQ(error->code, *code);
    }
  }
  EXPECT_EQ(auth.prompts(), (std::vector<std::string>{"Unlock", "Unlock", "Unlock"}));
}

}  // namespace
}  // namespace platform::security
