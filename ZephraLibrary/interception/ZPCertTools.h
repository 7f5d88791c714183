// Client certificates that the app settings give for servers that ask for one: the rules that
// say which URLs each certificate is for, the one store of those rules, and the PKCS#12 import
// that this store and the tunnel's own client identity share.
//
// The settings name a certificate with three keys, <n> being one or more decimal digits:
//   NV_ZP_CLIENT_CERT_<n>             the PKCS#12 container in Base64
//   NV_ZP_CLIENT_CERT_<n>_RULE        the URLs it is for ("host/path", "https://*.host/path")
//   NV_ZP_CLIENT_CERT_<n>_NV_CERT_PW  the container's pass phrase
//
// A rule matches a URL when its scheme (https when the rule names none) equals the URL's, its
// host pattern ("*" standing for any run of characters) covers the whole host, letter case
// counting, and its path is the URL's path or a folder above it. Of all matching rules the one
// with the longest path wins; among equal paths, the rule with the lower <n>.
//
// The store is rebuilt whole after every configuration import, on the main thread, and read
// on the URL-loading threads: a rebuild makes its new list completely and then publishes it in
// one step, and a reader takes the published list once and works on it, so neither disturbs
// the other. A rule's credential is made from its container the first time a lookup selects
// the rule; that outcome, a credential or the failed import, is kept until the next rebuild,
// so a broken container is not opened again on every request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/security/Certificate.h"
#include "platform/security/SecStatus.h"
#include "platform/security/Trust.h"
#include "platform/urlloading/URLAuthentication.h"

namespace zephra {

// Opens a PKCS#12 container with its pass phrase. errSecSuccess (0) when the container holds
// at least one identity; the first one's identity and trust then go to the out-places that are
// given (either may stay empty when the item lacks it: callers test the identity themselves).
// errSecDecode (-26275) on every failure, whatever the cause, and nothing is stored.
platform::security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                                     platform::security::IdentityRef* outIdentity,
                                                     platform::security::TrustRef* outTrust);

// One client certificate with the rule of the URLs it serves.
class ZPCertRule {
 public:
  // A rule without text (no _RULE key) never matches; a missing pass phrase opens the
  // container with the empty one.
  static std::shared_ptr<ZPCertRule> certRuleWithMatchingRuleEncodedCertCertPassword(
      std::optional<std::string> matchingRule, std::string encodedCert, std::optional<std::string> certPassword);

  const std::optional<std::string>& matchingRule() const { return matchingRule_; }
  const std::string& encodedCert() const { return encodedCert_; }
  // The pass phrase; never put it into a log line.
  const std::optional<std::string>& certPassword() const { return certPassword_; }

  // The credential made from the container, once a lookup has made it.
  std::shared_ptr<platform::URLCredential> credential() const;
  void setCredential(std::shared_ptr<platform::URLCredential> credential);
  // The status of an import of the container that failed, once one has; the same bytes give
  // the same answer, so no lookup tries again until the rules are rebuilt.
  std::optional<platform::security::OSStatus> importFailure() const;
  void setImportFailure(platform::security::OSStatus status);

  ZPCertRule(std::optional<std::string> matchingRule, std::string encodedCert, std::optional<std::string> certPassword);

 private:
  const std::optional<std::string> matchingRule_;
  const std::string encodedCert_;
  const std::optional<std::string> certPassword_;
  // The outcome of the import is read and written from several loading threads at once.
  mutable std::mutex mutex_;
  std::shared_ptr<platform::URLCredential> credential_;
  std::optional<platform::security::OSStatus> importFailure_;
};

class ZPCertTools {
 public:
  using RuleList = std::vector<std::shared_ptr<ZPCertRule>>;

  // The device's one store; it starts without rules.
  static std::shared_ptr<ZPCertTools> sharedInstance();

  // Rebuilds the rules from the app settings (the library's own keys included). Null or empty
  // settings leave no rules.
  void receiveNewInternalAppConfig(const platform::PropertyList::Dictionary* settings);

  // The credential of the best rule for `url`, or null when no rule matches or the best one's
  // container cannot be opened.
  std::shared_ptr<platform::URLCredential> credentialForURLRequest(const std::optional<platform::URL>& url);

  // How well a rule serves a request: 0 for no match, otherwise the length of the host plus the
  // length of the rule's path (both in UTF-16 units, as string lengths are counted).
  uint64_t scoreMatchBetweenRequestSchemeRequestHostRequestPathAndMatchingRule(std::string_view scheme,
                                                                              std::string_view host,
                                                                              std::string_view path,
                                                                              const std::optional<std::string>& rule);

  // The published rules, in order. The list is never changed once published.
  std::shared_ptr<const RuleList> certRules() const;

  // Puts the store's rebuild into the core's hook, so that every configuration import reaches
  // it. Done when the library is linked; tests that reset the hooks call it again.
  static void installCoreSeams();

  struct Private {};
  explicit ZPCertTools(Private);

 private:
  void publish(std::shared_ptr<const RuleList> rules);

  mutable std::mutex mutex_;
  std::shared_ptr<const RuleList> certRules_;
};

}  // namespace zephra
