// The tunnelling policy, type 104: which requests go through which gateway, the extra header
// lines of tunnelled requests, the gateways and the client identity presented to them.
//
// The policy is turned into plain dictionaries that the URL-loading threads read. Each array
// and dictionary is immutable once built and handed out as a shared pointer, so a reader
// keeps one consistent set while the main thread installs the next.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZPConfigurationProtocol.h"
#include "platform/foundation/PropertyList.h"

namespace zephra {

// Header-line entry keys.
inline constexpr const char* headerKeyKey = "headerKeyKey";
inline constexpr const char* headerValueKey = "headerValueKey";
// Rule entry keys.
inline constexpr const char* domainRegexPatternKey = "domainRegexPatternKey";
inline constexpr const char* portKey = "portKey";
inline constexpr const char* serviceKey = "serviceKey";
inline constexpr const char* wardenIDKey = "wardenIDKey";
// Gateway entry keys.
inline constexpr const char* kWardenCertKey = "kWardenCertKey";
inline constexpr const char* kExternalHostnameKey = "kExternalHostnameKey";
inline constexpr const char* kExternalPortKey = "kExternalPortKey";
inline constexpr const char* protocolVersionKey = "protocolVersionKey";

// What the tunnelling protocol reads of the policy.
class ZPTunnelingConfigProtocol {
 public:
  virtual ~ZPTunnelingConfigProtocol() = default;
  virtual std::shared_ptr<const platform::PropertyList::Array> headerLines() const = 0;
  virtual platform::Data clientCert() const = 0;
  // The identity's pass phrase; nothing when the policy gives none (an empty one is a pass
  // phrase).
  virtual std::optional<std::string> clientCertPasssword() const = 0;
  virtual std::shared_ptr<const platform::PropertyList::Array> rules() const = 0;
  // Gateway id written with "%lld" -> gateway dictionary.
  virtual std::shared_ptr<const platform::PropertyList::Dictionary> wardens() const = 0;
};

class ZPTunnelingConfig : public ZPPolicyConfig<PBZPTunnelingPolicy>, public ZPTunnelingConfigProtocol {
 public:
  // No header lines, rules or gateways and no client identity: tunnels nothing.
  static std::shared_ptr<const PBZPTunnelingPolicy> defaultExtension();

  // The envelope as the Debug log shows it: the client identity, its pass phrase and the values
  // of the header lines left out.
  static std::string redactedDescription(const PBZPConfiguration& pb);

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>&) const override { return false; }
  void notifyApp() override {}
  void notifyInternally() override;
  void setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) override;

  std::shared_ptr<const PBZPTunnelingPolicy> tunnelingPolicy() const { return policy(); }
  std::shared_ptr<const platform::PropertyList::Array> headerLines() const override;
  platform::Data clientCert() const override;
  std::optional<std::string> clientCertPasssword() const override;
  std::shared_ptr<const platform::PropertyList::Array> rules() const override;
  std::shared_ptr<const platform::PropertyList::Dictionary> wardens() const override;

 protected:
  const char* sourceFile() const override { return __FILE__; }
  void willKeep(const std::shared_ptr<const PBZPConfiguration>& pb,
                const std::shared_ptr<const PBZPTunnelingPolicy>& policy) override;
  void didKeepLocked() override;

 private:
  struct Tables {
    std::shared_ptr<const platform::PropertyList::Array> headerLines;
    std::shared_ptr<const platform::PropertyList::Array> rules;
    std::shared_ptr<const platform::PropertyList::Dictionary> wardens;
  };
  Tables pending_;
  Tables tables_;
};

}  // namespace zephra
