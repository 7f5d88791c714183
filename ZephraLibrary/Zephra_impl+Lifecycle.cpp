// The core's reactions: to the application's lifecycle events (through the delegate proxy),
// to inactivity (from the activity logger), to policy changes, and to Guided Access; the
// user-authentication flow that unlocks the keys locally, through a wrapper's passcode
// extension or, failing both, through a check-in; and the small operations behind the
// facade's wrapper and networking calls.
#include <cstdint>

#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "NSData+Keychain.h"
#include "ZPActivityLogger.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "ZPAppAnalytics.h"
#include "ZPAppConfigurations.h"
#include "ZPAppIcon.h"
#include "ZPAppInterfaceBus.h"
#include "ZPAppReports.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "platform/foundation/Dispatch.h"
#include "platform/security/LocalAuthentication.h"
#include "platform/uikit/UIAccessibility.h"
#include "schema/Zephra.pb.h"

namespace zephra {

namespace {

constexpr const char* kAuthenticationFailedMessage = "Failed to authenticate user.";

// The keychain probe: an item that can only be stored on a device with a passcode.
constexpr const char* kProbeService = "AccessControlService";
constexpr const char* kProbeAccount = "AccessControlAccount";

constexpr int64_t kPasscodeRequired = 1;
// Compared with currentAuthMechanism(). With this mechanism the secure-services keys are kept in
// the keychain and the app may prompt by itself; canAppDisplayExtension() refuses for the same
// value, so the two ways of asking exclude each other.
constexpr int64_t kDeviceAuthenticationMechanism = 1;

bool isApplicationActive() {
  return platform::UIApplication::sharedApplication()->applicationState() == platform::UIApplicationStateActive;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle handlers

void Zephra_impl::applicationDidBecomeActive(platform::UIApplication& /*application*/) {
  std::scoped_lock lock(lock_);
  // The configurations are read before anything below uses them: the activity logger takes its
  // settings from the passcode policy, and updateCheckinTimer() takes its interval from the auth
  // policy.
  if (appAnalytics_) appAnalytics_->beginSession();
  readConfigurations();
  if (auto passcode = configurations_ ? configurations_->getConfiguration<ZPPasscodeConfig>() : nullptr) {
    updateActivityLoggerWithPasscodeConfig(passcode);
    if (passcode->passcodeRequirement() == kPasscodeRequired) ZPActivityLogger::sharedInstance()->start();
  }
  // Until a check-in has succeeded, an earlier failed attempt must not hold back the next one.
  // With an interval of 300 s and an attempt 60 s ago, the timer would wait another 240 s. With
  // the local time at 0, and no attempt recorded in the policy either,
  // calculateNextCheckinTimeFromAuthConfig() returns the distant past and the check-in is due at
  // once.
  if (lastSuccessfulCheckinSSE() == 0) setLocalLastCheckinAttemptSSE(0);
  updateCheckinTimer();
}

void Zephra_impl::applicationWillResignActive(platform::UIApplication& /*application*/) {
  // generateReports() below takes lock_ again on this thread, so lock_ has to be re-entrant.
  std::scoped_lock lock(lock_);
  // The order matters: the session is ended and saved first, so that the payload from
  // generateReports() can include it. The kept reports are reset only when writeReports() returns
  // true; otherwise they stay for the next payload.
  if (appAnalytics_) appAnalytics_->endSession();
  if (reports_) reports_->saveReports();
  if (appInterfaceBus_) handOverReports(appInterfaceBus_->writeReports(generateReports()));
  // No check-in is started while the app is inactive. applicationDidBecomeActive() works out the
  // delay afresh and arms a new timer.
  cancelCheckinTimer();
  cancelUpdateLogLevelTimer();
  // Mirrors the start in applicationDidBecomeActive(): the logger is paused only under a policy
  // that requires a passcode.
  auto passcode = configurations_ ? configurations_->getConfiguration<ZPPasscodeConfig>() : nullptr;
  if (passcode && passcode->passcodeRequirement() == kPasscodeRequired) ZPActivityLogger::sharedInstance()->pause();
}

void Zephra_impl::applicationDidEnterBackground(platform::UIApplication& /*application*/) {
  std::scoped_lock lock(lock_);
  if (appInterfaceBus_) appInterfaceBus_->didEnterBackground();
  // A failed prompt leaves this flag set, and while it is set both updateCheckinTimer() and
  // promptForAuthentication() return early. Clearing it here is what lets the user be asked again
  // on the next return to the app.
  promptedForAuthentication = false;
  // Read when the answer to a prompt arrives: a failure is not announced while the app is in the
  // background.
  applicationDidEnterBackgroundFlag = true;
}

void Zephra_impl::applicationWillEnterForeground(platform::UIApplication& /*application*/) {
  std::scoped_lock lock(lock_);
  applicationDidEnterBackgroundFlag = false;
}

void Zephra_impl::applicationWillTerminate(platform::UIApplication& application) {
  // Ends the session, writes the reports and cancels the timers as for any loss of focus. That
  // handler takes lock_ itself and has released it by the time the cleanup hook runs; the hook is
  // optional.
  applicationWillResignActive(application);
  if (auto cleanup = ZPCoreSeams::current().urlProtocolHelperCleanup) cleanup();
}

// ---------------------------------------------------------------------------------------------
// Inactivity and user authentication

void Zephra_impl::detectedInactivity(const std::shared_ptr<ZPActivityLogger>& /*logger*/) {
  std::scoped_lock lock(lock_);
  auto auth = configurations_ ? configurations_->getConfiguration<ZPAuthConfig>() : nullptr;
  // Only an authorized app has something to protect by a challenge. In other states the keys are
  // left as they are, and a missing policy counts as not authorized.
  if (!auth || auth->authState() != ZPAUTHSTATE_AUTHORIZED) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) App is not in authorized state. Not prompting for passcode.",
                              __func__);
    return;
  }
  auto passcode = configurations_->getConfiguration<ZPPasscodeConfig>();
  if (!passcode || passcode->passcodeRequirement() != kPasscodeRequired) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "User was inactive; triggering passcode challenge");
  auto keymaster = ZPKeymaster::sharedInstance();
  // The extension is used only by a wrapped app whose keys are still unlocked and whose user is
  // logged in. If the keys are already locked, the challenge goes through
  // promptForAuthentication() instead.
  if (wrapperVersion_ && !keymaster->isLocked() && appInterfaceBus_ && appInterfaceBus_->canAppDisplayExtension() &&
      !appInterfaceBus_->isUserLoggedOut()) {
    keymaster->lock();
    appInterfaceBus_->authenticateUser();
    return;
  }
  // Locking comes before the prompt and does not depend on it: if promptForAuthentication()
  // returns early, for instance because the app is inactive, the keys stay locked.
  keymaster->lock();
  promptForAuthentication();
}

