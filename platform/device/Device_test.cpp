#include "platform/device/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/foundation/Dispatch.h"

#include "testing/device/DeviceFixture.h"

namespace {

using platform::device::AppInfo;
using platform::device::Device;

class DeviceFolders : public testing_support::DeviceTest {};

struct Counter {
  int value = 0;
};

TEST_F(DeviceFolders, FreshDeviceHasTheMainAppSandbox) {
  Device& d = Device::current();
  EXPECT_EQ(d.root(), root_);
  EXPECT_EQ(d.mainBundleIdentifier(), kMainBundleId);
  for (auto p : {d.applicationSupportDirectory(kMainBundleId), d.cachesDirectory(kMainBundleId),
                 d.temporaryDirectory(kMainBundleId), d.preferencesDirectory(kMainBundleId)}) {
    EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
    EXPECT_EQ(p.string().rfind(root_.string(), 0), 0u) << p;
  }
}

TEST_F(DeviceFolders, SchemesRouteWithoutLetterCaseAndServicesArePerDevice) {
  Device& d = Device::current();
  d.installApp(AppInfo{"com.example.agent", "Agent", {"zephra"}});
  EXPECT_EQ(d.appForURLScheme("ZEPHRA"), "com.example.agent");
  EXPECT_FALSE(d.appForURLScheme("zp").has_value());
  d.service<Counter>().value = 7;
  EXPECT_EQ(d.service<Counter>().value, 7);
  Device& fresh = Device::reset(root_ / "second", "com.example.other");
  EXPECT_EQ(fresh.service<Counter>().value, 0);
  EXPECT_FALSE(fresh.isInstalled("com.example.agent"));
  EXPECT_EQ(&Device::current(), &fresh);
}

struct Stoppable : platform::device::DeviceService {
  static inline std::vector<std::string>* order = nullptr;
  std::string name;
  explicit Stoppable(std::string n) : name(std::move(n)) {}
  void shutdown() override { order->push_back(name); }
};
struct First : Stoppable {
  First() : Stoppable("first") {}
};
struct Second : Stoppable {
  Second() : Stoppable("second") {}
};

TEST_F(DeviceFolders, ShutdownStopsServicesNewestFirstOnceAndResetShutsThePreviousDeviceDown) {
  std::vector<std::string> order;
  Stoppable::order = &order;
  Device& d = Device::current();
  d.service<First>();
  d.service<Second>();
  d.service<Counter>();  // not a DeviceService: nothing to stop
  d.shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  d.shutdown();
  EXPECT_EQ(order.size(), 2u);

  order.clear();
  Device::current().service<Second>();  // a stopped service is not made again...
  Device& fresh = Device::reset(root_ / "second", "com.example.other");
  EXPECT_TRUE(order.empty()) << "...so the reset has nothing left to stop";
  fresh.service<First>();
  Device::reset(root_ / "third", "com.example.other");
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  Stoppable::order = nullptr;
}

// Work on the global queue ends with its device: a reset waits for what was queued and for
// what that queued in turn, and a device that was shut down runs nothing more.
TEST_F(DeviceFolders, GlobalQueueWorkEndsWithItsDevice) {
  namespace dispatch = platform::dispatch;
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    dispatch::globalAsync([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      dispatch::globalAsync([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
      });
      ++finished;
    });
  }
  Device::reset(root_ / "second", kMainBundleId);
  EXPECT_EQ(finished.load(), 12);

  // The new device has a queue of its own.
  std::atomic<bool> ran{false};
  dispatch::globalAsync([&ran] { ran = true; });
  ASSERT_TRUE(dispatch::waitForGlobalIdle(5));
  EXPECT_TRUE(ran.load());

  Device::current().shutdown();
  ran = false;
  dispatch::globalAsync([&ran] { ran = true; });
  EXPECT_TRUE(dispatch::waitForGlobalIdle(5));
  EXPECT_FALSE(ran.load());
}

// A task may end its own device (a reset from the global queue): the shutdown does not wait
// for the very queue it runs on.
TEST_F(DeviceFolders, ATaskOnTheGlobalQueueCanResetTheDevice) {
  namespace dispatch = platform::dispatch;
  Device* before = &Device::current();
  dispatch::Semaphore done;
  dispatch::globalAsync([&] {
    Device::reset(root_ / "second", kMainBundleId);
    done.signal();
  });
  ASSERT_TRUE(done.wait(10)) << "the reset waited for its own thread";
  EXPECT_NE(&Device::current(), before);
}

}  // namespace
