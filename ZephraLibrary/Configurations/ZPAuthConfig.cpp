// The auth policy class and the auth configurations of the library's own transitions.
#include "ZPAuthConfig.h"

#include <cmath>

#include "ZPConfigurationHooks.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"

namespace zephra {

namespace {

// Reads an authorization policy and builds the replacement configurations for state changes the
// library makes itself. A builder first assembles the policy message, then hands it to this
// function, which puts it in the stored envelope's contents under UUID "0", or in a new
// default-state envelope when nothing is stored. The getters take the current policy once per call
// and fall back to a fixed value when there is none. Equivalence compares just the state and
// message, the two values the host callback passes on; the internal hook receives the whole
// object.
std::shared_ptr<const PBZPConfiguration> envelopeFor(const std::shared_ptr<ZPAuthConfig>& stored,
                                                     const std::shared_ptr<const PBZPAuthPolicy>& policy) {
  auto base = stored ? stored->configurationPB() : nullptr;
  if (!base) {
    return envelopes::make(ZPAuthConfig::classTypeID(), "0", PBZPConfigurationStateDefault,
                           ZPAuthConfig::extensionField(), policy);
  }
  return envelopes::withPolicy(*base, ZPAuthConfig::extensionField(), policy, std::string("0"));
}

// Starts from an empty builder instead of the stored policy, so the out-of-touch limits and the
// interval return to message defaults. The attempt time alone is carried over: with a stored
// attempt of 1000 and succeededNow false, the result has attempt 1000 and success 0.
std::shared_ptr<const PBZPConfiguration> fixedTransition(const std::shared_ptr<ZPAuthConfig>& stored,
                                                         PBZPAuthPolicyType type, const char* text,
                                                         bool succeededNow) {
  // The field is an integer, so the fraction is dropped: 1000.9 becomes 1000.
  uint64_t now = succeededNow ? static_cast<uint64_t>(std::floor(platform::Clock::now())) : 0;
  auto policy = PBZPAuthPolicy::builder()
                    ->setPolicyType(type)
                    .setAuthMessage(ZPAuthConfig::localizedText(text))
                    .setLastSuccessfulCheckinSse(now)
                    .setLastCheckinAttemptSse(stored ? stored->lastCheckinAttemptSSE() : 0)
                    .build();
  return envelopeFor(stored, policy);
}

}  // namespace

// Without a main bundle the untranslated text itself is returned, so callers still get a usable
// message.
std::string ZPAuthConfig::localizedText(const char* text) {
  auto bundle = platform::Bundle::mainBundle();
  return bundle ? bundle->localizedStringForKey(text, "", "") : std::string(text);
}

// The table is indexed by the enum's number, so its order must follow 0, 1, 2. A number outside
// that range gets the first name instead of reading past the array.
const char* ZPAuthConfig::authStateName(ZPAuthState state) {
  static const char* const names[] = {"unauthorized", "authorized", "retired"};
  return state >= 0 && state <= 2 ? names[state] : names[0];
}

std::shared_ptr<const PBZPAuthPolicy> ZPAuthConfig::defaultExtension() {
  return PBZPAuthPolicy::builder()->setAuthMessage(localizedText(kDefaultAuthMessage)).build();
}

std::shared_ptr<const PBZPConfiguration> ZPAuthConfig::createPBBasedUponAuthStateAuthMessagePreserveLastCheckin(
    const std::shared_ptr<ZPAuthConfig>& stored, ZPAuthState state, const std::string& message, bool preserve) {
  auto b = PBZPAuthPolicy::builder();
  if (stored) {
    // Merging first is what keeps fields not touched below, such as the out-of-touch limits.
    if (auto p = stored->authPolicy()) b->mergeFrom(*p);
  }
  // Cleared even when the times are preserved: a stored interval of 600 reads as the message
  // default of 300 afterwards.
  b->clearCheckinIntervalSecs();
  if (!preserve) {
    // Both forms of both times go together, so that none still describes a check-in the others
    // have dropped.
    b->clearLastCheckinAttemptAbsoluteTime()
        .clearLastCheckinAttemptSse()
        .clearLastSuccessfulCheckinAbsoluteTime()
        .clearLastSuccessfulCheckinSse();
  }
  // The cast needs ZPAuthState and the message's policy type to share their numbers, the same 1
  // and 2 that authState() maps back.
  b->setPolicyType(PBZPAuthPolicyType(state)).setAuthMessage(message);
  return envelopeFor(stored, b->build());
}

std::shared_ptr<const PBZPConfiguration> ZPAuthConfig::createRetireDueToNoClientPBBasedUpon(
    const std::shared_ptr<ZPAuthConfig>& stored) {
  return fixedTransition(stored, PBZPAuthRetired, kNoClientMessage, false);
}

std::shared_ptr<const PBZPConfiguration> ZPAuthConfig::createUnauthorizeDueToBadFirstCheckinURLPBBasedUpon(
    const std::shared_ptr<ZPAuthConfig>& stored) {
  // Passing true stamps the current time as the last successful check-in, although the resulting
  // state is unauthorized.
  return fixedTransition(stored, PBZPAuthUnauthorized, kBadFirstCheckinURLMessage, true);
}

std::shared_ptr<const PBZPConfiguration> ZPAuthConfig::createUnauthorizeDueToGuidedAccessPBBasedUpon(
    const std::shared_ptr<ZPAuthConfig>& stored) {
  return fixedTransition(stored, PBZPAuthUnauthorized, kGuidedAccessMessage, true);
}

ZPAuthState ZPAuthConfig::authState() const {
  auto p = policy();
  if (!p) return ZPAUTHSTATE_UNAUTHORIZED;
  // A type other than 1 or 2 reads as unauthorized, as a missing policy does, so an unknown value
  // does not grant access.
  switch (p->policyType()) {
    case 1: return ZPAUTHSTATE_AUTHORIZED;
    case 2: return ZPAUTHSTATE_RETIRED;
    default: return ZPAUTHSTATE_UNAUTHORIZED;
  }
}

std::string ZPAuthConfig::authMessage() const {
  auto p = policy();
  return p ? p->authMessage() : std::string();
}

int32_t ZPAuthConfig::checkinIntervalSecs() const {
  auto p = policy();
  // 300 matches the message's own default, so a missing policy and a policy without an interval
  // read alike.
  return p ? p->checkinIntervalSecs() : 300;
}

int32_t ZPAuthConfig::outOfTouchDeauthorizeMins() const {
  auto p = policy();
  return p ? p->outOfTouchDeauthorizeMins() : 0;
}

int32_t ZPAuthConfig::outOfTouchRetireMins() const {
  auto p = policy();
  return p ? p->outOfTouchRetireMins() : 0;
}

uint64_t ZPAuthConfig::lastSuccessfulCheckinSSE() const {
  auto p = policy();
  return p ? p->lastSuccessfulCheckinSse() : 0;
}

uint64_t ZPAuthConfig::lastCheckinAttemptSSE() const {
  auto p = policy();
  return p ? p->lastCheckinAttemptSse() : 0;
}

bool ZPAuthConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  // This check has to come first, because the cast below does not verify the type itself.
  if (!comparableTo(other)) return false;
  auto o = std::static_pointer_cast<ZPAuthConfig>(other);
  return authState() == o->authState() && authMessage() == o->authMessage();
}

