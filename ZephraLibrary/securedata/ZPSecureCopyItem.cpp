// The secure copy item: sealing a copy into it, opening it, and the secure pasteboard
// operations over it.
#include "ZPSecureCopyItem.h"

#include <algorithm>
#include <array>
#include <functional>

#include "Configurations/ZPPasteboardConfig.h"
#include "NSData+Crytpo.h"
#include "ZPAppConfigurations.h"
#include "ZPCrypto.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "ZPUIPasteboardProxy.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/runtime/AssociatedObject.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UTType.h"

#ifndef ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL
#error "ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL must be set (cmake/settings/securecopy.cmake)"
#endif

namespace zephra {

using platform::Data;
using platform::IndexSet;
using platform::PropertyList;
using platform::UIPasteboard;
using platform::UIPasteboardItem;
using platform::UIPasteboardItems;
using platform::UIPasteboardValue;

namespace {

using Value = UIPasteboardValue;
using TypeLists = std::vector<std::vector<std::string>>;

// Erases a key when it goes out of scope, whichever way the operation ends.
struct WipedKey {
  Data bytes;
  // Wipes this buffer alone. A copy made from bytes has to be erased by whoever holds it.
  ~WipedKey() { platform::secureWipe(bytes); }
};

// False both without a core instance and for any status other than available. Writers then refuse,
// and readers answer from the real pasteboard.
bool secureServicesAvailable() {
  auto core = Zephra_impl::sharedInstance();
  return core && core->secureServicesAvailability() == ZPSECURESERVICES_AVAILABLE;
}

// The identifier names this app's keybag entry and is part of the label its key is derived from,
// so saving and opening must arrive at the same string. The device's value is used when there is
// no main bundle or it has no identifier.
std::string ownBundleIdentifier() {
  if (auto bundle = platform::Bundle::mainBundle()) {
    if (auto id = bundle->bundleIdentifier()) return *id;
  }
  return platform::device::Device::current().mainBundleIdentifier();
}

// Null when there is no core, no configurations or no pasteboard configuration. A save then makes
// a keybag with this app's entry alone.
std::shared_ptr<const PropertyList::Dictionary> policyKeys() {
  auto core = Zephra_impl::sharedInstance();
  if (!core || !core->configurations()) return nullptr;
  auto config = std::dynamic_pointer_cast<ZPPasteboardConfig>(
      core->configurations()->getConfigurationOfType(ZPPasteboardConfig::classTypeID()));
  return config ? config->securePasteboardKeysDict() : nullptr;
}

bool archivablePlist(const PropertyList& p, int depth) {
  // Bounds the recursion. The value itself is depth 0, so nesting down to depth 64 is accepted and
  // anything at depth 65 refuses the whole value.
  if (depth > 64) return false;
  switch (p.type()) {
    case PropertyList::PlistNull:
    // A UID is how an archive graph refers to an instance, as holdsInstance assumes, so one inside
    // a caller's own property list would be read back as a reference and not as data.
    case PropertyList::PlistUID:
      return false;
    case PropertyList::PlistArray:
      for (const auto& e : *p.asArray()) {
        if (!archivablePlist(e, depth + 1)) return false;
      }
      return true;
    case PropertyList::PlistDictionary:
      for (const auto& [k, v] : *p.asDictionary()) {
        if (!archivablePlist(v, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The archive form of one payload value, its instance (a URL, an image, a colour) added to the
// graph; nothing when it has none.
std::optional<PropertyList> archivedValue(const Value& v, platform::ArchivedGraph& graph) {
  // Property lists are stored inline. A URL, image or colour goes into the graph, and the item
  // keeps what add returns in its place.
  if (const PropertyList* p = v.propertyList()) {
    if (archivablePlist(*p, 0)) return *p;
    return std::nullopt;
  }
  if (const platform::URL* url = v.asURL()) return graph.add(platform::archivedInstanceOfURL(*url));
  if (auto image = v.asImage()) {
    auto instance = image->archivedInstance();
    if (!instance) return std::nullopt;
    return graph.add(std::move(*instance));
  }
  if (auto color = v.asColor()) return graph.add(color->archivedInstance());
  return std::nullopt;
}

// The payload as an archive's object graph; nothing when a value cannot be archived.
std::optional<platform::ArchivedGraph> archivedPayload(const SecureCopyPayload& payload) {
  platform::ArchivedGraph graph;
  PropertyList::Array items;
  for (const auto& item : payload) {
    PropertyList::Dictionary d;
    for (const auto& [type, value] : item) {
      auto archived = archivedValue(value, graph);
      // One value that cannot be archived refuses the whole payload, so a save does not quietly
      // lose a type. Opening is more lenient: there an unsupported value costs its own type and no
      // more.
      if (!archived) return std::nullopt;
      d.emplace(type, std::move(*archived));
    }
    items.emplace_back(std::move(d));
  }
  // The root is an array with one dictionary for each item, in payload order. An empty payload
  // gives an empty array, which is a valid graph and not a failure.
  graph.root = PropertyList(std::move(items));
  return graph;
}

// Searches arrays and dictionary values to any depth: a dictionary whose value is an array with a
// UID in it gives true. Dictionary keys are plain strings and need no look.
bool holdsInstance(const PropertyList& p) {
  if (p.isUID()) return true;
  if (const auto* a = p.asArray()) return std::any_of(a->begin(), a->end(), holdsInstance);
  if (const auto* d = p.asDictionary()) {
    return std::any_of(d->begin(), d->end(), [](const auto& entry) { return holdsInstance(entry.second); });
  }
  return false;
}

// One value of an opened payload. Nothing for an instance of a class that no pasteboard value
// holds (or a property list with one inside): the item then goes without that type.
std::optional<Value> unarchivedValue(const platform::ArchivedGraph& graph, const PropertyList& p) {
  const platform::ArchivedInstance* instance = graph.instanceFor(p);
  // No instance for p means it is taken as a plain property list, unless a UID is left somewhere
  // inside it, since no pasteboard value could stand for that reference.
  if (instance == nullptr) {
    if (holdsInstance(p)) return std::nullopt;
    return Value(p);
  }
  // The first conversion that gives a value wins. When all three decline, payloadArray leaves the
  // type out of the item.
  if (auto url = platform::URLWithArchivedInstance(graph, *instance)) return Value(*url);
  if (auto image = platform::UIImage::imageWithArchivedInstance(*instance)) return Value(image);
  if (auto color = platform::UIColor::colorWithArchivedInstance(*instance)) return Value(color);
  return std::nullopt;
}

// Takes a property list or a whole object graph. An archiver exception and an empty archive both
// become nothing, so callers have a single failure to test.
template <class Root>
std::optional<Data> archiveRoot(const Root& root) {
  try {
    Data d = platform::KeyedArchiver::archivedDataWithRootObject(root);
    if (d.empty()) return std::nullopt;
    return d;
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
}

std::optional<PropertyList> unarchiveRoot(const Data& data) {
  std::optional<platform::Error> error;
  auto root = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(data, &error);
  // A reported error outweighs the result: a root that came back together with an error is
  // dropped.
  if (error) return std::nullopt;
  return root;
}

std::vector<std::string> typesOf(const UIPasteboardItem& item) {
  std::vector<std::string> types;
  for (const auto& [type, value] : item) types.push_back(type);
  return types;
}

// Compares identifiers exactly, without the conformance step of the value lookup. An empty list on
// either side gives false.
bool sharesType(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& t : a) {
    if (std::find(b.begin(), b.end(), t) != b.end()) return true;
  }
  return false;
}

bool inList(const std::vector<std::string>& list, const std::string& type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

// The opened payload when it holds items; readers answer from the real pasteboard otherwise.
std::optional<SecureCopyPayload> nonEmptyPayload(UIPasteboard& pb) {
  if (!secureServicesAvailable()) return std::nullopt;
  auto payload = payloadArray(pb);
  // An empty payload counts as none. Callers rely on this when they take front() without a check
  // of their own.
  if (!payload || payload->empty()) return std::nullopt;
  return payload;
}

// Opens just the sealed type lists, so questions about types and counts are answered without
// decrypting the payload. As with nonEmptyPayload, a result has at least one element.
std::optional<TypeLists> nonEmptyTypes(UIPasteboard& pb) {
  if (!secureServicesAvailable()) return std::nullopt;
  auto types = pasteboardTypesArray(pb);
  if (!types || types->empty()) return std::nullopt;
  return types;
}

// The first converted value of an item over a type list, in the list's order.
std::optional<Value> firstConverted(const UIPasteboardItem& item, const std::vector<std::string>& list) {
  for (const auto& type : list) {
    // The lookup and the conversion both use the type from the list, not the key the item happens
    // to hold. A value that is missing or does not convert passes the turn to the next type.
    auto converted = resolveObjectTypeForPasteboardType(getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(item, type), type);
    if (converted) return converted;
  }
  return std::nullopt;
}

// Looks at the first item alone and tries the types in the list's order. A value that converts but
// is refused by kind does not end the search, unlike in allOfKind;
// resolveObjectTypeForPasteboardType may hand back a value unchanged, so this check is needed.
template <class T>
std::optional<T> oneOfKind(UIPasteboard& pb, const std::vector<std::string>& list,
                           const std::function<std::optional<T>(const Value&)>& kind) {
  auto payload = nonEmptyPayload(pb);
  if (!payload) return std::nullopt;
  for (const auto& type : list) {
    auto converted = resolveObjectTypeForPasteboardType(
        getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(payload->front(), type), type);
    if (!converted) continue;
    if (auto v = kind(*converted)) return v;
  }
  return std::nullopt;
}

// Each item gives at most one value: its first converted one, and if kind refuses that, the item
// is skipped. With three items of which two hold strings, the result has two strings, so positions
// do not match item indexes. No match at all gives nothing, which sends the caller to the real
// pasteboard.
template <class T>
std::optional<std::vector<T>> allOfKind(UIPasteboard& pb, const std::vector<std::string>& list,
                                        const std::function<std::optional<T>(const Value&)>& kind) {
  auto payload = nonEmptyPayload(pb);
  if (!payload) return std::nullopt;
  std::vector<T> out;
  for (const auto& item : *payload) {
    if (auto converted = firstConverted(item, list)) {
      if (auto v = kind(*converted)) out.push_back(std::move(*v));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> stringKind(const Value& v) {
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}
std::optional<platform::URL> urlKind(const Value& v) {
  if (const platform::URL* u = v.asURL()) return *u;
  return std::nullopt;
}
// Turns a null pointer into nothing, so an image that is returned as found can be used without a
// null check. colorKind keeps the same rule.
std::optional<std::shared_ptr<platform::UIImage>> imageKind(const Value& v) {
  if (auto i = v.asImage()) return i;
  return std::nullopt;
}
std::optional<std::shared_ptr<platform::UIColor>> colorKind(const Value& v) {
  if (auto c = v.asColor()) return c;
  return std::nullopt;
}

// savePayloadToPasteboard does not check availability itself, so every public writer has to pass
// this gate before it calls the save.
bool writeGate() {
  if (secureServicesAvailable()) return true;
  ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Secure services are unavailable. Will not write to the pasteboard.");
  return false;
}

// The one-value writers: nothing writes nothing, a value of another kind is refused.
template <class Accept, class Build>
void writeOne(UIPasteboard& pb, const std::optional<Value>& v, Accept accept, const char* refusal, Build build) {
  if (!writeGate()) return;
  // A missing or null value leaves the pasteboard as it is, without a log line.
  if (!v || v->isNull()) return;
  // The kind has to be accepted before build runs, because urlItem and colorItem dereference the
  // URL or colour without testing it.
  if (!accept(*v)) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_WARNING, refusal);
    return;
  }
  auto item = build(*v);
  if (!item) return;
  savePayloadToPasteboard(pb, {*item});
}

// Values of the wrong kind, nulls and values that build cannot turn into an item are left out
// without a log line, and the rest are saved as one payload. A string and an image given to the
// strings writer save one item.
template <class Accept, class Build>
void writeMany(UIPasteboard& pb, const std::optional<std::vector<Value>>& vs, Accept accept, Build build) {
  if (!writeGate()) return;
  if (!vs) return;
  SecureCopyPayload payload;
  for (const auto& v : *vs) {
    if (v.isNull() || !accept(v)) continue;
    if (auto item = build(v)) payload.push_back(std::move(*item));
  }
  // Reached even when no item is left, so an empty list, or one with every value filtered out,
  // saves a payload with no items. A missing list returned earlier and changes nothing.
  savePayloadToPasteboard(pb, payload);
}

// The same text goes under both types, so a request for either finds it by exact match.
std::optional<UIPasteboardItem> stringItem(const Value& v) {
  return UIPasteboardItem{{platform::kUTTypeText, v}, {platform::kUTTypeUTF8PlainText, v}};
}
// Images are kept as PNG bytes and not as image objects; resolveObjectTypeForPasteboardType
// decodes them again for image types. An image without a PNG form gives no item.
std::optional<UIPasteboardItem> imageItem(const Value& v) {
  auto png = platform::UIImagePNGRepresentation(v.asImage());
  if (!png) return std::nullopt;
  return UIPasteboardItem{{platform::kUTTypePNG, Value(*png)}};
}
// The absolute string goes in as text beside the URL, so string readers get an answer too. The
// value must hold a URL.
std::optional<UIPasteboardItem> urlItem(const Value& v) {
  return UIPasteboardItem{{platform::kUTTypeURL, v}, {platform::kUTTypeText, Value(v.asURL()->absoluteString())}};
}
// Kept as the colour's archived data, which the colour branch of
// resolveObjectTypeForPasteboardType opens with colorWithArchivedData. The value must hold a
// colour.
std::optional<UIPasteboardItem> colorItem(const Value& v) {
  return UIPasteboardItem{{platform::UIPasteboardTypeColor, Value(v.asColor()->archivedData())}};
}

const auto isString = [](const Value& v) { return v.isString(); };
const auto isImage = [](const Value& v) { return v.isImage(); };
const auto isURL = [](const Value& v) { return v.isURL(); };
const auto isColor = [](const Value& v) { return v.isColor(); };

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::shared_ptr<ZPUIPasteboardProxy> proxyForSelf(UIPasteboard& pb) {
  // The pasteboard must already be owned by a shared pointer, since the associated object and the
  // proxy are both attached through one.
  auto self = pb.shared_from_this();
  // The proxy is made on first use and stored on the pasteboard, so later calls for the same
  // pasteboard get the same one.
  if (auto proxy = platform::runtime::getAssociatedObject<std::shared_ptr<ZPUIPasteboardProxy>>(self, kZPSecureCopySelfProxyKey)) {
    return *proxy;
  }
  auto proxy = ZPUIPasteboardProxy::proxyForPasteboard(self);
  platform::runtime::setAssociatedObject(self, kZPSecureCopySelfProxyKey, proxy);
  return proxy;
}

// Each save calls this for a fresh random key, so two copies of the same content are not sealed
// under the same key.
std::optional<Data> generateEncryptionKey() {
  Data key(kAes256gcmBundleKeyLength);
  // Any result other than 1 is a failure. The buffer is wiped then too, because it may already
  // hold part of the random bytes.
  if (randomBytes(key.data(), static_cast<int32_t>(key.size())) != 1) {
    platform::secureWipe(key);
    return std::nullopt;
  }
  return key;
}

// The label is a fixed prefix followed by the bundle identifier, so different apps get different
// labels. The same identifier leads to the same label at save and at open, which is what lets this
// app open its own keybag entry. An empty identifier is refused, as the label would be the bare
// prefix.
std::optional<Data> securePasteboardKeyForApp(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty()) return std::nullopt;
  const Data label = platform::dataFromString(std::string(ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL) + bundleIdentifier);
  // The derivation gets a bare pointer and no output size, so the buffer must have its full length
  // before the call.
  Data key(32);
  if (!ZPKeymaster::sharedInstance()->derivedAppKeyWithIndexLengthInBuffer(label.data(), static_cast<int32_t>(label.size()),
                                                                          key.data())) {
    return std::nullopt;
  }
  return key;
}

// Does the whole archiving and throws the result away. savePayloadToPasteboard makes the same
// check as part of its work, so there is no need to call this before it.
bool validPayload(const SecureCopyPayload& payload) { return archivedPayload(payload).has_value(); }

// List i holds the type names of item i, with no values. Two items, one with two text types and
// one with PNG, give lists of two and one names. The caller passes the payload's own key, so one
// keybag entry opens both parts.
std::optional<Data> generatePasteboardTypesDataForPayloadArrayWithEncryptionKey(const SecureCopyPayload& payload,
                                                                               const Data& key) {
  PropertyList::Array lists;
  for (const auto& item : payload) {
    PropertyList::Array types;
    for (const auto& t : typesOf(item)) types.emplace_back(t);
    lists.emplace_back(std::move(types));
  }
  auto archive = archiveRoot(PropertyList(std::move(lists)));
  if (!archive) return std::nullopt;
  return nvzpAes256gcmEncryptBundleWithKey(*archive, key);
}

// Seals the payload and its type lists under one random key, then seals that key once for each app
// that may read the copy. The keybag and both sealed parts are archived as one dictionary. The
// pasteboard is touched in the last line alone, so a failure at any earlier step leaves its
// content as it was.
void savePayloadToPasteboard(UIPasteboard& pb, const SecureCopyPayload& payload) {
  auto fail = [](const char* message) { ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, message); };
  // Validating is archiving: the graph made here is the one saved.
  const auto graph = archivedPayload(payload);
  if (!graph) return fail("Payload array contains invalid data. Not writing data to pasteboard.");
  auto archive = archiveRoot(*graph);
  if (!archive) return fail("Failed to archive the payload data. Not writing data to pasteboard.");
  auto generated = generateEncryptionKey();
  if (!generated) return fail("Failed to generate encryption key. Not writing data to pasteboard.");
  // Ownership is taken at once, so that each later return, failed or not, erases the key.
  WipedKey payloadKey{std::move(*generated)};
  auto sealedPayload = nvzpAes256gcmEncryptBundleWithKey(*archive, payloadKey.bytes);
  if (!sealedPayload) return fail("Failed to encrypt payload. Not writing data to pasteboard.");

  const std::string own = ownBundleIdentifier();
  auto ownKey = securePasteboardKeyForApp(own);
  // This app's own entry is required: without it the app could not read back its own copy. Another
  // app's entry that cannot be made is logged and left out below.
  if (!ownKey) {
    return fail("Could not derive secure pasteboard key for this app. Not writing data to pasteboard.");
  }
  WipedKey ownPasteboardKey{std::move(*ownKey)};
  auto sealedOwn = nvzpAes256gcmEncryptBundleWithKey(payloadKey.bytes, ownPasteboardKey.bytes);
  if (!sealedOwn) return fail("Could not encrypt secure pasteboard key for this app. Not writing data to pasteboard.");
  PropertyList::Dictionary keybag{{own, PropertyList(*sealedOwn)}};
  // Without policy keys the loop is skipped and the keybag has the single entry for this app.
  if (auto keys = policyKeys()) {
    for (const auto& [identifier, key] : *keys) {
      // This app's entry is already there under the derived key, which is the key the opening side
      // uses, so a policy key for the same identifier is passed over.
      if (identifier == own) continue;
      std::optional<Data> sealed;
      // The policy's value is used directly as the sealing key. A value that is not data leaves
      // sealed empty and is handled like a failed encryption. With this app, one app with a data
      // key and one with a string, the keybag ends up with two entries.
      if (const Data* k = key.asData()) sealed = nvzpAes256gcmEncryptBundleWithKey(payloadKey.bytes, *k);
      if (!sealed) {
        ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Could not encrypt secure pasteboard key for %@.", identifier);
        continue;
      }
      keybag.emplace(identifier, PropertyList(std::move(*sealed)));
    }
  }
  auto sealedTypes = generatePasteboardTypesDataForPayloadArrayWithEncryptionKey(payload, payloadKey.bytes);
  if (!sealedTypes) return fail("Failed to generate pasteboard types data. Not writing data to pasteboard.");
  auto item = archiveRoot(PropertyList::dictionary({{kZPSecureCopyKeybagKey, PropertyList(std::move(keybag))},
                                                    {kZPSecureCopyPayloadKey, PropertyList(std::move(*sealedPayload))},
                                                    {kZPSecureCopyPbTypesKey, PropertyList(std::move(*sealedTypes))}}));
  if (!item) return fail("Failed to archive secure copy payload. Not writing data to pasteboard.");
  // Other readers see one type holding one sealed archive, not the types inside it. The write goes
  // through the proxy, which looks up the selector for the platform's own operation, so it does
  // not come back into the secure writers when methods are exchanged.
  proxyForSelf(pb)->setDataForPasteboardType(*item, kZPSecureCopyPasteboardType);
}

// Opens the payload key for this app and hands out the two other parts still sealed. The three
// outputs are assigned together at the end, so they are unchanged when the result is false. On
// success the caller owns a plain copy of the key and must wipe it.
bool extractFromSecureCopyItemEncryptedPayloadEncryptedPbTypesData(UIPasteboard& pb, Data& payloadKey,
                                                                   Data& encryptedPayload, Data& encryptedPbTypesData) {
  auto data = proxyForSelf(pb)->dataForPasteboardType(kZPSecureCopyPasteboardType);
  if (!data) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "No data found in the pasteboard for data type: %@", kZPSecureCopyPasteboardType);
    return false;
  }
  auto root = unarchiveRoot(*data);
  // Any app can put data under this type, so the kind of the root, and below of each entry, is
  // tested before it is used.
  if (!root || !root->isDictionary()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to unarchive pasteboard data for type: %@", kZPSecureCopyPasteboardType);
    return false;
  }
  const auto& dict = *root->asDictionary();
  auto keybag = dict.find(kZPSecureCopyKeybagKey);
  if (keybag == dict.end() || !keybag->second.isDictionary()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Key dictionary missing in the Zephra secure pasteboard data.");
    return false;
  }
  const std::string own = ownBundleIdentifier();
  auto entry = keybag->second.asDictionary()->find(own);
  // No entry means that the app which made the copy did not seal the key for this one. The sealed
  // parts are present but cannot be opened here.
  if (entry == keybag->second.asDictionary()->end() || !entry->second.isData()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Keybag does not have the key for this app. Cannot decrypt payload data.");
    return false;
  }
  auto ownKey = securePasteboardKeyForApp(own);
  if (!ownKey) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Could not derive secure pasteboard key for this app.");
    return false;
  }
  WipedKey ownPasteboardKey{std::move(*ownKey)};
  // The entry opens when it was sealed with the same key that this app derives for itself. In its
  // own copies that holds by construction; in another app's copy, the policy key listed there for
  // this identifier has to equal the derived one.
  auto opened = nvzpAes256gcmDecryptBundleWithKey(*entry->second.asData(), ownPasteboardKey.bytes);
  if (!opened) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to decrypt payload encryption key for this app.");
    return false;
  }
  // Held here before the remaining entries are checked, so a missing payload or type list still
  // ends with the key erased.
  WipedKey key{std::move(*opened)};
  auto payload = dict.find(kZPSecureCopyPayloadKey);
  if (payload == dict.end() || !payload->second.isData()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Payload dictionary is missing in the Zephra secure pasteboard data.");
    return false;
  }
  auto types = dict.find(kZPSecureCopyPbTypesKey);
  if (types == dict.end() || !types->second.isData()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Pasteboard types dictionary is missing in the Zephra secure pasteboard data.");
    return false;
  }
  payloadKey = key.bytes;
  encryptedPayload = *payload->second.asData();
  encryptedPbTypesData = *types->second.asData();
  return true;
}

namespace {

// Opens one sealed part of the item; the caller unarchives and wipes the plaintext.
std::optional<Data> openPart(UIPasteboard& pb, bool payloadPart, const char* decryptFailure) {
  // The extraction fills this buffer by reference, so the copy of the key it hands out is erased
  // when the function returns.
  WipedKey key;
  Data payload;
  Data types;
  if (!extractFromSecureCopyItemEncryptedPayloadEncryptedPbTypesData(pb, key.bytes, payload, types)) return std::nullopt;
  auto plain = nvzpAes256gcmDecryptBundleWithKey(payloadPart ? payload : types, key.bytes);
  // Just the decryption failure is logged here; the extraction has already logged its own, so each
  // failure gives one message.
  if (!plain) ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, decryptFailure);
  return plain;
}

}  // namespace

std::optional<SecureCopyPayload> payloadArray(UIPasteboard& pb) {
  const char* unarchiveFailure = "Failed to unarchive the payload data.";
  auto plain = openPart(pb, true, "Failed to decrypt the encrypted payload.");
  if (!plain) return std::nullopt;
  auto graph = platform::KeyedUnarchiver::unarchiveTopLevelGraphWithData(*plain);
  // Wiped right after the graph is built and before the root is tested, so the failure returns
  // below leave no plaintext in this buffer.
  platform::secureWipe(*plain);
  const PropertyList::Array* root = graph ? graph->root.asArray() : nullptr;
  if (root == nullptr) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, unarchiveFailure);
    return std::nullopt;
  }
  SecureCopyPayload payload;
  for (const auto& element : *root) {
    const auto* d = element.asDictionary();
    // An element that is not a dictionary refuses the whole payload, not just that element.
    if (d == nullptr) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, unarchiveFailure);
      return std::nullopt;
    }
    UIPasteboardItem item;
    for (const auto& [type, value] : *d) {
      // A value of an unsupported class drops its type while the item stays, even if it ends up
      // empty. Removing the item would shift the later ones against the type lists, which are
      // matched by index.
      if (auto v = unarchivedValue(*graph, value)) item.emplace(type, std::move(*v));
    }
    payload.push_back(std::move(item));
  }
  return payload;
}

