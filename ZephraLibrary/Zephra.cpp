// The library facade: creation, the class operations and the forwarders to the core.
#include "Zephra.h"

#include "ZPConfigurationHooks.h"
#include "Zephra_impl.h"
#include "securedata/ZPSecureFileErrors.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "platform/device/Device.h"
#include "platform/foundation/Dispatch.h"

namespace zephra {

// ---------------------------------------------------------------------------------------------
// Delegate protocols

ZephraDelegate::~ZephraDelegate() = default;

// The base class answers for these two selectors only. A host that handles another callback has to
// name it in its own version, or callers that ask first, such as the log level hook below, pass it
// over.
bool ZephraDelegate::respondsToSelector(std::string_view selector) const {
  return selector == kSelZephraIsReady || selector == kSelZephraAuthStateChanged;
}

bool ZephraDelegate::conformsToProtocol(std::string_view protocol) const { return false; }

ZephraDelegatePrivate::~ZephraDelegatePrivate() = default;

// Adds three selectors to the base list. The qualified call at the end keeps the base answers true
// and avoids calling this method again.
bool ZephraDelegatePrivate::respondsToSelector(std::string_view selector) const {
  return selector == kSelAuthenticateUser || selector == kSelCanAppDisplayPasscodeExtension ||
         selector == kSelIsPasscodeExtensionActive || ZephraDelegate::respondsToSelector(selector);
}

ZephraNetworkingDelegate::~ZephraNetworkingDelegate() = default;

// ---------------------------------------------------------------------------------------------
// What the policy classes and the logger reach through the facade

namespace {

// The host's delegate as the policy classes call it, with the facade as first argument.
class PolicyDelegateAdapter final : public ZPPolicyDelegate {
 public:
  // Shared ownership keeps both objects alive as long as the adapter, even if stop() empties the
  // facade slot or the host sets another delegate meanwhile. The delegate must not be null, as the
  // forwarders use it unchecked; the hook that builds the adapter tests it first.
  PolicyDelegateAdapter(std::shared_ptr<ZephraDelegate> d, std::shared_ptr<Zephra> z)
      : d_(std::move(d)), z_(std::move(z)) {}
  // Answers for the host, not for the adapter: the adapter overrides the callbacks below whether
  // or not the host handles them.
  bool respondsToSelector(std::string_view selector) const override { return d_->respondsToSelector(selector); }
  void zephraAuthStateChangedToWithMessage(ZPAuthState state, const std::string& message) override {
    d_->zephraAuthStateChangedToWithMessage(z_, state, message);
  }
  void zephraManagedPolicyChangedTo(ZPManagedPolicy policy) override { d_->zephraManagedPolicyChangedTo(z_, policy); }
  void zephraConfigChangedTo(const platform::PropertyList::Dictionary& config) override {
    d_->zephraConfigChangedTo(z_, config);
  }
  void zephraOpenInPolicyChangedToWhitelist(ZPOpenInPolicy policy, const std::set<std::string>& whitelist) override {
    d_->zephraOpenInPolicyChangedToWhitelist(z_, policy, whitelist);
  }
  void zephraPasteboardPolicyChangedTo(ZPPasteboardPolicy policy) override {
    d_->zephraPasteboardPolicyChangedTo(z_, policy);
  }
  void zephraPrintPolicyChangedTo(ZPPrintPolicy policy) override { d_->zephraPrintPolicyChangedTo(z_, policy); }
  void zephraSecureFileIOPolicyChangedTo(ZPSecureFileIOPolicy policy) override {
    d_->zephraSecureFileIOPolicyChangedTo(z_, policy);
  }

