// Alerts: a title, a message and actions. A presented alert goes on the device's alert record,
// where whoever stands for the user (a test, the terminal front end) reads what is on screen and
// taps one of its actions. Tapping dismisses the alert and then runs the action's handler on
// the main thread, as the platform does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/UIViewController.h"

namespace platform {

enum UIAlertActionStyle : int32_t {
  UIAlertActionStyleDefault = 0,
  UIAlertActionStyleCancel = 1,
  UIAlertActionStyleDestructive = 2,
};

enum UIAlertControllerStyle : int32_t {
  UIAlertControllerStyleActionSheet = 0,
  UIAlertControllerStyleAlert = 1,
};

class UIAlertAction {
 public:
  using Handler = std::function<void(const std::shared_ptr<UIAlertAction>&)>;
  static std::shared_ptr<UIAlertAction> actionWithTitleStyleHandler(std::string title, UIAlertActionStyle style,
                                                                    Handler handler = {});
  const std::string& title() const { return title_; }
  UIAlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const Handler& handler() const { return handler_; }

  UIAlertAction(std::string title, UIAlertActionStyle style, Handler handler)
      : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

 private:
  std::string title_;
  UIAlertActionStyle style_;
  bool enabled_ = true;
  Handler handler_;
};

class UIAlertController : public UIViewController {
 public:
  static std::shared_ptr<UIAlertController> alertControllerWithTitleMessagePreferredStyle(
      std::optional<std::string> title, std::optional<std::string> message, UIAlertControllerStyle style);

  const std::optional<std::string>& alertTitle() const { return alertTitle_; }
  const std::optional<std::string>& message() const { return message_; }
  UIAlertControllerStyle preferredStyle() const { return style_; }
  void addAction(const std::shared_ptr<UIAlertAction>& action);
  const std::vector<std::shared_ptr<UIAlertAction>>& actions() const { return actions_; }

  UIAlertController(std::optional<std::string> title, std::optional<std::string> message,
                    UIAlertControllerStyle style)
      : alertTitle_(std::move(title)), message_(std::move(message)), style_(style) {}

 protected:
  void didPresent(bool animated) override;
  void didDismiss() override;

 private:
  std::optional<std::string> alertTitle_;
  std::optional<std::string> message_;
  UIAlertControllerStyle style_;
  std::vector<std::shared_ptr<UIAlertAction>> actions_;
};

// What the record keeps of one presented alert.
struct PresentedAlert {
  uint64_t serial = 0;  // 1 for the first alert presented on the device, then counting up
  std::string title;
  std::string message;
  std::vector<std::string> actionTitles;
  bool animated = false;
  bool presentedOnMainThread = false;
};

// The device's record of alerts: the one on screen now and every alert ever presented.
class AlertRecord {
 public:
  // The current device's record.
  static AlertRecord& current();

  // The alert on screen (the most recently presented one still shown), if any.
  std::optional<PresentedAlert> visibleAlert() const;
  std::vector<PresentedAlert> history() const;
  // Taps an action of the visible alert by index or title. Must run on the main thread. False
  // when no alert is shown or it has no such (enabled) action.
  bool tapActionAtIndex(std::size_t index);
  bool tapActionWithTitle(const std::string& title);
  // Called on the main thread after each alert is presented (the terminal shows it).
  void setPresentationObserver(std::function<void(const PresentedAlert&)> observer);

  // Used by UIAlertController.
  void didPresent(const std::shared_ptr<UIAlertController>& alert, bool animated);
  void didDismiss(const UIAlertController* alert);

 private:
  struct Shown {
    PresentedAlert record;
    std::weak_ptr<UIAlertController> alert;
  };
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::vector<PresentedAlert> history_;
  uint64_t nextSerial_ = 1;
  std::function<void(const PresentedAlert&)> observer_;
};

}  // namespace platform
