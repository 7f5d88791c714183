// Events and touches as the application object dispatches them. An event carries the set of
// touches that changed or stayed down; each touch has a phase, a tap count and a time stamp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum UITouchPhase : int32_t {
  UITouchPhaseBegan = 0,
  UITouchPhaseMoved = 1,
  UITouchPhaseStationary = 2,
  UITouchPhaseEnded = 3,
  UITouchPhaseCancelled = 4,
};

enum UIEventType : int32_t {
  UIEventTypeTouches = 0,
  UIEventTypeMotion = 1,
  UIEventTypeRemoteControl = 2,
  UIEventTypePresses = 3,
};

struct CGPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CGPoint&) const = default;
};

class UITouch {
 public:
  explicit UITouch(UITouchPhase phase, CGPoint location = {}, uint32_t tapCount = 1);

  UITouchPhase phase() const { return phase_; }
  void setPhase(UITouchPhase phase) { phase_ = phase; }
  CGPoint location() const { return location_; }
  uint32_t tapCount() const { return tapCount_; }
  // Monotonic seconds at which the touch last changed.
  double timestamp() const { return timestamp_; }

 private:
  UITouchPhase phase_;
  CGPoint location_;
  uint32_t tapCount_;
  double timestamp_;
};

class UIEvent {
 public:
  explicit UIEvent(UIEventType type = UIEventTypeTouches,
                   std::vector<std::shared_ptr<UITouch>> touches = {});

  // A touch event with one touch per phase given, in that order.
  static std::shared_ptr<UIEvent> touchEventWithPhases(const std::vector<UITouchPhase>& phases);

  UIEventType type() const { return type_; }
  // Every touch of the event (the platform's allTouches); empty for motion and remote events.
  const std::vector<std::shared_ptr<UITouch>>& allTouches() const { return touches_; }
  double timestamp() const { return timestamp_; }

 private:
  UIEventType type_;
  std::vector<std::shared_ptr<UITouch>> touches_;
  double timestamp_;
};

}  // namespace platform