 private:
  std::shared_ptr<ZephraDelegate> d_;
  std::shared_ptr<Zephra> z_;
};

// Null in two cases: there is no facade (before creation, after stop), or the facade has no
// delegate to give, which includes a missing core because zephraDelegate() asks the core.
std::shared_ptr<ZephraDelegate> facadeDelegate() {
  auto z = Zephra::sharedInstance();
  return z ? z->zephraDelegate() : nullptr;
}

// Installed at every creation (the hooks may have been replaced since the last one); every
// hook looks the facade up again when it runs.
void installFacadeHooks() {
  // Two hooks work as a pair: the first tells whether the host wants level changes, the second
  // delivers one.
  ZPLog::setLogLevelChangedHooks(
      [] {
        auto d = facadeDelegate();
        return d != nullptr && d->respondsToSelector(kSelZephraLogLevelChanged);
      },
      [](uint32_t level) {
        // Looked up here rather than through facadeDelegate(), because the callback also needs the
        // facade as its first argument.
        auto z = Zephra::sharedInstance();
        auto d = z ? z->zephraDelegate() : nullptr;
        // Asked again although the first hook has the same test: the facade or its delegate can
        // change between the two calls.
        if (d && d->respondsToSelector(kSelZephraLogLevelChanged)) {
          d->zephraLogLevelChangedTo(z, static_cast<ZPLoggingLevel>(level));
        }
      });
  // Starts from the hooks in place and replaces two of them, so whatever else is set there is
  // kept.
  auto hooks = ZPConfigurationHooks::current();
  // Builds a new adapter for each request, so a delegate replaced through setZephraDelegate is
  // picked up at the next one. Null tells the caller that there is no one to notify.
  hooks.currentDelegate = []() -> std::shared_ptr<ZPPolicyDelegate> {
    auto z = Zephra::sharedInstance();
    auto d = z ? z->zephraDelegate() : nullptr;
    if (!d) return nullptr;
    return std::make_shared<PolicyDelegateAdapter>(std::move(d), std::move(z));
  };
  // Goes to the core directly, not through the facade: the facade is stored only after the core's
  // creation has returned, so until then a lookup through it would find nothing.
  hooks.coreConfigurations = []() -> std::shared_ptr<ZPAppConfigurations> {
    auto core = Zephra_impl::sharedInstance();
    return core ? core->configurations() : nullptr;
  };
  // Has to run before install, which moves the hooks away and leaves this variable with no content
  // to rely on.
  Zephra_impl::addConfigurationHooks(hooks);
  ZPConfigurationHooks::install(std::move(hooks));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and class operations

namespace {
// One facade per device, beside the device's core.
struct FacadeSlot {
  // Guards the facade pointer: reading, storing and clearing it all happen under this lock. It is
  // not recursive, so code that holds it must not call sharedInstance().
  std::mutex classLock;
  std::shared_ptr<Zephra> facade;
};
// Looked up through the current device at each call. Mutex and pointer sit in one struct, so a
// device's lock and facade belong together.
FacadeSlot& facadeSlot() { return platform::device::Device::current().service<FacadeSlot>(); }
}  // namespace

std::mutex& Zephra::classLock() { return facadeSlot().classLock; }

// Hands out a reference so that callers can store and reset the pointer. It does not lock; take
// classLock() first.
std::shared_ptr<Zephra>& Zephra::singleton() { return facadeSlot().facade; }

// Sets nothing up: the core is created separately, before the facade, and the instance operations
// look it up at each call.
Zephra::Zephra(Private) {}
Zephra::~Zephra() = default;

// Returns a copy made under the lock, so the caller's facade stays valid even if stop() empties
// the slot right after. Null before creation and after stop.
std::shared_ptr<Zephra> Zephra::sharedInstance() {
  std::scoped_lock lock(classLock());
  return singleton();
}

// A null delegate is logged and the call returns normally; the host notices only because
// sharedInstance() still gives null.
void Zephra::initWithDelegate(const std::shared_ptr<ZephraDelegate>& delegate) {
  if (!delegate) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "+initWithDelegate: zephraDelegate must not be nil.");
    return;
  }
  initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, true, std::nullopt, std::nullopt);
}

// The class-side creation calls end here. The order matters: check for a facade, install the
// hooks, create the core, and store the facade last, so that a facade found by sharedInstance()
// had its core created first. If the core's creation raises, the slot is still empty and a later
// call can try again.
void Zephra::initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
    const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate, std::optional<std::string> wrapperVersion,
    std::optional<platform::PropertyList::Dictionary> swizzledMethods) {
  // The lock is released again when sharedInstance() returns. Since stop() empties the slot, a
  // creation after a stop passes this check.
  if (sharedInstance()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "+initWithDelegate: has already been called. +initWithDelegate: should only be called "
                              "once per app launch.");
    return;
  }
  // Comes before the core so that the hooks are already in place while the core is being created.
  installFacadeHooks();
  // May raise; the facade then stays uncreated.
  Zephra_impl::initWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, watchDelegate, wrapperVersion,
                                                                          swizzledMethods);
  // Locked only now: the hooks installed above call sharedInstance(), which takes the same lock,
  // so holding it during the core's creation could deadlock.
  std::scoped_lock lock(classLock());
  // Tested again because the lock was not held since the first check. If another call has stored a
  // facade meanwhile, that one stays, and pointers already handed out still match the slot.
  if (!singleton()) singleton() = std::make_shared<Zephra>(Private{});
}

