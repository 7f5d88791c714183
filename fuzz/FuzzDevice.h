// What the fuzz targets that need a simulated device share: one device per fuzzing process in
// its own temporary folder, on a virtual clock, with the system log captured; a library core on
// it for the targets that reach the library through one; and draining the queues between inputs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "schema/ZephraRoot.h"

namespace fuzz_support {

inline constexpr const char* kFuzzAppBundleId = "com.example.managedapp";

// Makes the device; `name` tells the fuzz target's scratch folders apart.
inline void startFuzzDevice(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("zephra-") + name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  platform::Clock::useVirtual();
  platform::RunLoop::bindMainToCurrentThread();
  platform::device::Device::reset(tmpl, kFuzzAppBundleId);
  platform::SystemLog::startCapture();
  zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
}

// Runs what the inputs left on the main queue and the global queues.
inline void drain() {
  for (int i = 0; i < 20; ++i) {
    platform::dispatch::waitForGlobalIdle(5);
    platform::RunLoop::main().runUntilIdle();
    if (platform::RunLoop::main().pendingBlocks() == 0 && platform::dispatch::waitForGlobalIdle(0)) break;
  }
}

// A host that takes every callback and does nothing with it.
class QuietHost : public zephra::ZephraDelegate {
 public:
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<zephra::Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<zephra::Zephra>&, zephra::ZPAuthState,
                                           const std::string&) override {}
};

// Which fixed keys the key master of a fuzzed core holds, so the paths that need them run.
enum FuzzCoreKeys : int { kNoKeys = 0, kAppKeys = 1, kFirstUnlockKey = 2 };

// The device and a core created on it (not started: nothing checks in by itself).
inline std::shared_ptr<zephra::Zephra_impl> startFuzzCore(const char* name, int keys = kNoKeys) {
  startFuzzDevice(name);
  zephra::ZephraRoot::initialize();
  zephra::ZPCoreSeams::reset();
  zephra::Zephra::initWithDelegate(std::make_shared<QuietHost>());
  auto core = zephra::Zephra_impl::sharedInstance();
  if (!core) std::abort();
  zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
  auto keymaster = zephra::ZPKeymaster::sharedInstance();
  if (keys & kAppKeys) keymaster->unlockWithAKSK(platform::Data(32, 0x21), platform::Data(32, 0x22));
  if (keys & kFirstUnlockKey) keymaster->receiveFK(platform::Data(32, 0x23));
  drain();
  return core;
}

}  // namespace fuzz_support
