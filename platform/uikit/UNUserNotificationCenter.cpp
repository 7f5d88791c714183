// User notifications: authorization requests answered by the device on the centre's queue.
#include "platform/uikit/UNUserNotificationCenter.h"

#include "platform/device/Device.h"
#include "platform/foundation/Dispatch.h"

namespace platform {

UNUserNotificationCenterDelegate::~UNUserNotificationCenterDelegate() = default;

namespace {
// One centre per device (kept as a device service so a reset device gets a fresh one).
struct CentreSlot {
  std::shared_ptr<UNUserNotificationCenter> centre = std::make_shared<UNUserNotificationCenter>();
};
}  // namespace

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
  return device::Device::current().service<CentreSlot>().centre;
}

std::shared_ptr<UNUserNotificationCenterDelegate> UNUserNotificationCenter::delegate() const {
  std::scoped_lock lock(mutex_);
  return delegate_.lock();
}

void UNUserNotificationCenter::setDelegate(const std::shared_ptr<UNUserNotificationCenterDelegate>& delegate) {
  std::scoped_lock lock(mutex_);
  delegate_ = delegate;
}

void UNUserNotificationCenter::requestAuthorizationWithOptionsCompletionHandler(uint32_t options,
                                                                                AuthorizationCompletion completion) {
  // The settings are taken now: the answer belongs to the device the request was made on.
  NotificationSettings* settings = &NotificationSettings::current();
  dispatch::globalAsync([settings, options, completion = std::move(completion)] {
    auto [granted, error] = settings->decide(options);
    if (completion) completion(granted, error);
  });
}

NotificationSettings& NotificationSettings::current() {
  return device::Device::current().service<NotificationSettings>();
}

UNAuthorizationStatus NotificationSettings::authorizationStatus() const {
  std::scoped_lock lock(mutex_);
  return status_;
}

void NotificationSettings::setAuthorizationStatus(UNAuthorizationStatus status) {
  std::scoped_lock lock(mutex_);
  status_ = status;
}

void NotificationSettings::setPrompt(Prompt prompt) {
  std::scoped_lock lock(mutex_);
  prompt_ = std::move(prompt);
}

void NotificationSettings::failNextRequestWithError(Error error) {
  std::scoped_lock lock(mutex_);
  nextError_ = std::move(error);
}

std::vector<uint32_t> NotificationSettings::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

std::pair<bool, std::optional<Error>> NotificationSettings::decide(uint32_t options) {
  Prompt prompt;
  {
    std::scoped_lock lock(mutex_);
    requests_.push_back(options);
    if (nextError_) {
      auto e = std::move(nextError_);
      nextError_.reset();
      return {false, e};
    }
    if (status_ != UNAuthorizationStatusNotDetermined) return {status_ == UNAuthorizationStatusAuthorized, std::nullopt};
    prompt = prompt_;
  }
  if (!prompt) return {false, std::nullopt};
  // The prompt may wait for a person: never under the lock.
  const bool allowed = prompt(options);
  std::scoped_lock lock(mutex_);
  // Two requests may have prompted at once; the first answer stands.
  if (status_ == UNAuthorizationStatusNotDetermined) {
    status_ = allowed ? UNAuthorizationStatusAuthorized : UNAuthorizationStatusDenied;
  }
  return {status_ == UNAuthorizationStatusAuthorized, std::nullopt};
}

}  // namespace platform
