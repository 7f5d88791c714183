// The print policy, type 102.
#pragma once

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"

namespace zephra {

// Only the public policy value counts for equivalence, so a new envelope with the same value is no
// change for the host.
class ZPPrintConfig : public ZPPolicyConfig<PBZPPrintPolicy> {
 public:
  static std::shared_ptr<const PBZPPrintPolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPPrintPolicy> printPolicyPB() const { return policy(); }
  // Gives unauthorized while no policy has been kept.
  ZPPrintPolicy printPolicy() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
