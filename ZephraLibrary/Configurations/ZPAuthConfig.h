// The auth policy, type 103: authorized, unauthorized or retired, the message that goes with
// it, the check-in interval, the out-of-touch limits and the last check-in times. It also
// builds the auth configurations of the library's own transitions (retire, unauthorize).
#pragma once

#include <cstdint>
#include <string>

#include "ZPConfigurationProtocol.h"
#include "ZPPolicyTypes.h"

namespace zephra {

class ZPAuthConfig : public ZPPolicyConfig<PBZPAuthPolicy> {
 public:
  // The untranslated texts of the transitions (each is looked up in the main bundle's
  // string table with itself as key, so a host can translate it).
  static constexpr const char* kDefaultAuthMessage = "Attempting to authorize this app for the first time.";
  static constexpr const char* kNoClientMessage =
      "To use this app, install the Norvale app. Please contact your administrator for help with the Norvale app.";
  static constexpr const char* kBadFirstCheckinURLMessage =
      "An unexpected error has occurred, so this app cannot be authorized. Check your device's network "
      "connection, check for an updated version of this app, and then return to this app after 5 minutes. "
      "For more help, contact your administrator.";
  static constexpr const char* kGuidedAccessMessage =
      "This app has been unauthorized because Guided Access is enabled, so this app is unable to contact the "
      "Norvale app. Disable Guided Access to restore access to this app.";
  static std::string localizedText(const char* text);
  // "unauthorized", "authorized", "retired".
  static const char* authStateName(ZPAuthState state);

  // Every field at its message default, with the first-authorization text as its message.
  static std::shared_ptr<const PBZPAuthPolicy> defaultExtension();

  static std::shared_ptr<const PBZPConfiguration> createPBBasedUponAuthStateAuthMessagePreserveLastCheckin(
      const std::shared_ptr<ZPAuthConfig>& stored, ZPAuthState state, const std::string& message, bool preserve);
  static std::shared_ptr<const PBZPConfiguration> createRetireDueToNoClientPBBasedUpon(
      const std::shared_ptr<ZPAuthConfig>& stored);
  static std::shared_ptr<const PBZPConfiguration> createUnauthorizeDueToBadFirstCheckinURLPBBasedUpon(
      const std::shared_ptr<ZPAuthConfig>& stored);
  static std::shared_ptr<const PBZPConfiguration> createUnauthorizeDueToGuidedAccessPBBasedUpon(
      const std::shared_ptr<ZPAuthConfig>& stored);

  bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const override;
  void notifyApp() override;
  void notifyInternally() override;

  std::shared_ptr<const PBZPAuthPolicy> authPolicy() const { return policy(); }
  ZPAuthState authState() const;
  std::string authMessage() const;
  int32_t checkinIntervalSecs() const;
  int32_t outOfTouchDeauthorizeMins() const;
  int32_t outOfTouchRetireMins() const;
  uint64_t lastSuccessfulCheckinSSE() const;
  uint64_t lastCheckinAttemptSSE() const;

 protected:
  const char* sourceFile() const override { return __FILE__; }
};

}  // namespace zephra
