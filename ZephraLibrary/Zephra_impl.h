// The library's core: its state, its creation (in a fixed order), start, stop, retire,
// readiness (the flag, the readiness condition and the ready block), the clean-ups of a first
// launch, the operation exchanges and the last-check-in-attempt record "LLCA".
//
// There is one core at a time on a device, made only by initWithDelegateWatchDelegateWrapperVersionSwizzledMethods
// under a lock on the class; sharedInstance() answers null until that has returned and again
// after stop. The core's public state is guarded by one re-entrant lock (lock()).
//
// The core calls the configuration store, the app-interface bus, the key master, the activity
// logger, the reports store, session analytics, the pasteboard exchange and the pasteboard
// routing directly: it is the bus's delegate (held weakly by the bus) and an observer of the
// key master, and it answers the store's hooks for the policy reactions. Only the work that
// belongs to the URL-loading components (the URL-loading protocols and client-certificate
// rules, the alternative-stack protocol, the URL-session exchanges, tunnelling diagnostics)
// goes through ZPCoreSeams. Check-in scheduling lives in Zephra_impl+Checkin.cpp; the lifecycle
// handlers, user authentication, the policy reactions and Guided Access in
// Zephra_impl+Lifecycle.cpp. The policy reads behind the
// facade, the host's acknowledgements and its derived keys go to the store and the key master.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ZPActivityLogger.h"
#include "ZPAppInterfaceBusDelegate.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPPolicyTypes.h"
#include "Zephra.h"
#include "platform/foundation/Condition.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIApplication.h"

namespace zephra {

class ZPActivityLogger;
class ZPAppAnalytics;
class ZPAppDelegateProxy;
class ZPAppReports;
class ZPAppInterfaceBus;
class ZPUIPasteboardProxy;
struct ZPConfigurationHooks;

class Zephra_impl : public ZPAppInterfaceBusDelegate,
                    public ZPActivityLoggerDelegate,
                    public ZPKeymasterObserver,
                    public std::enable_shared_from_this<Zephra_impl> {
 public:
  static constexpr const char* kLibraryVersion = "2.6.1.5";
  static constexpr const char* kReadyConditionName = "ZephraisReadyCondition";
  static constexpr const char* kFirstLaunchKey = "ZephraFirstLaunch";
  static constexpr const char* kFirstTimeCheckinKey = "ZephraFirstTimeCheckinKey";
  static constexpr const char* kLastCheckinAttemptService = "com.norvale.zephra.LastCheckinAttemptSSEKey";
  static constexpr const char* kLastCheckinAttemptFileName = "LLCA";
  static constexpr const char* kAppDataFolderName = "AppData";
  static constexpr const char* kResourcesBundleName = "ZephraResources.bundle";

  // ---- Class operations ----
  static std::string version();
  static bool isAppScheme(const std::optional<platform::URL>& url);
  static std::vector<std::string> zpPasteboardTypePrefixes();
  // Makes the core once (nothing when one exists). Raises "Zephra unable to start" when the
  // delegate fails its protocol check; nothing then refers to the half-made core.
  static void initWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
      const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate,
      const std::optional<std::string>& wrapperVersion,
      const std::optional<platform::PropertyList::Dictionary>& swizzledMethods);
  static std::shared_ptr<Zephra_impl> sharedInstance();

  // ---- Lifecycle ----
  void startWithLaunchOptions(const platform::UIApplicationLaunchOptions& launchOptions);
  void stop();
  void retire();

  // ---- Readiness ----
  bool isReady() const { return didNotifyZephraReadyState_.load(); }
  void notifyZephraReadyState();
  std::shared_ptr<platform::Condition> zephraisReadyCondition() const {
    std::scoped_lock lock(readyConditionMutex_);
    return readyCondition_;
  }

  // ---- The host's delegate (under the lock; the setter checks the protocol) ----
  std::shared_ptr<ZephraDelegate> zephraDelegate() const;
  void setZephraDelegate(const std::shared_ptr<ZephraDelegate>& delegate);
  std::shared_ptr<ZephraNetworkingDelegate> networkingDelegate() const;
  void setNetworkingDelegate(const std::shared_ptr<ZephraNetworkingDelegate>& delegate);

