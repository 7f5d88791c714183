// The device's owner-authentication state and its scripted authenticator.
#include "platform/security/DeviceAuthentication.h"

#include "platform/device/Device.h"

namespace platform::security {

// Holds one device's owner-presence state behind a single mutex and produces the answer to each
// presence prompt. The setters keep dependent flags consistent, so readers such as
// canAuthenticateOwner() can use them without further checks. An answer comes from the responder
// if one is installed, otherwise from the front of the script, otherwise from the default.
DeviceAuthentication& DeviceAuthentication::current() {
  return device::Device::current().service<DeviceAuthentication>();
}

bool DeviceAuthentication::passcodeSet() const {
  std::scoped_lock lock(mutex_);
  return passcodeSet_;
}

void DeviceAuthentication::setPasscodeSet(bool set) {
  std::scoped_lock lock(mutex_);
  passcodeSet_ = set;
}

bool DeviceAuthentication::biometryAvailable() const {
  std::scoped_lock lock(mutex_);
  return biometryAvailable_;
}

void DeviceAuthentication::setBiometryAvailable(bool available) {
  std::scoped_lock lock(mutex_);
  biometryAvailable_ = available;
  // Enrolment does not outlast the hardware. Making biometry available again leaves it unenrolled
  // until setBiometryEnrolled(true) is called.
  if (!available) biometryEnrolled_ = false;
}

bool DeviceAuthentication::biometryEnrolled() const {
  std::scoped_lock lock(mutex_);
  return biometryEnrolled_;
}

void DeviceAuthentication::setBiometryEnrolled(bool enrolled) {
  std::scoped_lock lock(mutex_);
  // Enrolling without available hardware is dropped silently, which keeps the rule that enrolled
  // implies available.
  biometryEnrolled_ = enrolled && biometryAvailable_;
}

bool DeviceAuthentication::canAuthenticateOwner() const {
  std::scoped_lock lock(mutex_);
  return passcodeSet_ || biometryEnrolled_;
}

bool DeviceAuthentication::isLocked() const {
  std::scoped_lock lock(mutex_);
  return locked_;
}

void DeviceAuthentication::setLocked(bool locked) {
  std::scoped_lock lock(mutex_);
  locked_ = locked;
  // Locking again leaves the flag set; only reboot() clears it.
  if (!locked) unlockedSinceBoot_ = true;
}

bool DeviceAuthentication::unlockedSinceBoot() const {
  std::scoped_lock lock(mutex_);
  return unlockedSinceBoot_;
}

void DeviceAuthentication::reboot() {
  std::scoped_lock lock(mutex_);
  locked_ = true;
  unlockedSinceBoot_ = false;
}

void DeviceAuthentication::scriptAnswers(const std::vector<AuthenticationAnswer>& answers) {
  std::scoped_lock lock(mutex_);
  // Appends, so answers still queued from an earlier call are used first.
  script_.insert(script_.end(), answers.begin(), answers.end());
}

void DeviceAuthentication::setDefaultAnswer(AuthenticationAnswer answer) {
  std::scoped_lock lock(mutex_);
  defaultAnswer_ = answer;
}

void DeviceAuthentication::setResponder(
    std::function<AuthenticationAnswer(const std::string& prompt)> responder) {
  std::scoped_lock lock(mutex_);
  responder_ = std::move(responder);
}

AuthenticationAnswer DeviceAuthentication::authenticate(const std::string& prompt) {
  std::function<AuthenticationAnswer(const std::string&)> responder;
  {
    std::scoped_lock lock(mutex_);
    prompts_.push_back(prompt);
    // While a responder is set, the script is neither read nor shortened.
    if (!responder_) {
      if (script_.empty()) return defaultAnswer_;
      AuthenticationAnswer a = script_.front();
      script_.pop_front();
      return a;
    }
    // The copy lets the call happen after the mutex is released. A responder that calls back into
    // this object would otherwise deadlock, and setResponder() may replace the original meanwhile.
    responder = responder_;
  }
  return responder(prompt);
}

std::vector<std::string> DeviceAuthentication::prompts() const {
  std::scoped_lock lock(mutex_);
  return prompts_;
}

}  // namespace platform::security
