// The document-interaction (open-in) policy, type 100: may the host hand documents to other
// apps, and to which.
#pragma once

#include <set>
#include <string>

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"

namespace zephra {

class ZPOpenInConfig : public ZPPolicyConfig<PBZPDocumentInteractionPolicy> {
 public:
  static std::shared_ptr<const PBZPDocumentInteractionPolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPDocumentInteractionPolicy> documentInteractionPolicy() const { return policy(); }
  ZPOpenInPolicy openInPolicy() const;
  std::set<std::string> openInWhitelist() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
