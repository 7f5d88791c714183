// The agent-capabilities policy class.
#include "ZPAgentCapabilitiesConfig.h"

#include "ZPAppConfigurations.h"
#include "ZPConfigurationHooks.h"

namespace zephra {

// Reads the capability bits and the passcode extension identifier out of the held policy, with 0
// and an empty string standing in when there is no policy. Equivalence is judged by the bits
// alone, after comparableTo() has let the cast through.
std::shared_ptr<const PBZPAgentCapabilitiesPolicy> ZPAgentCapabilitiesConfig::defaultExtension() {
  return PBZPAgentCapabilitiesPolicy::builder()->build();
}

int32_t ZPAgentCapabilitiesConfig::capabilities() const {
  auto p = policy();
  return p ? p->capabilities() : 0;
}

std::string ZPAgentCapabilitiesConfig::passcodeExtensionBundleIdentifier() const {
  auto p = policy();
  return p ? p->passcodeExtensionId() : std::string();
}

bool ZPAgentCapabilitiesConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  return capabilities() == std::static_pointer_cast<ZPAgentCapabilitiesConfig>(other)->capabilities();
}

void ZPAgentCapabilitiesConfig::notifyInternally() {
  auto hooks = ZPConfigurationHooks::current();
  // The hook may be unset or may return no store; in both cases nothing is recorded.
  auto store = hooks.coreConfigurations ? hooks.coreConfigurations() : nullptr;
  if (store) store->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, classTypeID());
}

}  // namespace zephra
