// The library's core: creation, start, stop, retire, readiness, the last-check-in-attempt
// record, the bus's delegate, the key master's news and the open-URL handler.
#include "Zephra_impl.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPTunnelingConfig.h"
#include "Directory.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAppAnalytics.h"
#include "ZPAppConfigurations.h"
#include "ZPAppDelegateProxy.h"
#include "ZPAppInterfaceBus.h"
#include "ZPAppReports.h"
#include "ZPConfigurationHooks.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZPSystemVersion.h"
#include "ZephraUIApplication.h"
#include "securedata/UIPasteboard+ZPSecurePasteboard.h"
#include "securedata/ZPMethodSwizzleUtil.h"
#include "securedata/ZPSecureFileErrors.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/UserDefaults.h"

// The derivation label of the record's key: three capitalised seven-letter words. It must stay
// the same for every build that reads records written by an earlier one.
#ifndef ZEPHRA_LLCA_KEY_LABEL
#define ZEPHRA_LLCA_KEY_LABEL "Checkin Attempt Records"
#endif

// The prefix of the host's derived-key labels: six upper-case ASCII letters. Data that hosts
// keep under derived keys depends on it, so it must stay the same from build to build.
#ifndef ZEPHRA_DERIVED_KEY_PREFIX
#define ZEPHRA_DERIVED_KEY_PREFIX "ZPHOST"
#endif

namespace zephra {

namespace {

constexpr std::string_view kDerivedKeyPrefix = ZEPHRA_DERIVED_KEY_PREFIX;
constexpr bool isDerivedKeyPrefix(std::string_view p) {
  if (p.size() != 6) return false;
  for (char c : p) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}
static_assert(isDerivedKeyPrefix(kDerivedKeyPrefix), "the derived-key prefix is 6 upper-case ASCII letters");

// ZPErrorDomain codes of the derived keys.
constexpr int64_t kErrorSecureServicesLocked = 1;
constexpr int64_t kErrorBadArguments = 6;

constexpr std::string_view kLLCAKeyLabel = ZEPHRA_LLCA_KEY_LABEL;
static_assert(kLLCAKeyLabel.size() == 23, "the LLCA key label has 23 characters");

constexpr const char* kUnableToStart = "Zephra unable to start";

std::string mainBundleIdentifier() {
  if (auto id = platform::Bundle::mainBundle()->bundleIdentifier()) return *id;
  return platform::device::Device::current().mainBundleIdentifier();
}

// The record's path is worked out once per device (once per process on a real one).
struct LLCAPathCache {
  std::once_flag once;
  std::optional<std::string> path;
};

platform::Data littleEndian(uint64_t v) {
  platform::Data d(8);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
  return d;
}

uint64_t fromLittleEndian(const platform::Data& d) {
  // A record shorter than 8 bytes is incomplete: it reads as no record.
  if (d.size() < 8) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  return v;
}

[[noreturn]] void raiseUnableToStart(const std::string& reason) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Zephra is unable to start because %@", reason);
  throw platform::Exception(kUnableToStart, reason);
}

}  // namespace

bool zephraDelegateConformsToProtocol(const ZephraDelegate& delegate, std::string_view protocol) {
  if (delegate.conformsToProtocol(protocol)) return true;
  if (protocol == kProtocolZephraDelegate) return true;  // the C++ type adopts it
  if (protocol == kProtocolZephraDelegatePrivate) return dynamic_cast<const ZephraDelegatePrivate*>(&delegate) != nullptr;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Class side

namespace {
// One core per device, as there is one per process on the real platform: a fresh device
// starts with none.
struct CoreSlot {
  std::mutex classLock;
  std::mutex singletonMutex;
  std::shared_ptr<Zephra_impl> core;
};
CoreSlot& coreSlot() { return platform::device::Device::current().service<CoreSlot>(); }
std::mutex& singletonMutex() { return coreSlot().singletonMutex; }
}  // namespace

std::mutex& Zephra_impl::classLock() { return coreSlot().classLock; }

std::shared_ptr<Zephra_impl>& Zephra_impl::singleton() { return coreSlot().core; }

std::shared_ptr<Zephra_impl> Zephra_impl::sharedInstance() {
  std::scoped_lock lock(singletonMutex());
  return singleton();
}

std::string Zephra_impl::version() { return kLibraryVersion; }

bool Zephra_impl::isAppScheme(const std::optional<platform::URL>& url) {
  return url && ZPAppInterfaceBus::isAppScheme(*url);
}

std::vector<std::string> Zephra_impl::zpPasteboardTypePrefixes() {
  const std::set<std::string> prefixes = ZPAppInterfaceBus::zpPasteboardTypePrefixes();
  return {prefixes.begin(), prefixes.end()};
}

void Zephra_impl::initWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
    const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate, const std::optional<std::string>& wrapperVersion,
    const std::optional<platform::PropertyList::Dictionary>& swizzledMethods) {
  if (sharedInstance()) return;
  std::scoped_lock classGuard(classLock());
  // Tested again under the class lock: two threads that both saw no core must not make two.
  if (sharedInstance()) return;
  auto core = std::make_shared<Zephra_impl>(Private{});
  try {
    core->initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(delegate, watchDelegate, wrapperVersion,
                                                                           swizzledMethods);
  } catch (...) {
    // Nothing may keep pointing at the half-made core: the bus took it as its delegate and the
    // key master as its observer. No other core exists now, so the bus's delegate is ours.
    ZPAppInterfaceBus::sharedInstance()->setDelegate(nullptr);
    ZPKeymaster::sharedInstance()->removeObserver(core);
    throw;
  }
  std::scoped_lock lock(singletonMutex());
  singleton() = core;
}

