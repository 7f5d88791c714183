// The app-interface bus in use: the key exchange, the check-in and answer URLs, the pasteboard
// items, the open-URL watchdog and the passcode-extension result.
#include <algorithm>

#include "NSBundle+Zephra.h"
#include "NSData+Base64.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAppIcon.h"
#include "ZPAppInterfaceBus.h"
#include "ZPCrypto.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIPasteboard.h"
#include "securedata/ZPUIPasteboardProxy.h"

namespace zephra {
namespace {

using platform::PropertyList;

// Exchanges keys, configurations, reports and activity records with the management client through
// URLs and shared pasteboards. A check-in makes a new key pair and salt, sends the public half in
// a URL, and opens that URL from a later turn of the main queue with the watchdog armed. The
// answer brings the client's public key, from which busKey() derives the key that opens the rest.
// Reports go out only under a key the client already holds, so a check-in seals them before it
// replaces the pair. Activity records use a separate key from the activity delegate. The watchdog
// follows app lifecycle notifications to tell a completed switch from a cancelled one.
constexpr std::size_t kSealedKeyLength = 80;  // a 32-byte key in an Aes256gcmBundle
constexpr std::size_t kKeyLength = 32;
constexpr const char* kLastActivityClockTimeKey = "lastActivityClockTime";
constexpr const char* kUserLoggedOutKey = "userLoggedOut";

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  // The device supplies the identifier when there is no main bundle or the bundle has none. The
  // result ends up in the pasteboard types and the keychain account, so a different value would
  // miss items stored earlier.
  if (bundle) {
    if (auto id = bundle->bundleIdentifier()) return *id;
  }
  return platform::device::Device::current().mainBundleIdentifier();
}

std::string b64(const std::string& text) { return nvzpBase64Encode(platform::dataFromString(text)); }

// Seals a binary property list under `key`.
std::optional<Data> sealPlist(const PropertyList& plist, const Data& key) {
  auto bytes = platform::PropertyListSerialization::dataWithPropertyList(plist, platform::PropertyListBinaryFormat_v1_0);
  // A record that cannot be serialized yields nothing, and the callers then leave out the URL
  // parameter or the pasteboard write.
  if (!bytes) return std::nullopt;
  return nvzpAes256gcmEncryptBundleWithKey(*bytes, key);
}

// Types and count of a list of items, for diagnostics: never the values, which may be what
// the user copied.
std::string describeItemTypes(const platform::UIPasteboardItems& items) {
  // One item carrying types "a" and "b" comes out as "1 items: [0] a b".
  std::string out = platform::format("%lu items:", static_cast<unsigned long>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += platform::format(" [%lu]", static_cast<unsigned long>(i));
    for (const auto& [type, value] : items[i]) out += " " + type;
  }
  return out;
}

// Logs the scheme alone; the query, which carries the sealed keys, stays out of the log.
void invalidURL(const std::string& scheme) { ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Invalid %@: URL.", scheme); }

}  // namespace

ZPAppInterfaceBus_IOS7::ZPAppInterfaceBus_IOS7() {
  const std::string account = mainBundleIdentifier();
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.AppPrivKey", account);
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.AppPubKey", account);
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.ClientPubKey", account);
  nvzpDeleteKeychainDataWithServiceAccount("com.norvale.zephra.BusKeySalt", account);
}

ZPAppInterfaceBus_IOS7::~ZPAppInterfaceBus_IOS7() {
  // The handlers hold weak references and could no longer reach this object, but the timer and the
  // observer registrations would outlive it if they were not removed here.
  invalidateUserPressedCancelTimer();
  deregisterAppLifeCycleNotifications();
  platform::secureWipe(appPrivKey_);
}

std::set<std::string> ZPAppInterfaceBus_IOS7::zpPasteboardTypePrefixes() {
  return {kActivityType, kConfigurationsTypeFormat, kReportsTypeFormat};
}

std::string ZPAppInterfaceBus_IOS7::configurationsType() {
  return platform::format(kConfigurationsTypeFormat, mainBundleIdentifier());
}

std::string ZPAppInterfaceBus_IOS7::reportsType() { return platform::format(kReportsTypeFormat, mainBundleIdentifier()); }

// Each successful call returns a fresh copy of the key, which the caller has to wipe after use.
std::optional<Data> ZPAppInterfaceBus_IOS7::busKey() const {
  // The private key and salt come from the latest check-in and the client key from the latest
  // answer. Any empty one means that no exchange has been completed, or that retire() has emptied
  // it.
  if (appPrivKey_.empty() || clientPubKey_.empty() || busKeySalt_.empty()) return std::nullopt;
  Data secret;
  // Success takes both a return of 1 and a secret of exactly 32 bytes; a secret of another length
  // is wiped and refused before it can enter the derivation.
  if (ecP256SharedSecret(clientPubKey_.data(), static_cast<int32_t>(clientPubKey_.size()), appPrivKey_.data(),
                         static_cast<int32_t>(appPrivKey_.size()), &secret) != 1 ||
      secret.size() != kKeyLength) {
    platform::secureWipe(secret);
    return std::nullopt;
  }
  Data key(kKeyLength);
  int ok = pbkdf2HmacSha1(secret.data(), static_cast<int32_t>(secret.size()), busKeySalt_.data(),
                          static_cast<int32_t>(busKeySalt_.size()), 1, static_cast<int32_t>(key.size()), key.data());
  // Wiped before the result is checked, so the success and failure paths both leave no copy of the
  // secret behind.
  platform::secureWipe(secret);
  if (ok != 1) {
    platform::secureWipe(key);
    return std::nullopt;
  }
  return key;
}

void ZPAppInterfaceBus_IOS7::stop() {
  ZPAppInterfaceBus_PreIOS7::stop();
  deregisterAppLifeCycleNotifications();
  // A stopped library must never end the app: the watchdog's timer goes with the observers.
  invalidateUserPressedCancelTimer();
  // A check-in remembers this number when it queues its opening. If that was 0 and stop() raises
  // it to 1 before the block runs, the block sees the difference and returns without opening the
  // client.
  ++stopGeneration_;
  // Idle stays idle because no run was started, and Ended is kept so that a cancelled opening is
  // not recorded as a completed one.
  if (watchdogState_ != WatchdogIdle && watchdogState_ != WatchdogEnded) watchdogState_ = WatchdogDone;
}

void ZPAppInterfaceBus_IOS7::retire() {
  // The unqualified name resolves to this class's own empty static function, not to the legacy one
  // that removes the named pasteboards.
  busSpecificCleanOnFirstLaunch();
  // Wiping comes before clear(), which sets the size to zero but does not overwrite the bytes.
  platform::secureWipe(appPrivKey_);
  appPrivKey_.clear();
  appPubKey_.clear();
  clientPubKey_.clear();
  busKeySalt_.clear();
  clientHoldsBusKey_ = false;
}

std::optional<Data> ZPAppInterfaceBus_IOS7::sharedBusKey() const {
  // busKey() alone cannot answer this. After a new check-in it can still combine the new private
  // key and salt with the client key of the previous answer, which gives a key that the client
  // does not have.
  if (!clientHoldsBusKey_) return std::nullopt;
  return busKey();
}

// Asks for a bus key that can be derived, not for one the client is known to hold; the pending
// flag rules out the time between a check-in and its completion.
bool ZPAppInterfaceBus_IOS7::isReadyToTerminate() { return busKey().has_value() && !checkinRequested_; }

std::optional<Data> ZPAppInterfaceBus_IOS7::getPasscodeExtensionFK() {
  return ZPKeymaster::sharedInstance()->getPasscodeExtensionFK();
}

bool ZPAppInterfaceBus_IOS7::canAppDisplayExtension() {
  auto d = delegate_.lock();
  // The delegate is held weakly, so a core that has already gone away counts as a refusal.
  return d != nullptr && d->canAppDisplayExtension();
}

void ZPAppInterfaceBus_IOS7::authenticateUser() {
  if (auto d = delegate_.lock()) d->authenticateUser();
}

// ---------------------------------------------------------------------------------------------
// Check-in

std::optional<Data> ZPAppInterfaceBus_IOS7::sealedLastActivity() {
  // The record is sealed under the activity key, not the bus key, and carries just the clock time.
  // Without a delegate, a time or a key there is no record and the check-in URL goes out without
  // "lat".
  if (!activityDelegate_) return std::nullopt;
  auto clock = activityDelegate_->lastActivityClockTime();
  auto key = activityDelegate_->activityPasteboardKey();
  if (!clock || !key) return std::nullopt;
  PropertyList record = PropertyList::dictionary({{kLastActivityClockTimeKey, PropertyList::date(*clock)}});
  return sealPlist(record, *key);
}

bool ZPAppInterfaceBus_IOS7::
    checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
        bool waiting, bool force, const std::optional<Data>& reports, const std::string& appName,
        const std::string& appVersion, const std::string& appShortVersion,
        const std::optional<std::string>& wrapperVersion, bool firstTimeCheckin, bool hasEncryptionKeys) {
  // The result reports whether reports were sealed, not whether a check-in began: with no reports,
  // or no key shared with the client, the URL is still queued and the answer is false.
  if (checkinRequested_) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Ignoring checkin request because one has already been requested");
    return false;
  }
  if (!isNVClientPresent()) return false;
  // Set before the work begins, so a second call made while this check-in is pending stops at the
  // test above.
  checkinRequested_ = true;

  // Reports go under the key of the previous exchange, which the client still holds.
  std::optional<Data> sealedReports;
  if (reports) {
    // Has to be read before the key pair is replaced below: the previous key can no longer be
    // derived once the old private key and salt are gone.
    if (auto previousKey = sharedBusKey()) {
      sealedReports = nvzpAes256gcmEncryptBundleWithKey(*reports, *previousKey);
      platform::secureWipe(*previousKey);
      if (sealedReports) writeEncryptedReports(sealedReports);
    }
  }

  Data publicKey;
  Data privateKey;
  Data salt(32);
  // The new pair and salt are made in local variables. If either step fails, the members still
  // hold the previous exchange, and the key the client knows stays usable for reports.
  if (ecP256GenerateKeyPair(&publicKey, &privateKey) != 1 ||
      randomBytes(salt.data(), static_cast<int32_t>(salt.size())) != 1) {
    platform::secureWipe(privateKey);
    return sealedReports.has_value();
  }
  // The old key is wiped in place first, since the move assignment may release its buffer without
  // erasing it.
  platform::secureWipe(appPrivKey_);
  appPrivKey_ = std::move(privateKey);
  appPubKey_ = std::move(publicKey);
  busKeySalt_ = std::move(salt);
  // Until the client answers with its new key, the bus key of the moment is one nobody else has.
  clientHoldsBusKey_ = false;

  // Names and versions of the app are Base64-encoded because they may contain characters that have
  // a meaning in a query, while the library and wrapper versions go in as they are. A missing
  // wrapper version leaves an empty value. A forced check-in is announced as firstTimeCheckin=yes,
  // just like a real first one.
  std::string text = platform::format(
      "zephra:///checkIn?appPubKey=%@&bks=%@&appName=%@&appVersion=%@&appShortVersion=%@&libVersion=%@"
      "&wrapperVersion=%@&waiting=%@&firstTimeCheckin=%@&hasEncryptionKeys=%@",
      nvzpBase64Encode(appPubKey_), nvzpBase64Encode(busKeySalt_), b64(appName), b64(appVersion), b64(appShortVersion),
      std::string(kLibraryVersion), wrapperVersion.value_or(""), std::string(waiting ? "yes" : "no"),
      std::string(force || firstTimeCheckin ? "yes" : "no"), std::string(hasEncryptionKeys ? "no" : "yes"));
  // These three parameters are added only when their data exists. "rpt" repeats the sealed bytes
  // that were put on the pasteboards above, so the client can get the reports either way.
  if (auto lat = sealedLastActivity()) text += platform::format("&lat=%@", nvzpBase64Encode(*lat));
  if (sealedReports) text += platform::format("&rpt=%@", nvzpBase64Encode(*sealedReports));
  if (auto icon = ZPAppIcon::getAppIconData()) text += platform::format("&appIcon=%@", nvzpBase64Encode(*icon));

  auto url = platform::URL::URLWithString(text);
  if (auto d = delegate_.lock()) d->applicationWillFlipToAgent();
  if (!url) return sealedReports.has_value();

  // The block holds the bus weakly and takes copies of the URL and generation, so a queued opening
  // neither keeps the bus alive nor reads this call's locals after it has returned.
  std::weak_ptr<ZPAppInterfaceBus> weak = weak_from_this();
  platform::URL target = *url;
  const uint64_t generation = stopGeneration_;
  platform::dispatch::mainAsync([weak, target, generation] {
    // The cast from the base pointer holds because the weak reference was taken from an object of
    // this class; an expired reference gives a null pointer, which the next test catches.
    auto self = std::static_pointer_cast<ZPAppInterfaceBus_IOS7>(weak.lock());
    // A library stopped in between neither opens the client nor arms the watchdog.
    if (!self || self->stopGeneration_ != generation) return;
    // The observer has to be in place before openURL, because the app may resign active as a
    // result of that call and the watchdog would miss its first event.
    self->startWatchdog();
    platform::UIApplication::sharedApplication()->openURL(target);
  });
  return sealedReports.has_value();
}

