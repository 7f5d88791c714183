// The simulated device: one per process. It holds the installed apps with their URL schemes
// and each app's sandbox folders under one root folder, plus any per-device service (the
// keychain, the pasteboard server, ...) that a subsystem keeps through service<T>(), and the
// library's shared instances (key master, bus, core, ...) through shared<T>().
//
// A service that owns threads (a thread pool, URL-loading threads, a transport) derives from
// DeviceService: shutdown() of the device stops such services in the reverse order of their
// creation and waits for their threads, so that no thread of one device runs into the next.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::device {

// A per-device service with work that must end with its device.
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // Stops the service's work and joins its threads. Called once, by Device::shutdown(), on
  // the thread that shuts the device down; must not wait for that thread.
  virtual void shutdown() = 0;
};

struct AppInfo {
  std::string bundleIdentifier;
  std::string displayName;
  std::vector<std::string> urlSchemes;
};

class Device {
 public:
  // The device of this process. Made on first use under $ZEPHRA_DEVICE_ROOT (or a folder in
  // the temporary directory) with the main app "com.example.managedapp", unless reset() made one.
  static Device& current();
  // Replaces the device by a fresh one under `root` whose main app is `mainBundleId`.
  // References to the old device's services stay valid; they are simply not used any more.
  static Device& reset(const std::filesystem::path& root, const std::string& mainBundleId);

  // The system version a fresh device reports.
  static constexpr const char* kDefaultSystemVersion = "17.0";

  const std::filesystem::path& root() const { return root_; }
  // The version of the system the device runs, as UIDevice reports it ("17.0"); tests set
  // another to see how the library treats older systems.
  std::string systemVersion() const;
  void setSystemVersion(std::string version);
  std::string mainBundleIdentifier() const;
  void setMainBundleIdentifier(const std::string& bundleId);

  // Installs (or reinstalls) an app: its sandbox folders and its bundle folder are created.
  void installApp(const AppInfo& info);
  void uninstallApp(const std::string& bundleId);
  bool isInstalled(const std::string& bundleId) const;
  std::optional<AppInfo> app(const std::string& bundleId) const;
  std::vector<AppInfo> apps() const;
  // The installed app that claims `scheme` (compared without letter case, as URL schemes are).
  std::optional<std::string> appForURLScheme(const std::string& scheme) const;

  // The app's sandbox folders.
  std::filesystem::path containerDirectory(const std::string& bundleId) const;
  std::filesystem::path applicationSupportDirectory(const std::string& bundleId) const;
  std::filesystem::path cachesDirectory(const std::string& bundleId) const;
  std::filesystem::path preferencesDirectory(const std::string& bundleId) const;
  std::filesystem::path documentsDirectory(const std::string& bundleId) const;
  std::filesystem::path temporaryDirectory(const std::string& bundleId) const;
  // The app's bundle (Info.plist and resources).
  std::filesystem::path bundleDirectory(const std::string& bundleId) const;

  // A per-device instance of T, made on first use (from Device& when T takes one, else
  // default-constructed). Thread-safe. A T that is a DeviceService is shut down with the
  // device.
  template <class T>
  T& service() {
    std::scoped_lock lock(servicesMutex_);
    auto& slot = services_[std::type_index(typeid(T))];
    if (!slot) {
      std::shared_ptr<T> made;
      if constexpr (std::is_constructible_v<T, Device&>) {
        made = std::make_shared<T>(*this);
      } else {
        made = std::make_shared<T>();
      }
      if constexpr (std::is_base_of_v<DeviceService, T>) {
        stoppable_.push_back(std::static_pointer_cast<DeviceService>(made));
      }
      slot = made;
    }
    return *static_cast<T*>(slot.get());
  }

  // The device's one instance of a shared object of type T (a library's sharedInstance),
  // made by `make` on first use on this device. A fresh device is a fresh process: it makes
  // its own. `make` runs without any lock of the device held, so it may use other services.
  template <class T, class Make>
  std::shared_ptr<T> shared(Make&& make) {
    auto& slot = service<SharedSlot<T>>();
    std::call_once(slot.once, [&] { slot.instance = std::forward<Make>(make)(); });
    return slot.instance;
  }

  // Shuts every DeviceService of this device down, newest first, and waits for their
  // threads. Safe to call more than once; later calls do nothing for the services already
  // stopped. Device::reset() shuts the device it replaces down first.
  void shutdown();

  Device(std::filesystem::path root, std::string mainBundleId);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  template <class T>
  struct SharedSlot {
    std::once_flag once;
    std::shared_ptr<T> instance;
  };

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::string systemVersion_ = kDefaultSystemVersion;
  std::string mainBundleId_;
  std::vector<AppInfo> apps_;
  std::mutex servicesMutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
  std::vector<std::shared_ptr<DeviceService>> stoppable_;
};

}  // namespace platform::device