std::optional<TypeLists> pasteboardTypesArray(UIPasteboard& pb) {
  const char* unarchiveFailure = "Failed to unarchive the pasteboard types data.";
  auto plain = openPart(pb, false, "Failed to decrypt the encrypted pasteboard types data.");
  if (!plain) return std::nullopt;
  // The type lists are plain arrays of strings without instances, so the simple unarchiver is
  // enough here where the payload needs the graph.
  auto root = unarchiveRoot(*plain);
  platform::secureWipe(*plain);
  if (!root || !root->isArray()) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, unarchiveFailure);
    return std::nullopt;
  }
  TypeLists lists;
  for (const auto& element : *root->asArray()) {
    const auto* a = element.asArray();
    if (a == nullptr) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, unarchiveFailure);
      return std::nullopt;
    }
    std::vector<std::string> types;
    for (const auto& t : *a) {
      // An entry that is not a string is skipped and the rest of the list is kept, while an
      // element that is not an array refuses all the lists.
      if (const std::string* str = t.asString()) types.push_back(*str);
    }
    lists.push_back(std::move(types));
  }
  return lists;
}

// Two passes, so an exact key wins over a merely conforming one wherever it stands in the item.
// Conformance runs from the stored key to the requested type: with just public.utf8-plain-text
// stored, a request for public.plain-text is answered, but a request for a narrower type than the
// stored one is not.
std::optional<Value> getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(const UIPasteboardItem& item,
                                                                               const std::string& type) {
  for (const auto& [key, value] : item) {
    if (platform::UTTypeEqual(key, type)) return value;
  }
  for (const auto& [key, value] : item) {
    if (platform::UTTypeConformsTo(key, type)) return value;
  }
  return std::nullopt;
}

