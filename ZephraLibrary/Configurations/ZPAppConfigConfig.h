// The managed app configuration, type 105: the administrator's settings for the host, which
// also carry the library's own "NV_ZP_" settings. The host only ever sees the settings with
// the library's keys taken out.
#pragma once

#include "ZPConfigurationProtocol.h"
#include "platform/foundation/PropertyList.h"

namespace zephra {

class ZPAppConfigConfig : public ZPPolicyConfig<PBZPAppConfigPolicy> {
 public:
  static std::shared_ptr<const PBZPAppConfigPolicy> defaultExtension();

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPAppConfigPolicy> appConfigPolicy() const { return policy(); }
  // Every setting, the library's own included; an empty dictionary when there are none or
  // they do not read as a dictionary.
  platform::PropertyList::Dictionary appConfigInternal() const;
  // The settings as the host sees them.
  platform::PropertyList::Dictionary appConfig() const;
  static platform::PropertyList::Dictionary configDictAfterRedactingZephraConfigParams(
      const platform::PropertyList::Dictionary& dict);

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