void Zephra_impl::updateAuthenticationMechanism() {
  auto passcode = configurations_ ? configurations_->getConfiguration<ZPPasscodeConfig>() : nullptr;
  auto keymaster = ZPKeymaster::sharedInstance();
  // The keychain copy exists for the device's own authentication. If the policy is missing, names
  // another mechanism, or the device cannot authenticate its user, the copy is removed, and
  // canPromptForAuthentication() then has nothing to unlock with.
  if (passcode && passcode->currentAuthMechanism() == kDeviceAuthenticationMechanism &&
      deviceHasTouchIdOrDevicePasscode()) {
    keymaster->storeSecureServicesKeysInKeychain();
  } else {
    keymaster->removeSecureServicesKeysFromKeychain();
  }
}

bool Zephra_impl::deviceHasTouchIdOrDevicePasscode() {
  platform::security::LAContext context;
  std::optional<platform::Error> error;
  if (context.canEvaluatePolicy(platform::security::LAPolicyDeviceOwnerAuthenticationWithBiometrics, &error)) {
    return true;
  }
  // Only "not enrolled" leads on to the passcode probe. Any other error, or a refusal without an
  // error, answers false without touching the keychain.
  if (!error || error->code != platform::security::LAErrorBiometryNotEnrolled) return false;
  // No biometrics: whether the device has a passcode shows in whether the probe can be stored.
  const platform::Data probe = {0xDD, 0xCC, 0xBB, 0xAA};
  return nvzpStoreInKeychainWithServiceAccountAccessibility(
      probe, kProbeService, kProbeAccount, platform::security::kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly, true);
}