// Passes false for watchDelegate and is the one variant here that hands on a list of swizzled
// methods. The null check of initWithDelegate is not repeated; the delegate goes to the core as
// given.
void Zephra::initPrivateWithDelegateVersionSwizzledMethods(const std::shared_ptr<ZephraDelegate>& delegate,
                                                           std::optional<std::string> version,
                                                           std::optional<platform::PropertyList::Dictionary> swizzled) {
  initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, false, std::move(version),
                                                                    std::move(swizzled));
}

// Differs from initPrivateWithDelegateVersion only in passing true for watchDelegate.
void Zephra::initPrivateWithProxyingAndDelegateVersion(const std::shared_ptr<ZephraDelegate>& delegate,
                                                       std::optional<std::string> version) {
  initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, true, std::move(version), std::nullopt);
}

void Zephra::initPrivateWithDelegateVersion(const std::shared_ptr<ZephraDelegate>& delegate,
                                            std::optional<std::string> version) {
  initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, false, std::move(version), std::nullopt);
}

// Logs and returns null whatever the state, even when a facade exists; it does not hand out the
// shared one.
std::shared_ptr<Zephra> Zephra::init() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                            "Zephra cannot be instantiated directly. Instead, call +initWithDelegate: and then "
                            "+sharedInstance.");
  return nullptr;
}

std::string Zephra::version() { return Zephra_impl::version(); }
ZPLoggingLevel Zephra::logLevel() { return static_cast<ZPLoggingLevel>(ZPLog::logLevel()); }

void Zephra::logAtLevelMessage(ZPLoggingLevel level, const std::string& message) {
  ZPLog::logAtLevelMessage(level, message);
}
void Zephra::logAtLevelFormatArgs(ZPLoggingLevel level, std::string_view fmt, std::span<const platform::FormatArg> args) {
  ZPLog::logAtLevelFormatArgs(level, fmt, args);
}
void Zephra::wrapperLogAtLevelMessage(ZPLoggingLevel level, const std::string& message) {
  ZPLog::wrapperLogAtLevelMessage(level, message);
}
void Zephra::wrapperLogAtLevelFormatArgs(ZPLoggingLevel level, std::string_view fmt,
                                         std::span<const platform::FormatArg> args) {
  ZPLog::wrapperLogAtLevelFormatArgs(level, fmt, args);
}

// A class operation on the core, like version(), so it needs no facade instance.
bool Zephra::isAppScheme(const std::optional<platform::URL>& url) { return Zephra_impl::isAppScheme(url); }
std::vector<std::string> Zephra::zpPasteboardTypePrefixes() { return Zephra_impl::zpPasteboardTypePrefixes(); }

// ---------------------------------------------------------------------------------------------
// Instance operations: each asks for the core again and does nothing without one.

namespace {
// The local pointer keeps the core alive until f returns, even if it is stopped on another thread
// meanwhile. The class lock is not held here, so f may lead back into the host and from there into
// the facade. R is deduced from the fallback alone, which is why callers spell out its full type:
// a bare std::nullopt would make R nullopt_t instead of the optional.
template <class R, class F>
R withCore(F&& f, R fallback) {
  auto core = Zephra_impl::sharedInstance();
  return core ? f(*core) : fallback;
}
// The form without a fallback, for operations that return nothing; the number of arguments selects
// the overload. Without a core the call is dropped, not kept for later.
template <class F>
void withCore(F&& f) {
  if (auto core = Zephra_impl::sharedInstance()) f(*core);
}
}  // namespace

