// The approvals host as a terminal program on the simulated device.
//
// The app is launched through the application main with the library's application class as its
// principal class, exactly as on a device. The terminal stands for the screen and the person in
// front of it: it shows the screen on top (a system prompt, an alert, the managed browser or one
// of the host's two screens) with numbered choices, and reads one choice per line from standard
// input. The end of input quits the app cleanly.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "AppDelegate.h"
#include "Screens.h"
#include "URLConfiguration.h"
#include "ZephraUIApplication.h"
#include "platform/device/Device.h"
#include "platform/device/ManagedBrowser.h"
#include "platform/device/URLRouting.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NumberParsing.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAlertController.h"
#include "platform/uikit/UIApplicationMain.h"
#include "platform/uikit/UNUserNotificationCenter.h"

namespace fs = std::filesystem;

namespace {

// Runs the approvals host on a simulated device, with the terminal as its screen. The main
// function prepares resources, device and browser, then gives control to the application main,
// whose run loop drives the rest. A detached thread posts input lines to that loop, where they
// change state and schedule a redraw. Input handling and drawing rank the possible screens alike:
// system prompt, alert, browser, settings, host screens. A notification permission request blocks
// its own thread until the main thread answers, so the pending prompt and the end-of-input flag
// share a mutex.
fs::path executableDirectory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// An environment override wins. Next comes a Resources folder beside the executable, accepted only
// when it holds an Info.plist, and last the folder beside this source file's compiled-in path.
fs::path resourcesDirectory() {
  if (const char* env = std::getenv("ZEPHRA_HOSTAPP_RESOURCES")) return env;
  auto beside = executableDirectory() / "Resources";
  if (fs::exists(beside / "Info.plist")) return beside;
  return fs::path(__FILE__).parent_path() / "Resources";
}

fs::path deviceRoot() {
  if (const char* env = std::getenv("ZEPHRA_DEVICE_ROOT")) return env;
  // The user id in the name keeps the devices of different users apart in a shared temporary
  // directory.
  return fs::temp_directory_path() / ("zephra-hostapp-device-" + std::to_string(::getuid()));
}

// The terminal: renders the screen on top and turns input lines into taps.
class Terminal {
 public:
  Terminal(std::string hostBundleId, std::shared_ptr<platform::device::ManagedBrowser> browser)
      : hostBundleId_(std::move(hostBundleId)), browser_(std::move(browser)) {}

  void start() {
    auto delegate = hostapp::AppDelegate::current();
    // Builds the interface only when the delegate has no window yet, so one made during the launch
    // is kept.
    if (delegate && !delegate->window) hostapp::instantiateMainInterface(*delegate);
    platform::AlertRecord::current().setPresentationObserver([this](const auto&) { scheduleRender(); });
    browser_->setOnVisit([this](const auto& visit) {
      browserVisit_ = visit;
      scheduleRender();
    });
    // Reading a line blocks, so it gets a thread of its own. The thread is detached because a read
    // that is waiting for input could not be joined on quitting.
    std::thread([this] { readInput(); }).detach();
    scheduleRender();
  }

  // Runs on the notification centre's queue and waits for the person's answer.
  bool askForNotifications(uint32_t) {
    // Shared ownership keeps the answer alive for the waiting thread after takePrompt() has
    // removed it from the member.
    auto answer = std::make_shared<Answer>();
    {
      std::scoped_lock lock(mutex_);
      // Once input has ended nobody can answer, and waiting would never finish, so the request
      // counts as refused. The flag is tested under the same lock that stores the prompt: either
      // this sees the flag, or endOfInput() finds the prompt and releases it.
      if (inputEnded_) return false;
      pendingPrompt_ = answer;
    }
    // The render flag has no lock, so the request is handed to the main thread instead of being
    // made here.
    platform::RunLoop::main().perform([this] { scheduleRender(); });
    // This must not run on the main thread, because handle() and endOfInput(), which signal the
    // semaphore, run there.
    answer->ready.wait();
    return answer->allowed;
  }

