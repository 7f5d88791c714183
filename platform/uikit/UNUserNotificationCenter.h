// User notifications: the app asks for permission to badge, sound and alert, and the device
// answers. The answer comes on the notification centre's own queue (a global-queue thread),
// never on the caller's thread.
//
// The device side (NotificationSettings) keeps each app's authorization status and decides
// undetermined requests through a prompt: tests script it, the terminal front end asks the
// person at the keyboard. Once decided, later requests answer from the stored status without
// asking again, as the platform does; the device keeps the statuses in a file under its root,
// so they outlast a relaunch of the app on the same device.
//
// Remote notifications (the push token, a received notification, a failed registration) reach
// the app through its application delegate (UIApplication's deliverRemoteNotification*).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {
namespace device {
class Device;
}

enum UNAuthorizationOptions : uint32_t {
  UNAuthorizationOptionNone = 0,
  UNAuthorizationOptionBadge = 1u << 0,
  UNAuthorizationOptionSound = 1u << 1,
  UNAuthorizationOptionAlert = 1u << 2,
};

enum UNAuthorizationStatus : int32_t {
  UNAuthorizationStatusNotDetermined = 0,
  UNAuthorizationStatusDenied = 1,
  UNAuthorizationStatusAuthorized = 2,
};

inline constexpr const char* UNErrorDomain = "UNErrorDomain";
// The platform's code for "notifications are not allowed for this app" (e.g. no entitlement).
inline constexpr int64_t UNErrorCodeNotificationsNotAllowed = 1;

// The centre's delegate. The platform's presentation callbacks are not used by this app's
// parts, so the protocol carries only identity.
class UNUserNotificationCenterDelegate {
 public:
  virtual ~UNUserNotificationCenterDelegate();
};

class UNUserNotificationCenter {
 public:
  using AuthorizationCompletion = std::function<void(bool granted, std::optional<Error> error)>;

  // The centre of the current device's main app.
  static std::shared_ptr<UNUserNotificationCenter> currentNotificationCenter();

  // Held weakly, as the platform does.
  std::shared_ptr<UNUserNotificationCenterDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<UNUserNotificationCenterDelegate>& delegate);

  // Asks the device; `completion` runs on a global-queue thread with the decision, or with an
  // error (and not granted) when the device refuses the request.
  void requestAuthorizationWithOptionsCompletionHandler(uint32_t options, AuthorizationCompletion completion);

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<UNUserNotificationCenterDelegate> delegate_;
};

// The device's notification settings, read and changed for its main app.
class NotificationSettings {
 public:
  // Where the device keeps the statuses: a property list of bundle identifier to status.
  static constexpr const char* kFileName = "NotificationSettings.plist";

  explicit NotificationSettings(device::Device& device);

  // The prompt shown for an undetermined request: true allows. Runs on the centre's queue
  // and may block there until the person answers.
  using Prompt = std::function<bool(uint32_t options)>;

  static NotificationSettings& current();

  UNAuthorizationStatus authorizationStatus() const;
  // Set directly, as the device's settings screen does.
  void setAuthorizationStatus(UNAuthorizationStatus status);
  // Without a prompt an undetermined request is answered "not granted" and stays undetermined
  // (the person dismissed the question).
  void setPrompt(Prompt prompt);
  // The next request fails with this error (once), whatever the status.
  void failNextRequestWithError(Error error);
  // Options of every request made, in order.
  std::vector<uint32_t> requests() const;

  // The centre's side: decides one request.
  std::pair<bool, std::optional<Error>> decide(uint32_t options);

 private:
  UNAuthorizationStatus statusLocked() const;
  // Records the main app's status and writes the file; under the lock.
  void storeLocked(UNAuthorizationStatus status);

  device::Device& device_;
  mutable std::mutex mutex_;
  std::map<std::string, UNAuthorizationStatus> statuses_;
  Prompt prompt_;
  std::optional<Error> nextError_;
  std::vector<uint32_t> requests_;
};

}  // namespace platform
