// Notification permission: the device asks once and keeps the answer across launches.
#include "platform/uikit/UNUserNotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/device/Device.h"
#include "platform/foundation/Dispatch.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::NotificationSettings;
using platform::UNUserNotificationCenter;
using platform::device::Device;

// Tests that a permission answer survives a relaunch, is kept apart for each bundle identifier,
// and falls back to undetermined when the file cannot be parsed. request() goes through the centre
// and waits for the global queue to become idle, which turns the asynchronous answer into a return
// value. relaunch() resets the device on the same root directory, so the statuses have to come
// back from the file.
class NotificationSettingsTest : public testing_support::DeviceTest {
 protected:
  // One request through the centre, as the app makes it; the answer, once it has come.
  static bool request() {
    // Atomic because the completion sets it from a global-queue thread. It is captured by
    // reference, so the wait below must end before this function returns.
    std::atomic<bool> granted{false};
    UNUserNotificationCenter::currentNotificationCenter()->requestAuthorizationWithOptionsCompletionHandler(
        platform::UNAuthorizationOptionAlert, [&granted](bool g, std::optional<platform::Error>) { granted = g; });
    EXPECT_TRUE(platform::dispatch::waitForGlobalIdle(5));
    return granted.load();
  }

  // The same device after the app ends and is launched again.
  void relaunch() { Device::reset(root_, kMainBundleId); }
};

TEST_F(NotificationSettingsTest, TheAnswerOutlastsARelaunch) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "Allow" : "Don't Allow");
    relaunch();
    // Without this the second round would find the first round's stored denial and its prompt
    // would not run. The relaunch that follows makes the settings start from no file.
    std::filesystem::remove(root_ / "Settings" / NotificationSettings::kFileName);
    relaunch();
    int prompts = 0;
    NotificationSettings::current().setPrompt([&](uint32_t) {
      ++prompts;
      return allow;
    });
    EXPECT_EQ(request(), allow);
    EXPECT_EQ(prompts, 1);

    relaunch();
    NotificationSettings::current().setPrompt([&](uint32_t) {
      ++prompts;
      // Gives the opposite answer, so asking again would show in the result as well as in the
      // count.
      return !allow;
    });
    EXPECT_EQ(NotificationSettings::current().authorizationStatus(),
              allow ? platform::UNAuthorizationStatusAuthorized : platform::UNAuthorizationStatusDenied);
    EXPECT_EQ(request(), allow);
    EXPECT_EQ(prompts, 1) << "a relaunch does not ask again";
  }
}

TEST_F(NotificationSettingsTest, SettingsChangesAreKeptPerAppAndADamagedFileAsksAgain) {
  NotificationSettings::current().setAuthorizationStatus(platform::UNAuthorizationStatusAuthorized);
  Device::current().setMainBundleIdentifier("com.example.other");
  // The status is looked up by the identifier in force at the call, so the other app starts
  // undetermined.
  EXPECT_EQ(NotificationSettings::current().authorizationStatus(), platform::UNAuthorizationStatusNotDetermined);
  NotificationSettings::current().setAuthorizationStatus(platform::UNAuthorizationStatusDenied);

  Device::reset(root_, "com.example.other");
  EXPECT_EQ(NotificationSettings::current().authorizationStatus(), platform::UNAuthorizationStatusDenied);
  // Both apps share one file, so this also shows that storing the second status kept the first.
  Device::reset(root_, kMainBundleId);
  EXPECT_EQ(NotificationSettings::current().authorizationStatus(), platform::UNAuthorizationStatusAuthorized);

  // A property list cut off in the middle of a key.
  std::ofstream(root_ / "Settings" / NotificationSettings::kFileName, std::ios::trunc) << "<plist><dict><key>";
  relaunch();
  EXPECT_EQ(NotificationSettings::current().authorizationStatus(), platform::UNAuthorizationStatusNotDetermined);
}

}  // namespace
