// The managed browser, another simulated app of the device: an installed app that claims a URL
// scheme and records every URL it is asked to open (and who opened it), so that the terminal
// front end and tests can show what the host opened.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"

namespace platform::device {

class Device;

class ManagedBrowser {
 public:
  static constexpr const char* kDefaultBundleIdentifier = "com.norvale.managedbrowser";
  static constexpr const char* kDisplayName = "Managed Browser";

  struct Visit {
    URL url;
    std::string sourceBundleIdentifier;
  };

  // Installs the browser on the current device with the given scheme (e.g. "nvbrowser") and
  // starts receiving URLs. Uninstalled again from that device when the object goes.
  explicit ManagedBrowser(std::string scheme, std::string bundleIdentifier = kDefaultBundleIdentifier);
  ~ManagedBrowser();
  ManagedBrowser(const ManagedBrowser&) = delete;
  ManagedBrowser& operator=(const ManagedBrowser&) = delete;

  const std::string& scheme() const { return scheme_; }
  const std::string& bundleIdentifier() const { return bundleId_; }
  std::vector<Visit> visits() const;
  // Runs on the main thread after each URL is received.
  void setOnVisit(std::function<void(const Visit&)> onVisit);

 private:
  Device& device_;
  std::string scheme_;
  std::string bundleId_;
  mutable std::mutex mutex_;
  std::vector<Visit> visits_;
  std::function<void(const Visit&)> onVisit_;
};

}  // namespace platform::device
