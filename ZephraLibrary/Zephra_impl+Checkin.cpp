// The core's check-in scheduling: when to check in with the management client and with what,
// the one-shot check-in timer, the out-of-touch test, the reports payload handed to the bus,
// and the two switches that the managed app configuration drives (the log level with file
// logging, and the alternative HTTP stack). Everything here runs on the main thread.
#include <cstdint>
#include <filesystem>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPAuthConfig.h"
#include "NSBundle+Zephra.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "ZPAppAnalytics.h"
#include "ZPAppConfigurations.h"
#include "ZPAppReports.h"
#include "ZPAppInterfaceBus.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIAccessibility.h"
#include "schema/Zephra.pb.h"

namespace zephra {

namespace {

constexpr const char* kLogLevelKey = "NV_ZP_LOG_LEVEL";
constexpr const char* kLogLevelExpirationKey = "NV_ZP_LOG_LEVEL_EXPIRATION";
constexpr const char* kLoggingToFileKey = "NV_ZP_ENABLE_LOGGING_TO_FILE";
constexpr const char* kEnableChromiumKey = "NV_ZP_ENABLE_CHROMIUM";

// The platform's distant past (0001-01-01), in wall seconds since 1970.
constexpr double kDistantPast = -62135596800.0;

bool equalsIgnoringCase(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whole seconds from `since` to now, truncated; 0 when `since` lies in the future.
uint64_t elapsedSeconds(uint64_t since) {
  const double diff = platform::Clock::now() - static_cast<double>(since);
  return diff > 0 ? static_cast<uint64_t>(diff) : 0;
}

std::string infoString(const char* key) {
  auto value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  return value && value->asString() ? *value->asString() : std::string();
}

// The managed app configuration with the library's own keys (empty without one).
platform::PropertyList::Dictionary internalAppConfig(const std::shared_ptr<ZPAppConfigurations>& store) {
  auto appConfig = store ? store->getConfiguration<ZPAppConfigConfig>() : nullptr;
  return appConfig ? appConfig->appConfigInternal() : platform::PropertyList::Dictionary{};
}

// A value of the wrong type counts as absent.
std::optional<std::string> stringValue(const platform::PropertyList::Dictionary& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The decision and its timer

void Zephra_impl::updateCheckinTimer() {
  cancelCheckinTimer();
  // No check-in while the user is being asked to authenticate: the answer may unlock without one.
  if (promptedForAuthentication) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Prompted for user authentication - not doing any checkin");
    return;
  }
  if (platform::UIApplication::sharedApplication()->applicationState() != platform::UIApplicationStateActive) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "App is inactive - not doing any checkin");
    return;
  }
  // Without an auth policy the interval is unknown, so the app checks in now.
  auto auth = configurations_ ? configurations_->getConfiguration<ZPAuthConfig>() : nullptr;
  if (!auth) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Checkin interval is unknown; attempting checkin.");
    checkinWaitingForResultForce(true, false);
    return;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Auth config exists.", __func__);
  auto capabilities = configurations_->getConfiguration<ZPAgentCapabilitiesConfig>();
  const bool secureServices =
      capabilities && (capabilities->capabilities() & PBZPAgentCapabilitySecureServices) != 0;
  const bool authorized = auth->authState() == ZPAUTHSTATE_AUTHORIZED;
  const double next = calculateNextCheckinTimeFromAuthConfig(auth);
  const double delay = next - platform::Clock::now();

  // A timer fires when the check-in time has come, not after it: a delay of exactly 0 counts
  // as due, or the schedule would end at the very moment it was waiting for.
  if (delay <= 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Checkin time is in the past; attempting checkin.");
    bool waiting = false;
    if (!authorized) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "(%s) App is not authorized. Must wait for new configs.", __func__);
      waiting = true;
    }
    if (isOutOfTouch(nullptr)) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "(%s) App is out of touch. Must wait for new configs.", __func__);
      waiting = true;
    }
    checkinWaitingForResultForce(waiting, false);
  } else if (static_cast<double>(auth->checkinIntervalSecs()) < delay) {
    // The next check-in lies further ahead than one interval: the clock went back, as after a
    // reboot.
    ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "Reboot detected; forcing checkin.");
    checkinWaitingForResultForce(true, true);
  } else if (secureServices && ZPKeymaster::sharedInstance()->isLocked() && authorized) {
    // Authorized, but locked: the keys come from the keychain or from a check-in.
    if (canPromptForAuthentication()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS,
                                "App is authorized but secure services are unavailable; prompting for user "
                                "authentication.");
      promptForAuthentication();
    } else if (!isPasscodeExtensionActive()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS,
                                "App is authorized but secure services are unavailable; attempting checkin.");
      checkinWaitingForResultForce(false, false);
    }
  }

  // A later check-in is armed once; a timer already waiting is left as it is.
  if (delay > 0 && !(checkinTimer && checkinTimer->isValid())) {
    std::weak_ptr<Zephra_impl> weak = weak_from_this();
    checkinTimer = platform::Timer::timer(delay, false, [weak] {
      if (auto self = weak.lock()) self->checkinTimerFired();
    });
    platform::RunLoop::main().addTimer(checkinTimer);
  }
}

