// Guided Access: whether the device is locked into the current app by its owner. The library
// cannot reach the management client while it is on. The device (a test, the host's
// terminal) switches it; every change is posted as a notification in the main app's centre.
#pragma once

namespace platform {

inline constexpr const char* UIAccessibilityGuidedAccessStatusDidChangeNotification =
    "UIAccessibilityGuidedAccessStatusDidChangeNotification";

// Whether Guided Access is on for the current device.
bool UIAccessibilityIsGuidedAccessEnabled();

// The device side: switches Guided Access; a real change posts the status notification on the
// calling thread.
void UIAccessibilitySetGuidedAccessEnabled(bool enabled);

}  // namespace platform
