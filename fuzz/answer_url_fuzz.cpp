// Fuzzes the bus's answer handler: arbitrary query text on the app's callback URL from an
// accepted sender. The handler must never crash, and since the input cannot know the bus key,
// nothing may ever be delivered.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZPAppInterfaceBus.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/ProcessTerminator.h"
#include "testing/BusFixture.h"
#include "testing/ManagementClient.h"

namespace {

constexpr const char* kMainApp = "com.example.managedapp";

struct Harness {
  std::shared_ptr<zephra::ZPAppInterfaceBus_IOS7> bus;
  std::shared_ptr<testing_support::RecordingBusDelegate> delegate;
  std::shared_ptr<testing_support::RecordingActivityDelegate> activity;
  std::shared_ptr<testing_support::ManagementClient> client;

  Harness() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    platform::Clock::useVirtual();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(tmpl, kMainApp);
    platform::SystemLog::startCapture();
    platform::ProcessTerminator::setActionForTesting([](int) {});
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
    bus = std::make_shared<zephra::ZPAppInterfaceBus_IOS7>();
    delegate = std::make_shared<testing_support::RecordingBusDelegate>();
    activity = std::make_shared<testing_support::RecordingActivityDelegate>();
    activity->key = platform::Data(32, 0x42);  // an activity key the input does not know either
    bus->setDelegate(delegate);
    bus->setActivityDelegate(activity);
    client = testing_support::ManagementClient::install();
    client->setAutoAnswer(false);
    // A check-in gives the bus its key pair and salt, as in a real answer.
    bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
        false, false, std::nullopt, "A", "1", "1", std::nullopt, false, true);
    platform::RunLoop::main().runUntilIdle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  std::string query(reinterpret_cast<const char*>(data), size);
  auto url = platform::URL::URLWithString(std::string("zp") + kMainApp + ":///appConfigurationsUpdated?" + query);
  if (!url) return 0;
  h.bus->handleURLSourceApplication(*url, std::string(testing_support::ManagementClient::kDefaultBundleId));
  if (h.delegate->deliveries() != 0 || !h.activity->received.empty()) __builtin_trap();
  platform::SystemLog::clearCapture();
  return 0;
}
