// The clipboard policy class.
#include "ZPPasteboardConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {
// Reads the clipboard policy, decodes the key dictionary it carries and reports policy changes to
// the host. The dictionary is decoded once in willKeep, so readers get a shared result instead of
// parsing again. This table is indexed by the enum value when logging and must keep the enum's
// order.
const char* const kPasteboardNames[] = {"unauthorized", "authorized", "whitelist"};
}

std::shared_ptr<const PBZPClipboardPolicy> ZPPasteboardConfig::defaultExtension() {
  return PBZPClipboardPolicy::builder()->build();
}

void ZPPasteboardConfig::willKeep(const std::shared_ptr<const PBZPConfiguration>&,
                                  const std::shared_ptr<const PBZPClipboardPolicy>& policy) {
  // Clearing first means a policy without keys, or with unreadable ones, leaves no earlier
  // dictionary pending.
  pendingKeys_.reset();
  if (!policy->hasSecurePasteboardKeys()) return;
  std::optional<platform::Error> error;
  auto plist = platform::PropertyListSerialization::propertyListWithData(policy->securePasteboardKeys(), nullptr, &error);
  // A root that is not a dictionary is refused like a parse error; the policy's type can still be
  // read.
  if (!plist || error || !plist->isDictionary()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Unable to extract secure pasteboard keys from clipboard policy.");
    return;
  }
  pendingKeys_ = std::make_shared<const platform::PropertyList::Dictionary>(*plist->asDictionary());
}

std::shared_ptr<const platform::PropertyList::Dictionary> ZPPasteboardConfig::securePasteboardKeysDict() const {
  std::lock_guard<std::mutex> g(mutex_);
  // The lock covers just the pointer copy. The dictionary is const, so callers can go on reading
  // it after the lock is released.
  return keys_;
}

ZPPasteboardPolicy ZPPasteboardConfig::pasteboardPolicy() const {
  auto p = policy();
  if (!p) return ZPPASTEBOARDPOLICY_UNAUTHORIZED;
  switch (p->policyType()) {
    case 0: return ZPPASTEBOARDPOLICY_AUTHORIZED;
    // Whitelist is 4 here, and a number such as 3 falls through to unauthorized.
    case 4: return ZPPASTEBOARDPOLICY_WHITELIST;
    default: return ZPPASTEBOARDPOLICY_UNAUTHORIZED;
  }
}

bool ZPPasteboardConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  // The secure keys are left out, so a change in them alone still counts as equivalent.
  return pasteboardPolicy() == std::static_pointer_cast<ZPPasteboardConfig>(other)->pasteboardPolicy();
}

void ZPPasteboardConfig::notifyApp() {
  auto self = std::static_pointer_cast<ZPPasteboardConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelPasteboardPolicyChanged, "Notifying app of new pasteboard policy",
      "Received a new pasteboard policy, but the app does not support this policy",
      [self] { ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Pasteboard policy is now %@", kPasteboardNames[self->pasteboardPolicy()]); },
      [self](ZPPolicyDelegate& d) { d.zephraPasteboardPolicyChangedTo(self->pasteboardPolicy()); });
}

}  // namespace zephra
