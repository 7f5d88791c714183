// The passcode policy class.
#include "ZPPasscodeConfig.h"

#include "ZPConfigurationHooks.h"

namespace zephra {

// Reads the passcode policy, keeps the authentication mechanism beside it and passes changes to an
// internal hook. The mechanism is worked out in willKeep, becomes current in didKeepLocked and is
// read under the mutex, whereas the other values come straight from the policy on each call.
std::shared_ptr<const PBZPPasscodePolicy> ZPPasscodeConfig::defaultExtension() {
  return PBZPPasscodePolicy::builder()->build();
}

void ZPPasscodeConfig::willKeep(const std::shared_ptr<const PBZPConfiguration>&,
                                const std::shared_ptr<const PBZPPasscodePolicy>& policy) {
  // Only a mechanism of 1 is kept; an absent field or another number, such as 2, becomes 0.
  pendingMechanism_ = policy->hasCurrentAuthMechanism() && policy->currentAuthMechanism() == 1 ? 1 : 0;
}

int64_t ZPPasscodeConfig::passcodeRequirement() const {
  auto p = policy();
  // Any requirement other than 1 reads as 0, as does a missing policy.
  return p && p->required() == 1 ? 1 : 0;
}

int32_t ZPPasscodeConfig::inactivityTimeout() const {
  auto p = policy();
  return p ? p->inactivityTimeoutSecs() : 0;
}

std::optional<std::string> ZPPasscodeConfig::activityPasteboardName() const {
  auto p = policy();
  // An empty optional marks an absent field, which an empty string could not do; equivalence
  // depends on that difference.
  if (!p || !p->hasActivityPasteboardName()) return std::nullopt;
  return p->activityPasteboardName();
}

std::optional<platform::Data> ZPPasscodeConfig::activityPasteboardKey() const {
  auto p = policy();
  if (!p || !p->hasActivityPasteboardKey()) return std::nullopt;
  return p->activityPasteboardKey();
}

int64_t ZPPasscodeConfig::currentAuthMechanism() const {
  std::lock_guard<std::mutex> g(mutex_);
  return currentAuthMechanism_;
}

bool ZPPasscodeConfig::isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
  if (!comparableTo(other)) return false;
  auto o = std::static_pointer_cast<ZPPasscodeConfig>(other);
  auto name = activityPasteboardName(), otherName = o->activityPasteboardName();
  auto key = activityPasteboardKey(), otherKey = o->activityPasteboardKey();
  // A side without the activity record is never equivalent, not even to another without one.
  if (!name || !otherName || !key || !otherKey) return false;
  // The pointers have been checked by now, so values are compared, not just presence.
  return passcodeRequirement() == o->passcodeRequirement() && inactivityTimeout() == o->inactivityTimeout() &&
         currentAuthMechanism() == o->currentAuthMechanism() && *name == *otherName && *key == *otherKey;
}

void ZPPasscodeConfig::notifyInternally() {
  auto hooks = ZPConfigurationHooks::current();
  if (hooks.passcodeConfigChangedTo) {
    hooks.passcodeConfigChangedTo(std::static_pointer_cast<ZPPasscodeConfig>(shared_from_this()));
  }
}

}  // namespace zephra