bool Zephra::isReady() const { return withCore([](Zephra_impl& c) { return c.isReady(); }, false); }
// Without a core, the enum getters from here to secureServicesAvailability() answer with the zero
// value of their type, here UNKNOWN rather than UNMANAGED.
ZPManagedPolicy Zephra::managedPolicy() const {
  return withCore([](Zephra_impl& c) { return c.managedPolicy(); }, ZPMANAGEDPOLICY_UNKNOWN);
}
// With no core the answer is UNAUTHORIZED, not RETIRED, so it does not tell whether the app was
// retired earlier.
ZPAuthState Zephra::authState() const {
  return withCore([](Zephra_impl& c) { return c.authState(); }, ZPAUTHSTATE_UNAUTHORIZED);
}
std::optional<std::string> Zephra::authMessage() const {
  return withCore([](Zephra_impl& c) { return c.authMessage(); }, std::optional<std::string>{});
}
std::optional<platform::PropertyList::Dictionary> Zephra::config() const {
  return withCore([](Zephra_impl& c) { return c.config(); }, std::optional<platform::PropertyList::Dictionary>{});
}
ZPOpenInPolicy Zephra::openInPolicy() const {
  return withCore([](Zephra_impl& c) { return c.openInPolicy(); }, ZPOPENINPOLICY_UNAUTHORIZED);
}
// An absent optional means there is no core or the core gave none; it is not the same as a
// whitelist that is present but empty.
std::optional<std::set<std::string>> Zephra::openInWhitelist() const {
  return withCore([](Zephra_impl& c) { return c.openInWhitelist(); }, std::optional<std::set<std::string>>{});
}
ZPPasteboardPolicy Zephra::pasteboardPolicy() const {
  return withCore([](Zephra_impl& c) { return c.pasteboardPolicy(); }, ZPPASTEBOARDPOLICY_UNAUTHORIZED);
}
ZPPrintPolicy Zephra::printPolicy() const {
  return withCore([](Zephra_impl& c) { return c.printPolicy(); }, ZPPRINTPOLICY_UNAUTHORIZED);
}
// The fallback is OPTIONAL, so without a core a caller is not told that secure file IO is
// required.
ZPSecureFileIOPolicy Zephra::secureFileIOPolicy() const {
  return withCore([](Zephra_impl& c) { return c.secureFileIOPolicy(); }, ZPSECUREFILEIOPOLICY_OPTIONAL);
}
ZPSecureServicesAvailability Zephra::secureServicesAvailability() const {
  return withCore([](Zephra_impl& c) { return c.secureServicesAvailability(); }, ZPSECURESERVICES_UNAVAILABLE);
}

// The delegate is read from the core, so it is null once the core is gone, even while the caller
// still holds a facade. The hooks above depend on this for their null checks.
std::shared_ptr<ZephraDelegate> Zephra::zephraDelegate() const {
  return withCore([](Zephra_impl& c) { return c.zephraDelegate(); }, std::shared_ptr<ZephraDelegate>{});
}
// Without a core the new delegate is not remembered; it has to be set again after the next
// creation or passed to it.
void Zephra::setZephraDelegate(const std::shared_ptr<ZephraDelegate>& delegate) {
  withCore([&](Zephra_impl& c) { c.setZephraDelegate(delegate); });
}

void Zephra::startWithLaunchOptions(const platform::UIApplicationLaunchOptions& launchOptions) {
  withCore([&](Zephra_impl& c) { c.startWithLaunchOptions(launchOptions); });
}
// Unlike stop(), leaves the facade in its slot, so sharedInstance() still returns it and a new
// creation is refused.
void Zephra::retire() {
  withCore([](Zephra_impl& c) { c.retire(); });
}
// The core is stopped before the lock is taken, because a callback during the stop may call
// sharedInstance(), which needs that lock.
void Zephra::stop() {
  withCore([](Zephra_impl& c) { c.stop(); });
  std::scoped_lock lock(classLock());
  // Clears the slot only if it holds this very facade; a caller with an older facade must not drop
  // a newer one. The reset can destroy this object if the slot had the last reference, so no
  // member may be used after it. The lock lives in the slot and is still valid then.
  if (singleton().get() == this) singleton().reset();
}

// This and the five calls below carry the host's answer to a policy change back to the core. The
// state is passed on as it comes, with no range check here.
void Zephra::authStateAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.authStateAppliedMessage(state, message); });
}
void Zephra::configAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.configAppliedMessage(state, message); });
}
void Zephra::openInPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.openInPolicyAppliedMessage(state, message); });
}
void Zephra::pasteboardPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.pasteboardPolicyAppliedMessage(state, message); });
}
void Zephra::printPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.printPolicyAppliedMessage(state, message); });
}
void Zephra::secureFileIOPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  withCore([&](Zephra_impl& c) { c.secureFileIOPolicyAppliedMessage(state, message); });
}

// Without a core the key master is locked (stop locks it, and every run starts locked): the
// answer says so rather than leave the caller an untouched buffer as if it held a key.
std::optional<platform::Error> Zephra::derivedAppKeyWithIndex(uint8_t* key, const std::optional<std::string>& index) {
  return withCore([&](Zephra_impl& c) { return c.derivedAppKeyWithIndex(key, index); },
                  std::optional<platform::Error>(platform::Error(ZPErrorDomain, 1)));
}
// Follows the same rule as the app key: look at the returned error before using the buffer, which
// is not written when there is no core.
std::optional<platform::Error> Zephra::derivedSharedKeyWithIndex(uint8_t* key, const std::optional<std::string>& index) {
  return withCore([&](Zephra_impl& c) { return c.derivedSharedKeyWithIndex(key, index); },
                  std::optional<platform::Error>(platform::Error(ZPErrorDomain, 1)));
}