// The requested type picks the conversion, not the kind of the stored value. The lists are tried
// in the order string, URL, image, colour, and a type in none of them returns the value unchanged.
std::optional<Value> resolveObjectTypeForPasteboardType(const std::optional<Value>& value, const std::string& type) {
  if (!value || value->isNull()) return std::nullopt;
  const Value& v = *value;
  if (inList(platform::UIPasteboardTypeListString(), type)) {
    std::string s;
    if (const std::string* str = v.asString()) {
      s = *str;
    } else if (const Data* d = v.asData()) {
      s = platform::stringFromData(*d);
    } else {
      return std::nullopt;
    }
    // An empty string counts as no value, so callers move on to the next type or to the real
    // pasteboard.
    if (s.empty()) return std::nullopt;
    return Value(std::move(s));
  }
  if (inList(platform::UIPasteboardTypeListURL(), type)) {
    std::optional<platform::URL> url;
    if (const std::string* str = v.asString()) {
      url = platform::URL::URLWithString(*str);
    } else if (const Data* d = v.asData()) {
      url = platform::URL::URLWithString(platform::stringFromData(*d));
    } else {
      // Whatever is neither string nor data passes through unchanged: normally a URL, but nothing
      // here checks that. oneOfKind and allOfKind do so with their kind function.
      return v;
    }
    // Text that does not parse as a URL gives nothing, rather than the original text.
    if (!url) return std::nullopt;
    return Value(*url);
  }
  if (inList(platform::UIPasteboardTypeListImage(), type)) {
    // The way back for imageItem: stored PNG bytes become an image again. Bytes that do not decode
    // give nothing, while a value that is not data is returned as it is.
    if (const Data* d = v.asData()) {
      auto image = platform::UIImage::imageWithData(*d);
      if (!image) return std::nullopt;
      return Value(image);
    }
    return v;
  }
  if (inList(platform::UIPasteboardTypeListColor(), type)) {
    if (const Data* d = v.asData()) {
      auto color = platform::UIColor::colorWithArchivedData(*d);
      if (!color) return std::nullopt;
      return Value(color);
    }
    return v;
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writers

void setZpSecureString(UIPasteboard& pb, const std::optional<Value>& v) {
  writeOne(pb, v, isString, "Data type is not NSString. Will not write to pasteboard.", stringItem);
}
// A list with some strings in it saves those as separate items of one payload, in their order.
void setZpSecureStrings(UIPasteboard& pb, const std::optional<std::vector<Value>>& v) {
  writeMany(pb, v, isString, stringItem);
}
void setZpSecureImage(UIPasteboard& pb, const std::optional<Value>& v) {
  writeOne(pb, v, isImage, "Data type is not UIImage. Will not write to pasteboard.", imageItem);
}
void setZpSecureImages(UIPasteboard& pb, const std::optional<std::vector<Value>>& v) {
  writeMany(pb, v, isImage, imageItem);
}
void setZpSecureURL(UIPasteboard& pb, const std::optional<Value>& v) {
  writeOne(pb, v, isURL, "Data type is not NSURL. Will not write to pasteboard.", urlItem);
}
void setZpSecureURLs(UIPasteboard& pb, const std::optional<std::vector<Value>>& v) { writeMany(pb, v, isURL, urlItem); }
void setZpSecureColor(UIPasteboard& pb, const std::optional<Value>& v) {
  writeOne(pb, v, isColor, "Data type is not UIColor. Will not write to pasteboard.", colorItem);
}
void setZpSecureColors(UIPasteboard& pb, const std::optional<std::vector<Value>>& v) {
  writeMany(pb, v, isColor, colorItem);
}

void zpSecureSetDataForPasteboardType(UIPasteboard& pb, const std::optional<Data>& data, const std::string& type) {
  if (!writeGate()) return;
  // Missing data is logged, while zpSecureSetValueForPasteboardType returns silently for a missing
  // value. Data of zero length is present data and is saved.
  if (!data) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "Data type is not NSData. Will not write to pasteboard.");
    return;
  }
  savePayloadToPasteboard(pb, {UIPasteboardItem{{type, Value(*data)}}});
}

