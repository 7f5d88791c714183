// The managed browser app of the simulated device.
#include "platform/device/ManagedBrowser.h"

#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"

namespace platform::device {

// Installs an app that claims the scheme and registers a URL handler for it. Each delivered URL is
// recorded under the mutex and then passed to the observer; the destructor undoes both steps on
// the same device.
ManagedBrowser::ManagedBrowser(std::string scheme, std::string bundleIdentifier)
    : device_(Device::current()), scheme_(std::move(scheme)), bundleId_(std::move(bundleIdentifier)) {
  device_.installApp(AppInfo{bundleId_, kDisplayName, {scheme_}});
  device_.service<URLRouting>().registerHandler(bundleId_, [this](const URL& url, const std::string& source) {
    Visit v{url, source};
    std::function<void(const Visit&)> onVisit;
    {
      std::scoped_lock lock(mutex_);
      visits_.push_back(v);
      // Copied under the lock but called after its release, so the observer can call visits() or
      // setOnVisit() without deadlocking.
      onVisit = onVisit_;
    }
    if (onVisit) onVisit(v);
    return true;
  });
}

ManagedBrowser::~ManagedBrowser() {
  device_.service<URLRouting>().removeHandler(bundleId_);
  device_.uninstallApp(bundleId_);
}

std::vector<ManagedBrowser::Visit> ManagedBrowser::visits() const {
  std::scoped_lock lock(mutex_);
  return visits_;
}

void ManagedBrowser::setOnVisit(std::function<void(const Visit&)> onVisit) {
  std::scoped_lock lock(mutex_);
  onVisit_ = std::move(onVisit);
}

}  // namespace platform::device