bool Zephra_impl::canPromptForAuthentication() {
  // The policy is tested first because deviceHasTouchIdOrDevicePasscode() may write a probe item
  // to the keychain; under another mechanism that write is avoided.
  auto passcode = configurations_ ? configurations_->getConfiguration<ZPPasscodeConfig>() : nullptr;
  if (!passcode || passcode->currentAuthMechanism() != kDeviceAuthenticationMechanism) return false;
  if (!deviceHasTouchIdOrDevicePasscode()) return false;
  if (!ZPKeymaster::sharedInstance()->hasSecureServicesKeysInKeychain()) return false;
  return appInterfaceBus_ && !appInterfaceBus_->isUserLoggedOut();
}

void Zephra_impl::promptForAuthentication() {
  if (promptedForAuthentication) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Already prompted for user authentication. Skipping.");
    return;
  }
  // A prompt over an inactive app would be answered by nobody.
  if (!isApplicationActive()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Application not active. Skipping user authentication prompt.");
    return;
  }
  // The management client asks for the passcode instead.
  if (!canPromptForAuthentication()) {
    // Neither waits for the result nor forces the check-in. promptedForAuthentication stays false
    // on this path, so later check-ins are not held back.
    checkinWaitingForResultForce(false, false);
    return;
  }
  // The app resigns active while the system prompt covers it.
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Prompting for user authentication.");
  // Set before the keychain is asked, since the answer comes later: until then
  // updateCheckinTimer() starts no check-in and a second call here shows no second prompt.
  promptedForAuthentication = true;
  applicationWillResignActiveForZephra();
  // The prompt may outlive the core. Both callbacks hold only a weak pointer, and an answer that
  // arrives after the core is gone is dropped.
  std::weak_ptr<Zephra_impl> weak = weak_from_this();
  ZPKeymaster::sharedInstance()->unlockWithSecureServicesKeysFromKeychain([weak](bool success) {
    // The answer arrives on a global queue; the state it changes belongs to the main thread,
    // where the lifecycle handlers read it under the core's lock.
    platform::dispatch::mainAsync([weak, success] {
      auto self = weak.lock();
      if (!self) return;
      std::scoped_lock lock(self->lock_);
      // Undoes applicationWillResignActiveForZephra() whatever the answer was, so the pair stays
      // balanced after a failure too.
      self->applicationDidBecomeActiveFromZephra();
      if (success) {
        // Unlocking counts as user activity, so the idle time from before the prompt does not
        // carry over into a new challenge.
        ZPActivityLogger::sharedInstance()->updateActivityToCurrentTime();
        self->promptedForAuthentication = false;
      } else {
        ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, kAuthenticationFailedMessage);
        // Stays prompted until the app enters the background.
        if (!self->applicationDidEnterBackgroundFlag && self->appInterfaceBus_) {
          self->appInterfaceBus_->displayMessage(kAuthenticationFailedMessage);
        }
      }
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Done with user authentication.");
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The passcode extension of a wrapper

bool Zephra_impl::isPasscodeExtensionActive() {
  // updateCheckinTimer() asks this when the keys are locked and no local prompt is possible: while
  // the extension is up, it does not start a check-in over it.
  if (!wrapperVersion_) return false;
  auto capabilities = configurations_ ? configurations_->getConfiguration<ZPAgentCapabilitiesConfig>() : nullptr;
  if (!capabilities || (capabilities->capabilities() & PBZPAgentCapabilityPasscodeExtension) == 0) return false;
  // The extension methods belong to a private delegate interface. An ordinary delegate fails the
  // cast, and one that implements only part of the interface is caught by the selector test; both
  // answer false.
  auto delegate = std::dynamic_pointer_cast<ZephraDelegatePrivate>(zephraDelegate());
  return delegate && delegate->respondsToSelector(kSelIsPasscodeExtensionActive) &&
         delegate->isPasscodeExtensionActive();
}

bool Zephra_impl::canAppDisplayExtension() {
  if (!wrapperVersion_) return false;
  auto passcode = configurations_ ? configurations_->getConfiguration<ZPPasscodeConfig>() : nullptr;
  // Device authentication takes precedence: the system prompt is used then, not the extension.
  if (passcode && passcode->currentAuthMechanism() == kDeviceAuthenticationMechanism) return false;
  auto capabilities = configurations_ ? configurations_->getConfiguration<ZPAgentCapabilitiesConfig>() : nullptr;
  if (!capabilities || (capabilities->capabilities() & PBZPAgentCapabilityPasscodeExtension) == 0) return false;
  auto delegate = std::dynamic_pointer_cast<ZephraDelegatePrivate>(zephraDelegate());
  return delegate && delegate->respondsToSelector(kSelCanAppDisplayPasscodeExtension) &&
         delegate->canAppDisplayPasscodeExtension();
}

void Zephra_impl::authenticateUser() {
  if (!wrapperVersion_) return;
  auto delegate = std::dynamic_pointer_cast<ZephraDelegatePrivate>(zephraDelegate());
  if (!delegate || !delegate->respondsToSelector(kSelAuthenticateUser)) return;
  // Paused only once the delegate is known to take the request; on the early returns above the
  // logger is left alone.
  ZPActivityLogger::sharedInstance()->pause();
  delegate->authenticateUser();
}

std::optional<platform::PropertyList::Dictionary> Zephra_impl::getAppInfo() {
  // Each entry is added only when its source has a value, so callers must expect missing keys. The
  // result itself is always a dictionary, at worst an empty one.
  platform::PropertyList::Dictionary info;
  if (auto key = ZPActivityLogger::sharedInstance()->activityPasteboardKey()) {
    info.emplace("ActivityPasteboardKey", platform::PropertyList(std::move(*key)));
  }
  if (auto icon = ZPAppIcon::getAppIconData()) info.emplace("AppIconData", platform::PropertyList(std::move(*icon)));
  auto capabilities = configurations_ ? configurations_->getConfiguration<ZPAgentCapabilitiesConfig>() : nullptr;
  auto capabilitiesPB = capabilities ? capabilities->agentCapabilitiesPolicyPB() : nullptr;
  if (capabilitiesPB && capabilitiesPB->hasPasscodeExtensionId()) {
    info.emplace("PasscodeExtensionBundleId", platform::PropertyList(capabilitiesPB->passcodeExtensionId()));
  }
  if (appInterfaceBus_) {
    if (auto fk = appInterfaceBus_->getPasscodeExtensionFK()) {
      info.emplace("PasscodeExtFKData", platform::PropertyList(std::move(*fk)));
    }
  }
  return info;
}

void Zephra_impl::postPasscodeExtensionResult(const std::optional<platform::PropertyList::Dictionary>& result) {
  if (appInterfaceBus_) appInterfaceBus_->postPasscodeExtensionResult(result);
}

// ---------------------------------------------------------------------------------------------
// Policy reactions

void Zephra_impl::passcodeConfigChangedTo(const std::shared_ptr<ZPPasscodeConfig>& config) {
  // Reads the passcode policy from configurations_, not from the argument, so the store must
  // already hold the new policy when this is called. The state is reported as applied only after
  // both updates.
  updateAuthenticationMechanism();
  updateActivityLoggerWithPasscodeConfig(config);
  if (configurations_) {
    configurations_->setConfigurationStateMessageForConfigurationOfType(PBZPConfigurationStateApplied, std::nullopt,
                                                                         ZPPasscodeConfig::classTypeID());
  }
}

void Zephra_impl::authConfigChangedTo(const std::shared_ptr<ZPAuthConfig>& config) {
  if (!config) return;
  const ZPAuthState state = config->authState();
  // Locking alone would not be enough: with a copy left in the keychain, the user could unlock the
  // keys again through the local prompt.
  if (state == ZPAUTHSTATE_UNAUTHORIZED || state == ZPAUTHSTATE_RETIRED) {
    auto keymaster = ZPKeymaster::sharedInstance();
    keymaster->lock();
    keymaster->removeSecureServicesKeysFromKeychain();
  }
  if (state == ZPAUTHSTATE_RETIRED) {
    ZPLog::disableLoggingToFile();
    ZPLog::deleteLogFiles();
  }
}

// ---------------------------------------------------------------------------------------------
// Guided Access

void Zephra_impl::checkinFailedDueToGuidedAccess() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "A checkin attempt failed due to Guided Access. Unauthorizing the app.");
  // The stored policy, not the guarded getter: this also runs before readiness.
  auto auth = configurations_ ? configurations_->getConfiguration<ZPAuthConfig>() : nullptr;
  // Retirement is final here: a retired app is not moved back to merely unauthorized, and no
  // observer is registered for it.
  if (auth && auth->authState() == ZPAUTHSTATE_RETIRED) return;
  if (configurations_) configurations_->unauthorizeDueToGuidedAccess();
  // One registration, however many attempts fail before Guided Access is switched off.
  if (guidedAccessObserver) return;
  std::weak_ptr<Zephra_impl> weak = weak_from_this();
  guidedAccessObserver = platform::UIApplication::sharedApplication()->notificationCenter().addObserverForName(
      std::string(platform::UIAccessibilityGuidedAccessStatusDidChangeNotification), nullptr,
      [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->guidedAccessChanged();
      });
}

void Zephra_impl::guidedAccessChanged() {
  // The notification comes for switching on as well as off; only switching off makes a new attempt
  // worthwhile.
  if (platform::UIAccessibilityIsGuidedAccessEnabled()) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Guided Access mode disabled. Checking in again.");
  // Unregistered before the new attempt. If that attempt meets Guided Access again,
  // checkinFailedDueToGuidedAccess() finds no observer and can register a fresh one.
  if (guidedAccessObserver) {
    platform::UIApplication::sharedApplication()->notificationCenter().removeObserver(guidedAccessObserver);
    guidedAccessObserver = {};
  }
  // Waits for the result because the failed attempt took the app's authorization away.
  checkinWaitingForResultForce(true, false);
}

// ---------------------------------------------------------------------------------------------
// Behind the facade

void Zephra_impl::displayMessage(const std::optional<std::string>& message) {
  std::scoped_lock lock(lock_);
  if (message && appInterfaceBus_) appInterfaceBus_->displayMessage(*message);
}

bool Zephra_impl::isReadyToTerminate() { return appInterfaceBus_ && appInterfaceBus_->isReadyToTerminate(); }

bool Zephra_impl::isCheckInRequested() { return appInterfaceBus_ && appInterfaceBus_->isCheckInRequested(); }

void Zephra_impl::willExit() {
  if (configurations_) configurations_->willExit();
}

bool Zephra_impl::isChromiumStackEnabled() {
  auto isEnabled = ZPCoreSeams::current().chromiumProtocolIsEnabled;
  return isEnabled && isEnabled();
}

void Zephra_impl::enableChromiumHTTPStack(bool enable) {
  // Kept as the default for configureChromiumHTTPStack(), which uses it when the managed
  // configuration has no entry for the stack. An entry there overrides this value the next time
  // that method runs.
  enableChromium = enable;
  if (auto setEnable = ZPCoreSeams::current().chromiumProtocolSetEnable) setEnable(enable);
}

void Zephra_impl::clearCookies() {
  if (auto clear = ZPCoreSeams::current().chromiumProtocolClearCookies) clear();
}

void Zephra_impl::useCachingForSecureURLRequests(bool use) {
  useCachingForURLRequests = use;
  if (auto enableCache = ZPCoreSeams::current().chromiumProtocolEnableCache) enableCache(use);
}

bool Zephra_impl::URLIsAllowed(const platform::URL& url) {
  // Without a hook installed the answer is false, so every URL counts as not allowed.
  auto allowed = ZPCoreSeams::current().URLIsAllowed;
  return allowed && allowed(url);
}

}  // namespace zephra
