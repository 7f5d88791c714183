// A configuration of a type id this library has no policy class for. It is kept as it came
// (marked unsupported by the store) and reported back, and never told to the host.
#pragma once

#include "ZPConfigurationProtocol.h"

namespace zephra {

class ZPUnknownConfig : public ZPConfigurationProtocol {
 public:
  static int32_t classTypeID() { return -1; }
  static const ExtensionField* extensionField() { return nullptr; }
  static std::shared_ptr<const GeneratedMessage> defaultExtension() { return nullptr; }

  int32_t typeID() const override;
  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>&) const override { return false; }
  void notifyApp() override {}
  void notifyInternally() override {}
  std::shared_ptr<const PBZPConfiguration> configurationPB() const override;
  void setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) override;
  const ExtensionField* extensionFieldOfClass() const override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PBZPConfiguration> configurationPB_;
};

}  // namespace zephra
