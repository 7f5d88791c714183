// The key master.
#include "ZPKeymaster.h"

#include <algorithm>
#include <cstring>

#include "NSData+Keychain.h"
#include "ZPCrypto.h"
#include "ZPLog.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"

#ifndef ZEPHRA_PASSCODE_EXTENSION_FK_LABEL
#error "ZEPHRA_PASSCODE_EXTENSION_FK_LABEL comes from cmake/settings/keymaster.cmake"
#endif

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::PropertyListSerialization;
using namespace platform::security;

constexpr char kPasscodeExtensionLabel[] = ZEPHRA_PASSCODE_EXTENSION_FK_LABEL;
// sizeof counts the terminating zero, hence the minus one. The 31 must agree with the length that
// getPasscodeExtensionFK() passes as a literal, so a label of another length needs both changed.
static_assert(sizeof(kPasscodeExtensionLabel) - 1 == 31, "the passcode-extension label has 31 characters");

template <class K>
bool allZero(const K& key) {
  // An empty sequence also counts as all zero, so callers that take outside data check the size
  // first.
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  // Reads exactly n bytes from p, so callers must rule out a null pointer beforehand.
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

template <class K>
void wipe(K& key) {
  // Uses secureWipe and not a plain fill, because a compiler may drop ordinary writes to memory
  // that is about to be released.
  platform::secureWipe(key.data(), key.size());
}

// Wipes the data values of a property list that held keys, before it is released.
void wipeDataValues(PropertyList& plist) {
  if (auto* dict = plist.asDictionary()) {
    // Recurses through nested dictionaries and overwrites data values in place. Values of other
    // kinds are left as they are.
    for (auto& [name, value] : *dict) wipeDataValues(value);
  } else if (const Data* d = plist.asData()) {
    platform::secureWipe(const_cast<Data&>(*d));
  }
}

}  // namespace

ZPKeymaster::ZPKeymaster() = default;

ZPKeymaster::~ZPKeymaster() {
  wipe(ak_);
  wipe(sk_);
  wipe(fk_);
}

std::shared_ptr<ZPKeymaster> ZPKeymaster::sharedInstance() {
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return platform::device::Device::current().shared<ZPKeymaster>(
      [] { return std::shared_ptr<ZPKeymaster>(new ZPKeymaster()); });
}

std::shared_ptr<ZPKeymaster> ZPKeymaster::makeIsolatedInstance() {
  return std::shared_ptr<ZPKeymaster>(new ZPKeymaster());
}

// Every keychain call in this class uses this account name, so storing, reading and deleting must
// all resolve to the same one. The device's identifier is the fallback when there is no main
// bundle or it has no identifier.
std::string ZPKeymaster::account() {
  if (auto bundle = platform::Bundle::mainBundle()) {
    if (auto id = bundle->bundleIdentifier()) return *id;
  }
  return platform::device::Device::current().mainBundleIdentifier();
}

// Keychain items can outlive a deleted app, so a fresh install may find old ones. Both items are
// deleted without consulting the flag, and keys held in memory are not touched.
void ZPKeymaster::cleanOnFirstLaunch() {
  const std::string acct = account();
  nvzpDeleteKeychainDataWithServiceAccount(kKeysUserPresenceService, acct);
  nvzpDeleteKeychainDataWithServiceAccount(kHasKeysInKeychainService, acct);
}

void ZPKeymaster::addObserver(const std::shared_ptr<ZPKeymasterObserver>& observer) {
  if (!observer) return;
  std::scoped_lock lock(observersMutex_);
  // Duplicates are not filtered: an observer added twice is told twice, and one removeObserver()
  // call drops both entries.
  observers_.push_back(observer);
}

void ZPKeymaster::removeObserver(const std::shared_ptr<ZPKeymasterObserver>& observer) {
  std::scoped_lock lock(observersMutex_);
  std::erase_if(observers_, [&](const std::weak_ptr<ZPKeymasterObserver>& w) {
    auto s = w.lock();
    // Expired entries are swept out along with the one asked for.
    return !s || s == observer;
  });
}

// Returns strong references so that no observer can be destroyed during its callback, and releases
// the mutex before any callback runs, so a callback may add or remove observers. Such a change
// takes effect from the next event, because the list is taken afresh for each.
std::vector<std::shared_ptr<ZPKeymasterObserver>> ZPKeymaster::liveObservers() {
  std::vector<std::shared_ptr<ZPKeymasterObserver>> live;
  std::scoped_lock lock(observersMutex_);
  for (auto& w : observers_)
    if (auto s = w.lock()) live.push_back(std::move(s));
  return live;
}

// One nonzero key is enough to count as unlocked. With ak zero and sk set, isLocked() is false,
// yet derive() still refuses the app key.
bool ZPKeymaster::isLockedUnderKeyLock() const { return allZero(ak_) && allZero(sk_); }

bool ZPKeymaster::isLocked() const {
  std::scoped_lock lock(keysMutex_);
  return isLockedUnderKeyLock();
}