void zpSecureSetValueForPasteboardType(UIPasteboard& pb, const std::optional<Value>& value, const std::string& type) {
  if (!writeGate()) return;
  // The kind of the value is not compared with the type. A value that cannot be archived is
  // refused later, by the save.
  if (!value || value->isNull() || type.empty()) return;
  savePayloadToPasteboard(pb, {UIPasteboardItem{{type, *value}}});
}

void setZpSecureItems(UIPasteboard& pb, const std::optional<UIPasteboardItems>& items) {
  if (!writeGate()) return;
  // Nothing is no array of items: refused like any invalid payload, not saved as an empty one
  // (which would wipe the pasteboard).
  if (!items) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Payload array contains invalid data. Not writing data to pasteboard.");
    return;
  }
  // An empty array, unlike a missing one, gets here and is saved as a payload without items.
  savePayloadToPasteboard(pb, *items);
}

void zpSecureAddItems(UIPasteboard& pb, const std::optional<UIPasteboardItems>& items) {
  if (!writeGate()) return;
  // Adding is done by opening the current payload, appending and sealing everything again under a
  // new key: two items plus three new ones save five. When nothing can be opened, the payload
  // starts empty and the save holds the new items alone.
  SecureCopyPayload payload = payloadArray(pb).value_or(SecureCopyPayload{});
  if (items) payload.insert(payload.end(), items->begin(), items->end());
  savePayloadToPasteboard(pb, payload);
}

