// The encryption (secure file I/O) policy, type 108: must the host write its files through
// the encrypted file layer. The library makes this policy itself from the capabilities of
// the management client and the auth state.
#pragma once

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"

namespace zephra {

class ZPSecureFileIOConfig : public ZPPolicyConfig<PBZPEncryptionPolicy> {
 public:
  static std::shared_ptr<const PBZPEncryptionPolicy> defaultExtension();
  // A library-made envelope (UUID "0", state LocallyGenerated): required when allowed.
  static std::shared_ptr<const PBZPConfiguration> createDefaultPolicy(bool allow);
  // The stored envelope with UUID "0" and its policy switched as above; its state stays.
  static std::shared_ptr<const PBZPConfiguration> updatePolicyAllowSecureIO(
      const std::shared_ptr<ZPSecureFileIOConfig>& stored, bool allow);

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override {}

  std::shared_ptr<const PBZPEncryptionPolicy> encryptionPolicyPB() const { return policy(); }
  ZPSecureFileIOPolicy secureFileIOPolicy() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
