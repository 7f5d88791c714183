// The host's page URLs.
#include "URLConfiguration.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"

namespace hostapp {

namespace {
// Builds the host's two page addresses from string settings in the main bundle's property list.
// Each setting is looked up by key and kept as an optional, so an absent or non-string value
// travels on as a missing one. The addresses themselves are joined on request, part after part in
// a fixed order.
std::optional<std::string> stringFor(const platform::PropertyList::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isString()) return std::nullopt;
  return *it->second.asString();
}
}  // namespace

URLConfiguration URLConfiguration::fromDictionary(const platform::PropertyList::Dictionary& settings) {
  URLConfiguration c;
  c.norvaleBrowser = stringFor(settings, "NorvaleBrowser");
  c.domain = stringFor(settings, "Domain");
  c.applicationName = stringFor(settings, "ApplicationName");
  c.userRoute = stringFor(settings, "UserRoute");
  c.adminRoute = stringFor(settings, "AdminRoute");
  c.deviceIdQueryParam = stringFor(settings, "DeviceIdQueryParam");
  return c;
}

URLConfiguration URLConfiguration::fromMainBundle() {
  auto value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kURLConfigurationsKey);
  if (!value || !value->isDictionary()) return URLConfiguration{};
  return fromDictionary(*value->asDictionary());
}

std::string URLConfiguration::approverPageURL(const std::optional<std::string>& deviceId) const {
  return platform::format("%@%@%@%@%@%@", norvaleBrowser, domain, applicationName, userRoute, deviceIdQueryParam,
                          deviceId.value_or(""));
}

std::string URLConfiguration::adminPageURL() const {
  return platform::format("%@%@%@%@", norvaleBrowser, domain, applicationName, adminRoute);
}

}  // namespace hostapp
