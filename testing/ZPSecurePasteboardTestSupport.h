// Test support for the pasteboard routing and the secure copy item: a fresh device with a core
// created (so the pasteboard operations are exchanged), configurations delivered as the bus
// delivers them, and the key master unlocked with chosen app keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UIPasteboard.h"
#include "schema/Zephra.pb.h"
#include "securedata/ZPSecureCopyItem.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "testing/device/DeviceFixture.h"

namespace zephra::testsupport {

class PasteboardHost : public ZephraDelegate {
 public:
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

class SecurePasteboardTest : public testing_support::DeviceTest {
 protected:
  static constexpr const char* kViewerId = "com.example.viewer";

  void SetUp() override {
    DeviceTest::SetUp();
    ZephraRoot::initialize();
    ZPCoreSeams::reset();
    Zephra::initWithDelegate(std::make_shared<PasteboardHost>());
    core = Zephra_impl::sharedInstance();
    ASSERT_NE(core, nullptr);
    ZPLog::setLogLevel(ZPLOG_DEBUG);
  }

  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    drain();
    ZPCoreSeams::reset();
    DeviceTest::TearDown();
  }

  // One clipboard policy, delivered as a configuration blob; the core is ready afterwards.
  void deliverClipboard(PBZPClipboardPolicyType type,
                        const std::optional<platform::PropertyList::Dictionary>& keys = std::nullopt) {
    auto clipboard = PBZPClipboardPolicy::builder();
    clipboard->setPolicyType(type);
    if (keys) {
      clipboard->setSecurePasteboardKeys(*platform::PropertyListSerialization::dataWithPropertyList(
          platform::PropertyList(*keys), platform::PropertyListBinaryFormat_v1_0));
    }
    auto b = PBZPConfiguration::builder();
    b->setTypeId(101).setUuid("clipboard-" + std::to_string(++uuid_)).setState(PBZPConfigurationStateDefault);
    b->setExtension(*ZephraRoot::extensionRegistry().getExtension(PBZPConfiguration::classTable(), 101),
                    clipboard->build());
    platform::PropertyList::Dictionary dict;
    dict.emplace("101", platform::PropertyList(b->build()->data()));
    core->receiveConfigurations(*platform::PropertyListSerialization::dataWithPropertyList(
        platform::PropertyList(std::move(dict)), platform::PropertyListBinaryFormat_v1_0));
    drain();
    ASSERT_TRUE(core->isReady());
  }

  // The app keys of one app (ak from the seed byte).
  static void unlockAs(uint8_t seed) {
    auto km = ZPKeymaster::sharedInstance();
    km->lock();
    km->unlockWithAKSK(platform::Data(32, seed), platform::Data(32, static_cast<uint8_t>(seed + 1)));
  }

  // Becomes another app of the same device.
  static void becomeApp(const std::string& bundleId, uint8_t seed) {
    platform::device::Device::current().setMainBundleIdentifier(bundleId);
    unlockAs(seed);
  }

  // The pasteboard key that app `bundleId` with app-key seed `seed` derives for itself.
  static platform::Data pasteboardKeyOf(const std::string& bundleId, uint8_t seed) {
    unlockAs(seed);
    auto key = securePasteboardKeyForApp(bundleId);
    EXPECT_TRUE(key);
    ZPKeymaster::sharedInstance()->lock();
    return key.value_or(platform::Data{});
  }

  static std::shared_ptr<platform::UIPasteboard> general() { return platform::UIPasteboard::generalPasteboard(); }
  static std::shared_ptr<ZPUIPasteboardProxy> realGeneral() { return ZPUIPasteboardProxy::proxyForGeneralPasteboard(); }

  std::shared_ptr<Zephra_impl> core;

 private:
  int uuid_ = 0;
};

}  // namespace zephra::testsupport
