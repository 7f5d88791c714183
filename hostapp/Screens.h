// The host's two screens (as the storyboard lays them out) and their shared base: the main
// screen opens the approver page; the administration screen opens the administration page,
// copies the device identifier and shows and requests the permission for notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UNUserNotificationCenter.h"
#include "platform/uikit/UIViewController.h"

namespace hostapp {

class AppDelegate;

inline constexpr const char* kApprovedImageName = "Approved Graphic.png";
inline constexpr const char* kRejectedImageName = "Rejected Graphic.png";

class EnhancedUIViewController : public platform::UIViewController {
 public:
  // An alert with the title, the message and one "OK" action; choosing it logs "OK".
  void displayMessage(const std::string& title, const std::string& message);
  // Opens the URL when some app can open it; otherwise the alert "URL error".
  void openCustomURL(const std::string& urlString);
};

class ViewController : public EnhancedUIViewController {
 public:
  static constexpr const char* kOpenApproverPageId = "openApproverPage";

  void openApproverPage(const std::shared_ptr<platform::UIButton>& sender);
  std::shared_ptr<platform::UIButton> openApproverPageButton() const { return openApproverPage_.lock(); }

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  std::weak_ptr<platform::UIButton> openApproverPage_;
};

class AdminViewController : public EnhancedUIViewController, public platform::UNUserNotificationCenterDelegate {
 public:
  static constexpr const char* kGetDeviceIdId = "getDeviceId";
  static constexpr const char* kOpenAdminPageId = "openAdminPage";
  static constexpr const char* kToggleNotificationsId = "toggleNotifications";
  static constexpr const char* kPushNotificationEnabledStateId = "pushNotificationEnabledState";

  ~AdminViewController() override;

  void openAdminPage(const std::shared_ptr<platform::UIButton>& sender);
  void copyDeviceIDToClipboard(const std::shared_ptr<platform::UIButton>& sender);
  void toggleNotifications(const std::shared_ptr<platform::UIButton>& sender);
  void updatePushNotificationAuthorization();
  void appWillEnterForeground(const platform::Notification& notification);

  std::shared_ptr<platform::UIButton> getDeviceIdButton() const { return getDeviceId_.lock(); }
  std::shared_ptr<platform::UIButton> openAdminPageButton() const { return openAdminPage_.lock(); }
  std::shared_ptr<platform::UIImageView> pushNotificationEnabledState() const {
    return pushNotificationEnabledState_.lock();
  }

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  std::weak_ptr<platform::UIButton> getDeviceId_;
  std::weak_ptr<platform::UIButton> openAdminPage_;
  std::weak_ptr<platform::UIImageView> pushNotificationEnabledState_;
  platform::NotificationObserverToken foregroundObserver_;
};

// The storyboard's container: the two screens, one of them on screen.
class HostTabController : public platform::UIViewController {
 public:
  HostTabController();
  std::shared_ptr<ViewController> mainScreen() const { return main_; }
  std::shared_ptr<AdminViewController> adminScreen() const { return admin_; }
  // 0 main screen, 1 administration screen; the selected screen's view is loaded.
  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }
  std::shared_ptr<EnhancedUIViewController> selectedScreen() const;

 private:
  std::shared_ptr<ViewController> main_;
  std::shared_ptr<AdminViewController> admin_;
  int selected_ = 0;
};

// What the platform does with the main storyboard at launch: a key window whose root is the
// container, main screen selected. Kept in the delegate's window.
std::shared_ptr<platform::UIWindow> instantiateMainInterface(AppDelegate& delegate);

}  // namespace hostapp
