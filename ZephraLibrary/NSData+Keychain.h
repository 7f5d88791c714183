// The library's one way to the keychain: generic-password items addressed by service and
// account (by convention the main bundle identifier), optionally guarded by user presence.
// Values never reach a log line; only services, accounts and status codes do.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/security/Keychain.h"

namespace zephra {

using platform::Data;
using platform::security::SecAttrAccessible;

using ZPKeychainReadCompletion = std::function<void(std::optional<Data> data)>;

// Add-or-update of the item (service, account) with `data` as its value. True when stored.
bool nvzpStoreInKeychainWithServiceAccountAccessibility(const Data& data, const std::string& service,
                                                        const std::string& account,
                                                        SecAttrAccessible accessibility);
// With user presence the item is added, or an existing one replaced in a single update, with an
// access control that demands it (a failed store leaves the existing item as it was); without,
// this is the plain store.
bool nvzpStoreInKeychainWithServiceAccountAccessibility(const Data& data, const std::string& service,
                                                        const std::string& account,
                                                        SecAttrAccessible accessibility,
                                                        bool requiresUserPresenceToAccess);

// The item's value, or nothing; never asks for user presence.
std::optional<Data> nvzpDataFromKeychainWithServiceAccount(const std::string& service,
                                                           const std::string& account);
// Without user presence: read at once and call `completion` before returning, on the caller's
// thread. With it: the lookup (which may show the authentication prompt) and `completion` run
// on a global-queue thread, and this returns at once.
void nvzpDataFromKeychainWithServiceAccount(const std::string& service, const std::string& account,
                                            bool requiresUserPresenceToAccess,
                                            const std::string& promptMessage,
                                            ZPKeychainReadCompletion completion);

// Deletes the item; anything but success (a missing item included) is logged at Debug.
void nvzpDeleteKeychainDataWithServiceAccount(const std::string& service, const std::string& account);

// The full names of the two user-presence operations, for callers that prefer them.
inline bool nvzpStoreInKeychainWithServiceAccountAccessibilityRequiresUserPresenceToAccess(
    const Data& data, const std::string& service, const std::string& account,
    SecAttrAccessible accessibility, bool requiresUserPresenceToAccess) {
  return nvzpStoreInKeychainWithServiceAccountAccessibility(data, service, account, accessibility,
                                                            requiresUserPresenceToAccess);
}
inline void nvzpDataFromKeychainWithServiceAccountRequiresUserPresenceToAccessWithPromptMessageCompletion(
    const std::string& service, const std::string& account, bool requiresUserPresenceToAccess,
    const std::string& promptMessage, ZPKeychainReadCompletion completion) {
  nvzpDataFromKeychainWithServiceAccount(service, account, requiresUserPresenceToAccess, promptMessage,
                                         std::move(completion));
}

}  // namespace zephra