bool ZPKeymaster::haveFirstUnlockKey() const {
  std::scoped_lock lock(keysMutex_);
  return !allZero(fk_);
}

// The news mutex is taken inside the key mutex here. deliverNews() must never be called with the
// key mutex held, or observers would run under it and deadlock as soon as they derive a key.
void ZPKeymaster::postLocked(Event event) {
  std::scoped_lock lock(newsMutex_);
  news_.push_back(event);
}

void ZPKeymaster::deliverNews() {
  {
    std::scoped_lock lock(newsMutex_);
    // This also covers a callback that changes the state on the telling thread itself. If an
    // observer calls lock() while hearing of an unlock, the new event is only queued, and the loop
    // below tells every observer of the unlock before the lock.
    if (delivering_) return;
    delivering_ = true;
  }
  for (;;) {
    Event event;
    {
      std::scoped_lock lock(newsMutex_);
      if (news_.empty()) {
        // The empty check and the reset of the flag share one hold of the mutex. If they were
        // split, an event posted in between could find a teller that was about to leave and stay
        // untold.
        delivering_ = false;
        return;
      }
      event = news_.front();
      news_.erase(news_.begin());
    }
    for (auto& o : liveObservers()) {
      if (event == GotFirstUnlockKey) {
        o->firstUnlocked();
      } else {
        // The argument comes from the event and not from the current state, so isLocked() may
        // already answer differently when a later change is waiting in the queue.
        o->zpkeymasterIsLockedChangedTo(event == BecameLocked);
      }
    }
  }
}

void ZPKeymaster::unlockWithAKSK(const std::uint8_t* ak, const std::uint8_t* sk) {
  if (ak == nullptr || sk == nullptr) return;
  if (allZero(ak, kKeyLength) && allZero(sk, kKeyLength)) return;
  {
    std::scoped_lock lock(keysMutex_);
    // Checked under the same lock as the copy, so when two unlocks race, the first one wins and
    // the second changes and announces nothing.
    if (!isLockedUnderKeyLock()) return;
    std::memcpy(ak_.data(), ak, kKeyLength);
    std::memcpy(sk_.data(), sk, kKeyLength);
    postLocked(BecameUnlocked);
  }
  deliverNews();
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Secure services are now available.");
}

void ZPKeymaster::unlockWithAKSK(const Data& ak, const Data& sk) {
  // The pointer overload reads 32 bytes from each buffer whatever their real size, so the lengths
  // have to be settled here.
  if (ak.size() != kKeyLength || sk.size() != kKeyLength) return;
  unlockWithAKSK(ak.data(), sk.data());
}

void ZPKeymaster::receiveFK(const std::uint8_t* fk) {
  if (fk == nullptr || allZero(fk, kKeyLength)) return;
  {
    std::scoped_lock lock(keysMutex_);
    // Must be read before the copy overwrites fk. It separates the first arrival, which is
    // announced, from a silent replacement.
    const bool hadKey = !allZero(fk_);
    std::memcpy(fk_.data(), fk, kKeyLength);
    if (hadKey) return;
    postLocked(GotFirstUnlockKey);
  }
  deliverNews();
}

void ZPKeymaster::receiveFK(const Data& fk) {
  if (fk.size() != kKeyLength) return;
  receiveFK(fk.data());
}

void ZPKeymaster::lock() {
  {
    std::scoped_lock lock(keysMutex_);
    if (isLockedUnderKeyLock()) return;
    // Only ak and sk are cleared. fk stays, so first-unlock derivations keep working while the key
    // master is locked.
    wipe(ak_);
    wipe(sk_);
    postLocked(BecameLocked);
  }
  // The line is written outside the key lock, so that derivations on other threads never wait
  // for log I/O; it still comes before the observers hear of the change.
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Secure services are now unavailable.");
  deliverNews();
}

bool ZPKeymaster::derive(Which which, const std::uint8_t* label, std::int32_t length, std::uint8_t* out) const {
  if (out == nullptr || label == nullptr || length <= 0) return false;
  Key key;
  {
    std::scoped_lock lock(keysMutex_);
    // The first-unlock key is exempt from the lock state and depends only on whether fk has
    // arrived.
    if (which != FirstUnlockKey && isLockedUnderKeyLock()) return false;
    key = which == AppKey ? ak_ : which == SharedKey ? sk_ : fk_;
  }
  Key result;
  // An absent root key (all zero) derives nothing.
  const bool ok = !allZero(key) && hmacSha256(key.data(), kKeyLength, label, length, result.data()) == 1;
  wipe(key);
  // The HMAC is written to a local buffer and copied out only on success, which is what keeps the
  // caller's buffer untouched on failure.
  if (ok) std::memcpy(out, result.data(), kKeyLength);
  wipe(result);
  return ok;
}

bool ZPKeymaster::derivedAppKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                                       std::uint8_t* out) const {
  return derive(AppKey, label, length, out);
}

bool ZPKeymaster::derivedSharedKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                                          std::uint8_t* out) const {
  return derive(SharedKey, label, length, out);
}

