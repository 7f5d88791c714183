// The app configuration class and the redaction of the library's own setting keys.
#include "ZPAppConfigConfig.h"

#include <regex>

#include "ZPConfigurationHooks.h"

namespace zephra {

namespace {

const char* const kZephraKeys[] = {"NV_ZP_LOG_LEVEL", "NV_ZP_LOG_LEVEL_EXPIRATION", "NV_ZP_LOG_LEVEL_CODE",
                                   "NV_ZP_ENABLE_LOGGING_TO_FILE", "NV_ZP_ENABLE_CHROMIUM"};

// The client-certificate settings: NV_ZP_CLIENT_CERT_<n>, ..._NV_CERT_PW and ..._RULE. The
// alternation is matched anywhere in the key, exactly as the management console writes it.
const char* const kCertKeyPattern =
    "^NV_ZP_CLIENT_CERT_[0-9]+|NV_ZP_CLIENT_CERT_[0-9]+_NV_CERT_PW|NV_ZP_CLIENT_CERT_[0-9]+_RULE$";

// Compiled once: compiling took most of the time of reading an app configuration, which every
// import does. Null when the expression could not be made. Searching a shared regex is safe
// from several threads.
const std::regex* certKeyExpression() {
  static const std::regex* const expression = []() -> const std::regex* {
    try {
      return new std::regex(kCertKeyPattern);
    } catch (const std::regex_error&) {
      return nullptr;
    }
  }();
  return expression;
}

}  // namespace

std::shared_ptr<const PBZPAppConfigPolicy> ZPAppConfigConfig::defaultExtension() {
  return PBZPAppConfigPolicy::builder()->build();
}

platform::PropertyList::Dictionary ZPAppConfigConfig::appConfigInternal() const {
  auto p = policy();
  if (!p || !p->hasConfiguration() || p->configuration().empty()) return {};
  std::optional<platform::Error> error;
  auto plist = platform::PropertyListSerialization::propertyListWithData(p->configuration(), nullptr, &error);
  if (!plist) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Failed to deserialize app config, error %@", error);
    return {};
  }
  // Callers treat the settings as a dictionary; any other root reads as no settings.
  if (!plist->isDictionary()) return {};
  return *plist->asDictionary();
}

platform::PropertyList::Dictionary ZPAppConfigConfig::appConfig() const {
  return configDictAfterRedactingZephraConfigParams(appConfigInternal());
}

platform::PropertyList::Dictionary ZPAppConfigConfig::configDictAfterRedactingZephraConfigParams(
    const platform::PropertyList::Dictionary& dict) {
  const std::regex* certKeys = certKeyExpression();
  if (certKeys == nullptr) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Unable to create cert key matching regex",
                              "-[ZPAppConfigConfig configDictAfterRedactingZephraConfigParams:]");
    return {};
  }
  platform::PropertyList::Dictionary out;
  for (const auto& [key, value] : dict) {
    bool own = false;
    for (const char* k : kZephraKeys) own = own || key == k;
    if (own || std::regex_search(key, *certKeys)) continue;
    out.emplace(key, value);
  }
  return out;
}

bool ZPAppConfigConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  return appConfig() == std::static_pointer_cast<ZPAppConfigConfig>(other)->appConfig();
}

void ZPAppConfigConfig::notifyApp() {
  auto self = std::static_pointer_cast<ZPAppConfigConfig>(shared_from_this());
  notifyAppOrMarkUnsupported(
      classTypeID(), kSelConfigChanged, "Notifying app of new configuration",
      "Received a new configuration, but the app does not support configurations",
      [self] {
        // The keys only: the host may keep passwords and tokens in its values.
        platform::PropertyList::Array keys;
        for (const auto& entry : self->appConfig()) keys.emplace_back(entry.first);
        ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "New configuration is %@", platform::PropertyList(std::move(keys)));
      },
      [self](ZPPolicyDelegate& d) { d.zephraConfigChangedTo(self->appConfig()); });
}

}  // namespace zephra
