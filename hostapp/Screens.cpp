// The host's screens.
#include "Screens.h"

#include "AppDelegate.h"
#include "URLConfiguration.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"

namespace hostapp {

namespace {
// Each screen keeps the application's delegate in a reference of its own, taken when its view
// loads.
std::weak_ptr<AppDelegate> gMainScreenAppDelegate;
// Both references are weak, so the screens never keep the delegate alive; when it is gone, they
// act as if there were no device ID. Being file-level variables, they are shared by all instances
// of a screen, and the view loaded last sets them.
std::weak_ptr<AppDelegate> gAdminScreenAppDelegate;

// The button is added to the view before it is returned. The identifier is what lets a test or a
// tool find it without relying on its title.
std::shared_ptr<platform::UIButton> addButton(platform::UIView& view, const std::string& title, const char* id) {
  auto b = platform::UIButton::buttonWithTitle(title);
  b->setAccessibilityIdentifier(id);
  view.addSubview(b);
  return b;
}

// The same three options that the application delegate requests when the app becomes active.
constexpr uint32_t kAllOptions =
    platform::UNAuthorizationOptionBadge | platform::UNAuthorizationOptionSound | platform::UNAuthorizationOptionAlert;
}  // namespace

// ---- EnhancedUIViewController ----

void EnhancedUIViewController::displayMessage(const std::string& title, const std::string& message) {
  auto alert = platform::UIAlertController::alertControllerWithTitleMessagePreferredStyle(
      title, message, platform::UIAlertControllerStyleAlert);
  alert->addAction(platform::UIAlertAction::actionWithTitleStyleHandler(
      "OK", platform::UIAlertActionStyleDefault, [](const auto&) { platform::SystemLog::write("OK"); }));
  presentViewControllerAnimatedCompletion(alert, true);
}

// Text that does not parse as a URL and a scheme that no installed application handles end in the
// same alert. It shows the original text, so it works even when there is no URL object.
void EnhancedUIViewController::openCustomURL(const std::string& urlString) {
  auto app = platform::UIApplication::sharedApplication();
  auto url = platform::URL::URLWithString(urlString);
  if (url && app->canOpenURL(*url)) {
    app->openURL(*url);
    return;
  }
  displayMessage("URL error", platform::format("No custom URL defined for %@", urlString));
}

// ---- ViewController ----

void ViewController::loadView() {
  auto root = std::make_shared<platform::UIView>();
  auto button = addButton(*root, "Open Approver Page", kOpenApproverPageId);
  // The controller owns the view, the view owns the button, and the button owns this callback. An
  // owning reference here would close the circle and keep the screen alive for good. The same
  // holds for the callbacks of the admin screen.
  std::weak_ptr<ViewController> weakSelf = std::static_pointer_cast<ViewController>(shared_from_this());
  button->addTarget([weakSelf](const auto& sender) {
    if (auto self = weakSelf.lock()) self->openApproverPage(sender);
  });
  openApproverPage_ = button;
  setView(root);
}

void ViewController::viewDidLoad() {
  EnhancedUIViewController::viewDidLoad();
  // Looked up once, when the view loads, so the application must already have its delegate by
  // then.
  gMainScreenAppDelegate = AppDelegate::current();
}

// The settings and the device ID are read at each press, so a token that arrives after the view
// loaded is used. Without a token, the page still opens, with an empty device ID in its URL.
void ViewController::openApproverPage(const std::shared_ptr<platform::UIButton>&) {
  auto delegate = gMainScreenAppDelegate.lock();
  std::optional<std::string> deviceId = delegate ? delegate->deviceId() : std::nullopt;
  openCustomURL(URLConfiguration::fromMainBundle().approverPageURL(deviceId));
}

// ---- AdminViewController ----

AdminViewController::~AdminViewController() {
  // The observer is added in viewDidLoad, so it is null when the view never loaded.
  if (foregroundObserver_) platform::NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
}

void AdminViewController::loadView() {
  auto root = std::make_shared<platform::UIView>();
  std::weak_ptr<AdminViewController> weakSelf = std::static_pointer_cast<AdminViewController>(shared_from_this());
  auto admin = addButton(*root, "Open Admin Page", kOpenAdminPageId);
  admin->addTarget([weakSelf](const auto& sender) {
    if (auto self = weakSelf.lock()) self->openAdminPage(sender);
  });
  auto copy = addButton(*root, "Copy Device ID", kGetDeviceIdId);
  copy->addTarget([weakSelf](const auto& sender) {
    if (auto self = weakSelf.lock()) self->copyDeviceIDToClipboard(sender);
  });
  auto toggle = addButton(*root, "Push Notifications", kToggleNotificationsId);
  toggle->addTarget([weakSelf](const auto& sender) {
    if (auto self = weakSelf.lock()) self->toggleNotifications(sender);
  });
  auto image = std::make_shared<platform::UIImageView>();
  image->setAccessibilityIdentifier(kPushNotificationEnabledStateId);
  root->addSubview(image);
  // Kept in members so that other code can reach the controls, and
  // updatePushNotificationAuthorization can find the image view, without searching the view.
  openAdminPage_ = admin;
  getDeviceId_ = copy;
  pushNotificationEnabledState_ = image;
  setView(root);
}

void AdminViewController::viewDidLoad() {
  EnhancedUIViewController::viewDidLoad();
  gAdminScreenAppDelegate = AppDelegate::current();
  std::weak_ptr<AdminViewController> weakSelf = std::static_pointer_cast<AdminViewController>(shared_from_this());
  // The notification centre keeps this callback until the destructor removes it, so it must not
  // own the screen; with an owning reference, the destructor would never run.
  foregroundObserver_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::UIApplicationWillEnterForegroundNotification, nullptr, [weakSelf](const platform::Notification& n) {
        if (auto self = weakSelf.lock()) self->appWillEnterForeground(n);
      });
  // Shows the right image at once, without waiting for the first return to the foreground.
  updatePushNotificationAuthorization();
}