// ---------------------------------------------------------------------------------------------
// Answer

bool ZPAppInterfaceBus_IOS7::handleURLSourceApplication(const platform::URL& url,
                                                        const std::optional<std::string>& sourceApplication) {
  const std::string scheme = url.scheme();
  if (!isAppScheme(url)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "URL scheme %@ is not valid.", scheme);
    return false;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Received %@: URL.", scheme);
  // False means that the URL is not for this bus, because of its scheme or its path. From here on
  // the URL counts as handled and the result is true, even when the answer is refused.
  if (url.path() != kAnswerPath) return false;
  const auto& accepted = ZPAcceptedClientBundleIdentifiers();
  // An unknown sender is refused just like a wrong one. The identifier must match an accepted
  // entry exactly.
  if (!sourceApplication || accepted.count(*sourceApplication) == 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Source application %@ is not a valid source apps.",
                              sourceApplication.value_or("(null)"));
    invalidURL(scheme);
    return true;
  }

  // The parameters are gathered in locals, so a malformed query leaves the client key and the
  // shared-key flag of the bus as they were.
  std::optional<Data> clientKey, ak, sk, fk, cfg, lat;
  // A sealed key of the wrong length or a repeated key ends the handling with the Error line.
  auto takeSealedKey = [&](std::optional<Data>& slot, const std::string& value, const char* multiple,
                           const char* length) {
    if (slot) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_DEBUG, multiple);
      return false;
    }
    slot = nvzpDataFromBase64String(value);
    // This checks the sealed form: a 32-byte key is expected as an 80-byte bundle. The opened key
    // is measured again after decryption.
    if (slot->size() != kSealedKeyLength) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_DEBUG, length);
      return false;
    }
    return true;
  };
  // Configurations and activity data have no fixed length, so a repeated parameter is the one
  // thing refused at this stage.
  auto takeBlob = [&](std::optional<Data>& slot, const std::string& value, const char* multiple) {
    if (slot) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_DEBUG, multiple);
      return false;
    }
    slot = nvzpDataFromBase64String(value);
    return true;
  };

  if (auto query = url.query()) {
    std::size_t start = 0;
    for (;;) {
      // For "clientPubKey=AA==&ak=BB" the first '&' is at 17, so the piece is "clientPubKey=AA=="
      // and the next search starts at 18.
      std::size_t amp = query->find('&', start);
      std::string piece = query->substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // The split is at the first '=', here at 12, which leaves the Base64 padding in the value
      // "AA==". A piece without '=' refuses the whole URL, and a trailing '&' produces such a
      // piece.
      std::size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        invalidURL(scheme);
        return true;
      }
      const std::string key = piece.substr(0, eq);
      const std::string value = piece.substr(eq + 1);
      // A name not listed below leaves this true and is skipped, so additional parameters do not
      // spoil an answer.
      bool ok = true;
      if (key == "clientPubKey") {
        if (clientKey) {
          ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Client public key already exists.");
          ok = false;
        } else {
          clientKey = nvzpDataFromBase64String(value);
        }
      } else if (key == "ak") {
        ok = takeSealedKey(ak, value, "Multiple encrypted app key in the URL.", "Incorrect encrypted app key data length.");
      } else if (key == "sk") {
        ok = takeSealedKey(sk, value, "Multiple encrypted shared key in the URL.",
                           "Incorrect encrypted shared key data length.");
      } else if (key == "fk") {
        ok = takeSealedKey(fk, value, "Multiple encrypted first unlock key in the URL.",
                           "Incorrect encrypted first unlock key data length.");
      } else if (key == "cfg") {
        ok = takeBlob(cfg, value, "Multiple encrypted config data in the URL.");
      } else if (key == "lat") {
        ok = takeBlob(lat, value, "Multiple encrypted activity data in the URL.");
      }
      if (!ok) {
        invalidURL(scheme);
        return true;
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }

  // The client key is required even if the answer carries nothing else, since the other sealed
  // values, apart from "lat", depend on it.
  if (!clientKey) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Missing client public key in the URL.");
    invalidURL(scheme);
    return true;
  }
  // busKey() reads this member, so the assignment has to come before the derivation below.
  clientPubKey_ = *clientKey;
  clientHoldsBusKey_ = true;
  // Empty if no check-in has been made since launch, because the private key and salt live only in
  // memory. An answer with ak, sk, fk or cfg then ends in the error line.
  std::optional<Data> key = busKey();

  // Nothing is delivered until every key has opened.
  std::optional<Data> openedAK, openedSK, openedFK;
  // Each return between here and the final call has to go through this, or opened keys and the bus
  // key would stay in freed memory.
  auto wipeAll = [&] {
    for (auto* k : {&openedAK, &openedSK, &openedFK, &key}) {
      if (*k) platform::secureWipe(**k);
    }
  };
  // The app key and the shared key are delivered in one call, so an answer with just one of them
  // is refused.
  if (ak.has_value() != sk.has_value()) {
    invalidURL(scheme);
    wipeAll();
    return true;
  }
  if (ak) {
    if (key) {
      openedAK = nvzpAes256gcmDecryptBundleWithKey(*ak, *key);
      openedSK = nvzpAes256gcmDecryptBundleWithKey(*sk, *key);
    }
    // Both keys must open and measure 32 bytes before either is used; one failure discards the
    // pair.
    if (!openedAK || !openedSK || openedAK->size() != kKeyLength || openedSK->size() != kKeyLength) {
      invalidURL(scheme);
      wipeAll();
      return true;
    }
  }
  if (fk) {
    if (key) openedFK = nvzpAes256gcmDecryptBundleWithKey(*fk, *key);
    if (!openedFK || openedFK->size() != kKeyLength) {
      invalidURL(scheme);
      wipeAll();
      return true;
    }
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Answer accepted from %@.", __func__, *sourceApplication);

  // Keys are handed over before the configurations: first the app and shared keys, then the
  // first-unlock key. If the core has gone, the answer is still processed but nothing reaches it.
  auto delegate = delegate_.lock();
  if (openedAK && delegate) delegate->receiveAKSK(*openedAK, *openedSK);
  if (openedFK && delegate) delegate->receiveFK(*openedFK);

  // Configurations that do not open end the handling here: the keys have already been delivered,
  // and the activity data is not looked at. An answer without "cfg" makes no configurations call
  // at all.
  if (cfg) {
    std::optional<Data> plain;
    if (key) plain = nvzpAes256gcmDecryptBundleWithKey(*cfg, *key);
    if (!plain) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Missing configurations data");
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Invalid %@: URL", scheme);
      wipeAll();
      return true;
    }
    if (delegate) delegate->receiveConfigurations(plain);
  }
  // The bus key is finished with at this point, as the activity data below is opened with the
  // activity delegate's key.
  wipeAll();

  if (lat && activityDelegate_) {
    if (auto activityKey = activityDelegate_->activityPasteboardKey()) {
      auto plain = nvzpAes256gcmDecryptBundleWithKey(*lat, *activityKey);
      if (!plain) {
        ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Invalid %@: URL", scheme);
        return true;
      }
      auto plist = platform::PropertyListSerialization::propertyListWithData(*plain);
      if (plist && plist->isDictionary()) {
        std::optional<double> clock;
        std::optional<bool> loggedOut;
        // Either entry may be missing from the record, and its optional then stays empty so that
        // the receiver can tell "not given" from a real value. A record made by
        // sealedLastActivity, for instance, has no logged-out flag.
        if (const PropertyList* c = plist->find(kLastActivityClockTimeKey)) clock = c->asDate();
        if (const PropertyList* l = plist->find(kUserLoggedOutKey)) loggedOut = l->boolValue();
        activityDelegate_->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(clock, 0, loggedOut);
      } else {
        ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Invalid %@: URL", scheme);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Passcode extension

void ZPAppInterfaceBus_IOS7::postPasscodeExtensionResult(const std::optional<PropertyList::Dictionary>& result) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Passcode extension result received.", __func__);
  auto delegate = delegate_.lock();
  if (result) {
    bool checkInRequired = false;
    // An absent entry counts as false, so a result that holds both keys is accepted without it.
    if (auto it = result->find("checkInRequired"); it != result->end()) checkInRequired = it->second.boolValue();
    // These point into the caller's dictionary and are valid only while it exists; receiveAKSK
    // gets them by reference.
    const Data* ak = nullptr;
    const Data* sk = nullptr;
    if (auto it = result->find("ak"); it != result->end()) ak = it->second.asData();
    if (auto it = result->find("sk"); it != result->end()) sk = it->second.asData();
    // The extension hands over opened keys, hence the test for 32 bytes and not for the sealed
    // length. A missing result, a requested check-in, or a missing or wrongly sized key falls
    // through to the check-in at the end.
    if (!checkInRequired && ak != nullptr && sk != nullptr && ak->size() == kKeyLength && sk->size() == kKeyLength) {
      if (delegate) delegate->receiveAKSK(*ak, *sk);
      if (activityDelegate_) {
        // Successful authentication counts as activity now by a logged-in user, and it is reported
        // before the logger starts so that the logger does not begin from an older time.
        activityDelegate_->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(platform::Clock::now(), 0, false);
        activityDelegate_->startActivityLogger();
      }
      return;
    }
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Passcode extension authentication failed, switching to client.");
  if (delegate) delegate->doCheckinWaitingForResultForce(false, false);
}

// ---------------------------------------------------------------------------------------------
// Pasteboard items

void ZPAppInterfaceBus_IOS7::setDataInPasteboardDataType(const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard,
                                                         const Data& data, const std::string& type) {
  // The proxy and the pasteboard behind it may each be absent; nothing is written in either case.
  if (!pasteboard || !pasteboard->pasteboard()) return;
  platform::UIPasteboardItem item{{type, platform::UIPasteboardValue(data)}};
  auto indexes = pasteboard->itemSetWithPasteboardTypes({type});
  // The full list is read because setItems below writes the full list back; items of other apps
  // have to be in it to survive.
  platform::UIPasteboardItems updatedItems = pasteboard->items();
  if (indexes && !indexes->empty()) {
    // With items A, B, C and a match at index 1, B is replaced and A and C keep their places. With
    // no match the new item goes to the end. If several items match, the later ones stay
    // untouched.
    std::size_t index = *indexes->begin();
    if (index >= updatedItems.size()) {
      // The pasteboard changed between the two reads. The items may hold what the user
      // copied, so only their count and types are logged.
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "updatedItems setObject threw exception %@",
                                std::string("index beyond bounds"));
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "pasteboard is %@ (%@)", pasteboard->name(),
                                std::string(pasteboard->pasteboard()->isGeneral() ? "general" : "named"));
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "data is %@",
                                platform::format("%lu bytes", static_cast<unsigned long>(data.size())));
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "type is %@", type);
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "dict is %@", describeItemTypes({item}));
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "index is %d, updatedItems.count is %d", static_cast<int>(index),
                                static_cast<int>(updatedItems.size()));
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "updatedItems is %@", describeItemTypes(updatedItems));
      return;
    }
    updatedItems[index] = std::move(item);
  } else {
    updatedItems.push_back(std::move(item));
  }
  pasteboard->setItems(updatedItems);
}