// ---------------------------------------------------------------------------------------------
// Creation

Zephra_impl::Zephra_impl(Private) {}

Zephra_impl::~Zephra_impl() { ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Stopped."); }

void Zephra_impl::initPrivateWithDelegateWatchDelegateWrapperVersionSwizzledMethods(
    const std::shared_ptr<ZephraDelegate>& delegate, bool watchDelegate, const std::optional<std::string>& wrapperVersion,
    const std::optional<platform::PropertyList::Dictionary>& swizzledMethods) {
  const ZPCoreSeams seams = ZPCoreSeams::current();

  // Start quiet; the configuration's log level is applied once it is known.
  ZPLog::setLogLevel(ZPLOG_STATUS);

  // Whether the last-attempt record is sealed is decided before the first-launch clean-up
  // removes the file.
  {
    auto path = localLastCheckinAttemptFilepath();
    std::error_code ec;
    usingLegacySerialization_ = !path || !std::filesystem::exists(*path, ec);
  }

  // A first launch removes whatever an earlier installation left behind.
  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (!defaults->objectForKey(kFirstLaunchKey)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "App launching for the first time.");
    defaults->setObjectForKey(platform::PropertyList::date(platform::Clock::now()), kFirstLaunchKey);
    defaults->synchronize();
    nvzpDeleteKeychainDataWithServiceAccount(kLastCheckinAttemptService, mainBundleIdentifier());
    if (auto path = localLastCheckinAttemptFilepath()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    ZPAppConfigurations::cleanOnFirstLaunch();
    ZPAppReports::cleanOnFirstLaunch();
    ZPAppInterfaceBus::cleanOnFirstLaunch();
    ZPKeymaster::cleanOnFirstLaunch();
    setFirstTimeCheckin(true);
  }

  // The stores open now, before anything can deliver configurations or reports into them.
  configurations_ = ZPAppConfigurations::create();
  reports_ = ZPAppReports::create();

  wrapperVersion_ = wrapperVersion;
  useCachingForURLRequests = false;
  applicationDidEnterBackgroundFlag = false;

  // The bus and the key master hold the core weakly; the policy classes reach it through
  // the store's hooks, which look the core up when they run.
  appInterfaceBus_ = ZPAppInterfaceBus::sharedInstance();
  appInterfaceBus_->setDelegate(shared_from_this());
  ZPKeymaster::sharedInstance()->addObserver(shared_from_this());
  {
    auto hooks = ZPConfigurationHooks::current();
    addConfigurationHooks(hooks);
    ZPConfigurationHooks::install(std::move(hooks));
  }

  // The delegate check may raise; nothing after it has happened yet.
  setZephraDelegate(delegate);

  watchDelegate_ = watchDelegate;

  // Threads may wait for readiness from now on.
  {
    std::scoped_lock lock(readyConditionMutex_);
    readyCondition_ = std::make_shared<platform::Condition>(kReadyConditionName);
  }

  // The platform asks the last registered class first.
  for (const char* name : {"ZPTunnelingURLProtocol", "ZPCertURLProtocol", "ZPChromiumURLProtocol"}) {
    if (seams.unregisterURLProtocol) seams.unregisterURLProtocol(name);
    if (seams.registerURLProtocol) seams.registerURLProtocol(name);
  }

  // The URL-session and pasteboard operations are exchanged; the record of the exchange lets
  // the pasteboard proxies reach the platform's own operations.
  swizzleSelectorsToZPImplementation(swizzledMethods);

  appAnalytics_ = std::make_shared<ZPAppAnalytics>();
}

// ---------------------------------------------------------------------------------------------
// The host's delegate

std::shared_ptr<ZephraDelegate> Zephra_impl::zephraDelegate() const {
  std::scoped_lock lock(lock_);
  return zephraDelegate_.lock();
}

void Zephra_impl::setZephraDelegate(const std::shared_ptr<ZephraDelegate>& delegate) {
  std::scoped_lock lock(lock_);
  if (delegate) {
    const char* protocol = wrapperVersion_ ? kProtocolZephraDelegatePrivate : kProtocolZephraDelegate;
    if (!zephraDelegateConformsToProtocol(*delegate, protocol)) {
      raiseUnableToStart(platform::format("zephraDelegate object class is not conforming to %s protocol.", protocol));
    }
  }
  zephraDelegate_ = delegate;
}

std::shared_ptr<ZephraNetworkingDelegate> Zephra_impl::networkingDelegate() const {
  std::scoped_lock lock(lock_);
  return networkingDelegate_.lock();
}

void Zephra_impl::setNetworkingDelegate(const std::shared_ptr<ZephraNetworkingDelegate>& delegate) {
  std::scoped_lock lock(lock_);
  networkingDelegate_ = delegate;
}

std::shared_ptr<ZPAppDelegateProxy> Zephra_impl::appDelegateProxy() const {
  std::scoped_lock lock(lock_);
  return appDelegateProxy_;
}

// ---------------------------------------------------------------------------------------------
// Start

void Zephra_impl::startWithLaunchOptions(const platform::UIApplicationLaunchOptions& launchOptions) {
  std::scoped_lock lock(lock_);
  // A second start would put a second proxy in front of the first, which stop cannot take out.
  if (started_) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Zephra has already been started. Ignoring this call.", __func__);
    return;
  }
  const ZPCoreSeams seams = ZPCoreSeams::current();

  if (wrapperVersion_) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Starting. Library version: %@ | Wrapper version: %@", version(),
                              *wrapperVersion_);
  } else {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Starting. Library version: %@", version());
  }

  // Watch mode needs the library's own application class to put the proxy in place.
  auto app = platform::UIApplication::sharedApplication();
  auto zapp = std::dynamic_pointer_cast<ZephraUIApplication>(app);
  if (watchDelegate_ && !zapp) {
    raiseUnableToStart("[UIApplication sharedApplication] is not an instance of ZephraUIApplication.");
  }

  if (!platform::Bundle::mainBundle()->pathForResource("ZephraResources", "bundle")) {
    raiseUnableToStart("ZephraResources.bundle was not found in the app.");
  }

  // The proxy stands between the application and the host's delegate.
  auto proxy = std::make_shared<ZPAppDelegateProxy>();
  if (watchDelegate_) {
    zapp->setAppDelegateProxy(proxy);
  } else {
    proxy->setProxiedDelegate(app->delegate());
    app->setDelegate(proxy);
  }
  appDelegateProxy_ = proxy;
  started_ = true;

  // The stored configurations, before the activity logger and the check-in decision read them.
  readConfigurations();

  // The activity logger tells the core of inactivity and hears of other apps' activity
  // through the bus.
  {
    auto activityLogger = ZPActivityLogger::sharedInstance();
    activityLogger->setDelegate(shared_from_this());
    if (appInterfaceBus_) appInterfaceBus_->setActivityDelegate(activityLogger);
  }

  if (auto passcode = configurations_->getConfiguration<ZPPasscodeConfig>()) {
    updateActivityLoggerWithPasscodeConfig(passcode);
  }

  // A URL the app was launched with goes to the bus, as one opened later would.
  const platform::URL* url = nullptr;
  const std::string* source = nullptr;
  if (auto it = launchOptions.find(platform::UIApplicationLaunchOptionsURLKey); it != launchOptions.end()) {
    url = std::any_cast<platform::URL>(&it->second);
  }
  if (auto it = launchOptions.find(platform::UIApplicationLaunchOptionsSourceApplicationKey);
      it != launchOptions.end()) {
    source = std::any_cast<std::string>(&it->second);
  }
  if (url && source) handleURLFromSourceApplication(*url, *source);

  // Decides whether to check in now or arms the timer for the next check-in.
  updateCheckinTimer();
}

