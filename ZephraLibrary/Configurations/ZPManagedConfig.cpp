// The managed policy class.
#include "ZPManagedConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {
// Reads whether the app is managed, builds the library's own version of that policy and reports
// changes to the host. The raw policy type becomes an enum value, which serves equivalence, the
// callback and, as an index into this table, the log text; the table order must therefore follow
// the enum.
const char* const kManagedNames[] = {"unknown", "unmanaged", "managed"};
}

std::shared_ptr<const PBZPManaged> ZPManagedConfig::defaultExtension() { return PBZPManaged::builder()->build(); }

std::shared_ptr<const PBZPConfiguration> ZPManagedConfig::createManagedConfigBasedUponManaged(
    const std::shared_ptr<ZPManagedConfig>& stored, bool managed) {
  auto b = PBZPManaged::builder();
  std::shared_ptr<const PBZPConfiguration> base;
  if (stored) {
    // Other fields of the stored policy survive, since only the type is overwritten below.
    if (auto p = stored->managedPolicyPB()) b->mergeFrom(*p);
    base = stored->configurationPB();
  }
  auto policy = b->setPolicyType(managed ? PBZPManagedManaged : PBZPManagedUnmanaged).build();
  // With no stored envelope to build on, a new one starts in the default state.
  if (!base) return envelopes::make(classTypeID(), "0", PBZPConfigurationStateDefault, extensionField(), policy);
  return envelopes::withPolicy(*base, extensionField(), policy, std::string("0"));
}

ZPManagedPolicy ZPManagedConfig::managedPolicy() const {
  auto p = policy();
  if (!p) return ZPMANAGEDPOLICY_UNKNOWN;
  switch (p->policyType()) {
    case 1: return ZPMANAGEDPOLICY_UNMANAGED;
    case 2: return ZPMANAGEDPOLICY_MANAGED;
    // A missing policy and an unexpected type both read as unknown, so neither is taken for
    // unmanaged.
    default: return ZPMANAGEDPOLICY_UNKNOWN;
  }
}

bool ZPManagedConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  return managedPolicy() == std::static_pointer_cast<ZPManagedConfig>(other)->managedPolicy();
}

void ZPManagedConfig::notifyApp() {
  // Both lambdas hold the object through this pointer, so it outlives the call if they run later.
  auto self = std::static_pointer_cast<ZPManagedConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelManagedPolicyChanged, "Notifying app of new managed policy",
      "Received a new managed policy, but the app does not support this policy",
      [self] { ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Managed policy is now %@", kManagedNames[self->managedPolicy()]); },
      [self](ZPPolicyDelegate& d) { d.zephraManagedPolicyChangedTo(self->managedPolicy()); });
}

}  // namespace zephra