void ZPAppInterfaceBus_IOS7::saveToSystemPasteboardsDataType(const Data& data, const std::string& type) {
  // The two writes are independent: an absent Find pasteboard makes the first do nothing, and the
  // second still runs.
  setDataInPasteboardDataType(ZPUIPasteboardProxy::proxyForFindPasteboard(), data, type);
  setDataInPasteboardDataType(ZPUIPasteboardProxy::proxyForGeneralPasteboard(), data, type);
}

std::optional<Data> ZPAppInterfaceBus_IOS7::retrieveDataFromSystemPasteboards(const std::string& type) {
  auto list = ZPUIPasteboardProxy::proxyForFindPasteboard()->dataForPasteboardTypeInItemSet(type, std::nullopt);
  // The general pasteboard is consulted only when Find has no data of this type. Data on Find that
  // later fails to decrypt does not lead to a second look.
  if (!list || list->empty()) {
    list = ZPUIPasteboardProxy::proxyForGeneralPasteboard()->dataForPasteboardTypeInItemSet(type, std::nullopt);
  }
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

void ZPAppInterfaceBus_IOS7::readConfigurations() {
  static constexpr const char* kName = "-[ZPAppInterfaceBus_IOS7 readConfigurations]";
  std::optional<Data> plain;
  // No key, no item and a failed decryption all leave the result empty. The delegate is called in
  // these cases too, with nothing, so it learns that the read is over.
  if (auto key = busKey()) {
    if (auto sealed = retrieveDataFromSystemPasteboards(configurationsType())) {
      plain = nvzpAes256gcmDecryptBundleWithKey(*sealed, *key);
    }
    platform::secureWipe(*key);
  }
  auto delegate = delegate_.lock();
  if (plain) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Configurations decrypted successfully.", kName);
  } else {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Failed to decrypt configurations.", kName);
  }
  if (delegate) delegate->receiveConfigurations(plain);
}