  // ---- Start helpers ----
  void readConfigurations();
  // Copies the policy's activity record name, key and inactivity timeout into the activity
  // logger; nothing for null.
  void updateActivityLoggerWithPasscodeConfig(const std::shared_ptr<ZPPasscodeConfig>& passcode);
  void swizzleSelectorsToZPImplementation(const std::optional<platform::PropertyList::Dictionary>& swizzledMethods);
  void swizzleSelectorsToOriginalImplementation();

  // ---- Settings and the last-check-in-attempt record ----
  bool firstTimeCheckin() const;
  void setFirstTimeCheckin(bool value);
  std::optional<std::string> localLastCheckinAttemptFilepath() const;
  std::optional<platform::Data> localLastCheckinAttemptKey() const;
  uint64_t localLastCheckinAttemptSSE() const;
  void setLocalLastCheckinAttemptSSE(uint64_t seconds);
  bool usingLegacySerialization() const { return usingLegacySerialization_.load(); }
  void setUsingLegacySerialization(bool legacy) { usingLegacySerialization_ = legacy; }

  // ---- The bus's delegate (main thread) ----
  void receiveConfigurations(const std::optional<platform::Data>& configurations) override;
  void receiveAKSK(const platform::Data& ak, const platform::Data& sk) override;
  void receiveFK(const platform::Data& fk) override;
  bool canAppDisplayExtension() override;
  void authenticateUser() override;
  void doCheckinWaitingForResultForce(bool waiting, bool force) override;
  void applicationWillFlipToAgent() override;

  // ---- The key master's news (any thread) ----
  void zpkeymasterIsLockedChangedTo(bool isLocked) override;
  // The first-unlock key arrived: the record "LLCA" and the stores move to their sealed files.
  void firstUnlocked() override;

  // ---- Policy reactions (from the policy classes, through the store's hooks) ----
  void authConfigChangedTo(const std::shared_ptr<ZPAuthConfig>& config);
  void passcodeConfigChangedTo(const std::shared_ptr<ZPPasscodeConfig>& config);
  // Sets the store's hooks for these reactions, which reach whichever core is current when
  // they run. Creation installs them; the facade adds them to every set of hooks it installs,
  // so that no install drops them.
  static void addConfigurationHooks(ZPConfigurationHooks& hooks);

  // ---- Host callbacks: sent on the main thread (called elsewhere, they re-send themselves
  // there and return at once) ----
  void applicationWillResignActiveForZephra();
  void applicationDidBecomeActiveFromZephra();

