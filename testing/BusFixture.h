// A device with the app under test and the management-client stand-in, for tests of the
// app-interface bus: the main app's delegate hands incoming URLs and background entries to a
// fresh bus, small delegates record what the bus delivers, and the process terminator only
// counts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ZPAppInterfaceBus.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/ProcessTerminator.h"
#include "platform/uikit/UIApplication.h"
#include "testing/ManagementClient.h"
#include "testing/device/DeviceFixture.h"

namespace testing_support {

// Wires an app, a bus and recording delegates together so that a test can drive the bus from
// outside and then inspect what came out. URLs and background entries travel from UIApplication
// through BusAppDelegate to the bus, and the bus's callbacks land in the two recorders' lists and
// counters. The helpers of BusTest trigger check-ins, background trips and the passing of time,
// and drain pending work before they return. SetUp connects the parts in order, and TearDown stops
// the bus before the device goes.
struct RecordingBusDelegate : zephra::ZPAppInterfaceBusDelegate {
  // A delivery without data is kept as an empty optional, so it still counts as one.
  std::vector<std::optional<platform::Data>> configurations;
  std::vector<std::pair<platform::Data, platform::Data>> aksk;
  std::vector<platform::Data> fks;
  std::vector<std::pair<bool, bool>> checkinRequests;
  int flips = 0;
  int authentications = 0;
  // The answer canAppDisplayExtension gives; a test sets it before the bus asks.
  bool canDisplayExtension = false;

  void receiveConfigurations(const std::optional<platform::Data>& c) override { configurations.push_back(c); }
  void receiveAKSK(const platform::Data& ak, const platform::Data& sk) override { aksk.emplace_back(ak, sk); }
  void receiveFK(const platform::Data& fk) override { fks.push_back(fk); }
  bool canAppDisplayExtension() override { return canDisplayExtension; }
  void authenticateUser() override { ++authentications; }
  void doCheckinWaitingForResultForce(bool w, bool f) override { checkinRequests.emplace_back(w, f); }
  void applicationWillFlipToAgent() override { ++flips; }
  // Counts configurations and key material only; check-in requests, flips and authentications are
  // left out.
  std::size_t deliveries() const { return configurations.size() + aksk.size() + fks.size(); }
};

// The three optionals are answers a test sets for the bus to fetch, empty until then; received and
// starts record what the bus does in return.
struct RecordingActivityDelegate : zephra::ZPAppInterfaceBusActivityDelegate {
  std::optional<std::string> name;
  std::optional<platform::Data> key;
  std::optional<double> last;
  std::vector<std::tuple<std::optional<double>, uint64_t, std::optional<bool>>> received;
  int starts = 0;

  std::optional<std::string> activityPasteboardName() override { return name; }
  std::optional<platform::Data> activityPasteboardKey() override { return key; }
  void receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::optional<double> c, uint64_t a,
                                                         std::optional<bool> l) override {
    received.emplace_back(c, a, l);
  }
  std::optional<double> lastActivityClockTime() override { return last; }
  void startActivityLogger() override { ++starts; }
};

// The main app's delegate: URLs go to the bus first, as the library's delegate proxy does.
struct BusAppDelegate : platform::UIApplicationDelegate {
  // Must be set before a URL or background entry arrives, since both handlers use it unchecked.
  std::shared_ptr<zephra::ZPAppInterfaceBus> bus;
  std::vector<std::pair<std::string, std::string>> urls;  // url, source
  // Filled after the bus returns, whereas urls is filled before, so during handling this list is
  // one entry behind.
  std::vector<bool> answers;

  // Names the two callbacks overridden below; another override needs its selector added here, or
  // it will be reported as not implemented.
  bool respondsToSelector(std::string_view s) const override {
    return s == "application:openURL:options:" || s == "applicationDidEnterBackground:";
  }
  bool applicationOpenURLOptions(platform::UIApplication&, const platform::URL& url,
                                 const platform::UIApplicationOpenURLOptions& options) override {
    std::optional<std::string> source;
    if (auto it = options.find(platform::UIApplicationOpenURLOptionsSourceApplicationKey); it != options.end()) {
      // The pointer form of any_cast gives null for another type instead of throwing. The bus then
      // gets no source at all, while urls records an empty string.
      if (const auto* s = std::any_cast<std::string>(&it->second)) source = *s;
    }
    urls.emplace_back(url.absoluteString(), source.value_or(""));
    bool took = bus->handleURLSourceApplication(url, source);
    answers.push_back(took);
    return took;
  }
  void applicationDidEnterBackground(platform::UIApplication&) override { bus->didEnterBackground(); }
};

class BusTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
    // With an empty action, a termination request does not end the test process.
    platform::ProcessTerminator::setActionForTesting([](int) {});
    writeInfoPlist();
    // The app claims its callback scheme, as its Info.plist's URL types would say.
    platform::device::Device::current().installApp(
        platform::device::AppInfo{kMainBundleId, "Managed App", {std::string("zp") + kMainBundleId}});
    bus = std::make_shared<zephra::ZPAppInterfaceBus_IOS7>();
    delegate = std::make_shared<RecordingBusDelegate>();
    activity = std::make_shared<RecordingActivityDelegate>();
    bus->setDelegate(delegate);
    bus->setActivityDelegate(activity);
    appDelegate = std::make_shared<BusAppDelegate>();
    // The bus goes in before the delegate is attached and the app launches, so callbacks during
    // launch already find it.
    appDelegate->bus = bus;
    app = platform::UIApplication::sharedApplication();
    app->setDelegate(appDelegate);
    app->launchWithOptions();
    client = ManagementClient::install(ManagementClient::kDefaultBundleId);
    // Comes last, so that lines() starts without the output of launch and installation.
    platform::SystemLog::clearCapture();
  }
  void TearDown() override {
    // Stops the bus while the device and the delegates still exist.
    bus->stop();
    DeviceTest::TearDown();
  }

  static void writeInfoPlist() {
    auto& dev = platform::device::Device::current();
    // Name and version match what checkIn passes, "Managed App" and "42".
    auto plist = platform::PropertyList::dictionary(
        {{"CFBundleIdentifier", kMainBundleId}, {"CFBundleDisplayName", "Managed App"}, {"CFBundleVersion", "42"}});
    auto bytes = platform::PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListXMLFormat_v1_0);
    std::filesystem::create_directories(dev.bundleDirectory(kMainBundleId));
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns.
    std::ofstream(dev.bundleDirectory(kMainBundleId) / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }

  // Whether the reports were sealed for the client.
  bool checkIn(const std::optional<platform::Data>& reports = std::nullopt, bool keymasterLocked = true) {
    // Neither waits for a result nor forces the check-in, gives no wrapper version and marks it as
    // the first. The result is taken before draining, so it reflects the call itself.
    const bool sealed =
        bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
            false, false, reports, "Managed App", "42", "1.2", std::nullopt, true, keymasterLocked);
    drain();
    return sealed;
  }
  // The app goes to the background and comes back, clearing the pending flag.
  void backgroundAndBack() {
    app->enterBackground();
    app->becomeActive();
    drain();
  }

  // Moves the virtual clock in small steps, running what falls due on the way.
  void advance(double seconds) {
    // Small steps let work that runs in one step set a timer that falls due in a later one. Time
    // is rounded up to whole steps: 0.025 seconds takes three, moving the clock by 0.03.
    for (double t = 0; t < seconds; t += 0.01) {
      platform::Clock::advance(0.01);
      drain();
    }
  }

  static platform::Data bytes(uint8_t fill, std::size_t n = 32) { return platform::Data(n, fill); }
  // Has to equal the scheme SetUp registers with installApp, or URLs built from it would not lead
  // back to this app.
  static std::string appScheme() { return std::string("zp") + kMainBundleId; }
  std::vector<std::string> lines() const { return platform::SystemLog::capturedLines(); }

  // The fixture keeps its own reference to each part, so delegates outlive the bus's calls however
  // the bus holds them, and tests can read their records afterwards.
  std::shared_ptr<zephra::ZPAppInterfaceBus_IOS7> bus;
  std::shared_ptr<RecordingBusDelegate> delegate;
  std::shared_ptr<RecordingActivityDelegate> activity;
  std::shared_ptr<BusAppDelegate> appDelegate;
  std::shared_ptr<platform::UIApplication> app;
  std::shared_ptr<ManagementClient> client;
};

}  // namespace testing_support