bool ZPAppInterfaceBus_IOS7::writeReports(const std::optional<Data>& reports) {
  if (!reports) return false;
  auto key = sharedBusKey();
  if (!key) return false;
  auto sealed = nvzpAes256gcmEncryptBundleWithKey(*reports, *key);
  platform::secureWipe(*key);
  // If sealing failed, this call writes nothing and the reports item already on the pasteboards
  // stays in place.
  writeEncryptedReports(sealed);
  return sealed.has_value();
}

void ZPAppInterfaceBus_IOS7::writeEncryptedReports(const std::optional<Data>& sealedReports) {
  if (!sealedReports) return;
  saveToSystemPasteboardsDataType(*sealedReports, reportsType());
}

void ZPAppInterfaceBus_IOS7::activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(
    const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard, const Data& key, std::optional<double>* clockTime,
    std::optional<bool>* userLoggedOut) {
  // On each early return the out-arguments keep their values, so callers pass empty optionals to
  // recognize a record that is missing or cannot be opened.
  if (!pasteboard) return;
  auto list = pasteboard->dataForPasteboardTypeInItemSet(kActivityType, std::nullopt);
  if (!list || list->empty()) return;
  auto plain = nvzpAes256gcmDecryptBundleWithKey(list->front(), key);
  if (!plain) return;
  auto plist = platform::PropertyListSerialization::propertyListWithData(*plain);
  if (!plist || !plist->isDictionary()) return;
  if (clockTime != nullptr) {
    if (const PropertyList* c = plist->find(kLastActivityClockTimeKey)) *clockTime = c->asDate();
  }
  if (userLoggedOut != nullptr) {
    if (const PropertyList* l = plist->find(kUserLoggedOutKey)) *userLoggedOut = l->boolValue();
  }
}

