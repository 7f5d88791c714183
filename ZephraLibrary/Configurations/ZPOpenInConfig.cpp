// The open-in policy class.
#include "ZPOpenInConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {
// Turns the open-in policy into an enum value and a set of app identifiers, compares the two and
// reports them to the host. The enum value also indexes this table for logging, so the order here
// must match the enum.
const char* const kOpenInNames[] = {"unauthorized", "authorized", "whitelist"};
}

std::shared_ptr<const PBZPDocumentInteractionPolicy> ZPOpenInConfig::defaultExtension() {
  return PBZPDocumentInteractionPolicy::builder()->build();
}

ZPOpenInPolicy ZPOpenInConfig::openInPolicy() const {
  auto p = policy();
  if (!p) return ZPOPENINPOLICY_UNAUTHORIZED;
  switch (p->policyType()) {
    // The message's numbers differ from the enum's: 0 means authorized and 3 whitelist, so a cast
    // would give wrong results. Other values read as unauthorized.
    case 0: return ZPOPENINPOLICY_AUTHORIZED;
    case 3: return ZPOPENINPOLICY_WHITELIST;
    default: return ZPOPENINPOLICY_UNAUTHORIZED;
  }
}

std::set<std::string> ZPOpenInConfig::openInWhitelist() const {
  std::set<std::string> out;
  if (auto p = policy()) {
    // The set drops duplicates and ignores delivery order: b, a, b becomes a, b, and equals a list
    // sent as a, b.
    for (const auto& id : p->whitelistAppIdentifiers()) out.insert(id);
  }
  return out;
}

bool ZPOpenInConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  auto o = std::static_pointer_cast<ZPOpenInConfig>(other);
  // The identifiers count even when the policy is not whitelist, so a changed list alone breaks
  // equivalence.
  return openInPolicy() == o->openInPolicy() && openInWhitelist() == o->openInWhitelist();
}

void ZPOpenInConfig::notifyApp() {
  auto self = std::static_pointer_cast<ZPOpenInConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelOpenInPolicyChanged, "Notifying app of new open in policy",
      "Received a new open in policy, but the app does not support this policy",
      [self] {
        auto value = self->openInPolicy();
        ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Open in policy is now %@", kOpenInNames[value]);
        if (value == ZPOPENINPOLICY_WHITELIST) {
          std::string set = "{(";
          bool first = true;
          for (const auto& id : self->openInWhitelist()) {
            // The separator goes before each entry but the first, giving {(a, b)}, or {()} for an
            // empty list.
            set += first ? "" : ", ";
            set += id;
            first = false;
          }
          set += ")}";
          ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Open in whitelist is now %@", set);
        }
      },
      [self](ZPPolicyDelegate& d) { d.zephraOpenInPolicyChangedToWhitelist(self->openInPolicy(), self->openInWhitelist()); });
}

}  // namespace zephra
