// The simulated device.
#include "platform/device/Device.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace platform::device {
namespace {

// Models a device as a folder tree plus a list of installed apps, and tracks which device is
// current. The current one is created on first use, while a reset stops the old device's services
// before a new one takes its place. The mutex here covers the current pointer and the list of
// devices; each device has its own locks for its records and its stoppable services.
std::mutex gDeviceMutex;
Device* gCurrent = nullptr;
// Old devices are kept alive: a service of one may still be in use on another thread.
std::vector<std::unique_ptr<Device>>& allDevices() {
  // Allocated once and never freed, so no device is destroyed during program exit while another
  // thread still uses it.
  static auto* v = new std::vector<std::unique_ptr<Device>>();
  return *v;
}

constexpr const char* kDefaultMainApp = "com.example.managedapp";

std::string lower(std::string s) {
  // The unsigned parameter matters: tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Device& Device::current() {
  std::scoped_lock lock(gDeviceMutex);
  if (gCurrent == nullptr) {
    std::filesystem::path root;
    // An empty variable counts as unset and leads to the per-user temporary folder.
    if (const char* env = std::getenv("ZEPHRA_DEVICE_ROOT"); env != nullptr && *env != '\0') {
      root = env;
    } else {
      root = std::filesystem::temp_directory_path() / ("zephra-device-" + std::to_string(::getuid()));
    }
    // The device is constructed with the lock held, so its constructor must not call current() or
    // reset(), which would deadlock.
    allDevices().push_back(std::make_unique<Device>(root, kDefaultMainApp));
    gCurrent = allDevices().back().get();
  }
  return *gCurrent;
}

Device& Device::reset(const std::filesystem::path& root, const std::string& mainBundleId) {
  Device* previous = nullptr;
  {
    std::scoped_lock lock(gDeviceMutex);
    previous = gCurrent;
  }
  // Outside the device lock: a service's threads may still look the current device up while
  // they wind down.
  if (previous != nullptr) previous->shutdown();
  std::scoped_lock lock(gDeviceMutex);
  // Until the pointer is switched below, current() still returns the previous device, even while
  // its services stop.
  allDevices().push_back(std::make_unique<Device>(root, mainBundleId));
  gCurrent = allDevices().back().get();
  return *gCurrent;
}

// Stops services from the back of the list. Each is removed under the lock but stopped outside it,
// so its threads can still take that lock. The list is looked at again each time, and a second
// call finds it empty.
void Device::shutdown() {
  for (;;) {
    std::shared_ptr<DeviceService> next;
    {
      std::scoped_lock lock(servicesMutex_);
      if (stoppable_.empty()) return;
      next = std::move(stoppable_.back());
      stoppable_.pop_back();
    }
    next->shutdown();
  }
}

Device::Device(std::filesystem::path root, std::string mainBundleId)
    : root_(std::move(root)), mainBundleId_(std::move(mainBundleId)) {
  std::filesystem::create_directories(root_);
  installApp(AppInfo{mainBundleId_, "", {}});
}

std::string Device::systemVersion() const {
  std::scoped_lock lock(mutex_);
  return systemVersion_;
}

void Device::setSystemVersion(std::string version) {
  std::scoped_lock lock(mutex_);
  systemVersion_ = std::move(version);
}

std::string Device::mainBundleIdentifier() const {
  std::scoped_lock lock(mutex_);
  return mainBundleId_;
}

void Device::setMainBundleIdentifier(const std::string& bundleId) {
  {
    std::scoped_lock lock(mutex_);
    mainBundleId_ = bundleId;
  }
  // Done after the lock is released, because both calls lock the same mutex themselves.
  if (!isInstalled(bundleId)) installApp(AppInfo{bundleId, "", {}});
}

void Device::installApp(const AppInfo& info) {
  std::filesystem::create_directories(applicationSupportDirectory(info.bundleIdentifier));
  std::filesystem::create_directories(cachesDirectory(info.bundleIdentifier));
  std::filesystem::create_directories(preferencesDirectory(info.bundleIdentifier));
  std::filesystem::create_directories(documentsDirectory(info.bundleIdentifier));
  std::filesystem::create_directories(temporaryDirectory(info.bundleIdentifier));
  std::filesystem::create_directories(bundleDirectory(info.bundleIdentifier));
  // The folders exist before the app is listed. Creating them again changes nothing, so
  // reinstalling keeps the app's data.
  std::scoped_lock lock(mutex_);
  // Keeps one record per identifier. A reinstalled app moves to the end, which counts when two
  // apps claim the same scheme.
  std::erase_if(apps_, [&](const AppInfo& a) { return a.bundleIdentifier == info.bundleIdentifier; });
  apps_.push_back(info);
}

void Device::uninstallApp(const std::string& bundleId) {
  std::scoped_lock lock(mutex_);
  // Only the record goes; the app's folders stay on disk.
  std::erase_if(apps_, [&](const AppInfo& a) { return a.bundleIdentifier == bundleId; });
}

bool Device::isInstalled(const std::string& bundleId) const { return app(bundleId).has_value(); }

std::optional<AppInfo> Device::app(const std::string& bundleId) const {
  std::scoped_lock lock(mutex_);
  for (const auto& a : apps_) {
    if (a.bundleIdentifier == bundleId) return a;
  }
  return std::nullopt;
}

std::vector<AppInfo> Device::apps() const {
  std::scoped_lock lock(mutex_);
  return apps_;
}

std::optional<std::string> Device::appForURLScheme(const std::string& scheme) const {
  std::string want = lower(scheme);
  std::scoped_lock lock(mutex_);
  for (const auto& a : apps_) {
    for (const auto& s : a.urlSchemes) {
      // Case is ignored, so "NVBrowser" matches "nvbrowser", and the app earliest in the list
      // wins.
      if (lower(s) == want) return a.bundleIdentifier;
    }
  }
  return std::nullopt;
}

std::filesystem::path Device::containerDirectory(const std::string& bundleId) const {
  return root_ / "Containers" / bundleId;
}
std::filesystem::path Device::applicationSupportDirectory(const std::string& bundleId) const {
  return containerDirectory(bundleId) / "Library" / "Application Support";
}
std::filesystem::path Device::cachesDirectory(const std::string& bundleId) const {
  return containerDirectory(bundleId) / "Library" / "Caches";
}
std::filesystem::path Device::preferencesDirectory(const std::string& bundleId) const {
  return containerDirectory(bundleId) / "Library" / "Preferences";
}
std::filesystem::path Device::documentsDirectory(const std::string& bundleId) const {
  return containerDirectory(bundleId) / "Documents";
}
std::filesystem::path Device::temporaryDirectory(const std::string& bundleId) const {
  return containerDirectory(bundleId) / "tmp";
}
std::filesystem::path Device::bundleDirectory(const std::string& bundleId) const {
  // Bundles lie outside the containers: "com.example.one" gives "Bundles/com.example.one.app"
  // under the root.
  return root_ / "Bundles" / (bundleId + ".app");
}

}  // namespace platform::device
