// Screens without a display: views, buttons and view controllers that keep their state and
// run their actions, so that tests and the terminal front end can look at a screen and tap it.
//
// A view controller loads its view once (loadViewIfNeeded runs viewDidLoad), and presents
// other controllers modally. Presenting an alert controller puts it on the device's alert
// record (UIAlertController.h), where a test or the terminal can read and answer it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class UIView : public std::enable_shared_from_this<UIView> {
 public:
  UIView() = default;
  virtual ~UIView();
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  // The view keeps its subviews; a subview knows its superview weakly.
  void addSubview(const std::shared_ptr<UIView>& view);
  void removeFromSuperview();
  std::vector<std::shared_ptr<UIView>> subviews() const { return subviews_; }
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  // A name for finding the view in tests and in the terminal front end.
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  void setAccessibilityIdentifier(std::string id) { accessibilityIdentifier_ = std::move(id); }
  // The first view in this subtree (this view included) with that identifier.
  std::shared_ptr<UIView> viewWithAccessibilityIdentifier(const std::string& id);

 private:
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::weak_ptr<UIView> superview_;
  bool hidden_ = false;
  std::string accessibilityIdentifier_;
};

// A button with a title and the actions run when it is tapped (touch up inside).
class UIButton : public UIView {
 public:
  static std::shared_ptr<UIButton> buttonWithTitle(std::string title);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // The action gets the button as its sender.
  void addTarget(std::function<void(const std::shared_ptr<UIButton>&)> action);
  // A tap: runs every action, in the order added, when the button is enabled and visible.
  // False when nothing ran.
  bool sendActionsForTouchUpInside();

 private:
  std::string title_;
  bool enabled_ = true;
  std::vector<std::function<void(const std::shared_ptr<UIButton>&)>> actions_;
};

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController() = default;
  virtual ~UIViewController();
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  // The root view, made by loadView on first use.
  std::shared_ptr<UIView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // Loads the view and runs viewDidLoad, once.
  void loadViewIfNeeded();

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // Presents `controller` over this one; `completion` runs once it is on screen. Refused (and
  // logged to the system log) when this controller already presents one or `controller` is
  // already presented somewhere, as the platform does.
  void presentViewControllerAnimatedCompletion(const std::shared_ptr<UIViewController>& controller,
                                               bool animated, std::function<void()> completion = {});
  // Dismisses what this controller presents (or, when it presents nothing, this controller
  // from its presenter).
  void dismissViewControllerAnimatedCompletion(bool animated, std::function<void()> completion = {});
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }

 protected:
  // Makes the root view; the default is an empty view.
  virtual void loadView();
  virtual void viewDidLoad() {}
  void setView(std::shared_ptr<UIView> view) { view_ = std::move(view); }
  // Told when the controller has been presented / dismissed (alerts record themselves here).
  virtual void didPresent(bool animated) {}
  virtual void didDismiss() {}

 private:
  std::shared_ptr<UIView> view_;
  bool didLoad_ = false;
  std::string title_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
};

// A window shows one root view controller.
class UIWindow : public UIView {
 public:
  std::shared_ptr<UIViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller);
  void makeKeyAndVisible() { setHidden(false); key_ = true; }
  bool isKeyWindow() const { return key_; }
  // The controller on screen: the root, or the top of what it presents.
  std::shared_ptr<UIViewController> visibleViewController() const;

 private:
  std::shared_ptr<UIViewController> root_;
  bool key_ = false;
};

}  // namespace platform