// ---------------------------------------------------------------------------------------------
// Value readers

std::optional<std::string> zpSecureString(UIPasteboard& pb) {
  // The secure copy is asked first and the real pasteboard second, so ordinary text copied by an
  // app without a secure item is still returned. The other value readers down to the colours work
  // the same way.
  if (auto v = oneOfKind<std::string>(pb, platform::UIPasteboardTypeListString(), stringKind)) return v;
  return proxyForSelf(pb)->string();
}
std::optional<std::vector<std::string>> zpSecureStrings(UIPasteboard& pb) {
  if (auto v = allOfKind<std::string>(pb, platform::UIPasteboardTypeListString(), stringKind)) return v;
  return proxyForSelf(pb)->strings();
}
std::shared_ptr<platform::UIImage> zpSecureImage(UIPasteboard& pb) {
  // The optional wraps a shared pointer: imageKind has already ruled out null, so unwrapping it
  // gives a usable image.
  if (auto v = oneOfKind<std::shared_ptr<platform::UIImage>>(pb, platform::UIPasteboardTypeListImage(), imageKind)) {
    return *v;
  }
  return proxyForSelf(pb)->image();
}
std::optional<std::vector<std::shared_ptr<platform::UIImage>>> zpSecureImages(UIPasteboard& pb) {
  if (auto v = allOfKind<std::shared_ptr<platform::UIImage>>(pb, platform::UIPasteboardTypeListImage(), imageKind)) {
    return v;
  }
  return proxyForSelf(pb)->images();
}
std::optional<platform::URL> zpSecureURL(UIPasteboard& pb) {
  if (auto v = oneOfKind<platform::URL>(pb, platform::UIPasteboardTypeListURL(), urlKind)) return v;
  return proxyForSelf(pb)->URL();
}
std::optional<std::vector<platform::URL>> zpSecureURLs(UIPasteboard& pb) {
  if (auto v = allOfKind<platform::URL>(pb, platform::UIPasteboardTypeListURL(), urlKind)) return v;
  return proxyForSelf(pb)->URLs();
}
std::shared_ptr<platform::UIColor> zpSecureColor(UIPasteboard& pb) {
  if (auto v = oneOfKind<std::shared_ptr<platform::UIColor>>(pb, platform::UIPasteboardTypeListColor(), colorKind)) {
    return *v;
  }
  return proxyForSelf(pb)->color();
}
std::optional<std::vector<std::shared_ptr<platform::UIColor>>> zpSecureColors(UIPasteboard& pb) {
  if (auto v = allOfKind<std::shared_ptr<platform::UIColor>>(pb, platform::UIPasteboardTypeListColor(), colorKind)) {
    return v;
  }
  return proxyForSelf(pb)->colors();
}

