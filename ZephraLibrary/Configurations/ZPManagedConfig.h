// The managed policy, type 110: does the management service manage this app. When the
// management client does not send it, the library makes it from the auth state.
#pragma once

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"

namespace zephra {

class ZPManagedConfig : public ZPPolicyConfig<PBZPManaged> {
 public:
  static std::shared_ptr<const PBZPManaged> defaultExtension();
  // The stored envelope with UUID "0" and the policy set to managed or unmanaged.
  static std::shared_ptr<const PBZPConfiguration> createManagedConfigBasedUponManaged(
      const std::shared_ptr<ZPManagedConfig>& stored, bool managed);

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPManaged> managedPolicyPB() const { return policy(); }
  ZPManagedPolicy managedPolicy() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