void ZPAppInterfaceBus_IOS7::writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(
    const std::shared_ptr<ZPUIPasteboardProxy>& pasteboard, const Data& key, double clockTime, bool userLoggedOut) {
  if (!pasteboard || !pasteboard->pasteboard()) return;
  // Both entries are written together, so a new record replaces the old time and the old
  // logged-out flag at once.
  PropertyList record = PropertyList::dictionary(
      {{kUserLoggedOutKey, PropertyList(userLoggedOut)}, {kLastActivityClockTimeKey, PropertyList::date(clockTime)}});
  if (auto sealed = sealPlist(record, key)) setDataInPasteboardDataType(pasteboard, *sealed, kActivityType);
}

void ZPAppInterfaceBus_IOS7::readActivity() {
  if (!activityDelegate_) return;
  auto name = activityDelegate_->activityPasteboardName();
  auto key = activityDelegate_->activityPasteboardKey();
  // The name serves as a condition and for the log; the records themselves are on the general and
  // Find pasteboards, under the activity type.
  if (!name || !key) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Reading activity from pasteboard: %@", __func__, *name);
  std::optional<double> dateG, dateF;
  std::optional<bool> flagG, flagF;
  activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForGeneralPasteboard(),
                                                                       *key, &dateG, &flagG);
  activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForFindPasteboard(),
                                                                       *key, &dateF, &flagF);
  // A logged-out flag outranks any date, with Find checked first. Without flags the later date
  // wins, and a tie or two missing dates go to Find. For example, 200 on general and 150 on Find
  // selects general, but a flag set on Find selects 150 together with that flag.
  bool useFind = true;
  if (flagF.value_or(false)) {
    useFind = true;
  } else if (flagG.value_or(false)) {
    useFind = false;
  } else if (dateG && (!dateF || *dateG > *dateF)) {
    useFind = false;
  }
  // Time and flag come from the same record and are not mixed between the two pasteboards.
  activityDelegate_->receiveActivityClockTimeAbsoluteTimeUserLoggedOut(useFind ? dateF : dateG, 0,
                                                                       useFind ? flagF : flagG);
}