void ZPAuthConfig::notifyApp() {
  // The auth callback is required of every host, so a delegate without it is left alone
  // rather than marked unsupported.
  if (!delegateAnswering(kSelAuthStateChanged)) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Notifying app of new auth state and/or auth message");
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Auth state is %@", authStateName(authState()));
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Auth message is %@", authMessage());
  // The shared pointer keeps this object alive until the posted callback runs, which is when state
  // and message are read for the host.
  auto self = std::static_pointer_cast<ZPAuthConfig>(shared_from_this());
  postDelegateCallback(kSelAuthStateChanged, [self](ZPPolicyDelegate& d) {
    d.zephraAuthStateChangedToWithMessage(self->authState(), self->authMessage());
  });
}

void ZPAuthConfig::notifyInternally() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Auth state is %@", "-[ZPAuthConfig notifyInternally]",
                            authStateName(authState()));
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Auth message is %@", "-[ZPAuthConfig notifyInternally]",
                            authMessage());
  auto hooks = ZPConfigurationHooks::current();
  // The hook is called directly rather than posted, so the reaction has run by the time this
  // returns. An unset hook is skipped.
  if (hooks.authConfigChangedTo) hooks.authConfigChangedTo(std::static_pointer_cast<ZPAuthConfig>(shared_from_this()));
}

}  // namespace zephra
