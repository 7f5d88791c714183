// Headless views and view controllers.
#include "platform/uikit/UIViewController.h"

#include <algorithm>

#include "platform/foundation/SystemLog.h"

namespace platform {

// Keeps a tree of views and a chain of presented controllers, and runs button actions and load,
// present and dismiss callbacks synchronously. Ownership runs downwards: a view holds its subviews
// and a controller the one it presents, while the links back up are weak, so the pairs form no
// ownership cycle. Both rely on weak_from_this, so parents and presenters must be owned by a
// shared_ptr.
UIView::~UIView() = default;

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  if (!view || view.get() == this) return;
  // Detaching first keeps a view in one list only; adding a again to [a, b] gives [b, a].
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
}

void UIView::removeFromSuperview() {
  auto parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  // This may drop the last reference to the view, so no member is touched afterwards.
  std::erase_if(parent->subviews_, [this](const std::shared_ptr<UIView>& v) { return v.get() == this; });
}

std::shared_ptr<UIView> UIView::viewWithAccessibilityIdentifier(const std::string& id) {
  if (accessibilityIdentifier_ == id) return shared_from_this();
  for (const auto& v : subviews_) {
    if (auto found = v->viewWithAccessibilityIdentifier(id)) return found;
  }
  return nullptr;
}

std::shared_ptr<UIButton> UIButton::buttonWithTitle(std::string title) {
  auto b = std::make_shared<UIButton>();
  b->setTitle(std::move(title));
  return b;
}

void UIButton::addTarget(std::function<void(const std::shared_ptr<UIButton>&)> action) {
  if (action) actions_.push_back(std::move(action));
}

bool UIButton::sendActionsForTouchUpInside() {
  if (!enabled_ || isHidden() || actions_.empty()) return false;
  // Keeps the button alive even if an action removes it from its superview.
  auto self = std::static_pointer_cast<UIButton>(shared_from_this());
  // A copy: an action may add or remove targets.
  auto actions = actions_;
  for (const auto& a : actions) a(self);
  return true;
}

UIViewController::~UIViewController() = default;

void UIViewController::loadView() { view_ = std::make_shared<UIView>(); }

std::shared_ptr<UIView> UIViewController::view() {
  loadViewIfNeeded();
  return view_;
}

void UIViewController::loadViewIfNeeded() {
  if (didLoad_) return;
  // Set before loading, so a call to view() from loadView or viewDidLoad doesn't start the load
  // again.
  didLoad_ = true;
  if (!view_) loadView();
  if (!view_) view_ = std::make_shared<UIView>();
  viewDidLoad();
}

void UIViewController::presentViewControllerAnimatedCompletion(
    const std::shared_ptr<UIViewController>& controller, bool animated, std::function<void()> completion) {
  if (!controller || controller.get() == this) return;
  if (presented_) {
    SystemLog::write("Warning: Attempt to present a view controller on a view controller which is already presenting");
    return;
  }
  if (controller->presentingViewController()) {
    SystemLog::write("Warning: Attempt to present a view controller that is already presented");
    return;
  }
  controller->loadViewIfNeeded();
  presented_ = controller;
  controller->presenting_ = weak_from_this();
  controller->didPresent(animated);
  if (completion) completion();
}

// With nothing presented, the call passes to the presenter, which dismisses this controller. If A
// presents B and B presents C, dismissing from A ends C first, then B. The check on the child's
// presented_ matters: without it a childless B would pass the call back to A endlessly.
void UIViewController::dismissViewControllerAnimatedCompletion(bool animated, std::function<void()> completion) {
  if (!presented_) {
    if (auto parent = presenting_.lock(); parent && parent->presented_.get() == this) {
      parent->dismissViewControllerAnimatedCompletion(animated, std::move(completion));
    }
    return;
  }
  auto child = presented_;
  // What the child presents goes with it.
  if (child->presented_) child->dismissViewControllerAnimatedCompletion(animated);
  presented_.reset();
  child->presenting_.reset();
  child->didDismiss();
  if (completion) completion();
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  root_ = std::move(controller);
  if (root_) root_->loadViewIfNeeded();
}

std::shared_ptr<UIViewController> UIWindow::visibleViewController() const {
  auto vc = root_;
  while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
  return vc;
}

}  // namespace platform