void Zephra_impl::readConfigurations() {
  if (appInterfaceBus_) appInterfaceBus_->readConfigurations();
}

void Zephra_impl::updateActivityLoggerWithPasscodeConfig(const std::shared_ptr<ZPPasscodeConfig>& passcode) {
  if (!passcode) return;
  auto activityLogger = ZPActivityLogger::sharedInstance();
  activityLogger->setActivityPasteboardName(passcode->activityPasteboardName());
  activityLogger->setActivityPasteboardKey(passcode->activityPasteboardKey());
  activityLogger->setMaxInactivityDuration(static_cast<double>(passcode->inactivityTimeout()));
}

uint64_t Zephra_impl::lastSuccessfulCheckinSSE() const {
  auto auth = configurations_ ? configurations_->getConfiguration<ZPAuthConfig>() : nullptr;
  return auth ? auth->lastSuccessfulCheckinSSE() : 0;
}

bool Zephra_impl::handleURLFromSourceApplication(const platform::URL& url,
                                                 const std::optional<std::string>& sourceApplication) {
  if (!appInterfaceBus_) return false;
  const bool took = appInterfaceBus_->handleURLSourceApplication(url, sourceApplication);
  if (took && lastSuccessfulCheckinSSE() == 0 && configurations_) configurations_->unauthorizeDueToBadFirstCheckinURL();
  return took;
}

