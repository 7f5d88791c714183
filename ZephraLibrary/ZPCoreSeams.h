// The core's hooks into the components built around it: the stores, the app-interface bus,
// check-in scheduling, the activity logger, the URL-loading protocols, the
// operation exchanges, session analytics, the core's reactions to application events and
// the policy reads behind the facade.
//
// The core (Zephra_impl) calls each step of its creation, start and stop through one of these
// hooks, so that the order of its steps stays in one place while each step's work lives with
// its component. A hook left empty does nothing and answers 0, false or nothing; a component
// installs its hooks when it is linked in (ZPCoreSeams::update), and tests install stand-ins
// that record the calls.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ZPPolicyTypes.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIApplication.h"

namespace zephra {

class Zephra_impl;
class ZPAppConfigurations;
class ZPAppReports;
class ZPAppAnalytics;
class ZPTunnelingConfig;
class ZPTunnelingDiagnosticResult;

// The passcode policy's settings that the activity logger takes.
struct ZPActivitySettings {
  std::optional<std::string> activityPasteboardName;
  std::optional<platform::Data> activityPasteboardKey;
  double maxInactivityDuration = 3600.0;
};

struct ZPCoreSeams {
  // ---- Stores (configuration store, reports store) ----
  std::function<void()> configurationsCleanOnFirstLaunch;  // +[ZPAppConfigurations cleanOnFirstLaunch]
  std::function<void()> reportsCleanOnFirstLaunch;         // +[ZPAppReports cleanOnFirstLaunch]
  std::function<std::shared_ptr<ZPAppConfigurations>()> makeConfigurations;
  std::function<std::shared_ptr<ZPAppReports>()> makeReports;
  // -[ZPAppConfigurations retireAtAppsRequest] / unauthorizeDueToBadFirstCheckinURL
  std::function<void(Zephra_impl&)> retireAtAppsRequest;
  std::function<void(Zephra_impl&)> unauthorizeDueToBadFirstCheckinURL;
  // The auth policy's lastSuccessfulCheckinSSE (0 without an auth policy).
  std::function<uint64_t(Zephra_impl&)> lastSuccessfulCheckinSSE;
  // The stored passcode policy's activity settings, nothing when the store holds none.
  std::function<std::optional<ZPActivitySettings>(Zephra_impl&)> passcodeActivitySettings;

  // ---- App-interface bus ----
  std::function<void()> busCleanOnFirstLaunch;  // +[ZPAppInterfaceBus cleanOnFirstLaunch]
  // Takes the bus singleton and makes the core its delegate (weakly); the hook with nullptr
  // clears the bus's delegate again.
  std::function<void(const std::shared_ptr<Zephra_impl>&)> busSetDelegate;
  std::function<void()> busReadConfigurations;
  // -handleURL:sourceApplication:; true when the bus took the URL as its own.
  std::function<bool(const platform::URL&, const std::string&)> busHandleURLSourceApplication;
  std::function<void()> busStop;
  std::function<bool(const platform::URL&)> isAppScheme;
  std::function<std::vector<std::string>()> zpPasteboardTypePrefixes;

  // ---- Check-in scheduling ----
  // The check-in decision (updateCheckinTimer). The core cancels its two timers itself.
  std::function<void(Zephra_impl&)> updateCheckinTimer;
  std::function<void(Zephra_impl&, const std::optional<platform::PropertyList::Dictionary>&)> setPrivateReport;

  // ---- Activity logger ----
  // Start step: the core becomes the logger's delegate, the logger the bus's activity delegate.
  std::function<void(const std::shared_ptr<Zephra_impl>&)> wireActivityLogger;
  std::function<void(const ZPActivitySettings&)> updateActivityLogger;
  std::function<void()> stopActivityLogger;
  std::function<void()> activityLoggerLogEvent;  // -[ZPActivityLogger logEvent]

  // ---- URL-loading protocols (class names "ZPTunnelingURLProtocol", ...) ----
  std::function<void(std::string_view)> registerURLProtocol;
  std::function<void(std::string_view)> unregisterURLProtocol;

  // ---- Operation exchanges ----
  std::function<void()> sessionConfigurationInit;  // NSURLSessionConfigurationInit
  std::function<void()> sessionInit;               // NSURLSessionInit
  // UIPasteboardMethodSwizzleInit; given a dictionary, adds its "UIPasteboard" entry.
  std::function<void(platform::PropertyList::Dictionary*)> pasteboardMethodSwizzleInit;
  std::function<void(std::optional<platform::PropertyList::Dictionary>)> setSwizzledMethods;

