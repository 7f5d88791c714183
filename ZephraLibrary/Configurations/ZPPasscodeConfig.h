// The passcode policy, type 106: whether a passcode is required, the inactivity limit, the
// shared activity record and the authentication mechanism in force. The host has no callback
// for it; the core reacts to it.
#pragma once

#include <optional>
#include <string>

#include "ZPConfigurationProtocol.h"

namespace zephra {

class ZPPasscodeConfig : public ZPPolicyConfig<PBZPPasscodePolicy> {
 public:
  static std::shared_ptr<const PBZPPasscodePolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override {}
  void notifyInternally() override;

  std::shared_ptr<const PBZPPasscodePolicy> passcodePolicy() const { return policy(); }
  int64_t passcodeRequirement() const;
  int32_t inactivityTimeout() const;
  std::optional<std::string> activityPasteboardName() const;
  std::optional<platform::Data> activityPasteboardKey() const;
  int64_t currentAuthMechanism() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
  void willKeep(const std::shared_ptr<const PBZPConfiguration>& pb,
                const std::shared_ptr<const PBZPPasscodePolicy>& policy) override;
  void didKeepLocked() override { currentAuthMechanism_ = pendingMechanism_; }

 private:
  int64_t pendingMechanism_ = 0;
  int64_t currentAuthMechanism_ = 0;
};

}  // namespace zephra
