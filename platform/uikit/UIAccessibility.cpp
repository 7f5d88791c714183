// Guided Access status, kept per simulated device.
#include "platform/uikit/UIAccessibility.h"

#include <atomic>

#include "platform/device/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"

namespace platform {

namespace {
// Keeps one atomic flag per device and posts the status notification in the main app's centre when
// a call really flips it.
struct GuidedAccessState {
  std::atomic<bool> enabled{false};
};
GuidedAccessState& state() { return device::Device::current().service<GuidedAccessState>(); }
}  // namespace

bool UIAccessibilityIsGuidedAccessEnabled() { return state().enabled.load(); }

void UIAccessibilitySetGuidedAccessEnabled(bool enabled) {
  // The exchange stores and compares in one atomic step, so observers already read the new value.
  if (state().enabled.exchange(enabled) == enabled) return;
  UIApplication::sharedApplication()->notificationCenter().postNotificationName(
      UIAccessibilityGuidedAccessStatusDidChangeNotification);
}

}  // namespace platform