 private:
  // The answer is written before the signal and read after the wait. The default of false means
  // that a signal without a choice, as at the end of input, is a refusal.
  struct Answer {
    platform::dispatch::Semaphore ready;
    bool allowed = false;
  };

  void readInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
      // The line is captured by value because the reader overwrites its string with the next one.
      platform::RunLoop::main().perform([this, line] { handle(line); });
    }
    platform::RunLoop::main().perform([this] { endOfInput(); });
  }

  // Moving the prompt out under the lock means that it is answered at most once. The result is
  // null when no prompt is pending.
  std::shared_ptr<Answer> takePrompt() {
    std::scoped_lock lock(mutex_);
    auto p = std::move(pendingPrompt_);
    pendingPrompt_.reset();
    return p;
  }

  void endOfInput() {
    {
      std::scoped_lock lock(mutex_);
      // Set before the pending prompt is taken: a request that comes after that step sees the flag
      // and returns at once instead of waiting.
      inputEnded_ = true;
    }
    if (auto prompt = takePrompt()) prompt->ready.signal();
    quit();
  }

  void quit() {
    // Both "q" and the end of input lead here, and the app must be terminated only once. The flag
    // also stops later input handling and drawing.
    if (quitting_) return;
    quitting_ = true;
    std::cout << "\nQuitting Approvals. Goodbye." << std::endl;
    platform::UIApplication::sharedApplication()->terminate();
  }

  std::shared_ptr<hostapp::HostTabController> tabs() const {
    auto delegate = hostapp::AppDelegate::current();
    if (!delegate || !delegate->window) return nullptr;
    // The result is null when the root is some other controller, so callers check it just as they
    // do for a missing window.
    return std::dynamic_pointer_cast<hostapp::HostTabController>(delegate->window->rootViewController());
  }

  static std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    // For " 12 " the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    // The all-blank case has already returned, so the second search finds something.
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  }

  void handle(const std::string& raw) {
    if (quitting_) return;
    // Makes the next render draw even if the screen is unchanged, so that each handled line is
    // followed by a fresh input mark.
    inputSinceRender_ = true;
    const std::string choice = trim(raw);
    std::string note;
    bool prompted = false;
    {
      std::scoped_lock lock(mutex_);
      // The lock covers only this look. It must be released before takePrompt(), which locks the
      // same non-recursive mutex.
      prompted = pendingPrompt_ != nullptr;
    }
    if (prompted) {
      if (choice == "1" || choice == "2") {
        auto prompt = takePrompt();
        prompt->allowed = choice == "1";
        // Signalled last, because the waiting thread may read the answer as soon as it wakes.
        prompt->ready.signal();
      } else {
        note = "Choose 1 or 2.";
      }
    } else if (auto alert = platform::AlertRecord::current().visibleAlert()) {
      // Only a whole number of one of the actions taps it.
      const std::size_t index = platform::parseWholeNumber<std::size_t>(choice).value_or(0);
      // Actions are numbered from 1 on screen but from 0 in the alert, so "2" taps index 1. Input
      // that is no number became 0 and is stopped here, before the subtraction could wrap around.
      if (index == 0 || !platform::AlertRecord::current().tapActionAtIndex(index - 1)) {
        note = "Choose one of the alert's actions.";
      }
    } else if (browserVisit_) {
      if (choice == "1") {
        browserVisit_.reset();
        platform::device::URLRouting::current().activateApp(hostBundleId_);
      } else {
        note = "Choose 1 to go back to Approvals.";
      }
    } else if (inSettings_) {
      note = handleSettingsChoice(choice);
    } else {
      note = handleScreenChoice(choice);
    }
    if (!note.empty()) std::cout << note << "\n";
    scheduleRender();
  }

  std::string handleScreenChoice(const std::string& choice) {
    auto t = tabs();
    if (!t) return "The app has no window.";
    if (choice == "q") {
      quit();
      return "";
    }
    if (choice == "s") {
      // Like leaving for the device's Settings app: the host goes to the background meanwhile.
      inSettings_ = true;
      platform::UIApplication::sharedApplication()->enterBackground();
      return "";
    }
    if (choice == "t") {
      // Each delivery makes up a new 32-byte token, so choosing "t" again presents the app with a
      // changed token.
      platform::Data token(32);
      std::random_device rd;
      for (auto& b : token) b = static_cast<uint8_t>(rd());
      platform::UIApplication::sharedApplication()->deliverRemoteNotificationsDeviceToken(token);
      return "The device registered for push notifications and delivered its token.";
    }
    // The search at position 0 is a prefix test. "n 3" leaves "3" after the first character is
    // dropped and the rest trimmed, a bare "n" leaves no text and so no count, and "n3" falls
    // through to the unknown choices.
    if (choice == "n" || choice.rfind("n ", 0) == 0) {
      const std::string text = trim(choice.substr(1));
      std::optional<long long> count;
      if (!text.empty()) {
        // A whole, non-negative number of pending items, nothing else.
        count = platform::parseWholeNumber<long long>(text);
        // Testing the first character also turns away a leading plus sign. The cast is needed
        // because isdigit is undefined for negative char values.
        if (!count || *count < 0 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
          return "Usage: n [pending items, a whole number 0 or more]";
        }
      }
      platform::PropertyList::Dictionary aps;
      // Without a count the key is left out altogether, so "n" and "n 0" deliver different
      // payloads.
      if (count) aps["TKTCount"] = platform::PropertyList(*count);
      auto app = platform::UIApplication::sharedApplication();
      // The push service sets the icon badge to the count it carries; the app may then clear it.
      if (count && *count > 0) app->setApplicationIconBadgeNumber(*count);
      app->deliverRemoteNotification({{"aps", platform::PropertyList(aps)}});
      return count ? "A push notification with " + std::to_string(*count) + " pending item(s) arrived."
                   : "A push notification without a pending-items count arrived.";
    }
    // A button that no longer exists is passed over quietly. The empty result means that a tap
    // adds no note of its own; its effect shows in the next render.
    auto tap = [&](const std::shared_ptr<platform::UIButton>& button) {
      if (button) button->sendActionsForTouchUpInside();
      return std::string();
    };
    if (t->selectedIndex() == 0) {
      if (choice == "1") return tap(t->mainScreen()->openApproverPageButton());
      if (choice == "2") {
        t->setSelectedIndex(1);
        return "";
      }
    } else {
      auto admin = t->adminScreen();
      if (choice == "1") return tap(admin->openAdminPageButton());
      if (choice == "2") return tap(admin->getDeviceIdButton());
      if (choice == "3") {
        // The controller keeps no reference to this button, so it is found by its identifier in
        // the view. A view of another type becomes null in the cast, which the tap ignores.
        auto v = admin->view()->viewWithAccessibilityIdentifier(hostapp::AdminViewController::kToggleNotificationsId);
        return tap(std::dynamic_pointer_cast<platform::UIButton>(v));
      }
      if (choice == "4") {
        t->setSelectedIndex(0);
        return "";
      }
    }
    // An empty line is no mistake: it just draws the screen again.
    return choice.empty() ? "" : "Unknown choice '" + choice + "'.";
  }

  std::string handleSettingsChoice(const std::string& choice) {
    auto& settings = platform::NotificationSettings::current();
    if (choice == "1") {
      const bool on = settings.authorizationStatus() == platform::UNAuthorizationStatusAuthorized;
      // Only the authorized status counts as on. Both denied and not determined therefore change
      // to authorized, and authorized changes to denied.
      settings.setAuthorizationStatus(on ? platform::UNAuthorizationStatusDenied
                                         : platform::UNAuthorizationStatusAuthorized);
      return "";
    }
    if (choice == "2") {
      inSettings_ = false;
      platform::UIApplication::sharedApplication()->becomeActive();
      return "";
    }
    return "Choose 1 or 2.";
  }

  void scheduleRender() {
    if (renderScheduled_) return;
    renderScheduled_ = true;
    platform::RunLoop::main().perform([this] {
      // Cleared before drawing, so a request made while drawing schedules another turn. Requests
      // made earlier, between scheduling and this point, are all served by this one render.
      renderScheduled_ = false;
      render();
    });
  }

  void render() {
    if (quitting_) return;
    std::ostringstream out;
    out << "\n";
    bool prompted = false;
    {
      std::scoped_lock lock(mutex_);
      prompted = pendingPrompt_ != nullptr;
    }
    // Keep this order of cases the same as in handle(); otherwise a number would act on a screen
    // other than the one shown.
    if (prompted) {
      out << "+-- System ---------------------------------------------\n"
          << "| \"Approvals\" Would Like to Send You Notifications\n"
          << "| Notifications may include alerts, sounds and icon badges.\n"
          << "+-------------------------------------------------------\n"
          << "  1) Allow\n  2) Don't Allow\n";
    } else if (auto alert = platform::AlertRecord::current().visibleAlert()) {
      out << "+-- Alert ----------------------------------------------\n"
          << "| " << alert->title << "\n"
          << "| " << alert->message << "\n"
          << "+-------------------------------------------------------\n";
      for (std::size_t i = 0; i < alert->actionTitles.size(); ++i) {
        out << "  " << (i + 1) << ") " << alert->actionTitles[i] << "\n";
      }
    } else if (browserVisit_) {
      out << "== Managed Browser =====================================\n"
          << "  Opened: " << browserVisit_->url.absoluteString() << "\n"
          << "  (sent by " << browserVisit_->sourceBundleIdentifier << ")\n"
          << "  1) Back to Approvals\n";
    } else if (inSettings_) {
      const auto status = platform::NotificationSettings::current().authorizationStatus();
      const bool on = status == platform::UNAuthorizationStatusAuthorized;
      out << "== Settings > Approvals > Notifications ================\n"
          << "  Allow Notifications: " << (on ? "On" : "Off")
          << (status == platform::UNAuthorizationStatusNotDetermined ? " (the app has not asked yet)" : "") << "\n"
          << "  1) Turn " << (on ? "Off" : "On") << "\n"
          << "  2) Back to Approvals\n";
    } else if (auto t = tabs()) {
      auto app = platform::UIApplication::sharedApplication();
      auto delegate = hostapp::AppDelegate::current();
      auto deviceId = delegate ? delegate->deviceId() : std::nullopt;
      if (t->selectedIndex() == 0) {
        out << "== Approvals ===========================================\n"
            << "  1) " << t->mainScreen()->openApproverPageButton()->title() << "\n"
            << "  2) Administration\n";
      } else {
        auto admin = t->adminScreen();
        std::string image = "(none)";
        if (auto iv = admin->pushNotificationEnabledState()) {
          auto id = iv->accessibilityIdentifier();
          // The image name is the part of the identifier after its first colon:
          // "state:Picture.png" shows "Picture.png". Without a colon the text stays "(none)".
          if (auto colon = id.find(':'); colon != std::string::npos) image = id.substr(colon + 1);
        }
        out << "== Administration ======================================\n"
            << "  Push notifications: [" << image << "]\n"
            << "  1) " << admin->openAdminPageButton()->title() << "\n"
            << "  2) " << admin->getDeviceIdButton()->title() << "\n"
            << "  3) Push Notifications\n"
            << "  4) Back to Approvals\n";
      }
      out << "  ------------------------------------------------------\n"
          << "  Badge: " << app->applicationIconBadgeNumber()
          << "   Device ID: " << deviceId.value_or("(none yet)") << "\n"
          << "  Device: t) deliver push token  n [count]) deliver push  s) settings  q) quit\n";
    }
    out << "> ";
    // The same screen twice in a row, with no input between, is drawn once.
    if (out.str() == lastScreen_ && !inputSinceRender_) return;
    lastScreen_ = out.str();
    inputSinceRender_ = false;
    std::cout << lastScreen_ << std::flush;
  }

  std::string hostBundleId_;
  std::shared_ptr<platform::device::ManagedBrowser> browser_;
  // Guards pendingPrompt_ and inputEnded_, which the notification queue shares with the main
  // thread. It is never held during the wait for an answer.
  std::mutex mutex_;
  std::shared_ptr<Answer> pendingPrompt_;
  bool inputEnded_ = false;
  // Main thread only.
  std::optional<platform::device::ManagedBrowser::Visit> browserVisit_;
  bool inSettings_ = false;
  bool renderScheduled_ = false;
  bool quitting_ = false;
  std::string lastScreen_;
  bool inputSinceRender_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  const fs::path resources = resourcesDirectory();
  auto resourceBundle = platform::Bundle::bundleWithPath(resources.string());
  // Checked before the device is reset, so a wrong resource path ends the program without touching
  // the device's folders.
  if (!resourceBundle || !fs::exists(resources / "Info.plist")) {
    std::cerr << "hostapp: no Info.plist in " << resources << "\n";
    return 1;
  }
  const std::string bundleId = resourceBundle->bundleIdentifier().value_or("com.example.approvals");

  auto& device = platform::device::Device::reset(deviceRoot(), bundleId);
  // The reset has already installed this identifier with an empty name; installing it again
  // replaces that record with one that carries the display name.
  device.installApp(platform::device::AppInfo{bundleId, "Approvals", {}});
  // The app's bundle as installed: its Info.plist and its images.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(resources, ec)) {
    fs::copy(entry.path(), device.bundleDirectory(bundleId) / entry.path().filename(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  }

  // The managed browser claims the scheme that the settings' browser prefix names.
  const auto settings = hostapp::URLConfiguration::fromMainBundle();
  std::string scheme = settings.norvaleBrowser.value_or("nvbrowser://");
  scheme = scheme.substr(0, scheme.find(':'));
  auto browser = std::make_shared<platform::device::ManagedBrowser>(scheme);

  // The system log goes to a file of the device, not between the screens: what the app logs
  // ("OK" after an alert, say) is not something the person sees on a device either.
  const fs::path logPath = device.root() / "system.log";
  // Duplicated before the redirection below, so that a fatal error can still reach the terminal.
  // If the log cannot be opened, standard error stays where it was.
  const int console = ::dup(STDERR_FILENO);
  if (const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); logFd >= 0) {
    ::dup2(logFd, STDERR_FILENO);
    ::close(logFd);
  }
  std::cout << "Approvals on the simulated device (system log: " << logPath.string() << ")" << std::endl;

  Terminal terminal(bundleId, browser);
  // Installed before the launch, so that a permission request made while the app starts already
  // finds someone to ask.
  platform::NotificationSettings::current().setPrompt(
      [&terminal](uint32_t options) { return terminal.askForNotifications(options); });
  // Runs once the run loop turns, that is after the launch.
  platform::RunLoop::main().perform([&terminal] { terminal.start(); });

  // Stays 1 when an exception ends the application main before it returns a status.
  int status = 1;
  try {
    status = platform::UIApplicationMain(argc, argv, zephra::ZephraUIApplication::kClassName,
                                         hostapp::AppDelegate::runtimeClass()->name());
  } catch (const std::exception& e) {
    // The person must see why the app ended, not only the log file.
    const std::string text = std::string("hostapp: ") + e.what() + "\n";
    if (console >= 0 && ::write(console, text.data(), text.size()) < 0) {
      // Nowhere left to tell; the log file below still has it.
    }
    platform::SystemLog::write(text);
  }
  // The callback refers to the local terminal, so it is removed before that object goes out of
  // scope.
  platform::NotificationSettings::current().setPrompt({});
  return status;
}
