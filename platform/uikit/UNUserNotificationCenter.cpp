// User notifications: authorization requests answered by the device on the centre's queue.
#include "platform/uikit/UNUserNotificationCenter.h"

#include <filesystem>

#include "platform/device/Device.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"

namespace platform {

// Answers an app's requests for notification permission and remembers the answer per bundle
// identifier in a property list under the device root. A request captures the current device's
// settings and moves to the global queue, where decide picks a scripted error, the stored status
// or the prompt, and the completion runs on that same thread. The centre and the settings are both
// services of the current device. One mutex guards the settings' state, and the methods with the
// Locked suffix expect their caller to hold it.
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

// Null once the delegate's owner has released it, since only a weak reference is kept.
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
    // The decision is already made here, so a request without a completion still counts and can
    // still settle the status.
    if (completion) completion(granted, error);
  });
}

NotificationSettings& NotificationSettings::current() {
  return device::Device::current().service<NotificationSettings>();
}

namespace {

std::filesystem::path settingsFile(const device::Device& device) {
  return device.root() / "Settings" / NotificationSettings::kFileName;
}

// Checked before the file's integer is cast to the enum: 0, 1 and 2 pass. An entry holding 3 is
// skipped, which leaves that one app undetermined and the others intact.
bool knownStatus(int64_t v) {
  return v == UNAuthorizationStatusNotDetermined || v == UNAuthorizationStatusDenied ||
         v == UNAuthorizationStatusAuthorized;
}

}  // namespace

NotificationSettings::NotificationSettings(device::Device& device) : device_(device) {
  // A missing or unreadable file leaves every app undetermined: the app simply asks again.
  auto bytes = dataWithContentsOfFile(settingsFile(device_).string());
  if (!bytes) return;
  auto plist = PropertyListSerialization::propertyListWithData(*bytes);
  const auto* dict = plist ? plist->asDictionary() : nullptr;
  if (dict == nullptr) return;
  for (const auto& [bundleId, value] : *dict) {
    if (auto v = value.asInteger(); v && knownStatus(*v)) statuses_[bundleId] = static_cast<UNAuthorizationStatus>(*v);
  }
}

// The caller holds mutex_, which is not recursive, so locking it again here would deadlock. The
// bundle identifier is read on each call, so changing the device's main app changes whose status
// is returned.
UNAuthorizationStatus NotificationSettings::statusLocked() const {
  auto it = statuses_.find(device_.mainBundleIdentifier());
  return it == statuses_.end() ? UNAuthorizationStatusNotDetermined : it->second;
}

void NotificationSettings::storeLocked(UNAuthorizationStatus status) {
  // Memory is updated before the file, so the new status holds for this run even if the write
  // fails.
  statuses_[device_.mainBundleIdentifier()] = status;
  PropertyList::Dictionary dict;
  // The file is replaced as a whole, so the other apps' entries have to be written back with it.
  for (const auto& [bundleId, s] : statuses_) dict.emplace(bundleId, PropertyList(static_cast<int>(s)));
  auto bytes = PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)), PropertyListXMLFormat_v1_0);
  const auto path = settingsFile(device_);
  std::error_code ec;
  // An error here is not reported by itself; a missing directory shows up as the failed write
  // below.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!bytes || !dataWriteToFileAtomically(*bytes, path.string(), true)) {
    SystemLog::write("NotificationSettings: unable to write " + path.string());
  }
}

UNAuthorizationStatus NotificationSettings::authorizationStatus() const {
  std::scoped_lock lock(mutex_);
  return statusLocked();
}

void NotificationSettings::setAuthorizationStatus(UNAuthorizationStatus status) {
  std::scoped_lock lock(mutex_);
  storeLocked(status);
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
    // Recorded before the outcome is known, so requests() also lists the ones that fail.
    requests_.push_back(options);
    // A scripted error wins over the stored status and leaves it unchanged. The reset is needed
    // because a moved-from optional still holds a value, which would fail the following request
    // too.
    if (nextError_) {
      auto e = std::move(nextError_);
      nextError_.reset();
      return {false, e};
    }
    if (const auto status = statusLocked(); status != UNAuthorizationStatusNotDetermined) {
      return {status == UNAuthorizationStatusAuthorized, std::nullopt};
    }
    // Copied so that it can run after the lock is released, even if setPrompt replaces the
    // original meanwhile.
    prompt = prompt_;
  }
  if (!prompt) return {false, std::nullopt};
  // The prompt may wait for a person: never under the lock.
  const bool allowed = prompt(options);
  std::scoped_lock lock(mutex_);
  // Two requests may have prompted at once; the first answer stands.
  if (statusLocked() == UNAuthorizationStatusNotDetermined) {
    storeLocked(allowed ? UNAuthorizationStatusAuthorized : UNAuthorizationStatusDenied);
  }
  // Reads the status back instead of returning this prompt's own answer. If two requests prompt
  // together and the first stores true, the second returns granted even when its prompt said
  // false.
  return {statusLocked() == UNAuthorizationStatusAuthorized, std::nullopt};
}

}  // namespace platform
