// Events and touches.
#include "platform/uikit/UIEvent.h"

#include "platform/foundation/Clock.h"

namespace platform {

// Stamps each touch and event with the monotonic clock as it is constructed; the factory builds
// its touches first, so their stamps never come after the event's.
UITouch::UITouch(UITouchPhase phase, CGPoint location, uint32_t tapCount)
    : phase_(phase), location_(location), tapCount_(tapCount), timestamp_(Clock::monotonicSeconds()) {}

UIEvent::UIEvent(UIEventType type, std::vector<std::shared_ptr<UITouch>> touches)
    : type_(type), touches_(std::move(touches)), timestamp_(Clock::monotonicSeconds()) {}

std::shared_ptr<UIEvent> UIEvent::touchEventWithPhases(const std::vector<UITouchPhase>& phases) {
  std::vector<std::shared_ptr<UITouch>> touches;
  touches.reserve(phases.size());
  // Each touch takes the constructor's defaults: location (0, 0) and tap count 1.
  for (UITouchPhase p : phases) touches.push_back(std::make_shared<UITouch>(p));
  return std::make_shared<UIEvent>(UIEventTypeTouches, std::move(touches));
}

}  // namespace platform