bool ZPKeymaster::derivedFirstUnlockKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                                               std::uint8_t* out) const {
  return derive(FirstUnlockKey, label, length, out);
}

std::optional<Data> ZPKeymaster::getPasscodeExtensionFK() const {
  Key buffer{};
  if (!derivedFirstUnlockKeyWithIndexLengthInBuffer(reinterpret_cast<const std::uint8_t*>(kPasscodeExtensionLabel),
                                                    31, buffer.data()))
    return std::nullopt;
  Data key(buffer.begin(), buffer.end());
  wipe(buffer);
  return key;
}

void ZPKeymaster::storeSecureServicesKeysInKeychain() {
  Key ak, sk;
  {
    std::scoped_lock lock(keysMutex_);
    // The check and both copies happen under one lock, so the pair is consistent. The slow
    // keychain work then runs on the copies with the lock released.
    if (isLockedUnderKeyLock()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Keymaster is locked. Failed to store the keys in keychain.");
      return;
    }
    ak = ak_;
    sk = sk_;
  }
  PropertyList keys = PropertyList::dictionary(
      {{kAKKey, PropertyList(Data(ak.begin(), ak.end()))}, {kSKKey, PropertyList(Data(sk.begin(), sk.end()))}});
  wipe(ak);
  wipe(sk);
  auto serialized = PropertyListSerialization::dataWithPropertyList(keys, platform::PropertyListBinaryFormat_v1_0);
  wipeDataValues(keys);
  if (!serialized) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Error storing the keys in the keychain.");
    return;
  }
  const std::string acct = account();
  const bool stored = nvzpStoreInKeychainWithServiceAccountAccessibility(
      *serialized, kKeysUserPresenceService, acct, kSecAttrAccessibleWhenUnlockedThisDeviceOnly, true);
  // Wiped before the result is examined, so the serialized keys are cleared on the failure path
  // too.
  platform::secureWipe(*serialized);
  if (!stored) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Error storing the keys in the keychain.");
    return;
  }
  // Written only after the keys are stored, so a failed key write never sets the flag. Readers
  // check only that the item is not empty. It needs no user presence, so asking whether keys exist
  // does not prompt the owner.
  const Data flag = {1, 0, 0, 0, 0, 0, 0, 0};
  if (!nvzpStoreInKeychainWithServiceAccountAccessibility(flag, kHasKeysInKeychainService, acct,
                                                          kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, false)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Error storing hasKeys flag in the keychain.");
  }
}

bool ZPKeymaster::hasSecureServicesKeysInKeychain() const {
  auto flag = nvzpDataFromKeychainWithServiceAccount(kHasKeysInKeychainService, account());
  return flag && !flag->empty();
}

void ZPKeymaster::unlockWithSecureServicesKeysFromKeychain(std::function<void(bool success)> completion) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Recovering secure services keys from Keychain.");
  std::string prompt = kUserPresencePrompt;
  if (auto bundle = platform::Bundle::mainBundle()) prompt = bundle->localizedStringForKey(kUserPresencePrompt, "");
  // The callback runs later on another thread, so it holds a strong reference. This needs an
  // instance owned by a shared_ptr, as both factory functions provide.
  auto self = shared_from_this();
  nvzpDataFromKeychainWithServiceAccount(
      kKeysUserPresenceService, account(), true, prompt,
      [self, completion = std::move(completion)](std::optional<Data> data) {
        bool recovered = false;
        if (data) {
          auto plist = PropertyListSerialization::propertyListWithData(*data);
          platform::secureWipe(*data);
          if (plist) {
            // These pointers refer to data inside the property list, so the list is wiped only
            // after the unlock has copied the keys.
            const PropertyList* ak = plist->find(kAKKey);
            const PropertyList* sk = plist->find(kSKKey);
            const Data* akData = ak != nullptr ? ak->asData() : nullptr;
            const Data* skData = sk != nullptr ? sk->asData() : nullptr;
            // Two zero keys would leave the key master locked: that is no recovery either.
            if (akData != nullptr && skData != nullptr && akData->size() == kKeyLength &&
                skData->size() == kKeyLength && !(allZero(*akData) && allZero(*skData))) {
              self->unlockWithAKSK(*akData, *skData);
              recovered = true;
            }
            wipeDataValues(*plist);
          }
        }
        if (!recovered) ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to recover secure services keys from Keychain.");
        if (completion) completion(recovered);
      });
}

void ZPKeymaster::removeSecureServicesKeysFromKeychain() {
  if (!hasSecureServicesKeysInKeychain()) return;
  const std::string acct = account();
  // The keys go before the flag. If the process ends between the two deletions, the flag remains
  // and the next call gets past the check above to finish the job.
  nvzpDeleteKeychainDataWithServiceAccount(kKeysUserPresenceService, acct);
  nvzpDeleteKeychainDataWithServiceAccount(kHasKeysInKeychainService, acct);
}

}  // namespace zephra
