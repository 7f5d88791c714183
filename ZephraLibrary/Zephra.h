// The library's public interface: the facade `Zephra`, through which a host creates, starts
// and stops the library, reads and acknowledges its policies, logs and derives keys; the
// delegate protocols through which the library calls the host; and the public value types.
//
// The facade keeps no state beyond its singleton: every operation forwards to the core
// (Zephra_impl) or to ZPLog. While there is no core, instance operations do nothing and
// answer 0, false or nothing.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ZPLog.h"
#include "ZPPolicyTypes.h"
#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/uikit/UIApplication.h"

namespace platform {
class UIPasteboard;
class URLRequest;
}  // namespace platform

namespace zephra {

class Zephra;
class ZPTunnelingConfig;
class ZPUIPasteboardProxy;

// Selectors of the delegate callbacks, as the library asks respondsToSelector about them.
inline constexpr std::string_view kSelZephraIsReady = "zephraIsReady:";
inline constexpr std::string_view kSelZephraAuthStateChanged = "zephra:authStateChangedTo:withMessage:";
inline constexpr std::string_view kSelZephraManagedPolicyChanged = "zephra:managedPolicyChangedTo:";
inline constexpr std::string_view kSelZephraConfigChanged = "zephra:configChangedTo:";
inline constexpr std::string_view kSelZephraOpenInPolicyChanged = "zephra:openInPolicyChangedTo:whitelist:";
inline constexpr std::string_view kSelZephraPasteboardPolicyChanged = "zephra:pasteboardPolicyChangedTo:";
inline constexpr std::string_view kSelZephraPrintPolicyChanged = "zephra:printPolicyChangedTo:";
inline constexpr std::string_view kSelZephraSecureFileIOPolicyChanged = "zephra:secureFileIOPolicyChangedTo:";
inline constexpr std::string_view kSelZephraLogLevelChanged = "zephra:logLevelChangedTo:";
inline constexpr std::string_view kSelZephraSecureServicesChanged = "zephra:secureServicesAvailabilityChangedTo:";
inline constexpr std::string_view kSelWillResignActiveForZephra = "applicationWillResignActiveForZephra:";
inline constexpr std::string_view kSelDidBecomeActiveFromZephra = "applicationDidBecomeActiveFromZephra:";
inline constexpr std::string_view kSelAuthenticateUser = "authenticateUser";
inline constexpr std::string_view kSelCanAppDisplayPasscodeExtension = "canAppDisplayPasscodeExtension";
inline constexpr std::string_view kSelIsPasscodeExtensionActive = "isPasscodeExtensionActive";
inline constexpr std::string_view kSelUploadProgress =
    "uploadProgressForConnectionWithURLRequest:bytesWritten:totalBytesWritten:totalBytesExpectedToWrite:";

// Protocol names, as the delegate check and its messages name them.
inline constexpr const char* kProtocolZephraDelegate = "ZephraDelegate";
inline constexpr const char* kProtocolZephraDelegatePrivate = "ZephraDelegatePrivate";

// The host's delegate. The first argument of every callback is the facade singleton (null
// while there is none). Every callback arrives on the main thread.
//
// The two required callbacks are pure. An optional one is sent only when respondsToSelector
// answers its selector: a delegate that implements one says so by overriding respondsToSelector
// (and should call the base for the rest).
class ZephraDelegate {
 public:
  virtual ~ZephraDelegate();

  // The required selectors; a subclass adds the optional ones it implements.
  virtual bool respondsToSelector(std::string_view selector) const;
  // Conformance claimed by the object itself (the platform's conformsToProtocol: on an
  // instance). The library also accepts conformance of the object's class, which in C++ is
  // the C++ type: see Zephra_impl's delegate check.
  virtual bool conformsToProtocol(std::string_view protocol) const;

  virtual void zephraIsReady(const std::shared_ptr<Zephra>& zephra) = 0;
  virtual void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>& zephra, ZPAuthState state,
                                                   const std::string& message) = 0;

