// The print policy class.
#include "ZPPrintConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {
// Indexed by the public value, 0 for unauthorized and 1 for authorized, so the order must follow
// ZPPrintPolicy.
const char* const kPrintNames[] = {"unauthorized", "authorized"};
}

// An unset policy type reads 0, so the default permits printing.
std::shared_ptr<const PBZPPrintPolicy> ZPPrintConfig::defaultExtension() { return PBZPPrintPolicy::builder()->build(); }

// Wire 0 is authorized. Any other value, or no policy kept yet, gives unauthorized.
ZPPrintPolicy ZPPrintConfig::printPolicy() const {
  auto p = policy();
  return p && p->policyType() == 0 ? ZPPRINTPOLICY_AUTHORIZED : ZPPRINTPOLICY_UNAUTHORIZED;
}

bool ZPPrintConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  // Must come first: the cast below is unchecked.
  if (!comparableTo(other)) return false;
  return printPolicy() == std::static_pointer_cast<ZPPrintConfig>(other)->printPolicy();
}

void ZPPrintConfig::notifyApp() {
  // The lambdas hold this reference, so the object outlives a callback that is posted and runs
  // later.
  auto self = std::static_pointer_cast<ZPPrintConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelPrintPolicyChanged, "Notifying app of new print policy",
      "Received a new print policy, but the app does not support this policy",
      [self] { ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Print policy is now %@", kPrintNames[self->printPolicy()]); },
      [self](ZPPolicyDelegate& d) { d.zephraPrintPolicyChangedTo(self->printPolicy()); });
}

}  // namespace zephra
