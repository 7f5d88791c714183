// The core's hooks into the components that are not built into it yet: the reports store,
// check-in scheduling, the activity logger, the URL-loading protocols and client-certificate
// rules, the operation exchanges, session analytics, the core's reactions to policies and to
// application events, user authentication, pasteboard routing and tunnelling diagnostics.
//
// The configuration store, the app-interface bus and the key master are called directly by
// the core (Zephra_impl); every other step of its creation, start and stop goes through one of
// these hooks, so that the order of its steps stays in one place while each step's work lives
// with its component. A hook left empty does nothing and answers 0, false or nothing; a
// component installs its hooks when it is linked in (ZPCoreSeams::update), and tests install
// stand-ins that record the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
class ZPAuthConfig;
class ZPPasscodeConfig;
class ZPTunnelingDiagnosticResult;

// The passcode policy's settings that the activity logger takes.
struct ZPActivitySettings {
  std::optional<std::string> activityPasteboardName;
  std::optional<platform::Data> activityPasteboardKey;
  double maxInactivityDuration = 3600.0;
};

struct ZPCoreSeams {
  // ---- Reports store ----
  std::function<void()> reportsCleanOnFirstLaunch;  // +[ZPAppReports cleanOnFirstLaunch]
  std::function<std::shared_ptr<ZPAppReports>()> makeReports;
  // The reports store's move to its sealed file when the first-unlock key arrives.
  std::function<void(Zephra_impl&)> reportsFirstUnlocked;

  // ---- Check-in scheduling ----
  // The check-in decision (updateCheckinTimer). The core cancels its two timers itself.
  std::function<void(Zephra_impl&)> updateCheckinTimer;
  std::function<void(Zephra_impl&, const std::optional<platform::PropertyList::Dictionary>&)> setPrivateReport;
  // One check-in attempt (checkinWaitingForResult:force:), as the bus asks for it.
  std::function<void(Zephra_impl&, bool waiting, bool force)> checkinWaitingForResultForce;
  // What a delivery of configurations re-evaluates: the alternative-stack switch and the
  // log-level switch.
  std::function<void(Zephra_impl&)> configureChromiumHTTPStack;
  std::function<void(Zephra_impl&)> configureLogLevel;
  // The out-of-touch test; `retire` (may be null) says whether the retire limit was passed.
  std::function<bool(Zephra_impl&, bool* retire)> isOutOfTouch;

  // ---- Activity logger ----
  // Start step: the core becomes the logger's delegate, the logger the bus's activity delegate.
  std::function<void(const std::shared_ptr<Zephra_impl>&)> wireActivityLogger;
  std::function<void(const ZPActivitySettings&)> updateActivityLogger;
  std::function<void()> stopActivityLogger;
  std::function<void()> activityLoggerLogEvent;  // -[ZPActivityLogger logEvent]

  // ---- URL-loading protocols (class names "ZPTunnelingURLProtocol", ...) ----
  std::function<void(std::string_view)> registerURLProtocol;
  std::function<void(std::string_view)> unregisterURLProtocol;
  // The client-certificate rules take the app configuration's internal settings
  // (-[ZPCertTools receiveNewInternalAppConfig:]).
  std::function<void(const platform::PropertyList::Dictionary&)> receiveNewInternalAppConfig;

  // ---- Operation exchanges ----
  std::function<void()> sessionConfigurationInit;  // NSURLSessionConfigurationInit
  std::function<void()> sessionInit;               // NSURLSessionInit
  // UIPasteboardMethodSwizzleInit; given a dictionary, adds its "UIPasteboard" entry.
  std::function<void(platform::PropertyList::Dictionary*)> pasteboardMethodSwizzleInit;
  std::function<void(std::optional<platform::PropertyList::Dictionary>)> setSwizzledMethods;

  // ---- Session analytics ----
  std::function<std::shared_ptr<ZPAppAnalytics>()> makeAppAnalytics;

  // ---- The core's reactions to policies, application events, user authentication ----
  std::function<void(Zephra_impl&, const std::shared_ptr<ZPAuthConfig>&)> authConfigChangedTo;
  std::function<void(Zephra_impl&, const std::shared_ptr<ZPPasscodeConfig>&)> passcodeConfigChangedTo;
  // The passcode extension of a wrapper, as the bus asks for it.
  std::function<bool(Zephra_impl&)> canAppDisplayExtension;
  std::function<void(Zephra_impl&)> authenticateUser;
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

  // ---- Pasteboard routing and tunnelling diagnostics behind the facade ----
  // +[ZPUIPasteboardProxy proxyForPasteboard:]: the proxy of a pasteboard (nothing without one).
  std::function<std::shared_ptr<void>(Zephra_impl&, const std::shared_ptr<void>&)> proxyForPasteboard;
  // +[ZPTunnelingDiagnosticsManager newRunWithURL:resultHandler:]: the new run's number, 0
  // when no run started (the core logs that).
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