  // ---- Session analytics ----
  std::function<std::shared_ptr<ZPAppAnalytics>()> makeAppAnalytics;

  // ---- The core's reactions to application events, user authentication ----
  std::function<bool(Zephra_impl&, platform::UIApplication&, const platform::URL&, const std::optional<std::string>&,
                     const std::any&)>
      applicationOpenURLSourceApplicationAnnotation;
  std::function<void(Zephra_impl&, platform::UIApplication&)> applicationDidBecomeActive;
  std::function<void(Zephra_impl&, platform::UIApplication&)> applicationWillResignActive;
  std::function<void(Zephra_impl&, platform::UIApplication&)> applicationDidEnterBackground;
  std::function<void(Zephra_impl&, platform::UIApplication&)> applicationWillEnterForeground;
  std::function<void(Zephra_impl&, platform::UIApplication&)> applicationWillTerminate;
  std::function<void(Zephra_impl&, const std::string&)> displayMessage;
  std::function<void(Zephra_impl&)> clearCookies;
  std::function<bool(Zephra_impl&)> isChromiumStackEnabled;
  std::function<void(Zephra_impl&, bool)> enableChromiumHTTPStack;
  std::function<void(Zephra_impl&, bool)> useCachingForSecureURLRequests;
  std::function<bool(Zephra_impl&)> isReadyToTerminate;
  std::function<bool(Zephra_impl&)> isCheckInRequested;
  std::function<void(Zephra_impl&)> willExit;
  std::function<std::optional<platform::PropertyList::Dictionary>(Zephra_impl&)> getAppInfo;
  std::function<void(Zephra_impl&, const platform::PropertyList::Dictionary&)> postPasscodeExtensionResult;
  std::function<bool(Zephra_impl&, const platform::URL&)> URLIsAllowed;

  // ---- Policy reads and acknowledgements behind the facade (run under the core's lock,
  // after its readiness guard) ----
  std::function<ZPManagedPolicy(Zephra_impl&)> managedPolicy;
  std::function<ZPAuthState(Zephra_impl&)> authState;
  std::function<std::optional<std::string>(Zephra_impl&)> authMessage;
  std::function<std::optional<platform::PropertyList::Dictionary>(Zephra_impl&)> config;
  std::function<ZPOpenInPolicy(Zephra_impl&)> openInPolicy;
  std::function<std::optional<std::set<std::string>>(Zephra_impl&)> openInWhitelist;
  std::function<ZPPasteboardPolicy(Zephra_impl&)> pasteboardPolicy;
  std::function<ZPPrintPolicy(Zephra_impl&)> printPolicy;
  std::function<ZPSecureFileIOPolicy(Zephra_impl&)> secureFileIOPolicy;
  std::function<std::shared_ptr<ZPTunnelingConfig>(Zephra_impl&)> zpTunnelingConfigForAssistdesk;
  // Records the host's state for a policy type id (100 ... 110).
  std::function<void(Zephra_impl&, int32_t typeId, ZPPolicyState, const std::string&)> policyApplied;
  // Derived keys: 1 when the key master is locked, 6 for bad arguments (see the facade).
  std::function<std::optional<platform::Error>(Zephra_impl&, uint8_t*, const std::optional<std::string>&)>
      derivedAppKeyWithIndex;
  std::function<std::optional<platform::Error>(Zephra_impl&, uint8_t*, const std::optional<std::string>&)>
      derivedSharedKeyWithIndex;
  std::function<std::shared_ptr<void>(Zephra_impl&, const std::shared_ptr<void>&)> proxyForPasteboard;
  std::function<int64_t(Zephra_impl&, const platform::URL&,
                        std::function<void(const std::shared_ptr<ZPTunnelingDiagnosticResult>&)>)>
      diagnoseTunnelingForURLResultHandler;

  // The hooks in force, copied (a caller never races an update).
  static ZPCoreSeams current();
  // Changes some hooks in place: `edit` gets the hooks in force and may set any of them.
  static void update(const std::function<void(ZPCoreSeams&)>& edit);
  static void install(ZPCoreSeams seams);
  static void reset();
};

}  // namespace zephra
