// The device's URL routing between installed apps.
#include "platform/device/URLRouting.h"

#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIApplication.h"

namespace platform::device {

// Finds the app that claims a URL and carries the opening out in two stages. openURL() decides at
// once whether the opening can go ahead and records it, then posts the remaining steps to the main
// run loop. Those steps end in deliverTo(), which hands the URL to an application object or to a
// registered handler. The mutex guards handlers, scripts, history and the front app, and it is
// released before any application object or handler is called, so these may call back into the
// routing.
URLRouting& URLRouting::current() { return Device::current().service<URLRouting>(); }

// Device::service() holds its services lock while it constructs this object, so the constructor
// must not ask the device for another service.
URLRouting::URLRouting(Device& device) : device_(device), foreground_(device.mainBundleIdentifier()) {}

std::optional<std::string> URLRouting::appForURL(const URL& url) const {
  const std::string scheme = url.scheme();
  if (scheme.empty()) return std::nullopt;
  return device_.appForURLScheme(scheme);
}

void URLRouting::registerHandler(const std::string& bundleId, Handler handler) {
  std::scoped_lock lock(mutex_);
  handlers_[bundleId] = std::move(handler);
}

void URLRouting::removeHandler(const std::string& bundleId) {
  std::scoped_lock lock(mutex_);
  handlers_.erase(bundleId);
}

void URLRouting::scriptConfirmation(OpenURLScript script) {
  std::scoped_lock lock(mutex_);
  scripts_.push_back(script);
}

void URLRouting::clearScripts() {
  std::scoped_lock lock(mutex_);
  scripts_.clear();
}

std::string URLRouting::foregroundApp() const {
  std::scoped_lock lock(mutex_);
  return foreground_;
}

std::vector<OpenedURL> URLRouting::history() const {
  std::scoped_lock lock(mutex_);
  return history_;
}

void URLRouting::clearHistory() {
  std::scoped_lock lock(mutex_);
  history_.clear();
}

void URLRouting::markOpened(std::size_t record, bool opened) {
  std::scoped_lock lock(mutex_);
  // clearHistory() may have emptied the list while the switch waited on the run loop, so an index
  // past the end is ignored.
  if (record < history_.size()) history_[record].opened = opened;
}

bool URLRouting::openURL(UIApplication& source, const URL& url, std::function<void(bool)> completion) {
  // The opener's identity comes from its application object, never from the caller.
  const std::string sourceId = source.bundleIdentifier();
  auto target = appForURL(url);
  // Posts the completion instead of calling it, so even an immediate refusal reaches the caller
  // after openURL() has returned.
  auto finish = [completion](bool ok) {
    if (completion) RunLoop::main().perform([completion, ok] { completion(ok); });
  };

  // Only the application object the device runs under that identifier may open URLs as it: an
  // object merely made with another app's identifier is refused, so it cannot pose as that app.
  const bool genuine = UIApplication::applicationForBundleIdentifier(sourceId).get() == &source;

  // Keeps its default, OpenURLConfirmationNone, when no script is queued or the opening stays
  // within one app.
  OpenURLScript script;
  std::size_t record = 0;
  {
    std::scoped_lock lock(mutex_);
    record = history_.size();
    // Recorded before the refusal checks, so refused openings appear in the history too, with the
    // target that was found.
    history_.push_back(OpenedURL{url, sourceId, target.value_or(""), false});
    if (!genuine) target.reset();
    // An app opening its own scheme, an unclaimed URL or a refused opener leaves the script queued
    // for a later opening.
    if (target && *target != sourceId && !scripts_.empty()) {
      script = scripts_.front();
      scripts_.pop_front();
    }
  }
  if (!target || script.confirmation == OpenURLConfirmationSystemRefusal) {
    finish(false);
    return false;
  }

  const std::string targetId = *target;
  if (targetId == sourceId) {
    // An app opening its own scheme gets the URL without any switch.
    RunLoop::main().perform([this, targetId, url, sourceId, record, finish] {
      deliverTo(targetId, url, sourceId);
      markOpened(record, true);
      finish(true);
    });
    return true;
  }

  // The queued steps hold this pointer, so the opener stays alive until the last timed step has
  // run.
  auto sourceApp = source.shared_from_this();
  RunLoop& loop = RunLoop::main();
  switch (script.confirmation) {
    case OpenURLConfirmationNone:
      loop.perform([this, sourceId, targetId, url, record, finish] {
        switchApps(sourceId, targetId, url, record);
        finish(true);
      });
      break;
    case OpenURLConfirmationAccept:
      // The dialog takes the front: the opener resigns active until the user decides.
      loop.perform([sourceApp] { sourceApp->resignActive(); });
      loop.performAfter(script.decisionDelay, this, [this, sourceApp, sourceId, targetId, url, record, finish] {
        // The dialog closes before the switch, so the opener becomes active once more and then
        // resigns again on its way to the background.
        sourceApp->becomeActive();
        switchApps(sourceId, targetId, url, record);
        finish(true);
      });
      break;
    case OpenURLConfirmationCancel:
      loop.perform([sourceApp] { sourceApp->resignActive(); });
      loop.performAfter(script.decisionDelay, this, [sourceApp, finish] {
        sourceApp->becomeActive();
        finish(false);
      });
      break;
    case OpenURLConfirmationCancelThenLeave: {
      loop.perform([sourceApp] { sourceApp->resignActive(); });
      double t = script.decisionDelay;
      loop.performAfter(t, this, [sourceApp, finish] {
        sourceApp->becomeActive();
        finish(false);
      });
      // Delays count from now, not from the previous step, so they are summed: with the defaults
      // the user cancels at 0.3 s, leaves at 0.6 s and returns at 0.9 s.
      t += script.leaveDelay;
      loop.performAfter(t, this, [sourceApp] { sourceApp->resignActive(); });
      t += script.leaveDelay;
      loop.performAfter(t, this, [sourceApp] { sourceApp->becomeActive(); });
      break;
    }
    case OpenURLConfirmationSystemRefusal:
      break;
  }
  return true;
}

void URLRouting::switchApps(const std::string& source, const std::string& target, const URL& url,
                            std::size_t record) {
  if (auto from = UIApplication::applicationForBundleIdentifier(source)) from->enterBackground();
  {
    std::scoped_lock lock(mutex_);
    foreground_ = target;
  }
  // The front app and the record are updated before delivery, so code that receives the URL
  // already sees the finished switch.
  markOpened(record, true);
  deliverTo(target, url, source);
}

void URLRouting::deliverTo(const std::string& target, const URL& url, const std::string& source) {
  if (auto app = UIApplication::applicationForBundleIdentifier(target)) {
    if (!app->isLaunched()) {
      // An app that is not running yet gets the URL and the opener in its launch options, and no
      // separate open call follows.
      UIApplicationLaunchOptions options{{UIApplicationLaunchOptionsURLKey, std::any(url)},
                                         {UIApplicationLaunchOptionsSourceApplicationKey, std::any(source)}};
      app->launchWithOptions(options);
      return;
    }
    // Read before enterForeground(), which may change the state. An app that was already active,
    // as when it opens its own scheme, is not activated a second time.
    bool switching = app->applicationState() != UIApplicationStateActive;
    app->enterForeground();
    app->deliverOpenURL(url, source);
    if (switching) app->becomeActive();
    return;
  }
  Handler handler;
  {
    std::scoped_lock lock(mutex_);
    auto it = handlers_.find(target);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) handler(url, source);
}

void URLRouting::activateApp(const std::string& bundleId) {
  // Read through foregroundApp() before the lock below is taken, because the mutex is not
  // recursive.
  std::string from = foregroundApp();
  if (from != bundleId) {
    if (auto app = UIApplication::applicationForBundleIdentifier(from)) app->enterBackground();
  }
  {
    std::scoped_lock lock(mutex_);
    foreground_ = bundleId;
  }
  if (auto app = UIApplication::applicationForBundleIdentifier(bundleId)) {
    if (!app->isLaunched()) {
      app->launchWithOptions();
    } else {
      app->becomeActive();
    }
  }
}

}  // namespace platform::device
