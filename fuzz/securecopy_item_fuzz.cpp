// Fuzzes the secure copy item as another app may leave it on the general pasteboard. The first
// byte picks what the rest is:
//   even: the item's bytes as they stand (keyed archive of keybag, payload and type lists);
//   odd:  the plaintext archive of both sealed parts, sealed here under a fixed payload key
//         that the keybag holds for this app, so the readers get past the seals and reach the
//         payload and type-list decoding.
// Every secure reader must answer or fall back, never crash.
//
// With ZEPHRA_FUZZ_WRITE_SEEDS=<folder> set, the target instead writes its seed corpus there
// (items as the secure writers leave them, and the plaintext of their sealed parts) and exits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDevice.h"
#include "NSData+Crytpo.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"
#include "securedata/ZPSecureCopyItem.h"
#include "schema/Zephra.pb.h"
#include "securedata/ZPUIPasteboardProxy.h"

namespace {

using platform::Data;
using platform::PropertyList;

struct Harness {
  std::shared_ptr<platform::UIPasteboard> pb;
  std::shared_ptr<zephra::ZPUIPasteboardProxy> real;
  Data payloadKey = Data(32, 0x5a);
  Data sealedKey;

  Harness() {
    fuzz_support::startFuzzCore("securecopy-fuzz", fuzz_support::kAppKeys);
    pb = platform::UIPasteboard::generalPasteboard();
    real = zephra::ZPUIPasteboardProxy::proxyForGeneralPasteboard();
    auto ownKey = zephra::securePasteboardKeyForApp(platform::device::Device::current().mainBundleIdentifier());
    if (!ownKey) std::abort();
    auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(payloadKey, *ownKey);
    if (!sealed) std::abort();
    sealedKey = *sealed;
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

  // Each seed is written by the secure writers themselves, in the layout other apps read.
  void writeSeeds(const std::string& folder) const {
    using platform::UIPasteboardValue;
    std::filesystem::create_directories(folder);
    auto save = [&](const std::string& name, uint8_t mode, const Data& bytes) {
      Data seed{mode};
      seed.insert(seed.end(), bytes.begin(), bytes.end());
      FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
      if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) std::abort();
      std::fclose(f);
    };
    auto rawItem = [&] { return real->dataForPasteboardType(zephra::kZPSecureCopyPasteboardType).value_or(Data{}); };
    const auto url = *platform::URL::URLWithString("https://example.com/x?y=1");
    const auto image = platform::UIImage::imageWithRGBA(2, 1, Data{255, 0, 0, 255, 0, 0, 255, 128});
    const auto colour = platform::UIColor::colorWithRedGreenBlueAlpha(0, 0.5, 0.5, 1);
    zephra::setZpSecureString(*pb, UIPasteboardValue("abc"));
    save("item-string", 0, rawItem());
    zephra::setZpSecureURLs(*pb, std::vector<UIPasteboardValue>{UIPasteboardValue(url), UIPasteboardValue(url)});
    save("item-urls", 0, rawItem());
    zephra::setZpSecureImage(*pb, UIPasteboardValue(image));
    save("item-image", 0, rawItem());
    zephra::setZpSecureColors(*pb, std::vector<UIPasteboardValue>{UIPasteboardValue(colour)});
    save("item-colours", 0, rawItem());
    zephra::setZpSecureItems(*pb, platform::UIPasteboardItems{
                                      {{"public.utf8-plain-text", UIPasteboardValue("abc")}, {"public.url", UIPasteboardValue(url)}},
                                      {{"public.png", UIPasteboardValue(image)}},
                                      {{"com.apple.uikit.color", UIPasteboardValue(colour)}},
                                      {{"com.apple.uikit.color", UIPasteboardValue(colour->archivedData())}}});
    Data key, payload, types;
    if (!zephra::extractFromSecureCopyItemEncryptedPayloadEncryptedPbTypesData(*pb, key, payload, types)) std::abort();
    save("plain-payload", 1, zephra::nvzpAes256gcmDecryptBundleWithKey(payload, key).value_or(Data{}));
    save("plain-types", 1, zephra::nvzpAes256gcmDecryptBundleWithKey(types, key).value_or(Data{}));
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZEPHRA_FUZZ_WRITE_SEEDS")) {
    harness().writeSeeds(folder);
    std::_Exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  const Data rest(data + 1, data + size);
  const Data item = (data[0] & 1) ? h.sealedItem(rest) : rest;
  h.real->setDataForPasteboardType(item, zephra::kZPSecureCopyPasteboardType);
  auto& pb = *h.pb;
  (void)zephra::zpSecureString(pb);
  (void)zephra::zpSecureStrings(pb);
  (void)zephra::zpSecureImage(pb);
  (void)zephra::zpSecureURL(pb);
  (void)zephra::zpSecureURLs(pb);
  (void)zephra::zpSecureColor(pb);
  (void)zephra::zpSecureColors(pb);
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
