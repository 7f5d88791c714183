// Keychain storage over the platform keychain of the current device.
#include "NSData+Keychain.h"

#include "ZPLog.h"
#include "platform/foundation/Dispatch.h"

namespace zephra {

using namespace platform::security;

namespace {

// Stores, reads and deletes keychain items addressed by a service and account pair, on the
// keychain that is current when a call begins. Both stores look the pair up first and then update
// or add, so storing twice leaves one item with the later value. With user presence the item
// carries an access control object, and the read moves to a global queue because the lookup may
// wait for the user. Keychain status codes end here: callers get a bool or an optional.
KeychainQuery query(const std::string& service, const std::string& account) {
  KeychainQuery q;
  q.service = service;
  q.account = account;
  return q;
}

}  // namespace

bool nvzpStoreInKeychainWithServiceAccountAccessibility(const Data& data, const std::string& service,
                                                        const std::string& account,
                                                        SecAttrAccessible accessibility) {
  Keychain& keychain = Keychain::current();
  const KeychainQuery q = query(service, account);
  // Filled before the lookup because two routes use it: the update of an item found, and the
  // update after a duplicate answer from add.
  KeychainItemUpdate changes;
  changes.value = data;
  changes.accessible = accessibility;
  // A null result pointer makes this a test of presence; the attributes themselves are not needed.
  if (keychain.copyAttributes(q, nullptr) == errSecSuccess) {
    return keychain.update(q, changes) == errSecSuccess;
  }
  KeychainItem item;
  item.service = service;
  item.account = account;
  item.value = data;
  item.accessible = accessibility;
  OSStatus status = keychain.add(item);
  // Another thread may have added the pair between the lookup and the add: then it is an
  // update after all, not a failure.
  if (status == errSecDuplicateItem) status = keychain.update(q, changes);
  // The item and the changes each hold a copy of the secret, so each is wiped; the caller's data
  // is left alone.
  platform::secureWipe(item.value);
  if (changes.value) platform::secureWipe(*changes.value);
  return status == errSecSuccess;
}

bool nvzpStoreInKeychainWithServiceAccountAccessibility(const Data& data, const std::string& service,
                                                        const std::string& account,
                                                        SecAttrAccessible accessibility,
                                                        bool requiresUserPresenceToAccess) {
  if (!requiresUserPresenceToAccess)
    return nvzpStoreInKeychainWithServiceAccountAccessibility(data, service, account, accessibility);

  std::optional<platform::Error> error;
  // The accessibility goes into the access control object here, which is why the two branches
  // below set accessControl and not accessible.
  SecAccessControlRef access = SecAccessControlCreateWithFlags(accessibility, kSecAccessControlUserPresence, &error);
  if (!access) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to create access control object to store data to keychain: %@",
                              error ? error->description() : std::string("(null)"));
    return false;
  }
  // An existing item of the pair is replaced in one update, never deleted first: should the
  // store fail, the item already there stays as it was.
  Keychain& keychain = Keychain::current();
  const KeychainQuery q = query(service, account);
  OSStatus status;
  if (keychain.copyAttributes(q, nullptr) == errSecSuccess) {
    KeychainItemUpdate changes;
    changes.value = data;
    changes.accessControl = access;
    status = keychain.update(q, changes);
    platform::secureWipe(*changes.value);
  } else {
    KeychainItem item;
    item.service = service;
    item.account = account;
    item.value = data;
    item.accessControl = access;
    item.noAuthenticationUI = true;
    status = keychain.add(item);
    platform::secureWipe(item.value);
  }
  // Update and add meet here, so either refusal gives one log line and false.
  if (status != errSecSuccess) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to store data in the keychain.");
    return false;
  }
  return true;
}

std::optional<Data> nvzpDataFromKeychainWithServiceAccount(const std::string& service,
                                                           const std::string& account) {
  Data value;
  // A missing item and a refused read both come back as nothing; the status is not passed on.
  if (Keychain::current().copyData(query(service, account), &value) != errSecSuccess) return std::nullopt;
  return value;
}

void nvzpDataFromKeychainWithServiceAccount(const std::string& service, const std::string& account,
                                            bool requiresUserPresenceToAccess,
                                            const std::string& promptMessage,
                                            ZPKeychainReadCompletion completion) {
  if (!requiresUserPresenceToAccess) {
    auto data = nvzpDataFromKeychainWithServiceAccount(service, account);
    // The completion runs even when nothing was found; an empty one is skipped.
    if (completion) completion(std::move(data));
    return;
  }
  KeychainQuery q = query(service, account);
  q.operationPrompt = promptMessage;
  // The keychain of the device current now, even if the lookup runs after a device reset.
  Keychain* keychain = &Keychain::current();
  // The query and the completion are moved into the block since this function returns without
  // waiting for it; the caller's strings may be gone when it runs.
  platform::dispatch::globalAsync([keychain, q = std::move(q), completion = std::move(completion)] {
    Data value;
    const OSStatus status = keychain->copyData(q, &value);
    if (status != errSecSuccess) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Unable to retrieve keychain item with service %@, account %@, result=%ld",
                                q.service, q.account, static_cast<long>(status));
      // A cancelled prompt, a denial and a missing item look alike to the completion; the status
      // in the log line tells them apart.
      if (completion) completion(std::nullopt);
      return;
    }
    if (completion) completion(std::move(value));
  });
}

void nvzpDeleteKeychainDataWithServiceAccount(const std::string& service, const std::string& account) {
  const OSStatus status = Keychain::current().remove(query(service, account));
  if (status != errSecSuccess) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Unable to delete item with service %@, account %@, result=%ld", service,
                              account, static_cast<long>(status));
  }
}

}  // namespace zephra
