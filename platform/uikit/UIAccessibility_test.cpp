// Guided Access status and its change notification.
#include "platform/uikit/UIAccessibility.h"

#include <gtest/gtest.h>

#include "platform/uikit/UIApplication.h"
#include "testing/device/DeviceFixture.h"

namespace {

// Checks that a switch of the flag is posted once, with the new value already readable in the
// observer, and that a new device starts with the flag off.
class GuidedAccessTest : public testing_support::DeviceTest {};

TEST_F(GuidedAccessTest, EachChangeIsPostedOnce) {
  auto& center = platform::UIApplication::sharedApplication()->notificationCenter();
  std::vector<bool> seen;
  auto token = center.addObserverForName(std::string(platform::UIAccessibilityGuidedAccessStatusDidChangeNotification),
                                         nullptr, [&](const platform::Notification&) {
                                           seen.push_back(platform::UIAccessibilityIsGuidedAccessEnabled());
                                         });
  EXPECT_FALSE(platform::UIAccessibilityIsGuidedAccessEnabled());
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  platform::UIAccessibilitySetGuidedAccessEnabled(false);
  // Three calls (true, true, false) leave two entries, because the repeated true changes nothing.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  platform::UIAccessibilitySetGuidedAccessEnabled(true);
  // The observer holds a reference to the local vector, so it is removed before that vector goes
  // away.
  center.removeObserver(token);
}

// The test above ends with the flag on, so state carried over from it would show here.
TEST_F(GuidedAccessTest, AFreshDeviceStartsWithItOff) { EXPECT_FALSE(platform::UIAccessibilityIsGuidedAccessEnabled()); }

}  // namespace