  virtual void zephraManagedPolicyChangedTo(const std::shared_ptr<Zephra>& zephra, ZPManagedPolicy policy) {}
  virtual void zephraConfigChangedTo(const std::shared_ptr<Zephra>& zephra,
                                     const platform::PropertyList::Dictionary& config) {}
  virtual void zephraOpenInPolicyChangedToWhitelist(const std::shared_ptr<Zephra>& zephra, ZPOpenInPolicy policy,
                                                    const std::set<std::string>& whitelist) {}
  virtual void zephraPasteboardPolicyChangedTo(const std::shared_ptr<Zephra>& zephra, ZPPasteboardPolicy policy) {}
  virtual void zephraPrintPolicyChangedTo(const std::shared_ptr<Zephra>& zephra, ZPPrintPolicy policy) {}
  virtual void zephraSecureFileIOPolicyChangedTo(const std::shared_ptr<Zephra>& zephra,
                                                 ZPSecureFileIOPolicy policy) {}
  virtual void zephraLogLevelChangedTo(const std::shared_ptr<Zephra>& zephra, ZPLoggingLevel level) {}
  virtual void zephraSecureServicesAvailabilityChangedTo(const std::shared_ptr<Zephra>& zephra,
                                                         ZPSecureServicesAvailability availability) {}
  virtual void applicationWillResignActiveForZephra(const std::shared_ptr<Zephra>& zephra) {}
  virtual void applicationDidBecomeActiveFromZephra(const std::shared_ptr<Zephra>& zephra) {}
};

// For wrapper frameworks: the delegate that creation checks whenever a wrapper version is given.
class ZephraDelegatePrivate : public ZephraDelegate {
 public:
  ~ZephraDelegatePrivate() override;
  bool respondsToSelector(std::string_view selector) const override;

  // The wrapper authenticates the user itself.
  virtual void authenticateUser() = 0;
  // Whether the app can show the passcode extension now.
  virtual bool canAppDisplayPasscodeExtension() = 0;
  // Whether the passcode extension is on screen.
  virtual bool isPasscodeExtensionActive() = 0;
};

// Receives upload progress of tunnelled requests; held weakly by the core.
class ZephraNetworkingDelegate {
 public:
  virtual ~ZephraNetworkingDelegate();
  // The one operation is optional: sent only when this answers kSelUploadProgress.
  virtual bool respondsToSelector(std::string_view selector) const { return false; }
  virtual void uploadProgressForConnectionWithURLRequestBytesWrittenTotalBytesWrittenTotalBytesExpectedToWrite(
      const std::shared_ptr<const platform::URLRequest>& request, int64_t bytesWritten, int64_t totalBytesWritten,
      int64_t totalBytesExpectedToWrite) {}
};

