// The per-test device fixture.
#include "testing/device/DeviceFixture.h"

#include <unistd.h>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FaultPoint.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"

namespace testing_support {

void DeviceTest::SetUp() {
  // mkdtemp overwrites the six X characters in place with a unique suffix, so the template has to
  // be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-device-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  platform::Clock::useVirtual();
  platform::RunLoop::bindMainToCurrentThread();
  platform::device::Device::reset(root_, kMainBundleId);
  platform::SystemLog::startCapture();
}

// Main-loop blocks and global-queue work can post to each other, so one pass over each is not
// enough. A round ends the loop only when both are idle at once; after 100 rounds it returns even
// if work remains.
void DeviceTest::drain() {
  for (int i = 0; i < 100; ++i) {
    platform::dispatch::waitForGlobalIdle(5);
    platform::RunLoop::main().runUntilIdle();
    if (platform::RunLoop::main().pendingBlocks() == 0 && platform::dispatch::waitForGlobalIdle(0)) break;
  }
}

void DeviceTest::TearDown() {
  platform::faultpoint::setHandlerForTesting(nullptr);
  platform::dispatch::waitForGlobalIdle(5);
  // Joins the threads of the device's services, so none of them reaches the next test.
  platform::device::Device::current().shutdown();
  platform::RunLoop::main().clear();
  platform::SystemLog::stopCapture();
  platform::Clock::useReal();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // teardown.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace testing_support