bool Zephra::applicationOpenURLSourceApplicationAnnotation(const std::shared_ptr<platform::UIApplication>& application,
                                                           const platform::URL& url,
                                                           const std::optional<std::string>& sourceApplication,
                                                           const std::any& annotation) {
  // The core takes the application by reference, so a null pointer has to be turned away before it
  // is dereferenced below. The host then gets false, the same answer as without a core.
  if (!application) return false;
  return withCore(
      [&](Zephra_impl& c) {
        return c.applicationOpenURLSourceApplicationAnnotation(*application, url, sourceApplication, annotation);
      },
      false);
}

void Zephra::displayMessage(const std::optional<std::string>& message) {
  withCore([&](Zephra_impl& c) { c.displayMessage(message); });
}
// Takes effect only on a core that exists at this moment; a choice made before creation is lost.
void Zephra::allowLocalCachingForTunneledRequests(bool allow) {
  withCore([&](Zephra_impl& c) { c.useCachingForSecureURLRequests(allow); });
}
std::shared_ptr<ZPTunnelingConfig> Zephra::zpTunnelingConfigForAssistdesk() const {
  return withCore([](Zephra_impl& c) { return c.zpTunnelingConfigForAssistdesk(); },
                  std::shared_ptr<ZPTunnelingConfig>{});
}
void Zephra::sendEvent(const std::shared_ptr<platform::UIEvent>& event) {
  withCore([&](Zephra_impl& c) { c.sendEvent(event); });
}
void Zephra::setPrivateReport(const std::optional<platform::PropertyList::Dictionary>& report) {
  withCore([&](Zephra_impl& c) { c.setPrivateReport(report); });
}
void Zephra::clearCookies() {
  withCore([](Zephra_impl& c) { c.clearCookies(); });
}
// False also when there is no core, so after stop() this does not turn true.
bool Zephra::isReadyToTerminate() const {
  return withCore([](Zephra_impl& c) { return c.isReadyToTerminate(); }, false);
}
void Zephra::willExit() {
  withCore([](Zephra_impl& c) { c.willExit(); });
}
std::optional<platform::PropertyList::Dictionary> Zephra::getAppInfo() const {
  return withCore([](Zephra_impl& c) { return c.getAppInfo(); }, std::optional<platform::PropertyList::Dictionary>{});
}
void Zephra::postPasscodeExtensionResult(const platform::PropertyList::Dictionary& result) {
  withCore([&](Zephra_impl& c) { c.postPasscodeExtensionResult(result); });
}
bool Zephra::isCheckInRequested() const {
  return withCore([](Zephra_impl& c) { return c.isCheckInRequested(); }, false);
}
// With no core to ask, no URL is allowed.
bool Zephra::URLIsAllowed(const platform::URL& url) const {
  return withCore([&](Zephra_impl& c) { return c.URLIsAllowed(url); }, false);
}
void Zephra::cleanupAfterLateInit() {
  withCore([](Zephra_impl& c) { c.cleanupAfterLateInit(); });
}
// Can be null, at least when there is no core, so callers must test the proxy before use.
std::shared_ptr<ZPUIPasteboardProxy> Zephra::proxyForPasteboard(
    const std::shared_ptr<platform::UIPasteboard>& pasteboard) const {
  return withCore([&](Zephra_impl& c) { return c.proxyForPasteboard(pasteboard); }, std::shared_ptr<ZPUIPasteboardProxy>{});
}
bool Zephra::isChromiumStackEnabled() const {
  return withCore([](Zephra_impl& c) { return c.isChromiumStackEnabled(); }, false);
}
// Passes a fixed true; the core's operation takes a flag, but this call offers no way to switch
// the stack off again.
void Zephra::enableChromiumHTTPStack() {
  withCore([](Zephra_impl& c) { c.enableChromiumHTTPStack(true); });
}
void Zephra::setNetworkingDelegate(const std::shared_ptr<ZephraNetworkingDelegate>& delegate) {
  withCore([&](Zephra_impl& c) { c.setNetworkingDelegate(delegate); });
}
// Without a core the result is 0 and the handler is not called, so a caller must not wait for it
// then. The handler is moved inside the lambda, which is sound because withCore runs it at most
// once and before this method returns.
int64_t Zephra::diagnoseTunnelingForURLResultHandler(const platform::URL& url,
                                                     ZPTunnelingDiagnosticsResultHandler handler) {
  return withCore([&](Zephra_impl& c) { return c.diagnoseTunnelingForURLResultHandler(url, std::move(handler)); },
                  int64_t{0});
}

}  // namespace zephra
