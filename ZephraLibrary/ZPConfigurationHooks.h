// What the configuration store and the policy classes need of the parts built around them:
// the host's delegate (reached through the facade), the core's reactions to new policies,
// the core's own store and the alternative HTTP stack.
//
// The store and the policy classes are built before the facade and the core, so they reach
// those through settable hooks. The facade and the core install them once they exist; every
// hook left empty does nothing (and an empty `currentDelegate` means "no facade"). Tests
// install small stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ZPPolicyTypes.h"
#include "platform/foundation/PropertyList.h"

namespace zephra {

class PBZPTunnelingPolicy;
class ZPAppConfigurations;
class ZPAuthConfig;
class ZPPasscodeConfig;

// The policy callbacks of the host's delegate, as the policy classes send them. The facade
// adapts its current delegate to this interface and supplies the facade itself as the first
// argument of every callback. `respondsToSelector` answers for the selectors written as the
// delegate protocol names them ("zephra:printPolicyChangedTo:").
class ZPPolicyDelegate {
 public:
  virtual ~ZPPolicyDelegate() = default;
  virtual bool respondsToSelector(std::string_view selector) const = 0;

  // Required.
  virtual void zephraAuthStateChangedToWithMessage(ZPAuthState state, const std::string& message) = 0;
  // Optional: sent only when respondsToSelector answers their selector.
  virtual void zephraManagedPolicyChangedTo(ZPManagedPolicy policy) {}
  virtual void zephraConfigChangedTo(const platform::PropertyList::Dictionary& config) {}
  virtual void zephraOpenInPolicyChangedToWhitelist(ZPOpenInPolicy policy,
                                                     const std::set<std::string>& whitelist) {}
  virtual void zephraPasteboardPolicyChangedTo(ZPPasteboardPolicy policy) {}
  virtual void zephraPrintPolicyChangedTo(ZPPrintPolicy policy) {}
  virtual void zephraSecureFileIOPolicyChangedTo(ZPSecureFileIOPolicy policy) {}
};

// The delegate callback selectors the policy classes send.
inline constexpr std::string_view kSelAuthStateChanged = "zephra:authStateChangedTo:withMessage:";
inline constexpr std::string_view kSelManagedPolicyChanged = "zephra:managedPolicyChangedTo:";
inline constexpr std::string_view kSelConfigChanged = "zephra:configChangedTo:";
inline constexpr std::string_view kSelOpenInPolicyChanged = "zephra:openInPolicyChangedTo:whitelist:";
inline constexpr std::string_view kSelPasteboardPolicyChanged = "zephra:pasteboardPolicyChangedTo:";
inline constexpr std::string_view kSelPrintPolicyChanged = "zephra:printPolicyChangedTo:";
inline constexpr std::string_view kSelSecureFileIOPolicyChanged = "zephra:secureFileIOPolicyChangedTo:";

struct ZPConfigurationHooks {
  // The facade's current delegate, adapted; null while there is no facade or no delegate.
  std::function<std::shared_ptr<ZPPolicyDelegate>()> currentDelegate;
  // The core's configuration store (`configurations` of the core); null while there is no core.
  std::function<std::shared_ptr<ZPAppConfigurations>()> coreConfigurations;
  // The core's reactions to a new auth and passcode configuration.
  std::function<void(const std::shared_ptr<ZPAuthConfig>&)> authConfigChangedTo;
  std::function<void(const std::shared_ptr<ZPPasscodeConfig>&)> passcodeConfigChangedTo;
  // The alternative HTTP stack's policy hand-over; does nothing when the stack is absent.
  std::function<void(const std::shared_ptr<const PBZPTunnelingPolicy>&)> alternativeStackSetupPolicy;

  // The hooks in force (a copy, so a caller never races an install).
  static ZPConfigurationHooks current();
  static void install(ZPConfigurationHooks hooks);
  // Back to all-empty hooks.
  static void reset();
};

// Posts a block to the main queue that, when it runs, looks the host's delegate up again and
// sends it the callback only when that delegate still answers `selector` (a delegate swapped
// in between that does not answer is left alone).
void postDelegateCallback(std::string_view selector, std::function<void(ZPPolicyDelegate&)> send);

// The host's current delegate when it answers `selector`, else null.
std::shared_ptr<ZPPolicyDelegate> delegateAnswering(std::string_view selector);

// notifyApp of the policy classes with an optional callback: when the host's delegate answers
// `selector`, logs `notifying` at Verbose, runs `logValue` (the Debug lines of the value) and
// posts `send`; otherwise logs `unsupported` at Verbose and marks the configuration of
// `typeId` unsupported in the core's store.
void notifyAppOrMarkUnsupported(int32_t typeId, std::string_view selector, const char* notifying,
                                const char* unsupported, const std::function<void()>& logValue,
                                std::function<void(ZPPolicyDelegate&)> send);

}  // namespace zephra