void ZPAppInterfaceBus_IOS7::writeActivityClockTimeAbsoluteTime(double clockTime, uint64_t) {
  if (!activityDelegate_) return;
  auto name = activityDelegate_->activityPasteboardName();
  auto key = activityDelegate_->activityPasteboardKey();
  if (!name || !key) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Writing activity to pasteboard: %@\nActivity timestamp: %@", *name,
                            PropertyList::date(clockTime).description());
  // Passing false means that recorded activity replaces an earlier logged-out mark. Both
  // pasteboards are written because readActivity and isUserLoggedOut let a flag on either one
  // decide.
  writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForGeneralPasteboard(), *key,
                                                         clockTime, false);
  writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForFindPasteboard(), *key,
                                                         clockTime, false);
}

bool ZPAppInterfaceBus_IOS7::isUserLoggedOut() {
  // Without a delegate, a name or a key the shared record cannot be consulted, and the user is
  // taken to be logged out. With these present but no readable record, the answer is false.
  if (!activityDelegate_) return true;
  auto name = activityDelegate_->activityPasteboardName();
  auto key = activityDelegate_->activityPasteboardKey();
  if (!name || !key) return true;
  std::optional<bool> flag;
  activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForGeneralPasteboard(),
                                                                       *key, nullptr, &flag);
  if (flag.value_or(false)) return true;
  // The reader leaves its argument alone when it finds no record, so the general pasteboard's
  // value is cleared before Find is read.
  flag.reset();
  activityClockTimeFromPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForFindPasteboard(),
                                                                       *key, nullptr, &flag);
  return flag.value_or(false);
}

