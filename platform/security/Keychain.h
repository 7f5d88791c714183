// The keychain: generic-password items addressed by (service, account), each with an
// accessibility class and, optionally, an access control that demands user presence.
//
// Items persist in an SQLite database inside the device root ("Keychain/keychain.db"), so they
// survive a relaunch of the library and a crash of the process: every change is one
// transaction, synchronously journalled. Values are stored sealed (AES-256-GCM under a per-device key kept beside the
// database, bound to the item's service and account), never in the clear, and nothing here
// logs. Statements are parameterised; no caller text is ever part of the SQL.
//
// Rules the real keychain follows and this one keeps:
//  - an item of a "when unlocked" class cannot be read or added while the device is locked, nor
//    one of an "after first unlock" class before the first unlock (errSecInteractionNotAllowed);
//  - an item of kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly cannot be added without a
//    device passcode (errSecAuthFailed), and such items are destroyed once the passcode is gone;
//  - reading the value of a user-presence item asks the device's authenticator with the
//    query's prompt: a refusal gives errSecAuthFailed, a cancel errSecUserCanceled, and a query
//    that forbids the authentication interface gives errSecInteractionNotAllowed. Attributes
//    can be read without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/security/SecStatus.h"

struct sqlite3;

namespace platform::device {
class Device;
}

namespace platform::security {

class DeviceAuthentication;

enum SecAttrAccessible : std::int32_t {
  kSecAttrAccessibleWhenUnlocked = 1,
  kSecAttrAccessibleAfterFirstUnlock = 2,
  kSecAttrAccessibleAlways = 3,
  kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly = 4,
  kSecAttrAccessibleWhenUnlockedThisDeviceOnly = 5,
  kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = 6,
  kSecAttrAccessibleAlwaysThisDeviceOnly = 7,
};

bool isValidAccessibility(std::int32_t accessible);

enum SecAccessControlCreateFlags : std::uint32_t {
  kSecAccessControlUserPresence = 1u << 0,
  kSecAccessControlBiometryAny = 1u << 1,
  kSecAccessControlDevicePasscode = 1u << 4,
};

// An access control: the protection class of the item and what a read of its value demands.
struct SecAccessControl {
  SecAttrAccessible protection;
  std::uint32_t flags;
};
using SecAccessControlRef = std::shared_ptr<const SecAccessControl>;

// Fails (null, with an error in NSOSStatusErrorDomain, code errSecParam) for an unknown
// protection class or flag, and for a presence flag on an "always" class, which no lock state
// could ever protect.
SecAccessControlRef SecAccessControlCreateWithFlags(std::int32_t protection, std::uint32_t flags,
                                                    ErrorOut error);

// What selects an item (kSecClassGenericPassword, kSecAttrService, kSecAttrAccount) and how a
// read may authenticate (kSecUseOperationPrompt, kSecUseNoAuthenticationUI).
struct KeychainQuery {
  std::string service;
  std::string account;
  std::optional<std::string> operationPrompt;
  bool noAuthenticationUI = false;
};

// A new item. With an access control, its protection is the item's class and `accessible` is
// ignored.
struct KeychainItem {
  std::string service;
  std::string account;
  Data value;
  SecAttrAccessible accessible = kSecAttrAccessibleWhenUnlocked;
  SecAccessControlRef accessControl;
  bool noAuthenticationUI = false;
};

struct KeychainItemAttributes {
  std::string service;
  std::string account;
  SecAttrAccessible accessible = kSecAttrAccessibleWhenUnlocked;
  bool requiresUserPresence = false;
  double creationDate = 0;
  double modificationDate = 0;
};

// The changes of an update. With an access control, the item takes its protection class and
// its presence flags (kSecAttrAccessControl); without one, its flags stay as they are.
struct KeychainItemUpdate {
  std::optional<Data> value;
  std::optional<SecAttrAccessible> accessible;
  SecAccessControlRef accessControl;
};

class Keychain {
 public:
  // The current device's keychain.
  static Keychain& current();

  // The keychain of `device` (made by Device::service<Keychain>()).
  explicit Keychain(device::Device& device);
  // A keychain in `folder`, answering presence through `authentication`: for tests that reopen
  // a store as a relaunched process would.
  Keychain(std::filesystem::path folder, DeviceAuthentication& authentication);
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // SecItemAdd: errSecDuplicateItem when the pair exists.
  OSStatus add(const KeychainItem& item);
  // SecItemCopyMatching returning attributes (never asks for presence). `out` may be null.
  OSStatus copyAttributes(const KeychainQuery& query, KeychainItemAttributes* out);
  // SecItemCopyMatching returning the value; may ask the authenticator and wait for it.
  OSStatus copyData(const KeychainQuery& query, Data* out);
  // SecItemUpdate of the item the query selects: one transaction, so the item is either left as
  // it was or changed whole.
  OSStatus update(const KeychainQuery& query, const KeychainItemUpdate& changes);
  // SecItemDelete: errSecItemNotFound when there is none.
  OSStatus remove(const KeychainQuery& query);

  // The attributes of every item (no values), ordered by service and account.
  std::vector<KeychainItemAttributes> allItems();
  const std::filesystem::path& databasePath() const { return databasePath_; }

 private:
  // The database is open only for the length of one operation: a keychain of a device that
  // tests or a relaunch left behind holds no file open, and every operation sees what other
  // openers of the same store committed.
  struct Session {
    explicit Session(Keychain& k) : keychain(k) {}
    ~Session() { keychain.closeLocked(); }
    Keychain& keychain;
  };
  DeviceAuthentication& authentication();
  OSStatus openLocked();
  void closeLocked();
  OSStatus prepareLocked();
  OSStatus accessAllowed(SecAttrAccessible accessible);
  std::optional<Data> seal(const Data& value, const std::string& service,
                           const std::string& account);
  std::optional<Data> open(const Data& sealed, const std::string& service,
                           const std::string& account);

  std::mutex mutex_;
  device::Device* device_ = nullptr;
  DeviceAuthentication* authentication_ = nullptr;
  std::filesystem::path folder_;
  std::filesystem::path databasePath_;
  sqlite3* db_ = nullptr;
  Data storageKey_;
};

}  // namespace platform::security
