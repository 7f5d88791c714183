// The device object: reads the current simulated device's settings.
#include "platform/uikit/UIDevice.h"

#include "platform/device/Device.h"

namespace platform {

UIDevice& UIDevice::currentDevice() {
  static UIDevice device;
  return device;
}

std::string UIDevice::systemVersion() const { return device::Device::current().systemVersion(); }

}  // namespace platform
