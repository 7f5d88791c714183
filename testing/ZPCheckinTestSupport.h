// A started core on a simulated device, for the tests of check-in scheduling and of the core's
// reactions: the main app (Info.plist, resource bundle, the library's application class), the
// management-client stand-in (answering only when the test asks), a recording host delegate,
// and helpers that put policies into the store the way an import does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Configurations/ZPAuthConfig.h"
#include "ZPAppConfigurations.h"
#include "ZPAppInterfaceBus.h"
#include "ZPKeymaster.h"
#include "ZephraUIApplication.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/device/URLRouting.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/ProcessTerminator.h"
#include "platform/uikit/UIApplicationMain.h"
#include "schema/Zephra.pb.h"
#include "testing/ManagementClient.h"
#include "testing/device/DeviceFixture.h"

namespace zephra::checkin_test {

using platform::Data;
using platform::PropertyList;

class RecordingHost : public ZephraDelegatePrivate {
 public:
  std::vector<std::string> journal;
  bool canDisplayExtension = false;
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<Zephra>&) override { journal.push_back("ready"); }
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState s, const std::string&) override {
    journal.push_back("auth " + std::to_string(s));
  }
  void applicationWillResignActiveForZephra(const std::shared_ptr<Zephra>&) override { journal.push_back("resign"); }
  void applicationDidBecomeActiveFromZephra(const std::shared_ptr<Zephra>&) override { journal.push_back("active"); }
  void authenticateUser() override { journal.push_back("wrapper authenticates"); }
  bool canAppDisplayPasscodeExtension() override { return canDisplayExtension; }
  bool isPasscodeExtensionActive() override { return false; }
  std::size_t count(const std::string& e) const { return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), e)); }
};

inline std::shared_ptr<const PBZPConfiguration> envelope(int32_t typeId, const std::string& uuid,
                                                         const std::shared_ptr<const GeneratedMessage>& policy) {
  auto b = PBZPConfiguration::builder();
  b->setTypeId(typeId).setUuid(uuid).setState(PBZPConfigurationStateDefault);
  const ExtensionField* field = ZephraRoot::extensionRegistry().getExtension(PBZPConfiguration::classTable(), typeId);
  b->setExtension(*field, policy);
  return b->build();
}

// The main app's bundle as the system installs it: its Info.plist (with the library's callback
// scheme "zp<bundle id>" among its URL types) and the library's resource bundle; the platform
// registers the scheme.
inline void installMainAppBundle(const std::string& bundleId) {
  auto& device = platform::device::Device::current();
  const auto bundle = device.bundleDirectory(bundleId);
  std::filesystem::create_directories(bundle / "ZephraResources.bundle");
  auto urlTypes = PropertyList::array(
      {PropertyList::dictionary({{"CFBundleURLSchemes", PropertyList::array({PropertyList("zp" + bundleId)})}})});
  auto plist = PropertyList::dictionary({{"CFBundleIdentifier", bundleId},
                                         {"CFBundleDisplayName", "Managed App"},
                                         {"CFBundleVersion", "42"},
                                         {"CFBundleShortVersionString", "1.2"},
                                         {"CFBundleURLTypes", urlTypes}});
  auto bytes = platform::PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListXMLFormat_v1_0);
  std::ofstream(bundle / "Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  platform::registerMainBundleURLSchemes();
}

class CoreFixture : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    platform::ProcessTerminator::setActionForTesting([](int) {});
    ZephraRoot::initialize();
    // The core's hooks start empty here; the ones the library filled at load time come back
    // when the test ends, so that later tests in the program find them.
    loadTimeSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    installMainAppBundle(kMainBundleId);
    app = platform::UIApplication::makeApplication<ZephraUIApplication>(kMainBundleId);
    app->launchWithOptions();
    platform::SystemLog::clearCapture();
  }

  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    ZPAppInterfaceBus::sharedInstance()->didEnterBackground();
    drain();
    ZPCoreSeams::install(loadTimeSeams_);
    DeviceTest::TearDown();
  }

  void installClient() {
    client = testing_support::ManagementClient::install();
    client->setAutoAnswer(false);
  }

  // Creates the core; `start` also starts it (which runs the first check-in decision).
  std::shared_ptr<Zephra_impl> makeCore(bool start = false, std::optional<std::string> wrapper = std::nullopt) {
    host = std::make_shared<RecordingHost>();
    Zephra::initPrivateWithDelegateVersion(host, wrapper);
    core = Zephra_impl::sharedInstance();
    if (start) Zephra::sharedInstance()->startWithLaunchOptions({});
    return core;
  }

  // Puts policies into the store as an import of the client's blob does.
  void importPolicies(const std::vector<std::shared_ptr<const PBZPConfiguration>>& envelopes) {
    core->configurations()->importConfigurations(blob(envelopes));
    drain();
  }

  // The client's configurations blob.
  static Data blob(const std::vector<std::shared_ptr<const PBZPConfiguration>>& envelopes) {
    PropertyList::Dictionary dict;
    for (const auto& e : envelopes) dict.emplace(std::to_string(e->typeId()), PropertyList(e->data()));
    return *platform::PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(dict)),
                                                                     platform::PropertyListBinaryFormat_v1_0);
  }

  // The main app back in front after a trip to the client (the core is not told when it was
  // not started).
  void backToApp() {
    app->enterForeground();
    app->becomeActive();
    drain();
  }

  static std::shared_ptr<const PBZPConfiguration> auth(PBZPAuthPolicyType type, uint64_t lastSuccess, int32_t deauthMins = 0,
                                                       int32_t retireMins = 0, const std::string& uuid = "auth-1") {
    auto b = PBZPAuthPolicy::builder();
    b->setPolicyType(type).setAuthMessage("m").setOutOfTouchDeauthorizeMins(deauthMins).setOutOfTouchRetireMins(retireMins);
    if (lastSuccess) b->setLastSuccessfulCheckinSse(lastSuccess);
    return envelope(103, uuid, b->build());
  }

  static std::shared_ptr<const PBZPConfiguration> appConfig(const PropertyList::Dictionary& settings,
                                                            const std::string& uuid) {
    auto bytes = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(settings),
                                                                          platform::PropertyListBinaryFormat_v1_0);
    return envelope(105, uuid, PBZPAppConfigPolicy::builder()->setConfiguration(*bytes).build());
  }

  static uint64_t now() { return static_cast<uint64_t>(platform::Clock::now()); }

  std::shared_ptr<ZephraUIApplication> app;
  std::shared_ptr<testing_support::ManagementClient> client;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<Zephra_impl> core;

 private:
  ZPCoreSeams loadTimeSeams_;
};

}  // namespace zephra::checkin_test
