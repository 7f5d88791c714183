// The device object as apps see it: what the simulated device reports about its system.
#pragma once

#include <string>

namespace platform {

class UIDevice {
 public:
  static UIDevice& currentDevice();

  // "17.0" on a fresh device; set through device::Device::setSystemVersion().
  std::string systemVersion() const;
};

}  // namespace platform