void AdminViewController::appWillEnterForeground(const platform::Notification&) {
  updatePushNotificationAuthorization();
}

// Shows the answer last stored by the application delegate and does not ask the notification
// centre. A change made in the device's settings therefore appears only after the app has become
// active, stored the new answer and come to the foreground again.
void AdminViewController::updatePushNotificationAuthorization() {
  auto imageView = pushNotificationEnabledState();
  // The image view is created in loadView, so there is nothing to update before that.
  if (!imageView) return;
  const bool enabled = platform::UserDefaults::standardUserDefaults()->boolForKey(kPushNotificationsEnabledKey);
  const char* name = enabled ? kApprovedImageName : kRejectedImageName;
  imageView->setImage(platform::UIImage::imageNamed(name));
  // The image itself carries no name; the identifier tells which one is shown.
  imageView->setAccessibilityIdentifier(std::string(kPushNotificationEnabledStateId) + ":" + name);
}

void AdminViewController::openAdminPage(const std::shared_ptr<platform::UIButton>&) {
  openCustomURL(URLConfiguration::fromMainBundle().adminPageURL());
}

void AdminViewController::copyDeviceIDToClipboard(const std::shared_ptr<platform::UIButton>&) {
  // A lost delegate and a token not yet delivered both end up as no device ID and take the branch
  // below.
  auto delegate = gAdminScreenAppDelegate.lock();
  auto deviceId = delegate ? delegate->deviceId() : std::nullopt;
  // Without a push token there is nothing to copy; saying "copied" would be untrue.
  if (!deviceId || deviceId->empty()) {
    displayMessage("No Device ID",
                   "This device has no device ID yet. It is assigned once the device registers for push "
                   "notifications.");
    return;
  }
  platform::UIPasteboard::generalPasteboard()->setString(*deviceId);
  displayMessage("Success", "Device ID copied to clipboard!");
}

// Despite the name, this neither switches notifications on or off nor stores the answer. It asks
// the centre for permission and tells the user the outcome, so the stored setting and the image
// stay as they were.
void AdminViewController::toggleNotifications(const std::shared_ptr<platform::UIButton>&) {
  auto centre = platform::UNUserNotificationCenter::currentNotificationCenter();
  auto self = std::static_pointer_cast<AdminViewController>(shared_from_this());
  // This replaces the application delegate as the centre's delegate until the app next becomes
  // active, when applicationDidBecomeActive sets itself again.
  centre->setDelegate(std::static_pointer_cast<platform::UNUserNotificationCenterDelegate>(self));
  std::weak_ptr<AdminViewController> weakSelf = self;
  centre->requestAuthorizationWithOptionsCompletionHandler(
      kAllOptions, [weakSelf](bool granted, std::optional<platform::Error> error) {
        // With an error there is no reliable answer, so no alert is shown.
        if (error) return;
        // The answer comes on the centre's queue; alerts go up on the main thread only.
        platform::dispatch::mainAsync([weakSelf, granted] {
          // Checked only here, on the main thread, because the screen may go away while the block
          // waits in the queue.
          auto self = weakSelf.lock();
          if (!self) return;
          self->displayMessage("Push Notifications",
                               granted ? "Push notifications are enabled for this app. No action necessary."
                                       : "Push notifications are disabled. Go to Settings and allow notifications "
                                         "for this app.");
        });
      });
}

// ---- The storyboard ----

HostTabController::HostTabController()
    : main_(std::make_shared<ViewController>()), admin_(std::make_shared<AdminViewController>()) {
  main_->setTitle("Approvals");
  admin_->setTitle("Administration");
}

void HostTabController::setSelectedIndex(int index) {
  // Values other than 1 select the main screen, so both -1 and 7 become 0 and selectedScreen() has
  // no invalid case.
  selected_ = index == 1 ? 1 : 0;
  selectedScreen()->loadViewIfNeeded();
}

std::shared_ptr<EnhancedUIViewController> HostTabController::selectedScreen() const {
  if (selected_ == 1) return admin_;
  return main_;
}

// Expects the application's delegate to be set already, because selecting index 0 loads the main
// screen, which looks that delegate up. The first view is loaded before the window is made
// visible.
std::shared_ptr<platform::UIWindow> instantiateMainInterface(AppDelegate& delegate) {
  auto window = std::make_shared<platform::UIWindow>();
  auto tabs = std::make_shared<HostTabController>();
  window->setRootViewController(tabs);
  tabs->setSelectedIndex(0);
  window->makeKeyAndVisible();
  // The delegate holds the window from here on, so the screens stay alive even when the caller
  // ignores the returned pointer.
  delegate.window = window;
  return window;
}

}  // namespace hostapp