void Zephra_impl::swizzleSelectorsToZPImplementation(
    const std::optional<platform::PropertyList::Dictionary>& swizzledMethods) {
  const ZPCoreSeams seams = ZPCoreSeams::current();
  if (seams.sessionConfigurationInit) seams.sessionConfigurationInit();
  // The session factory is exchanged only where sessions have it (8.0 and later).
  if (seams.sessionInit && systemVersionIsAtLeast("8.0")) seams.sessionInit();
  platform::PropertyList::Dictionary table = swizzledMethods.value_or(platform::PropertyList::Dictionary{});
  UIPasteboardMethodSwizzleInit(&table);
  ZPMethodSwizzleUtil::setSwizzledMethods(std::move(table));
}

void Zephra_impl::swizzleSelectorsToOriginalImplementation() {
  const ZPCoreSeams seams = ZPCoreSeams::current();
  if (seams.sessionConfigurationInit) seams.sessionConfigurationInit();
  if (seams.sessionInit && systemVersionIsAtLeast("8.0")) seams.sessionInit();
  UIPasteboardMethodSwizzleInit(nullptr);
  ZPMethodSwizzleUtil::setSwizzledMethods(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Readiness

void Zephra_impl::notifyZephraReadyState() {
  if (isReady()) return;
  auto self = shared_from_this();
  platform::dispatch::mainAsync([self] { self->runReadyBlock(); });
}

void Zephra_impl::runReadyBlock() {
  if (isReady()) return;
  if (auto condition = zephraisReadyCondition()) {
    // The flag is set under the condition's lock, so that a thread that has just found it
    // clear and is about to wait cannot miss the broadcast.
    condition->lock();
    didNotifyZephraReadyState_ = true;
    condition->broadcast();
    condition->unlock();
  } else {
    didNotifyZephraReadyState_ = true;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Signaled waiting threads that Zephra library is ready.", __func__);
  auto delegate = zephraDelegate();
  if (delegate && delegate->respondsToSelector(kSelZephraIsReady)) delegate->zephraIsReady(Zephra::sharedInstance());
}

// ---------------------------------------------------------------------------------------------
// Stop and retire

void Zephra_impl::cancelCheckinTimer() {
  std::scoped_lock lock(lock_);
  if (checkinTimer) checkinTimer->invalidate();
  checkinTimer.reset();
}

void Zephra_impl::cancelUpdateLogLevelTimer() {
  std::scoped_lock lock(lock_);
  if (updateLogLevelTimer) updateLogLevelTimer->invalidate();
  updateLogLevelTimer.reset();
}

void Zephra_impl::stop() {
  std::shared_ptr<Zephra_impl> keepAlive = shared_from_this();
  std::scoped_lock lock(lock_);
  const ZPCoreSeams seams = ZPCoreSeams::current();

  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Stopping...");
  // Stopped, the secure services are unavailable at once.
  auto keymaster = ZPKeymaster::sharedInstance();
  keymaster->lock();
  cancelCheckinTimer();
  cancelUpdateLogLevelTimer();
  // The bus lets go of the discarded logger too; the next start hands it the new one.
  // The bus lets go of the discarded logger too; the next start hands it the new one.
  ZPActivityLogger::sharedInstance()->stop();
  if (appInterfaceBus_) appInterfaceBus_->setActivityDelegate(nullptr);
  for (const char* name : {"ZPChromiumURLProtocol", "ZPCertURLProtocol", "ZPTunnelingURLProtocol"}) {
    if (seams.unregisterURLProtocol) seams.unregisterURLProtocol(name);
  }
  // Every waiting thread wakes, and finds no condition to wait on again.
  std::shared_ptr<platform::Condition> condition;
  {
    std::scoped_lock lock(readyConditionMutex_);
    condition.swap(readyCondition_);
  }
  if (condition) {
    condition->lock();
    condition->broadcast();
    condition->unlock();
  }
  swizzleSelectorsToOriginalImplementation();
  // Only a proxy that start put in place is taken out.
  if (appDelegateProxy_) {
    auto app = platform::UIApplication::sharedApplication();
    if (watchDelegate_) {
      if (auto zapp = std::dynamic_pointer_cast<ZephraUIApplication>(app)) zapp->setAppDelegateProxy(nullptr);
    } else {
      app->setDelegate(appDelegateProxy_->proxiedDelegate());
    }
  }
  appDelegateProxy_.reset();
  zephraDelegate_.reset();
  started_ = false;
  // The core goes on living while blocks posted earlier still hold it; from now on the
  // key master's news no longer reaches it.
  if (appInterfaceBus_) appInterfaceBus_->stop();
  keymaster->removeObserver(keepAlive);
  // Back to the level a fresh start begins at.
  ZPLog::setLogLevel(ZPLOG_STATUS);
  // From here on sharedInstance() answers null.
  std::scoped_lock singletonGuard(singletonMutex());
  if (singleton().get() == this) singleton().reset();
}

void Zephra_impl::retire() {
  std::scoped_lock lock(lock_);
  ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Retiring at app's request");
  if (configurations_) configurations_->retireAtAppsRequest();
  setLocalLastCheckinAttemptSSE(0);
  setFirstTimeCheckin(true);
}

// ---------------------------------------------------------------------------------------------
// Settings and the last-check-in-attempt record

bool Zephra_impl::firstTimeCheckin() const {
  return !platform::UserDefaults::standardUserDefaults()->boolForKey(kFirstTimeCheckinKey);
}

void Zephra_impl::setFirstTimeCheckin(bool value) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Setting first time checkin to: %d", __func__, value);
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setBoolForKey(!value, kFirstTimeCheckinKey);
  defaults->synchronize();
}

std::optional<std::string> Zephra_impl::localLastCheckinAttemptFilepath() const {
  auto& cache = platform::device::Device::current().service<LLCAPathCache>();
  std::call_once(cache.once, [&cache] {
    if (auto folder = Directory::createBackupExcludedSubirectory(kAppDataFolderName)) {
      cache.path = (std::filesystem::path(*folder) / kLastCheckinAttemptFileName).string();
    }
  });
  return cache.path;
}

std::optional<platform::Data> Zephra_impl::localLastCheckinAttemptKey() const {
  platform::Data key(32);
  if (!ZPKeymaster::sharedInstance()->derivedFirstUnlockKeyWithIndexLengthInBuffer(
          reinterpret_cast<const uint8_t*>(kLLCAKeyLabel.data()), static_cast<int32_t>(kLLCAKeyLabel.size()),
          key.data())) {
    return std::nullopt;
  }
  return key;
}

uint64_t Zephra_impl::localLastCheckinAttemptSSE() const {
  // An attempt that could not be sealed yet still counts, or every become-active would check in
  // again at once.
  if (unsavedLastCheckinAttemptSSE_) return *unsavedLastCheckinAttemptSSE_;
  if (usingLegacySerialization()) {
    auto bytes = nvzpDataFromKeychainWithServiceAccount(kLastCheckinAttemptService, mainBundleIdentifier());
    return bytes ? fromLittleEndian(*bytes) : 0;
  }
  auto path = localLastCheckinAttemptFilepath();
  if (!path) return 0;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return 0;
  platform::Data sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = localLastCheckinAttemptKey();
  if (!key) return 0;
  auto plain = nvzpAes256gcmDecryptBundleWithKey(sealed, *key);
  platform::secureWipe(*key);
  return plain ? fromLittleEndian(*plain) : 0;
}

void Zephra_impl::setLocalLastCheckinAttemptSSE(uint64_t seconds) {
  const platform::Data bytes = littleEndian(seconds);
  if (usingLegacySerialization()) {
    unsavedLastCheckinAttemptSSE_.reset();
    nvzpStoreInKeychainWithServiceAccountAccessibility(bytes, kLastCheckinAttemptService, mainBundleIdentifier(),
                                                       platform::security::kSecAttrAccessibleAlways);
    return;
  }
  auto key = localLastCheckinAttemptKey();
  if (!key) {
    // No first-unlock key yet: nothing is written, the attempt is kept in memory until the key
    // arrives and the record is written again.
    unsavedLastCheckinAttemptSSE_ = seconds;
    return;
  }
  unsavedLastCheckinAttemptSSE_.reset();
  auto sealed = nvzpAes256gcmEncryptBundleWithKey(bytes, *key);
  platform::secureWipe(*key);
  auto path = localLastCheckinAttemptFilepath();
  if (!sealed || !path) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
}

// ---------------------------------------------------------------------------------------------
// The bus's delegate

void Zephra_impl::receiveConfigurations(const std::optional<platform::Data>& configurations) {
  const ZPCoreSeams seams = ZPCoreSeams::current();
  // Readiness is posted before the import posts its policy callbacks, so the host hears
  // zephraIsReady: first.
  if (configurations) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Importing configurations.", __func__);
    notifyZephraReadyState();
    if (configurations_) configurations_->importConfigurations(*configurations);
  }
  // What follows from the configurations: the alternative stack, the log level, secure file I/O
  // and the client-certificate rules.
  configureChromiumHTTPStack();
  configureLogLevel();
  if (configurations_) configurations_->updateSecureFileIOPolicy();
  if (seams.receiveNewInternalAppConfig) {
    auto appConfig = configurations_ ? configurations_->getConfiguration<ZPAppConfigConfig>() : nullptr;
    seams.receiveNewInternalAppConfig(appConfig ? appConfig->appConfigInternal() : platform::PropertyList::Dictionary{});
  }
  // An out-of-touch policy may retire the app now that the configurations are in.
  bool retire = false;
  if (isOutOfTouch(&retire)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Retiring the app due to Out of Touch policy.", __func__);
    if (configurations_) configurations_->goOutOfTouchAndRetire(retire);
  }
}

void Zephra_impl::receiveAKSK(const platform::Data& ak, const platform::Data& sk) {
  ZPKeymaster::sharedInstance()->unlockWithAKSK(ak, sk);
}

void Zephra_impl::receiveFK(const platform::Data& fk) { ZPKeymaster::sharedInstance()->receiveFK(fk); }

void Zephra_impl::doCheckinWaitingForResultForce(bool waiting, bool force) { checkinWaitingForResultForce(waiting, force); }

void Zephra_impl::applicationWillFlipToAgent() { applicationWillResignActiveForZephra(); }

// ---------------------------------------------------------------------------------------------
// The key master's news

void Zephra_impl::zpkeymasterIsLockedChangedTo(bool isLocked) {
  auto delegate = zephraDelegate();
  if (!delegate || !delegate->respondsToSelector(kSelZephraSecureServicesChanged)) return;
  const ZPSecureServicesAvailability availability = isLocked ? ZPSECURESERVICES_UNAVAILABLE : ZPSECURESERVICES_AVAILABLE;
  // The delegate is looked up again when the block runs: after stop the host hears nothing more.
  auto self = shared_from_this();
  platform::dispatch::mainAsync([self, availability] {
    auto d = self->zephraDelegate();
    if (d && d->respondsToSelector(kSelZephraSecureServicesChanged)) {
      d->zephraSecureServicesAvailabilityChangedTo(Zephra::sharedInstance(), availability);
    }
  });
}

void Zephra_impl::firstUnlocked() {
  std::scoped_lock lock(lock_);
  // The record is read in the mode it was written in, then written again sealed.
  const uint64_t lastAttempt = localLastCheckinAttemptSSE();
  setUsingLegacySerialization(false);
  nvzpDeleteKeychainDataWithServiceAccount(kLastCheckinAttemptService, mainBundleIdentifier());
  setLocalLastCheckinAttemptSSE(lastAttempt);
  if (reports_) reports_->firstUnlocked();
  if (configurations_) configurations_->firstUnlocked();
}

// ---------------------------------------------------------------------------------------------
// Policy reactions

void Zephra_impl::addConfigurationHooks(ZPConfigurationHooks& hooks) {
  hooks.authConfigChangedTo = [](const std::shared_ptr<ZPAuthConfig>& config) {
    if (auto core = sharedInstance()) core->authConfigChangedTo(config);
  };
  hooks.passcodeConfigChangedTo = [](const std::shared_ptr<ZPPasscodeConfig>& config) {
    if (auto core = sharedInstance()) core->passcodeConfigChangedTo(config);
  };
}

// ---------------------------------------------------------------------------------------------
// Host callbacks

void Zephra_impl::applicationWillResignActiveForZephra() {
  if (!platform::RunLoop::isMainThread()) {
    auto self = shared_from_this();
    platform::dispatch::mainAsync([self] { self->applicationWillResignActiveForZephra(); });
    return;
  }
  auto delegate = zephraDelegate();
  if (delegate && delegate->respondsToSelector(kSelWillResignActiveForZephra)) {
    delegate->applicationWillResignActiveForZephra(Zephra::sharedInstance());
  }
}

void Zephra_impl::applicationDidBecomeActiveFromZephra() {
  if (!platform::RunLoop::isMainThread()) {
    auto self = shared_from_this();
    platform::dispatch::mainAsync([self] { self->applicationDidBecomeActiveFromZephra(); });
    return;
  }
  auto delegate = zephraDelegate();
  if (delegate && delegate->respondsToSelector(kSelDidBecomeActiveFromZephra)) {
    delegate->applicationDidBecomeActiveFromZephra(Zephra::sharedInstance());
  }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle handlers and the operations behind the facade that belong to other components

bool Zephra_impl::applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& /*application*/,
                                                                const platform::URL& url,
                                                                const std::optional<std::string>& sourceApplication,
                                                                const std::any& /*annotation*/) {
  std::scoped_lock lock(lock_);
  // The management client's answer ends the trip to it: the host hears of the return first.
  if (isAppScheme(url)) applicationDidBecomeActiveFromZephra();
  return handleURLFromSourceApplication(url, sourceApplication);
}

void Zephra_impl::sendEvent(const std::shared_ptr<platform::UIEvent>& event) {
  if (!event) return;
  std::scoped_lock lock(lock_);
  for (const auto& touch : event->allTouches()) {
    if (touch && touch->phase() == platform::UITouchPhaseBegan) ZPActivityLogger::sharedInstance()->logEvent();
  }
}

void Zephra_impl::cleanupAfterLateInit() { applicationDidBecomeActive(*platform::UIApplication::sharedApplication()); }

// ---------------------------------------------------------------------------------------------
// Guarded policy reads

void Zephra_impl::checkFirstUnlock(const char* operation) const {
  if (isReady()) return;
  throw platform::Exception("ZPPropertyAccessException",
                            platform::format("Method %s called before recovering the first unlock key", operation));
}

namespace {

// The stored policy of class T, or null (also without a store).
template <class T>
std::shared_ptr<T> storedPolicy(const std::shared_ptr<ZPAppConfigurations>& store) {
  return store ? store->getConfiguration<T>() : nullptr;
}

}  // namespace

// Each getter: the lock, the guard under its own name, then the stored policy's value.
#define ZP_GUARDED(type, name, policyClass, read, fallback)   \
  type Zephra_impl::name() {                                  \
    std::scoped_lock lock(lock_);                             \
    checkFirstUnlock(#name);                                  \
    auto policy = storedPolicy<policyClass>(configurations_); \
    if (!policy) return fallback;                             \
    return read;                                              \
  }
ZP_GUARDED(ZPManagedPolicy, managedPolicy, ZPManagedConfig, policy->managedPolicy(), ZPMANAGEDPOLICY_UNKNOWN)
ZP_GUARDED(ZPAuthState, authState, ZPAuthConfig, policy->authState(), ZPAUTHSTATE_UNAUTHORIZED)
ZP_GUARDED(std::optional<std::string>, authMessage, ZPAuthConfig, policy->authMessage(), std::nullopt)
ZP_GUARDED(std::optional<platform::PropertyList::Dictionary>, config, ZPAppConfigConfig, policy->appConfig(),
           std::nullopt)
ZP_GUARDED(ZPOpenInPolicy, openInPolicy, ZPOpenInConfig, policy->openInPolicy(), ZPOPENINPOLICY_UNAUTHORIZED)
ZP_GUARDED(std::optional<std::set<std::string>>, openInWhitelist, ZPOpenInConfig, policy->openInWhitelist(),
           std::nullopt)
ZP_GUARDED(ZPPasteboardPolicy, pasteboardPolicy, ZPPasteboardConfig, policy->pasteboardPolicy(),
           ZPPASTEBOARDPOLICY_UNAUTHORIZED)
ZP_GUARDED(ZPPrintPolicy, printPolicy, ZPPrintConfig, policy->printPolicy(), ZPPRINTPOLICY_UNAUTHORIZED)
ZP_GUARDED(ZPSecureFileIOPolicy, secureFileIOPolicy, ZPSecureFileIOConfig, policy->secureFileIOPolicy(),
           ZPSECUREFILEIOPOLICY_OPTIONAL)
ZP_GUARDED(std::shared_ptr<ZPTunnelingConfig>, zpTunnelingConfigForAssistdesk, ZPTunnelingConfig, policy, nullptr)
#undef ZP_GUARDED

ZPSecureServicesAvailability Zephra_impl::secureServicesAvailability() {
  std::scoped_lock lock(lock_);
  return ZPKeymaster::sharedInstance()->isLocked() ? ZPSECURESERVICES_UNAVAILABLE : ZPSECURESERVICES_AVAILABLE;
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements

void Zephra_impl::policyAppliedMessage(int32_t typeId, ZPPolicyState state, const std::string& message) {
  std::scoped_lock lock(lock_);
  if (!isReady()) return;
  if (typeId == ZPAuthConfig::classTypeID() && state == ZPPOLICY_UNSUPPORTED) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "Application called -authStateApplied:message: with ZPPOLICY_UNSUPPORTED. All "
                              "applications must support all authStates.");
    return;
  }
  if (configurations_) configurations_->setStateMessageForConfigurationOfType(state, message, typeId);
}

void Zephra_impl::authStateAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPAuthConfig::classTypeID(), state, message);
}
void Zephra_impl::configAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPAppConfigConfig::classTypeID(), state, message);
}
void Zephra_impl::openInPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPOpenInConfig::classTypeID(), state, message);
}
void Zephra_impl::pasteboardPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPPasteboardConfig::classTypeID(), state, message);
}
void Zephra_impl::printPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPPrintConfig::classTypeID(), state, message);
}
void Zephra_impl::secureFileIOPolicyAppliedMessage(ZPPolicyState state, const std::string& message) {
  policyAppliedMessage(ZPSecureFileIOConfig::classTypeID(), state, message);
}

