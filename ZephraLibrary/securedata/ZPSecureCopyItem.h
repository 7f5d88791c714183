// Secure copy and paste between managed apps: the pasteboard item
// "com.norvale.zephra.securecopy" and the secure pasteboard operations that write and read it.
//
// A copy is archived, sealed under a fresh 32-byte payload key, and the payload key is sealed
// once for every managed app that may read it (the keybag): under this app's own pasteboard
// key, derived from the key master's app key, and under each key of the clipboard policy's
// securePasteboardKeysDict. Apps outside the keybag see one opaque item.
//
// Every operation takes the pasteboard first, with the arguments and result of the platform
// operation of the same role, and touches the real pasteboard only through the pasteboard's
// own proxy (proxyForSelf), so its reads and writes are never routed again. While secure
// services are unavailable (the key master is locked, or there is no core), writers write
// nothing and readers answer from the real pasteboard; so do readers that cannot open the item.
//
// The payload is a standard keyed archive, so other managed apps read it and it reads theirs:
// property-list values as themselves, and URLs, images and colours as instances of "NSURL",
// "UIImage" and "UIColor". A value of a class that no pasteboard value holds is left out of its
// item when read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UIPasteboard.h"

namespace zephra {

class ZPUIPasteboardProxy;

inline constexpr const char* kZPSecureCopyPasteboardType = "com.norvale.zephra.securecopy";
inline constexpr const char* kZPSecureCopyKeybagKey = "com.norvale.zephra.securecopy.keybag";
inline constexpr const char* kZPSecureCopyPayloadKey = "com.norvale.zephra.securecopy.payload";
inline constexpr const char* kZPSecureCopyPbTypesKey = "com.norvale.zephra.securecopy.pbtypes";
inline constexpr const char* kZPSecureCopySelfProxyKey = "kSelfProxyVarKey";

using SecureCopyPayload = platform::UIPasteboardItems;

// ---- Writers ----
void setZpSecureString(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardValue>& string);
void setZpSecureStrings(platform::UIPasteboard& pb, const std::optional<std::vector<platform::UIPasteboardValue>>& v);
void setZpSecureImage(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardValue>& image);
void setZpSecureImages(platform::UIPasteboard& pb, const std::optional<std::vector<platform::UIPasteboardValue>>& v);
void setZpSecureURL(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardValue>& url);
void setZpSecureURLs(platform::UIPasteboard& pb, const std::optional<std::vector<platform::UIPasteboardValue>>& v);
void setZpSecureColor(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardValue>& color);
void setZpSecureColors(platform::UIPasteboard& pb, const std::optional<std::vector<platform::UIPasteboardValue>>& v);
void zpSecureSetDataForPasteboardType(platform::UIPasteboard& pb, const std::optional<platform::Data>& data,
                                      const std::string& type);
void zpSecureSetValueForPasteboardType(platform::UIPasteboard& pb,
                                       const std::optional<platform::UIPasteboardValue>& value,
                                       const std::string& type);
void setZpSecureItems(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardItems>& items);
void zpSecureAddItems(platform::UIPasteboard& pb, const std::optional<platform::UIPasteboardItems>& items);

// ---- Value readers ----
std::optional<std::string> zpSecureString(platform::UIPasteboard& pb);
std::optional<std::vector<std::string>> zpSecureStrings(platform::UIPasteboard& pb);
std::shared_ptr<platform::UIImage> zpSecureImage(platform::UIPasteboard& pb);
std::optional<std::vector<std::shared_ptr<platform::UIImage>>> zpSecureImages(platform::UIPasteboard& pb);
std::optional<platform::URL> zpSecureURL(platform::UIPasteboard& pb);
std::optional<std::vector<platform::URL>> zpSecureURLs(platform::UIPasteboard& pb);
std::shared_ptr<platform::UIColor> zpSecureColor(platform::UIPasteboard& pb);
std::optional<std::vector<std::shared_ptr<platform::UIColor>>> zpSecureColors(platform::UIPasteboard& pb);
std::optional<platform::UIPasteboardValue> zpSecureValueForPasteboardType(platform::UIPasteboard& pb,
                                                                          const std::string& type);
std::optional<platform::Data> zpSecureDataForPasteboardType(platform::UIPasteboard& pb, const std::string& type);
std::optional<std::vector<platform::UIPasteboardValue>> zpSecureValuesForPasteboardTypeInItemSet(
    platform::UIPasteboard& pb, const std::string& type, const std::optional<platform::IndexSet>& itemSet);
std::optional<std::vector<platform::Data>> zpSecureDataForPasteboardTypeInItemSet(
    platform::UIPasteboard& pb, const std::string& type, const std::optional<platform::IndexSet>& itemSet);
platform::UIPasteboardItems zpSecureItems(platform::UIPasteboard& pb);

// ---- Type readers (from the sealed type lists, not the payload) ----
std::vector<std::string> zpSecurePasteboardTypes(platform::UIPasteboard& pb);
bool zpSecureContainsPasteboardTypes(platform::UIPasteboard& pb, const std::vector<std::string>& types);
int64_t zpSecureNumberOfItems(platform::UIPasteboard& pb);
std::optional<std::vector<std::vector<std::string>>> zpSecurePasteboardTypesForItemSet(
    platform::UIPasteboard& pb, const std::optional<platform::IndexSet>& itemSet);
bool zpSecureContainsPasteboardTypesInItemSet(platform::UIPasteboard& pb, const std::vector<std::string>& types,
                                              const std::optional<platform::IndexSet>& itemSet);
std::optional<platform::IndexSet> zpSecureItemSetWithPasteboardTypes(platform::UIPasteboard& pb,
                                                                     const std::vector<std::string>& types);

// ---- Helpers ----
// The pasteboard's own proxy, attached to it on first use.
std::shared_ptr<ZPUIPasteboardProxy> proxyForSelf(platform::UIPasteboard& pb);
// A new random payload key, or nothing.
std::optional<platform::Data> generateEncryptionKey();
// HMAC-SHA256 under the app key of the label and the bundle identifier; nothing while the key
// master is locked.
std::optional<platform::Data> securePasteboardKeyForApp(const std::string& bundleIdentifier);
// Every value can be archived (no empty values, images with a PNG form).
bool validPayload(const SecureCopyPayload& payload);
// Seals the payload into the secure item on the real pasteboard; failures are logged.
void savePayloadToPasteboard(platform::UIPasteboard& pb, const SecureCopyPayload& payload);
bool extractFromSecureCopyItemEncryptedPayloadEncryptedPbTypesData(platform::UIPasteboard& pb,
                                                                   platform::Data& payloadKey,
                                                                   platform::Data& encryptedPayload,
                                                                   platform::Data& encryptedPbTypesData);
std::optional<SecureCopyPayload> payloadArray(platform::UIPasteboard& pb);
std::optional<std::vector<std::vector<std::string>>> pasteboardTypesArray(platform::UIPasteboard& pb);
std::optional<platform::Data> generatePasteboardTypesDataForPayloadArrayWithEncryptionKey(
    const SecureCopyPayload& payload, const platform::Data& key);
// The value of the item's first key that is the same type as `type`, else of the first key
// that conforms to it.
std::optional<platform::UIPasteboardValue> getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(
    const platform::UIPasteboardItem& item, const std::string& type);
// A stored value converted for a pasteboard type of the platform's type lists.
std::optional<platform::UIPasteboardValue> resolveObjectTypeForPasteboardType(
    const std::optional<platform::UIPasteboardValue>& value, const std::string& type);

}  // namespace zephra
