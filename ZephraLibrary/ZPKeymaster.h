// The key master: the three root keys that the management client hands the app at check-in
// (the app key ak, the shared key sk, the first-unlock key fk), from which every purpose key
// of the library is derived as HMAC-SHA256(root key, label). A root key is never handed out.
//
// Locked means ak and sk are both all zero; every run starts locked and without fk. When the
// passcode policy selects device authentication, a copy of ak and sk is kept in a keychain
// item guarded by user presence, so that the owner can unlock with biometrics or the device
// passcode instead of a check-in.
//
// Threads: the main thread and the global queue (keychain recovery) change the keys while
// URL-loading threads derive from them. The keys sit behind a lock and every derivation works
// on a copy taken under it, so no reader sees a key half written or half cleared. Observers
// hear of the changes in the order they happened and without any lock of the key master held,
// so a callback may derive keys, change the state again, or take the core's own lock while
// another thread that holds that lock locks the key master. Uncontended, the news is told on
// the changing thread before the operation returns; when another thread is already telling
// news, that thread tells this change too, right after its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/Data.h"

namespace zephra {

// What the key master tells the core (Zephra_impl implements it): a change of lock state, and
// the first arrival of the first-unlock key in this run. Both may arrive on any thread: an
// unlock from the keychain arrives on a global-queue thread.
class ZPKeymasterObserver {
 public:
  virtual ~ZPKeymasterObserver() = default;
  virtual void zpkeymasterIsLockedChangedTo(bool isLocked) = 0;
  virtual void firstUnlocked() = 0;
};

class ZPKeymaster : public std::enable_shared_from_this<ZPKeymaster> {
 public:
  static constexpr std::size_t kKeyLength = 32;

  static constexpr const char* kKeysUserPresenceService = "KeysUserPresenceService";
  static constexpr const char* kHasKeysInKeychainService = "hasSSKeysInKeychainService";
  static constexpr const char* kAKKey = "AK";
  static constexpr const char* kSKKey = "SK";
  static constexpr const char* kUserPresencePrompt = "Authenticate to access secure apps.";

  // The key master of the current device (of the process, on the real platform), made on
  // first use with all keys zero.
  static std::shared_ptr<ZPKeymaster> sharedInstance();
  // A key master of its own, zeroed, not the shared one: for tests and tools.
  static std::shared_ptr<ZPKeymaster> makeIsolatedInstance();
  // Deletes both keychain items of the key master; the core calls it on a first launch.
  static void cleanOnFirstLaunch();

  // Observers are held weakly and told in the order they were added.
  void addObserver(const std::shared_ptr<ZPKeymasterObserver>& observer);
  void removeObserver(const std::shared_ptr<ZPKeymasterObserver>& observer);

  bool isLocked() const;
  bool haveFirstUnlockKey() const;

  // When locked: takes both 32-byte keys, tells the observers "unlocked", logs. When already
  // unlocked the keys held stay. Null buffers, or two all-zero keys (which would leave the key
  // master locked after announcing an unlock), change nothing.
  void unlockWithAKSK(const std::uint8_t* ak, const std::uint8_t* sk);
  // The same for keys held as data; anything but two 32-byte values changes nothing.
  void unlockWithAKSK(const platform::Data& ak, const platform::Data& sk);
  // Replaces fk; the first one of the run tells the observers "first unlocked". An all-zero
  // key is refused: fk is never cleared while the process runs.
  void receiveFK(const std::uint8_t* fk);
  void receiveFK(const platform::Data& fk);
  // When unlocked: logs, zeroes ak and sk, tells the observers "locked".
  void lock();

  // HMAC-SHA256 under the root key of `length` label bytes into `out` (32 bytes). False, with
  // `out` untouched, for a missing buffer or label, a length of 0 or less, or an absent key (ak
  // and sk while locked, fk before it arrived).
  bool derivedAppKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                            std::uint8_t* out) const;
  bool derivedSharedKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                               std::uint8_t* out) const;
  bool derivedFirstUnlockKeyWithIndexLengthInBuffer(const std::uint8_t* label, std::int32_t length,
                                                    std::uint8_t* out) const;

  // The fk-derived key of the passcode extension (label: the build setting
  // ZEPHRA_PASSCODE_EXTENSION_FK_LABEL); nothing without fk.
  std::optional<platform::Data> getPasscodeExtensionFK() const;

  // Copies ak and sk to the user-presence keychain item and sets the flag item.
  void storeSecureServicesKeysInKeychain();
  // The flag item exists and holds data (readable without user presence).
  bool hasSecureServicesKeysInKeychain() const;
  // Reads ak and sk back with user presence and unlocks. `completion` runs on a global-queue
  // thread with true when the keys were recovered and the key master unlocked with them.
  void unlockWithSecureServicesKeysFromKeychain(std::function<void(bool success)> completion);
  // When the flag item exists: deletes the keys item, then the flag item.
  void removeSecureServicesKeysFromKeychain();

  ZPKeymaster(const ZPKeymaster&) = delete;
  ZPKeymaster& operator=(const ZPKeymaster&) = delete;
  ~ZPKeymaster();

 private:
  using Key = std::array<std::uint8_t, kKeyLength>;
  enum Which { AppKey, SharedKey, FirstUnlockKey };
  enum Event { BecameUnlocked, BecameLocked, GotFirstUnlockKey };

  ZPKeymaster();  // initPrivate
  bool derive(Which which, const std::uint8_t* label, std::int32_t length, std::uint8_t* out) const;
  bool isLockedUnderKeyLock() const;
  std::vector<std::shared_ptr<ZPKeymasterObserver>> liveObservers();
  // Queues news of a change; called with the key lock held, so news keeps the changes' order.
  void postLocked(Event event);
  // Tells the queued news unless another thread is already doing so.
  void deliverNews();
  static std::string account();

  mutable std::mutex keysMutex_;  // guards the three keys; held only to copy them
  Key ak_{};
  Key sk_{};
  Key fk_{};
  std::mutex newsMutex_;  // guards news_ and delivering_
  std::vector<Event> news_;
  bool delivering_ = false;
  std::mutex observersMutex_;
  std::vector<std::weak_ptr<ZPKeymasterObserver>> observers_;
};

}  // namespace zephra
