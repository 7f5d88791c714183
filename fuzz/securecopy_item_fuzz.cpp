// Fuzzes the secure copy item as another app may leave it on the general pasteboard. The first
// byte picks what the rest is:
//   even: the item's bytes as they stand (keyed archive of keybag, payload and type lists);
//   odd:  the plaintext archive of both sealed parts, sealed here under a fixed payload key
//         that the keybag holds for this app, so the readers get past the seals and reach the
//         payload and type-list decoding.
// Every secure reader must answer or fall back, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "NSData+Crytpo.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/UIPasteboard.h"
#include "securedata/ZPSecureCopyItem.h"
#include "schema/Zephra.pb.h"
#include "securedata/ZPUIPasteboardProxy.h"

namespace {

using platform::Data;
using platform::PropertyList;

class Host : public zephra::ZephraDelegate {
 public:
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<zephra::Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<zephra::Zephra>&, zephra::ZPAuthState,
                                           const std::string&) override {}
};

struct Harness {
  std::shared_ptr<platform::UIPasteboard> pb;
  std::shared_ptr<zephra::ZPUIPasteboardProxy> real;
  Data payloadKey = Data(32, 0x5a);
  Data sealedKey;

  Harness() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zephra-securecopy-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    platform::Clock::useVirtual();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(tmpl, "com.example.managedapp");
    platform::SystemLog::startCapture();
    zephra::ZephraRoot::initialize();
    zephra::ZPCoreSeams::reset();
    zephra::Zephra::initWithDelegate(std::make_shared<Host>());
    if (!zephra::Zephra_impl::sharedInstance()) std::abort();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_DEBUG);
    zephra::ZPKeymaster::sharedInstance()->unlockWithAKSK(Data(32, 0x21), Data(32, 0x22));
    drain();
    pb = platform::UIPasteboard::generalPasteboard();
    real = zephra::ZPUIPasteboardProxy::proxyForGeneralPasteboard();
    auto ownKey = zephra::securePasteboardKeyForApp(platform::device::Device::current().mainBundleIdentifier());
    if (!ownKey) std::abort();
    auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(payloadKey, *ownKey);
    if (!sealed) std::abort();
    sealedKey = *sealed;
  }

  static void drain() {
    for (int i = 0; i < 20; ++i) {
      platform::dispatch::waitForGlobalIdle(5);
      platform::RunLoop::main().runUntilIdle();
      if (platform::RunLoop::main().pendingBlocks() == 0 && platform::dispatch::waitForGlobalIdle(0)) break;
    }
  }

  Data sealedItem(const Data& plain) const {
    auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(plain, payloadKey);
    if (!sealed) return plain;  // the sealer refuses an empty plaintext
    PropertyList::Dictionary keybag{{platform::device::Device::current().mainBundleIdentifier(), PropertyList(sealedKey)}};
    return platform::KeyedArchiver::archivedDataWithRootObject(
        PropertyList::dictionary({{zephra::kZPSecureCopyKeybagKey, PropertyList(std::move(keybag))},
                                  {zephra::kZPSecureCopyPayloadKey, PropertyList(*sealed)},
                                  {zephra::kZPSecureCopyPbTypesKey, PropertyList(*sealed)}}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const Data rest(data + 1, data + size);
  const Data item = (data[0] & 1) ? h.sealedItem(rest) : rest;
  h.real->setDataForPasteboardType(item, zephra::kZPSecureCopyPasteboardType);
  auto& pb = *h.pb;
  (void)zephra::zpSecureString(pb);
  (void)zephra::zpSecureStrings(pb);
  (void)zephra::zpSecureImage(pb);
  (void)zephra::zpSecureURLs(pb);
  (void)zephra::zpSecureColor(pb);
  (void)zephra::zpSecureDataForPasteboardType(pb, "public.utf8-plain-text");
  (void)zephra::zpSecureValuesForPasteboardTypeInItemSet(pb, "public.text", std::nullopt);
  (void)zephra::zpSecureItems(pb);
  (void)zephra::zpSecurePasteboardTypes(pb);
  (void)zephra::zpSecureNumberOfItems(pb);
  (void)zephra::zpSecurePasteboardTypesForItemSet(pb, platform::IndexSet{0, 1, 2});
  (void)zephra::zpSecureItemSetWithPasteboardTypes(pb, {"public.png", "public.url"});
  platform::SystemLog::clearCapture();
  return 0;
}