// ---------------------------------------------------------------------------------------------
// Open-URL watchdog

void ZPAppInterfaceBus_IOS7::observe(const char* name, void (ZPAppInterfaceBus_IOS7::*handler)()) {
  // The notification center keeps the block, so a strong reference in it would keep the bus alive
  // for as long as the observer is registered.
  std::weak_ptr<ZPAppInterfaceBus> weak = weak_from_this();
  auto& center = platform::UIApplication::sharedApplication()->notificationCenter();
  observers_.push_back(center.addObserverForName(std::string(name), nullptr, [weak, handler](const platform::Notification&) {
    if (auto self = std::static_pointer_cast<ZPAppInterfaceBus_IOS7>(weak.lock())) ((*self).*handler)();
  }));
}

void ZPAppInterfaceBus_IOS7::deregisterAppLifeCycleNotifications() {
  if (observers_.empty()) return;
  auto& center = platform::UIApplication::sharedApplication()->notificationCenter();
  // Handlers begin by dropping the observers of the previous step, which keeps a late notification
  // from driving the watchdog from a state it has already left.
  for (auto token : observers_) center.removeObserver(token);
  observers_.clear();
}

void ZPAppInterfaceBus_IOS7::invalidateUserPressedCancelTimer() {
  if (userPressedCancelTimer_) userPressedCancelTimer_->invalidate();
  userPressedCancelTimer_.reset();
}