  // ---- Lifecycle handlers (from the delegate proxy) and the core's other operations ----
  bool applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& application, const platform::URL& url,
                                                     const std::optional<std::string>& sourceApplication,
                                                     const std::any& annotation);
  void applicationDidBecomeActive(platform::UIApplication& application);
  void applicationWillResignActive(platform::UIApplication& application);
  void applicationDidEnterBackground(platform::UIApplication& application);
  void applicationWillEnterForeground(platform::UIApplication& application);
  void applicationWillTerminate(platform::UIApplication& application);
  void sendEvent(const std::shared_ptr<platform::UIEvent>& event);
  void cleanupAfterLateInit();
  void cancelCheckinTimer();
  void cancelUpdateLogLevelTimer();
  // The facade's wrapper and networking calls (the alternative stack is reached by class).
  void displayMessage(const std::optional<std::string>& message);
  bool isReadyToTerminate();
  bool isCheckInRequested();
  void willExit();
  std::optional<platform::PropertyList::Dictionary> getAppInfo();
  void postPasscodeExtensionResult(const std::optional<platform::PropertyList::Dictionary>& result);
  bool isChromiumStackEnabled();
  void enableChromiumHTTPStack(bool enable);
  void clearCookies();
  void useCachingForSecureURLRequests(bool use);
  bool URLIsAllowed(const platform::URL& url);

  // ---- Check-in scheduling (main thread) ----
  // The check-in decision: at start, on become-active and when the check-in timer fires.
  void updateCheckinTimer();
  void checkinTimerFired();
  // Wall seconds since 1970 of the next check-in; the distant past when none was ever tried.
  double calculateNextCheckinTimeFromAuthConfig(const std::shared_ptr<ZPAuthConfig>& auth);
  // One attempt; records its time first (except under Guided Access without a wrapper).
  void checkinWaitingForResultForce(bool waiting, bool force);
  // Past an out-of-touch limit; `retire` (may be null) says whether it was the retire limit.
  bool isOutOfTouch(bool* retire);
  void setPrivateReport(const std::optional<platform::PropertyList::Dictionary>& report);
  // The serialized reports of the payload; nothing when there is none to send.
  std::optional<platform::Data> generatePrivateReport();
  platform::Data generateAppVersionReport();
  // The payload: a binary property list array of serialized reports; nothing outside legacy
  // mode without a first-unlock key, or when the encoding fails. The kept reports are not reset
  // by it: handOverReports does that once the bus has sealed the payload for the client.
  std::optional<platform::Data> generateReports();
  void handOverReports(bool sealedForClient);
  void configureLogLevel();
  void updateLogLevelTimerFired();
  void configureChromiumHTTPStack();

  // ---- User authentication, inactivity and Guided Access ----
  void detectedInactivity(const std::shared_ptr<ZPActivityLogger>& logger) override;
  void updateAuthenticationMechanism();
  bool deviceHasTouchIdOrDevicePasscode();
  bool canPromptForAuthentication();
  void promptForAuthentication();
  bool isPasscodeExtensionActive();
  void checkinFailedDueToGuidedAccess();
  void guidedAccessChanged();

  // ---- Guarded policy reads: each takes the lock and, before readiness, raises
  // "ZPPropertyAccessException" naming itself (the lock is released as it leaves). They answer
  // the stored policy's value, or 0 / nothing when the store holds no policy of that type.
  void checkFirstUnlock(const char* operation) const;
  ZPManagedPolicy managedPolicy();
  ZPAuthState authState();
  std::optional<std::string> authMessage();
  // The app configuration without the library's own keys.
  std::optional<platform::PropertyList::Dictionary> config();
  ZPOpenInPolicy openInPolicy();
  std::optional<std::set<std::string>> openInWhitelist();
  ZPPasteboardPolicy pasteboardPolicy();
  ZPPrintPolicy printPolicy();
  ZPSecureFileIOPolicy secureFileIOPolicy();
  std::shared_ptr<ZPTunnelingConfig> zpTunnelingConfigForAssistdesk();
  // Not guarded: available exactly while the key master is unlocked.
  ZPSecureServicesAvailability secureServicesAvailability();

  // ---- The host's acknowledgements: under the lock, recorded with the policy of their type
  // once the library is ready, dropped before. The auth state cannot be refused: a
  // ZPPOLICY_UNSUPPORTED for it is logged and not recorded.
  void authStateAppliedMessage(ZPPolicyState state, const std::string& message);
  void configAppliedMessage(ZPPolicyState state, const std::string& message);
  void openInPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void pasteboardPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void printPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void secureFileIOPolicyAppliedMessage(ZPPolicyState state, const std::string& message);

  // ---- The host's derived keys: 32 bytes of HMAC-SHA256 under the key master's app or shared
  // key over the build's derivation prefix followed by the index (up to its first zero byte),
  // written into `key`. Errors (ZPErrorDomain, no user information): 1 while the key master is
  // locked or when the derivation fails (the buffer is then not to be used), 6 for a null
  // buffer or a missing index. The lock state is tested first.
  std::optional<platform::Error> derivedAppKeyWithIndex(uint8_t* key, const std::optional<std::string>& index);
  std::optional<platform::Error> derivedSharedKeyWithIndex(uint8_t* key, const std::optional<std::string>& index);
  // The derivation prefix in force (a build setting).
  static std::string_view derivedKeyPrefix();

  // ---- Pasteboard routing and tunnelling diagnostics ----
  std::shared_ptr<ZPUIPasteboardProxy> proxyForPasteboard(const std::shared_ptr<platform::UIPasteboard>& pasteboard);
  // Starts a diagnostic run for `url`; its number, or 0 (logged) when none could be started.
  int64_t diagnoseTunnelingForURLResultHandler(const platform::URL& url, ZPTunnelingDiagnosticsResultHandler handler);

  // ---- Fields ----
  std::recursive_mutex& lock() const { return lock_; }
  bool watchDelegate() const { return watchDelegate_; }
  const std::optional<std::string>& wrapperVersion() const { return wrapperVersion_; }
  std::shared_ptr<ZPAppConfigurations> configurations() const { return configurations_; }
  std::shared_ptr<ZPAppReports> reports() const { return reports_; }
  std::shared_ptr<ZPAppInterfaceBus> appInterfaceBus() const { return appInterfaceBus_; }
  std::shared_ptr<ZPAppAnalytics> appAnalytics() const { return appAnalytics_; }
  std::shared_ptr<ZPAppDelegateProxy> appDelegateProxy() const;
  bool isStarted() const { return started_; }

  std::shared_ptr<platform::Timer> checkinTimer;
  std::shared_ptr<platform::Timer> updateLogLevelTimer;
  std::optional<platform::PropertyList::Dictionary> privateReport;
  std::atomic<bool> useCachingForURLRequests{false};
  std::atomic<bool> promptedForAuthentication{false};
  std::atomic<bool> enableChromium{false};
  std::atomic<bool> applicationDidEnterBackgroundFlag{false};
  // The registration for Guided Access changes, from a check-in it stopped until it is off.
  platform::NotificationObserverToken guidedAccessObserver;

  Zephra_impl(const Zephra_impl&) = delete;
  Zephra_impl& operator=(const Zephra_impl&) = delete;
  ~Zephra_impl();

 private:
  struct Private {};

 public:
  explicit Zephra_impl(Private);

 private:
  // The designated initializer's steps; may raise (the delegate check).
  void initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
      const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate,
      const std::optional<std::string>& wrapperVersion,
      const std::optional<platform::PropertyList::Dictionary>& swizzledMethods);
  void runReadyBlock();
  // Records the host's state for a policy type id (100 ... 110); see the acknowledgements.
  void policyAppliedMessage(int32_t typeId, ZPPolicyState state, const std::string& message);
  std::optional<platform::Error> derivedKeyWithIndex(bool shared, uint8_t* key, const std::optional<std::string>& index);
  // The stored auth policy's last successful check-in (0 without an auth policy).
  uint64_t lastSuccessfulCheckinSSE() const;
  // The bus's handling of a URL from another app; a URL the bus takes before any successful
  // check-in unauthorizes the app.
  bool handleURLFromSourceApplication(const platform::URL& url, const std::optional<std::string>& sourceApplication);

  static std::mutex& classLock();
  static std::shared_ptr<Zephra_impl>& singleton();

  mutable std::recursive_mutex lock_;
  std::atomic<bool> usingLegacySerialization_{false};
  // The last check-in attempt, while it cannot be sealed into "LLCA" (no first-unlock key yet).
  std::optional<uint64_t> unsavedLastCheckinAttemptSSE_;
  std::weak_ptr<ZephraDelegate> zephraDelegate_;
  std::shared_ptr<ZPAppDelegateProxy> appDelegateProxy_;
  bool watchDelegate_ = false;
  std::shared_ptr<ZPAppConfigurations> configurations_;
  std::optional<std::string> wrapperVersion_;
  std::shared_ptr<ZPAppReports> reports_;
  std::shared_ptr<ZPAppInterfaceBus> appInterfaceBus_;
  std::atomic<bool> didNotifyZephraReadyState_{false};
  std::shared_ptr<ZPAppAnalytics> appAnalytics_;
  // A plain lock, not std::atomic<std::shared_ptr>: the standard library in use releases its
  // internal lock of that type with relaxed order after a load, so a load racing with stop's
  // exchange is a data race.
  mutable std::mutex readyConditionMutex_;
  std::shared_ptr<platform::Condition> readyCondition_;
  std::weak_ptr<ZephraNetworkingDelegate> networkingDelegate_;
  bool started_ = false;
};

// The protocol check of the delegate: true when the object claims the protocol or its C++
// type (its class) adopts it.
bool zephraDelegateConformsToProtocol(const ZephraDelegate& delegate, std::string_view protocol);

}  // namespace zephra
