// Alerts and the device's alert record.
#include "platform/uikit/UIAlertController.h"

#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

// Builds alerts and actions and keeps the device's record of them. Presenting an alert stores a
// snapshot of its texts in both the shown list and the history; dismissing takes it off the shown
// list only. A tap goes to the last alert shown, dismisses it and then runs the handler. The
// lists, the serial and the observer are guarded by one mutex, which is released before outside
// code runs.
std::shared_ptr<UIAlertAction> UIAlertAction::actionWithTitleStyleHandler(std::string title, UIAlertActionStyle style,
                                                                          Handler handler) {
  return std::make_shared<UIAlertAction>(std::move(title), style, std::move(handler));
}

std::shared_ptr<UIAlertController> UIAlertController::alertControllerWithTitleMessagePreferredStyle(
    std::optional<std::string> title, std::optional<std::string> message, UIAlertControllerStyle style) {
  return std::make_shared<UIAlertController>(std::move(title), std::move(message), style);
}

void UIAlertController::addAction(const std::shared_ptr<UIAlertAction>& action) {
  // Null actions are dropped here, so the loops over actions() can dereference each entry
  // unchecked.
  if (action) actions_.push_back(action);
}

void UIAlertController::didPresent(bool animated) {
  AlertRecord::current().didPresent(std::static_pointer_cast<UIAlertController>(shared_from_this()), animated);
}

void UIAlertController::didDismiss() { AlertRecord::current().didDismiss(this); }

AlertRecord& AlertRecord::current() { return device::Device::current().service<AlertRecord>(); }

std::optional<PresentedAlert> AlertRecord::visibleAlert() const {
  std::scoped_lock lock(mutex_);
  if (shown_.empty()) return std::nullopt;
  return shown_.back().record;
}

std::vector<PresentedAlert> AlertRecord::history() const {
  std::scoped_lock lock(mutex_);
  return history_;
}

void AlertRecord::setPresentationObserver(std::function<void(const PresentedAlert&)> observer) {
  std::scoped_lock lock(mutex_);
  observer_ = std::move(observer);
}

void AlertRecord::didPresent(const std::shared_ptr<UIAlertController>& alert, bool animated) {
  PresentedAlert r;
  r.title = alert->alertTitle().value_or("");
  r.message = alert->message().value_or("");
  // Titles are copied at presentation, so an action added later does not appear in the record.
  for (const auto& a : alert->actions()) r.actionTitles.push_back(a->title());
  r.animated = animated;
  r.presentedOnMainThread = RunLoop::isMainThread();
  std::function<void(const PresentedAlert&)> observer;
  {
    std::scoped_lock lock(mutex_);
    // Numbering and both insertions share one lock, which keeps the history in serial order even
    // if two threads present.
    r.serial = nextSerial_++;
    shown_.push_back(Shown{r, alert});
    history_.push_back(r);
    observer = observer_;
  }
  if (observer) observer(r);
}

void AlertRecord::didDismiss(const UIAlertController* alert) {
  std::scoped_lock lock(mutex_);
  // Entries whose alert has already been destroyed are cleared on the same pass.
  std::erase_if(shown_, [&](const Shown& s) {
    auto a = s.alert.lock();
    return !a || a.get() == alert;
  });
}

bool AlertRecord::tapActionAtIndex(std::size_t index) {
  std::shared_ptr<UIAlertController> alert;
  {
    std::scoped_lock lock(mutex_);
    if (shown_.empty()) return false;
    // The strong reference keeps the alert alive through its dismissal and the handler.
    alert = shown_.back().alert.lock();
  }
  if (!alert || index >= alert->actions().size()) return false;
  auto action = alert->actions()[index];
  if (!action->isEnabled()) return false;
  // Must run without the lock, because didDismiss() takes the same mutex.
  alert->dismissViewControllerAnimatedCompletion(true);
  if (action->handler()) action->handler()(action);
  return true;
}

bool AlertRecord::tapActionWithTitle(const std::string& title) {
  std::shared_ptr<UIAlertController> alert;
  {
    std::scoped_lock lock(mutex_);
    if (shown_.empty()) return false;
    alert = shown_.back().alert.lock();
  }
  if (!alert) return false;
  // The first action with this title decides: if it is disabled the result is false, even when a
  // later one shares the title.
  for (std::size_t i = 0; i < alert->actions().size(); ++i) {
    if (alert->actions()[i]->title() == title) return tapActionAtIndex(i);
  }
  return false;
}

}  // namespace platform