void ZPAppInterfaceBus_IOS7::startWatchdog() {
  // Leftovers of an earlier run go first, so that an old timer cannot end the app during the new
  // one. The normal path is Opening, Switching, Done. With a dialog it is Opening, Switching,
  // Confirming, Leaving, Done, and a cancel leads to Ended from Confirming or Leaving.
  deregisterAppLifeCycleNotifications();
  invalidateUserPressedCancelTimer();
  watchdogState_ = WatchdogOpening;
  observe(platform::UIApplicationWillResignActiveNotification, &ZPAppInterfaceBus_IOS7::openURLProcedureStarted);
}

void ZPAppInterfaceBus_IOS7::openURLProcedureStarted() {
  deregisterAppLifeCycleNotifications();
  watchdogState_ = WatchdogSwitching;
  // Exactly one of these two events decides the step: entering the background means the switch
  // took place, while becoming active again means a dialog had been in front. Either handler
  // removes both observers.
  observe(platform::UIApplicationDidEnterBackgroundNotification, &ZPAppInterfaceBus_IOS7::noConfirmationDialogPresented);
  observe(platform::UIApplicationDidBecomeActiveNotification, &ZPAppInterfaceBus_IOS7::confirmationDialogDismissed);
}

void ZPAppInterfaceBus_IOS7::noConfirmationDialogPresented() {
  deregisterAppLifeCycleNotifications();
  watchdogState_ = WatchdogDone;
}

void ZPAppInterfaceBus_IOS7::confirmationDialogDismissed() {
  deregisterAppLifeCycleNotifications();
  watchdogState_ = WatchdogConfirming;
  std::weak_ptr<ZPAppInterfaceBus> weak = weak_from_this();
  invalidateUserPressedCancelTimer();
  // Becoming active does not show which button was pressed. If the app resigns active within one
  // second, Open is assumed; otherwise the one-shot timer treats the dialog as cancelled.
  userPressedCancelTimer_ = platform::Timer::scheduledTimer(1.0, false, [weak] {
    if (auto self = std::static_pointer_cast<ZPAppInterfaceBus_IOS7>(weak.lock())) self->userPressedCancel();
  });
  observe(platform::UIApplicationWillResignActiveNotification, &ZPAppInterfaceBus_IOS7::userProbablyPressedOpen);
}

void ZPAppInterfaceBus_IOS7::userPressedCancel() {
  // The one-shot timer has just fired, so releasing it is enough and there is nothing left to
  // invalidate.
  userPressedCancelTimer_.reset();
  deregisterAppLifeCycleNotifications();
  // The state is set before endApp(), and stop() leaves Ended alone, so the outcome stays readable
  // if stop() runs on the way out.
  watchdogState_ = WatchdogEnded;
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "User canceled critical openURL. Aborting.");
  endApp();
}

void ZPAppInterfaceBus_IOS7::userProbablyPressedOpen() {
  deregisterAppLifeCycleNotifications();
  // The timer has to go now, or it would fire while the client is being opened and end the app as
  // if the user had cancelled.
  invalidateUserPressedCancelTimer();
  watchdogState_ = WatchdogLeaving;
  // Resigning active is not yet proof of leaving: the background event confirms it, while a return
  // to active means that the user came back without leaving.
  observe(platform::UIApplicationDidEnterBackgroundNotification, &ZPAppInterfaceBus_IOS7::userPressedOpenOrHome);
  observe(platform::UIApplicationDidBecomeActiveNotification,
          &ZPAppInterfaceBus_IOS7::userPressedCancelAndWentToTaskManager);
}

void ZPAppInterfaceBus_IOS7::userPressedOpenOrHome() {
  // Open and Home both end in the background and cannot be told apart here, so either one finishes
  // the watchdog without ending the app.
  deregisterAppLifeCycleNotifications();
  watchdogState_ = WatchdogDone;
}

void ZPAppInterfaceBus_IOS7::userPressedCancelAndWentToTaskManager() {
  deregisterAppLifeCycleNotifications();
  // The app became active again without having reached the background, which is treated as a
  // cancel and ends the app just as the expired timer does.
  watchdogState_ = WatchdogEnded;
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "User canceled critical openURL. Aborting.");
  endApp();
}

}  // namespace zephra
