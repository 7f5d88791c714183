// The encryption policy class.
#include "ZPSecureFileIOConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {
// Indexed by the public value, where 1 is required; the wire numbering below runs the other way.
const char* const kSecureFileIONames[] = {"optional", "required"};
// Wire value 0 means required, 1 optional.
int32_t wireValue(bool allow) { return allow ? 0 : 1; }
}  // namespace

// An unset policy type reads 1 here, so the default message means optional.
std::shared_ptr<const PBZPEncryptionPolicy> ZPSecureFileIOConfig::defaultExtension() {
  return PBZPEncryptionPolicy::builder()->build();
}

std::shared_ptr<const PBZPConfiguration> ZPSecureFileIOConfig::createDefaultPolicy(bool allow) {
  // For example, true becomes wire 0, which secureFileIOPolicy() reads back as required.
  auto policy = PBZPEncryptionPolicy::builder()->setPolicyType(PBZPEncryptionPolicyType(wireValue(allow))).build();
  return envelopes::make(classTypeID(), "0", PBZPConfigurationStateLocallyGenerated, extensionField(), policy);
}

std::shared_ptr<const PBZPConfiguration> ZPSecureFileIOConfig::updatePolicyAllowSecureIO(
    const std::shared_ptr<ZPSecureFileIOConfig>& stored, bool allow) {
  // stored must not be null and must already hold an envelope, since both are dereferenced below.
  auto b = PBZPEncryptionPolicy::builder();
  // Carries over the other fields of the stored policy. The type has to be set after this merge,
  // or the stored type would overwrite the new one.
  if (auto p = stored->encryptionPolicyPB()) b->mergeFrom(*p);
  auto policy = b->setPolicyType(PBZPEncryptionPolicyType(wireValue(allow))).build();
  return envelopes::withPolicy(*stored->configurationPB(), extensionField(), policy, std::string("0"));
}

ZPSecureFileIOPolicy ZPSecureFileIOConfig::secureFileIOPolicy() const {
  auto p = policy();
  // Without a policy the answer is optional, so encryption is demanded only by an explicit wire 0.
  return p && p->policyType() == 0 ? ZPSECUREFILEIOPOLICY_REQUIRED : ZPSECUREFILEIOPOLICY_OPTIONAL;
}

bool ZPSecureFileIOConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  // Rejects a null or foreign configuration before the unchecked cast.
  if (!comparableTo(other)) return false;
  return secureFileIOPolicy() == std::static_pointer_cast<ZPSecureFileIOConfig>(other)->secureFileIOPolicy();
}

void ZPSecureFileIOConfig::notifyApp() {
  // Shared by both lambdas so that the object is still alive when the posted callback reads its
  // policy.
  auto self = std::static_pointer_cast<ZPSecureFileIOConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelSecureFileIOPolicyChanged, "Notifying app of new secure file IO policy",
      "Received a new secure file IO policy, but the app does not support this policy",
      [self] {
        ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Secure file IO policy is now %@",
                                  kSecureFileIONames[self->secureFileIOPolicy()]);
      },
      [self](ZPPolicyDelegate& d) { d.zephraSecureFileIOPolicyChangedTo(self->secureFileIOPolicy()); });
}

}  // namespace zephra