// Looks at the first item alone. The real pasteboard is asked both when there is no secure payload
// and when the payload has no usable value for this type.
std::optional<Value> zpSecureValueForPasteboardType(UIPasteboard& pb, const std::string& type) {
  if (auto payload = nonEmptyPayload(pb)) {
    auto v = resolveObjectTypeForPasteboardType(
        getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(payload->front(), type), type);
    if (v) return v;
  }
  return proxyForSelf(pb)->valueForPasteboardType(type);
}

std::optional<Data> zpSecureDataForPasteboardType(UIPasteboard& pb, const std::string& type) {
  if (auto payload = nonEmptyPayload(pb)) {
    auto v = getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(payload->front(), type);
    // No conversion takes place here: a value stored as a string is not turned into bytes, and the
    // request goes on to the real pasteboard.
    if (v && v->isData()) return *v->asData();
  }
  return proxyForSelf(pb)->dataForPasteboardType(type);
}

std::optional<std::vector<Value>> zpSecureValuesForPasteboardTypeInItemSet(UIPasteboard& pb, const std::string& type,
                                                                           const std::optional<IndexSet>& itemSet) {
  auto payload = nonEmptyPayload(pb);
  // The real pasteboard is asked just when there is no secure payload. Once there is one, a type
  // that no item holds gives an empty list.
  if (!payload) return proxyForSelf(pb)->valuesForPasteboardTypeInItemSet(type, itemSet);
  std::vector<Value> out;
  // The index is used without a bounds check, so indexesOfItemSet, which gets the item count, has
  // to give indexes below it.
  for (std::size_t i : platform::indexesOfItemSet(itemSet, payload->size())) {
    auto v = resolveObjectTypeForPasteboardType(
        getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo((*payload)[i], type), type);
    // Items without a value are left out: if items 0 and 2 of three hold the type, the result has
    // two values and the second belongs to item 2.
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::vector<Data>> zpSecureDataForPasteboardTypeInItemSet(UIPasteboard& pb, const std::string& type,
                                                                        const std::optional<IndexSet>& itemSet) {
  auto payload = nonEmptyPayload(pb);
  if (!payload) return proxyForSelf(pb)->dataForPasteboardTypeInItemSet(type, itemSet);
  std::vector<Data> out;
  for (std::size_t i : platform::indexesOfItemSet(itemSet, payload->size())) {
    auto v = getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo((*payload)[i], type);
    // Keeps just the values stored as data, without converting, so a selected item with text under
    // this type adds nothing.
    if (v && v->isData()) out.push_back(*v->asData());
  }
  return out;
}

UIPasteboardItems zpSecureItems(UIPasteboard& pb) {
  // Values are given as they were stored. An image saved by setZpSecureImage appears here as PNG
  // data, not as an image.
  if (auto payload = nonEmptyPayload(pb)) return *payload;
  return proxyForSelf(pb)->items();
}

// ---------------------------------------------------------------------------------------------
// Type readers

std::vector<std::string> zpSecurePasteboardTypes(UIPasteboard& pb) {
  // The names of the first item as they were saved, so the type of the sealed item itself does not
  // appear among them.
  if (auto types = nonEmptyTypes(pb)) return types->front();
  return proxyForSelf(pb)->pasteboardTypes();
}

bool zpSecureContainsPasteboardTypes(UIPasteboard& pb, const std::vector<std::string>& types) {
  // Tests the first item by exact name, and one shared type is enough. A negative answer is final;
  // the real pasteboard is not asked after it.
  if (auto lists = nonEmptyTypes(pb)) return sharesType(lists->front(), types);
  return proxyForSelf(pb)->containsPasteboardTypes(types);
}

int64_t zpSecureNumberOfItems(UIPasteboard& pb) {
  // There is one list for each saved item, so their number is the item count, whereas the sealed
  // copy is a single entry on the real pasteboard.
  if (auto lists = nonEmptyTypes(pb)) return static_cast<int64_t>(lists->size());
  return proxyForSelf(pb)->numberOfItems();
}

std::optional<TypeLists> zpSecurePasteboardTypesForItemSet(UIPasteboard& pb, const std::optional<IndexSet>& itemSet) {
  auto lists = nonEmptyTypes(pb);
  if (!lists) return proxyForSelf(pb)->pasteboardTypesForItemSet(itemSet);
  TypeLists out;
  // Selected items without types keep their empty list, so the result has one list for each index,
  // in the order of the indexes.
  for (std::size_t i : platform::indexesOfItemSet(itemSet, lists->size())) out.push_back((*lists)[i]);
  return out;
}

bool zpSecureContainsPasteboardTypesInItemSet(UIPasteboard& pb, const std::vector<std::string>& types,
                                              const std::optional<IndexSet>& itemSet) {
  auto lists = nonEmptyTypes(pb);
  if (!lists) return proxyForSelf(pb)->containsPasteboardTypesInItemSet(types, itemSet);
  // One match in any selected item is enough. A selection without items gives false.
  for (std::size_t i : platform::indexesOfItemSet(itemSet, lists->size())) {
    if (sharesType((*lists)[i], types)) return true;
  }
  return false;
}

std::optional<IndexSet> zpSecureItemSetWithPasteboardTypes(UIPasteboard& pb, const std::vector<std::string>& types) {
  auto lists = nonEmptyTypes(pb);
  if (!lists) return proxyForSelf(pb)->itemSetWithPasteboardTypes(types);
  // No match gives an empty set, not nothing. For the lists text, PNG, and text with URL, a
  // request for text gives the indexes 0 and 2.
  IndexSet out;
  for (std::size_t i = 0; i < lists->size(); ++i) {
    if (sharesType((*lists)[i], types)) out.insert(i);
  }
  return out;
}

}  // namespace zephra