class Zephra : public std::enable_shared_from_this<Zephra> {
 public:
  // --- Creation ---
  // A null delegate logs at Error and does nothing; otherwise creation in watch mode, without
  // a wrapper version and without a table of exchanged methods.
  static void initWithDelegate(const std::shared_ptr<ZephraDelegate>& delegate);
  // The one creation path. An exception from the core's creation passes through unchanged and
  // leaves the facade uncreated.
  static void initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
      const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate, std::optional<std::string> wrapperVersion,
      std::optional<platform::PropertyList::Dictionary> swizzledMethods);
  // Wrapper entries: watch mode off with the wrapper's table; watch mode on; watch mode off.
  static void initPrivateWithDelegateVersionSwizzledMethods(const std::shared_ptr<ZephraDelegate>& delegate,
                                                            std::optional<std::string> version,
                                                            std::optional<platform::PropertyList::Dictionary> swizzled);
  static void initPrivateWithProxyingAndDelegateVersion(const std::shared_ptr<ZephraDelegate>& delegate,
                                                        std::optional<std::string> version);
  static void initPrivateWithDelegateVersion(const std::shared_ptr<ZephraDelegate>& delegate,
                                             std::optional<std::string> version);
  // A plain init: logs at Error and answers nothing.
  static std::shared_ptr<Zephra> init();

  // --- Class operations ---
  static std::shared_ptr<Zephra> sharedInstance();
  static std::string version();
  static ZPLoggingLevel logLevel();
  static void logAtLevelMessage(ZPLoggingLevel level, const std::string& message);
  template <class... Args>
  static void logAtLevelFormat(ZPLoggingLevel level, platform::FormatString<std::type_identity_t<Args>...> fmt,
                               const Args&... args) {
    const platform::FormatArg packed[] = {platform::format_detail::makeArg(args)..., platform::FormatArg{}};
    logAtLevelFormatArgs(level, fmt.get(), std::span<const platform::FormatArg>(packed, sizeof...(Args)));
  }
  static void logAtLevelFormatArgs(ZPLoggingLevel level, std::string_view fmt,
                                   std::span<const platform::FormatArg> args);
  static void wrapperLogAtLevelMessage(ZPLoggingLevel level, const std::string& message);
  template <class... Args>
  static void wrapperLogAtLevelFormat(ZPLoggingLevel level, platform::FormatString<std::type_identity_t<Args>...> fmt,
                               const Args&... args) {
    const platform::FormatArg packed[] = {platform::format_detail::makeArg(args)..., platform::FormatArg{}};
    wrapperLogAtLevelFormatArgs(level, fmt.get(), std::span<const platform::FormatArg>(packed, sizeof...(Args)));
  }
  static void wrapperLogAtLevelFormatArgs(ZPLoggingLevel level, std::string_view fmt,
                                          std::span<const platform::FormatArg> args);
  static bool isAppScheme(const std::optional<platform::URL>& url);
  static std::vector<std::string> zpPasteboardTypePrefixes();

  // --- Instance operations (forwarders to the core) ---
  bool isReady() const;
  ZPManagedPolicy managedPolicy() const;
  ZPAuthState authState() const;
  std::optional<std::string> authMessage() const;
  std::optional<platform::PropertyList::Dictionary> config() const;
  ZPOpenInPolicy openInPolicy() const;
  std::optional<std::set<std::string>> openInWhitelist() const;
  ZPPasteboardPolicy pasteboardPolicy() const;
  ZPPrintPolicy printPolicy() const;
  ZPSecureFileIOPolicy secureFileIOPolicy() const;
  ZPSecureServicesAvailability secureServicesAvailability() const;

  std::shared_ptr<ZephraDelegate> zephraDelegate() const;
  void setZephraDelegate(const std::shared_ptr<ZephraDelegate>& delegate);

  void startWithLaunchOptions(const platform::UIApplicationLaunchOptions& launchOptions);
  void retire();
  // Stops the core, then clears the facade singleton so that a new creation can follow.
  void stop();

  void authStateAppliedMessage(ZPPolicyState state, const std::string& message);
  void configAppliedMessage(ZPPolicyState state, const std::string& message);
  void openInPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void pasteboardPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void printPolicyAppliedMessage(ZPPolicyState state, const std::string& message);
  void secureFileIOPolicyAppliedMessage(ZPPolicyState state, const std::string& message);

  // `key` is a caller buffer of 32 bytes. Nothing on success; otherwise an error in
  // ZPErrorDomain: 1 while secure services are locked (also without a core), 6 for a null
  // buffer or a missing index. The same index always gives the same key.
  std::optional<platform::Error> derivedAppKeyWithIndex(uint8_t* key, const std::optional<std::string>& index);
  std::optional<platform::Error> derivedSharedKeyWithIndex(uint8_t* key, const std::optional<std::string>& index);

  bool applicationOpenURLSourceApplicationAnnotation(const std::shared_ptr<platform::UIApplication>& application,
                                                     const platform::URL& url,
                                                     const std::optional<std::string>& sourceApplication,
                                                     const std::any& annotation);
  void displayMessage(const std::optional<std::string>& message);
  void allowLocalCachingForTunneledRequests(bool allow);
  std::shared_ptr<ZPTunnelingConfig> zpTunnelingConfigForAssistdesk() const;
  void sendEvent(const std::shared_ptr<platform::UIEvent>& event);
  void setPrivateReport(const std::optional<platform::PropertyList::Dictionary>& report);
  void clearCookies();
  bool isReadyToTerminate() const;
  void willExit();
  std::optional<platform::PropertyList::Dictionary> getAppInfo() const;
  void postPasscodeExtensionResult(const platform::PropertyList::Dictionary& result);
  bool isCheckInRequested() const;
  bool URLIsAllowed(const platform::URL& url) const;
  void cleanupAfterLateInit();
  std::shared_ptr<ZPUIPasteboardProxy> proxyForPasteboard(const std::shared_ptr<platform::UIPasteboard>& pasteboard) const;
  bool isChromiumStackEnabled() const;
  void enableChromiumHTTPStack();
  void setNetworkingDelegate(const std::shared_ptr<ZephraNetworkingDelegate>& delegate);
  // Runs a tunnelling diagnostic for `url`: the handler gets every stage's result with the run
  // id, then a last call without a result. The run id, or 0 when no run could be started.
  int64_t diagnoseTunnelingForURLResultHandler(const platform::URL& url, ZPTunnelingDiagnosticsResultHandler handler);

  Zephra(const Zephra&) = delete;
  Zephra& operator=(const Zephra&) = delete;
  ~Zephra();

 private:
  struct Private {};

 public:
  // initPrivate: only creation makes one.
  explicit Zephra(Private);

 private:
  static std::mutex& classLock();
  static std::shared_ptr<Zephra>& singleton();
};

}  // namespace zephra
