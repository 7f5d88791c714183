// The managed-browser stand-in.
#include "testing/ManagedBrowser.h"

#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"

namespace testing_support {

// Puts an app on the simulated device and records the URLs routed to it. The handler copies each
// visit into a list guarded by the mutex, then calls the test's callback. It captures `this`, so
// the destructor removes it before uninstalling the app.
ManagedBrowser::ManagedBrowser(std::string scheme, std::string bundleIdentifier)
    : scheme_(std::move(scheme)), bundleId_(std::move(bundleIdentifier)) {
  auto& device = platform::device::Device::current();
  device.installApp(platform::device::AppInfo{bundleId_, kDisplayName, {scheme_}});
  platform::device::URLRouting::current().registerHandler(
      bundleId_, [this](const platform::URL& url, const std::string& source) {
        Visit v{url, source};
        std::function<void(const Visit&)> onVisit;
        {
          std::scoped_lock lock(mutex_);
          visits_.push_back(v);
          onVisit = onVisit_;
        }
        // Called on a copy after the lock is released, so the callback may itself call visits() or
        // setOnVisit() without deadlocking on mutex_.
        if (onVisit) onVisit(v);
        return true;
      });
}

ManagedBrowser::~ManagedBrowser() {
  platform::device::URLRouting::current().removeHandler(bundleId_);
  platform::device::Device::current().uninstallApp(bundleId_);
}

std::vector<ManagedBrowser::Visit> ManagedBrowser::visits() const {
  std::scoped_lock lock(mutex_);
  return visits_;
}

void ManagedBrowser::setOnVisit(std::function<void(const Visit&)> onVisit) {
  std::scoped_lock lock(mutex_);
  onVisit_ = std::move(onVisit);
}

}  // namespace testing_support
