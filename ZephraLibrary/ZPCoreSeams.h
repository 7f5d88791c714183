// The core's hooks into the URL-loading components, which are not built into it: the URL-loading
// protocols and client-certificate rules, the alternative-stack protocol, the exchanges of the
// URL-session operations and tunnelling diagnostics.
//
// Everything else the core (Zephra_impl) calls directly: the configuration store, the
// app-interface bus, the key master, the activity logger, the reports store, session
// analytics, the pasteboard exchange and the pasteboard routing. Through these hooks the order
// of the core's steps stays in one place while the URL-loading work lives with its component.
// A hook left empty does nothing and answers 0, false or nothing; a component installs its
// hooks when it is linked in (ZPCoreSeams::update), and tests install stand-ins that record
// the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZPPolicyTypes.h"
#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIApplication.h"

namespace zephra {

class Zephra_impl;
class ZPAppConfigurations;
class ZPAuthConfig;
class ZPPasscodeConfig;

struct ZPCoreSeams {
  // ---- URL-loading protocols (class names "ZPTunnelingURLProtocol", ...) ----
  std::function<void(std::string_view)> registerURLProtocol;
  std::function<void(std::string_view)> unregisterURLProtocol;
  // The client-certificate rules take the app configuration's internal settings
  // (-[ZPCertTools receiveNewInternalAppConfig:]).
  std::function<void(const platform::PropertyList::Dictionary&)> receiveNewInternalAppConfig;
  // +[ZPURLProtocolHelper cleanup]: removes the request-body spool folder.
  std::function<void()> urlProtocolHelperCleanup;
  // The class side of the alternative-stack protocol (ZPChromiumURLProtocol): its enable flag
  // and the switches it passes to the stack. Without them the stack is absent: nothing is
  // switched and the flag reads NO.
  std::function<void(bool)> chromiumProtocolSetEnable;
  std::function<bool()> chromiumProtocolIsEnabled;
  std::function<void()> chromiumProtocolClearCookies;
  std::function<void(bool)> chromiumProtocolEnableCache;
  // +[ZPTunnelingURLProtocol URLIsAllowed:].
  std::function<bool(const platform::URL&)> URLIsAllowed;

  // ---- Operation exchanges ----
  std::function<void()> sessionConfigurationInit;  // NSURLSessionConfigurationInit
  std::function<void()> sessionInit;               // NSURLSessionInit

  // ---- Tunnelling diagnostics behind the facade ----
  // +[ZPTunnelingDiagnosticsManager newRunWithURL:resultHandler:]: the new run's number, 0
  // when no run started (the core logs that). The handler gets each result with the run id.
  std::function<int64_t(const platform::URL&, ZPTunnelingDiagnosticsResultHandler)> diagnoseTunnelingForURLResultHandler;

  // The hooks in force, copied (a caller never races an update).
  static ZPCoreSeams current();
  // Changes some hooks in place: `edit` gets the hooks in force and may set any of them.
  static void update(const std::function<void(ZPCoreSeams&)>& edit);
  static void install(ZPCoreSeams seams);
  static void reset();
};

}  // namespace zephra
