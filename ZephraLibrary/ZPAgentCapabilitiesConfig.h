// The agent-capabilities policy, type 109: what the management client on this device can do
// (secure services, sending the managed policy itself, the passcode extension). Only ever
// received; the library records it as applied at once.
#pragma once

#include <string>

#include "ZPConfigurationProtocol.h"

namespace zephra {

class ZPAgentCapabilitiesConfig : public ZPPolicyConfig<PBZPAgentCapabilitiesPolicy> {
 public:
  static std::shared_ptr<const PBZPAgentCapabilitiesPolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override {}
  void notifyInternally() override;

  std::shared_ptr<const PBZPAgentCapabilitiesPolicy> agentCapabilitiesPolicyPB() const { return policy(); }
  // A set of PBZPAgentCapability bits.
  int32_t capabilities() const;
  std::string passcodeExtensionBundleIdentifier() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
