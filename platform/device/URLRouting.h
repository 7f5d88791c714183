// The device's URL routing between installed apps.
//
// An app opens a URL through its application object; the device finds the installed app that
// claims the URL's scheme, shows the system's confirmation when one is scripted, switches apps
// (the opener resigns active and goes to the background, the opened app comes to the front and
// becomes active) and hands the URL to the opened app together with the opener's bundle
// identifier. The opener never supplies that identifier itself, so it cannot be forged; and an
// application object that is not the one registered with the device for its identifier cannot
// open anything.
//
// An app that has an application object registered with the device gets the full lifecycle
// and the URL through its delegate. An app without one (a peer stand-in that only needs to
// receive URLs) registers a handler instead.
//
// The confirmation is scripted by tests, one script per opening, consumed in order; without a
// script the switch happens at once, without a dialog. Every step of a switch runs on the main
// run loop, so the opener's code that follows openURL runs first, and timed steps (the user
// taking a moment to decide) follow the clock.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/URL.h"

namespace platform {
class UIApplication;
}

namespace platform::device {

class Device;

enum OpenURLConfirmation : int32_t {
  // No dialog: the switch happens at once.
  OpenURLConfirmationNone = 0,
  // The dialog appears and the user opens the other app.
  OpenURLConfirmationAccept = 1,
  // The dialog appears and the user cancels, staying in the opener.
  OpenURLConfirmationCancel = 2,
  // The user cancels, then leaves for the app switcher and comes back to the opener.
  OpenURLConfirmationCancelThenLeave = 3,
  // The system refuses to open anything (the device is locked out, say): openURL fails.
  OpenURLConfirmationSystemRefusal = 4,
};

struct OpenURLScript {
  OpenURLConfirmation confirmation = OpenURLConfirmationNone;
  // Seconds from the dialog appearing to the user's choice.
  double decisionDelay = 0.3;
  // Seconds between the later steps of OpenURLConfirmationCancelThenLeave.
  double leaveDelay = 0.3;
};

// One opening, as the device recorded it.
struct OpenedURL {
  URL url;
  std::string sourceBundleIdentifier;
  std::string targetBundleIdentifier;  // empty when no app claims the scheme
  bool opened = false;                 // false when refused or cancelled (updated when decided)
};

class URLRouting {
 public:
  // The routing of the current device.
  static URLRouting& current();

  explicit URLRouting(Device& device);

  // The installed app that claims the URL's scheme.
  std::optional<std::string> appForURL(const URL& url) const;
  bool canOpenURL(const URL& url) const { return appForURL(url).has_value(); }

  // For an app without an application object: receives the URL and the opener's bundle
  // identifier on the main thread. The app must be installed with the scheme.
  using Handler = std::function<bool(const URL& url, const std::string& sourceBundleIdentifier)>;
  void registerHandler(const std::string& bundleId, Handler handler);
  void removeHandler(const std::string& bundleId);

  // Scripts the next opening that crosses to another app (see the file comment).
  void scriptConfirmation(OpenURLScript script);
  void scriptConfirmation(OpenURLConfirmation confirmation) { scriptConfirmation(OpenURLScript{confirmation}); }
  void clearScripts();

  // Called by UIApplication::openURL*. False when no app claims the URL, the system refuses, or
  // `source` is not the application object registered for its bundle identifier;
  // the completion (when given) runs on the main thread once the user's choice is known.
  bool openURL(UIApplication& source, const URL& url, std::function<void(bool)> completion);

  // The app in front (the last one made active through the routing, or the main app).
  std::string foregroundApp() const;
  // Brings an app to the front as the user does from the home screen: the app in front goes to
  // the background and the other becomes active.
  void activateApp(const std::string& bundleId);

  std::vector<OpenedURL> history() const;
  void clearHistory();

 private:
  void switchApps(const std::string& source, const std::string& target, const URL& url, std::size_t record);
  void deliverTo(const std::string& target, const URL& url, const std::string& source);
  void markOpened(std::size_t record, bool opened);

  Device& device_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Handler> handlers_;
  std::deque<OpenURLScript> scripts_;
  std::vector<OpenedURL> history_;
  std::string foreground_;
};

}  // namespace platform::device
