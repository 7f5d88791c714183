// The tunnelling policy class: the policy turned into the dictionaries that request
// interception reads, and the hand-over of the policy to the alternative HTTP stack.
#include "ZPTunnelingConfig.h"

#include "ZPAppConfigurations.h"
#include "ZPConfigurationHooks.h"
#include "platform/foundation/Format.h"

namespace zephra {

using platform::PropertyList;

std::shared_ptr<const PBZPTunnelingPolicy> ZPTunnelingConfig::defaultExtension() {
  return PBZPTunnelingPolicy::builder()->build();
}

std::string ZPTunnelingConfig::redactedDescription(const PBZPConfiguration& pb) {
  // The identity, its pass phrase and the values of the header lines (which can carry
  // credentials) are removed from a copy before it is described, so the log line cannot carry
  // them whatever the message's own description does; the header names stay.
  if (!pb.hasExtension(extensionField())) return pb.description();
  const auto& policy = *pb.getExtension(extensionField());
  auto b = PBZPTunnelingPolicy::builder();
  b->mergeFrom(policy);
  b->clearClientCert().clearClientCertPassword().clearHeaderLines();
  for (const auto& line : policy.headerLines()) {
    b->addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey(line->headerKey()).buildPartial());
  }
  // Partial: a header line without its value is no longer a whole message.
  auto envelope = PBZPConfiguration::builderWithPrototype(pb);
  envelope->clearExtension(extensionField()).setExtension(extensionField(), b->buildPartial());
  return envelope->buildPartial()->description();
}

void ZPTunnelingConfig::setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) {
  if (!pb || !pb->hasExtension(extensionField())) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Set incorrect extension type in %s", sourceFile());
    return;
  }
  if (ZPLog::shouldLogAtLevel(ZPLOG_DEBUG)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Setting tunneling PB to %@", redactedDescription(*pb));
  }
  ZPPolicyConfig<PBZPTunnelingPolicy>::setConfigurationPB(pb);
  auto hooks = ZPConfigurationHooks::current();
  if (hooks.alternativeStackSetupPolicy) hooks.alternativeStackSetupPolicy(policy());
}

void ZPTunnelingConfig::willKeep(const std::shared_ptr<const PBZPConfiguration>&,
                                 const std::shared_ptr<const PBZPTunnelingPolicy>& policy) {
  PropertyList::Array headers;
  for (const auto& h : policy->headerLines()) {
    headers.push_back(PropertyList::dictionary({{headerKeyKey, h->headerKey()}, {headerValueKey, h->headerValue()}}));
  }
  PropertyList::Array rules;
  for (const auto& r : policy->rules()) {
    rules.push_back(PropertyList::dictionary({{domainRegexPatternKey, r->domainRegexPattern()},
                                              {portKey, static_cast<long long>(r->port())},
                                              {serviceKey, r->service()},
                                              {wardenIDKey, static_cast<long long>(r->wardenId())}}));
  }
  PropertyList::Dictionary wardens;
  for (const auto& w : policy->wardens()) {
    // A later gateway with the same id replaces an earlier one.
    wardens[platform::format("%lld", static_cast<long long>(w->id()))] =
        PropertyList::dictionary({{kWardenCertKey, w->wardenCert()},
                                  {kExternalHostnameKey, w->externalHostname()},
                                  {kExternalPortKey, static_cast<long long>(w->externalPort())},
                                  {protocolVersionKey, static_cast<long long>(w->protocolVersion())}});
  }
  pending_.headerLines = std::make_shared<const PropertyList::Array>(std::move(headers));
  pending_.rules = std::make_shared<const PropertyList::Array>(std::move(rules));
  pending_.wardens = std::make_shared<const PropertyList::Dictionary>(std::move(wardens));
}

void ZPTunnelingConfig::didKeepLocked() {
  tables_ = std::move(pending_);
  pending_ = Tables{};
}

std::shared_ptr<const PropertyList::Array> ZPTunnelingConfig::headerLines() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tables_.headerLines;
}

std::shared_ptr<const PropertyList::Array> ZPTunnelingConfig::rules() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tables_.rules;
}

std::shared_ptr<const PropertyList::Dictionary> ZPTunnelingConfig::wardens() const {
  std::lock_guard<std::mutex> g(mutex_);
  return tables_.wardens;
}

platform::Data ZPTunnelingConfig::clientCert() const {
  auto p = policy();
  return p ? p->clientCert() : platform::Data();
}

std::optional<std::string> ZPTunnelingConfig::clientCertPasssword() const {
  auto p = policy();
  if (!p || !p->hasClientCertPassword()) return std::nullopt;
  return p->clientCertPassword();
}

void ZPTunnelingConfig::notifyInternally() {
  auto hooks = ZPConfigurationHooks::current();
  auto store = hooks.coreConfigurations ? hooks.coreConfigurations() : nullptr;
  if (store) store->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, classTypeID());
}

}  // namespace zephra
