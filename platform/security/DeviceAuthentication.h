// The device's owner-authentication state: whether a passcode is set, whether biometrics are
// present and enrolled, whether the device is locked, and the authenticator that answers a
// prompt for user presence. On a real device a person answers; here the answers are scripted
// (allow, deny, cancel), or a test installs a responder that decides, possibly after waiting.
//
// One instance per simulated device: DeviceAuthentication::current().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::security {

enum AuthenticationAnswer : std::int32_t {
  AuthenticationAnswerAllow = 0,
  AuthenticationAnswerDeny = 1,
  AuthenticationAnswerCancel = 2,
};

class DeviceAuthentication {
 public:
  // The current device's instance.
  static DeviceAuthentication& current();

  // A fresh device has a passcode, biometric hardware without enrolled biometrics, is unlocked
  // and answers prompts with "allow".
  DeviceAuthentication() = default;

  bool passcodeSet() const;
  // Removing the passcode also destroys the keychain items that need one (see Keychain).
  void setPasscodeSet(bool set);
  bool biometryAvailable() const;
  void setBiometryAvailable(bool available);
  bool biometryEnrolled() const;
  void setBiometryEnrolled(bool enrolled);
  // True when the owner can prove presence at all (a passcode or enrolled biometrics).
  bool canAuthenticateOwner() const;

  // The lock screen. Unlocking marks the device as unlocked since boot.
  bool isLocked() const;
  void setLocked(bool locked);
  bool unlockedSinceBoot() const;
  // A restart: locked and not unlocked since.
  void reboot();

  // Answers used in order by the next prompts; when none is left the default answer is used.
  void scriptAnswers(const std::vector<AuthenticationAnswer>& answers);
  void setDefaultAnswer(AuthenticationAnswer answer);
  // Decides every prompt (before scripted answers) while set; pass nullptr to remove it. It is
  // called on the prompting thread without any lock held, so it may block.
  void setResponder(std::function<AuthenticationAnswer(const std::string& prompt)> responder);

  // Shows `prompt` to the owner and returns the answer. Called by the keychain and the local
  // authentication context; may be called on any thread.
  AuthenticationAnswer authenticate(const std::string& prompt);
  // Every prompt shown so far, in order.
  std::vector<std::string> prompts() const;

 private:
  mutable std::mutex mutex_;
  bool passcodeSet_ = true;
  bool biometryAvailable_ = true;
  bool biometryEnrolled_ = false;
  bool locked_ = false;
  bool unlockedSinceBoot_ = true;
  std::deque<AuthenticationAnswer> script_;
  AuthenticationAnswer defaultAnswer_ = AuthenticationAnswerAllow;
  std::function<AuthenticationAnswer(const std::string&)> responder_;
  std::vector<std::string> prompts_;
};

}  // namespace platform::security