// ---------------------------------------------------------------------------------------------
// Derived keys

std::string_view Zephra_impl::derivedKeyPrefix() { return kDerivedKeyPrefix; }

std::optional<platform::Error> Zephra_impl::derivedKeyWithIndex(bool shared, uint8_t* key,
                                                                const std::optional<std::string>& index) {
  auto keymaster = ZPKeymaster::sharedInstance();
  // The lock state comes first: while locked, even bad arguments answer "locked".
  if (keymaster->isLocked()) return platform::Error(ZPErrorDomain, kErrorSecureServicesLocked);
  if (key == nullptr || !index) return platform::Error(ZPErrorDomain, kErrorBadArguments);
  std::string label(kDerivedKeyPrefix);
  label.append(index->substr(0, index->find('\0')));
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  const auto length = static_cast<int32_t>(label.size());
  // Fails, leaving the buffer as it was, when the keys were locked in the meantime.
  const bool derived = shared ? keymaster->derivedSharedKeyWithIndexLengthInBuffer(bytes, length, key)
                              : keymaster->derivedAppKeyWithIndexLengthInBuffer(bytes, length, key);
  if (!derived) return platform::Error(ZPErrorDomain, kErrorSecureServicesLocked);
  return std::nullopt;
}

std::optional<platform::Error> Zephra_impl::derivedAppKeyWithIndex(uint8_t* key,
                                                                   const std::optional<std::string>& index) {
  return derivedKeyWithIndex(false, key, index);
}

std::optional<platform::Error> Zephra_impl::derivedSharedKeyWithIndex(uint8_t* key,
                                                                      const std::optional<std::string>& index) {
  return derivedKeyWithIndex(true, key, index);
}

// ---------------------------------------------------------------------------------------------
// Pasteboard routing and tunnelling diagnostics

std::shared_ptr<ZPUIPasteboardProxy> Zephra_impl::proxyForPasteboard(
    const std::shared_ptr<platform::UIPasteboard>& pasteboard) {
  return ZPUIPasteboardProxy::proxyForPasteboard(pasteboard);
}

int64_t Zephra_impl::diagnoseTunnelingForURLResultHandler(const platform::URL& url,
                                                          ZPTunnelingDiagnosticsResultHandler handler) {
  auto newRun = ZPCoreSeams::current().diagnoseTunnelingForURLResultHandler;
  const int64_t run = newRun ? newRun(url, std::move(handler)) : 0;
  if (run == 0) ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to create tunneling diagnostic run.");
  return run;
}

}  // namespace zephra