void Zephra_impl::checkinTimerFired() {
  std::scoped_lock lock(lock_);
  updateCheckinTimer();
}

double Zephra_impl::calculateNextCheckinTimeFromAuthConfig(const std::shared_ptr<ZPAuthConfig>& auth) {
  const uint64_t local = localLastCheckinAttemptSSE();
  const uint64_t last = std::max(auth ? auth->lastCheckinAttemptSSE() : 0, local);
  if (last == 0) return kDistantPast;
  const uint64_t elapsed = elapsedSeconds(last);
  const int32_t interval = auth ? auth->checkinIntervalSecs() : 300;
  // Signed 32-bit arithmetic on the low 32 bits of the elapsed time, done unsigned so that a
  // wrap is defined.
  const auto remaining =
      static_cast<int32_t>(static_cast<uint32_t>(interval) - static_cast<uint32_t>(elapsed & 0xFFFFFFFFu));
  return platform::Clock::now() + static_cast<double>(remaining);
}

bool Zephra_impl::isOutOfTouch(bool* retire) {
  auto auth = configurations_ ? configurations_->getConfiguration<ZPAuthConfig>() : nullptr;
  if (!auth) return false;
  const uint64_t lastSuccess = auth->lastSuccessfulCheckinSSE();
  if (lastSuccess == 0) return false;
  const uint64_t elapsed = elapsedSeconds(lastSuccess);
  // Each limit in minutes plus a 10 s grace, in signed 32-bit arithmetic; compared with the
  // unsigned elapsed time, so a negative limit is never passed.
  auto limit = [](int32_t minutes) {
    return static_cast<uint64_t>(static_cast<int64_t>(
        static_cast<int32_t>(static_cast<uint32_t>(minutes) * 60u + 10u)));
  };
  const int32_t retireMins = auth->outOfTouchRetireMins();
  if (retireMins != 0 && elapsed > limit(retireMins)) {
    if (retire) *retire = true;
    return true;
  }
  const int32_t deauthorizeMins = auth->outOfTouchDeauthorizeMins();
  if (deauthorizeMins != 0 && elapsed > limit(deauthorizeMins)) {
    if (retire) *retire = false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// One attempt

void Zephra_impl::checkinWaitingForResultForce(bool waiting, bool force) {
  // Under Guided Access the client cannot be opened; the attempt is not even recorded.
  if (!wrapperVersion_ && platform::UIAccessibilityIsGuidedAccessEnabled()) {
    checkinFailedDueToGuidedAccess();
    return;
  }
  setLocalLastCheckinAttemptSSE(static_cast<uint64_t>(platform::Clock::now()));
  if (!appInterfaceBus_) return;

  if (appInterfaceBus_->isNVClientPresent()) {
    // The session ends and the reports are saved before they travel with the check-in.
    if (appAnalytics_) appAnalytics_->endSession();
    if (reports_) reports_->saveReports();
    auto reports = generateReports();
    const bool first = firstTimeCheckin();
    const auto bundle = platform::Bundle::mainBundle();
    const bool sealed =
        appInterfaceBus_
            ->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
                waiting, force, reports, nvzpGetBundleDisplayName(*bundle).value_or(""), infoString("CFBundleVersion"),
                infoString("CFBundleShortVersionString"), wrapperVersion_, first,
                ZPKeymaster::sharedInstance()->isLocked());
    handOverReports(sealed);
    if (first) setFirstTimeCheckin(false);
    return;
  }

  // No management client: the app is retired for lack of one, and that counts as ready.
  const bool wasReady = isReady();
  appInterfaceBus_->retire();
  if (auto path = localLastCheckinAttemptFilepath()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  setUsingLegacySerialization(true);
  if (configurations_) configurations_->retireDueToNoClient();
  if (reports_) reports_->retireDueToNoClient();
  if (!wasReady) notifyZephraReadyState();
}

// ---------------------------------------------------------------------------------------------
// The reports payload

void Zephra_impl::setPrivateReport(const std::optional<platform::PropertyList::Dictionary>& report) {
  std::scoped_lock lock(lock_);
  privateReport = report;
}

std::optional<platform::Data> Zephra_impl::generatePrivateReport() {
  std::scoped_lock lock(lock_);
  return ZPAppReports::generatePrivateReport(privateReport);
}

platform::Data Zephra_impl::generateAppVersionReport() { return ZPAppReports::generateAppVersionReport(wrapperVersion_); }

std::optional<platform::Data> Zephra_impl::generateReports() {
  // Reports are sealed under a key of the first-unlock key once out of legacy mode.
  if (!usingLegacySerialization() && !ZPKeymaster::sharedInstance()->haveFirstUnlockKey()) return std::nullopt;
  if (!reports_) return std::nullopt;
  // The configurations report, the private report, the version report and the kept
  // reports, handed over.
  std::optional<platform::PropertyList::Dictionary> report;
  {
    std::scoped_lock lock(lock_);
    report = privateReport;
  }
  const platform::Data configurationsReport =
      configurations_ ? configurations_->generateConfigurationsReport() : platform::Data{};
  return reports_->generateReportsPayload(configurationsReport, report, wrapperVersion_);
}

void Zephra_impl::handOverReports(bool sealedForClient) {
  // Sessions go only with a payload the client can open; until then they stay and go with the
  // next one.
  if (sealedForClient && reports_) reports_->resetReports();
}

// ---------------------------------------------------------------------------------------------
// The log level and file logging

void Zephra_impl::configureLogLevel() {
  const auto settings = internalAppConfig(configurations_);
  const auto levelText = stringValue(settings, kLogLevelKey);
  std::optional<double> expiration;
  if (auto it = settings.find(kLogLevelExpirationKey); it != settings.end()) expiration = it->second.asDate();
  const auto fileLogging = stringValue(settings, kLoggingToFileKey);
  const double now = platform::Clock::now();

  uint32_t level = ZPLOG_STATUS;
  if (levelText && expiration && *expiration > now) {
    // A level from the configuration holds until its expiration, when a timer lowers it again.
    if (equalsIgnoringCase(*levelText, "Debug")) {
      level = ZPLOG_DEBUG;
    } else if (equalsIgnoringCase(*levelText, "Verbose")) {
      level = ZPLOG_VERBOSE;
    } else if (equalsIgnoringCase(*levelText, "Info")) {
      level = ZPLOG_INFO;
    }
    if (updateLogLevelTimer && updateLogLevelTimer->isValid()) updateLogLevelTimer->invalidate();
    const double seconds = *expiration - now;
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Create timer to update logging level in %i seconds",
                              static_cast<int32_t>(seconds));
    std::weak_ptr<Zephra_impl> weak = weak_from_this();
    updateLogLevelTimer = platform::Timer::timer(seconds, false, [weak] {
      if (auto self = weak.lock()) self->updateLogLevelTimerFired();
    });
    platform::RunLoop::main().addTimer(updateLogLevelTimer);
  } else {
    // Without a live expiration only "Info" raises the level.
    level = (levelText && equalsIgnoringCase(*levelText, "Info")) ? ZPLOG_INFO : ZPLOG_STATUS;
  }
  ZPLog::setLogLevel(level);

  auto defaults = platform::UserDefaults::standardUserDefaults();
  if (isReady()) {
    // File logging follows the configuration once the app is ready.
    if (fileLogging && equalsIgnoringCase(*fileLogging, "Yes")) {
      const int64_t previous = defaults->integerForKey(kZPLogLevelDefaultsKey);
      // Lines written at a more detailed level must not outlive the permission for it.
      if ((previous == ZPLOG_VERBOSE && level <= ZPLOG_INFO) || (previous == ZPLOG_DEBUG && level < ZPLOG_DEBUG)) {
        ZPLog::deleteLogFiles();
      }
      defaults->setIntegerForKey(level, kZPLogLevelDefaultsKey);
      defaults->setBoolForKey(true, kZPLoggingToFileEnabledDefaultsKey);
      defaults->synchronize();
      ZPLog::enableLoggingToFile();
    } else {
      defaults->setBoolForKey(false, kZPLoggingToFileEnabledDefaultsKey);
      defaults->synchronize();
      ZPLog::disableLoggingToFile();
      ZPLog::deleteLogFiles();
    }
  } else if (defaults->boolForKey(kZPLoggingToFileEnabledDefaultsKey)) {
    // The previous launch's choice holds until the configuration is known.
    ZPLog::enableLoggingToFile();
  }
}

void Zephra_impl::updateLogLevelTimerFired() {
  std::scoped_lock lock(lock_);
  configureLogLevel();
}

void Zephra_impl::configureChromiumHTTPStack() {
  const auto settings = internalAppConfig(configurations_);
  bool enable = enableChromium;
  if (settings.find(kEnableChromiumKey) != settings.end()) {
    const auto value = stringValue(settings, kEnableChromiumKey);
    enable = value && equalsIgnoringCase(*value, "Yes");
  }
  if (auto setEnable = ZPCoreSeams::current().chromiumProtocolSetEnable) setEnable(enable);
}

}  // namespace zephra
