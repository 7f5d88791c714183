// The two page URLs of the host, joined from the Info.plist dictionary
// "ApplicationURLConfigurations" without separators and without escaping.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"

namespace hostapp {

inline constexpr const char* kURLConfigurationsKey = "ApplicationURLConfigurations";

struct URLConfiguration {
  // A missing key stays missing and is written as the platform writes a missing object.
  std::optional<std::string> norvaleBrowser, domain, applicationName, userRoute, adminRoute, deviceIdQueryParam;

  // From the main bundle's Info.plist.
  static URLConfiguration fromMainBundle();
  static URLConfiguration fromDictionary(const platform::PropertyList::Dictionary& settings);

  // "NorvaleBrowser" "Domain" "ApplicationName" "UserRoute" "DeviceIdQueryParam" deviceId. With
  // no device identifier yet, nothing follows the query text.
  std::string approverPageURL(const std::optional<std::string>& deviceId) const;
  // "NorvaleBrowser" "Domain" "ApplicationName" "AdminRoute".
  std::string adminPageURL() const;
};

}  // namespace hostapp
