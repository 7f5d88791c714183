// The activity logger: touches, the inactivity timer, the shared activity and "LA.plist".
#include "ZPActivityLogger.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Directory.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "TimeUtils.h"
#include "ZPAppInterfaceBus.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"

namespace zephra {

using platform::PropertyList;

namespace {

// Tracks how long the user has been inactive and tells the delegate once a limit is reached. After
// a short delay start leads to delayedStart, which loads the stored times and runs updateActivity;
// that asks the bus for activity elsewhere, compares inactivity with the limit, notifies or
// publishes, and arms a one-shot timer for the next check. Between checks logEvent moves the last
// activity forward; pause and stop end the cycle. Times, key and timer are guarded by mutex_,
// which is released before the bus, the delegate or the disk is used.
std::mutex& classLock() {
  static std::mutex m;
  return m;
}

// One logger per device (a device is one process on the real platform), so that a logger
// never outlives the sandbox its record lies in.
struct SingletonSlot {
  std::shared_ptr<ZPActivityLogger> logger;
};

std::shared_ptr<ZPActivityLogger>& singleton() {
  return platform::device::Device::current().service<SingletonSlot>().logger;
}

std::string mainBundleIdentifier() {
  if (auto id = platform::Bundle::mainBundle()->bundleIdentifier()) return *id;
  return platform::device::Device::current().mainBundleIdentifier();
}

std::optional<platform::Data> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const platform::Data& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write error that appears only then is still seen by the test
  // below.
  out.close();
  return !out.fail();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<ZPActivityLogger> ZPActivityLogger::sharedInstance() {
  // The lock is held while the logger is constructed, and std::mutex is not recursive: nothing the
  // constructor calls may ask for the shared instance.
  std::scoped_lock lock(classLock());
  if (!singleton()) singleton() = initWithDelegateInactiveDuration(nullptr, kDefaultInactiveDuration);
  return singleton();
}

std::shared_ptr<ZPActivityLogger> ZPActivityLogger::initWithDelegateInactiveDuration(
    const std::shared_ptr<ZPActivityLoggerDelegate>& delegate, double inactiveDuration) {
  // Shared ownership from the start is required, because start and updateActivity take weak
  // references through weak_from_this.
  return std::make_shared<ZPActivityLogger>(Private{}, delegate, inactiveDuration);
}

ZPActivityLogger::ZPActivityLogger(Private, const std::shared_ptr<ZPActivityLoggerDelegate>& delegate,
                                   double inactiveDuration)
    : delegate_(delegate) {
  // Set through the setter so that an unusable duration falls back to the default here too.
  setMaxInactivityDuration(inactiveDuration);
  // The record belongs to the app that made the logger; its path is fixed from then on.
  if (auto folder = Directory::createBackupExcludedSubirectory(kRecordFolderName)) {
    recordPath_ = (std::filesystem::path(*folder) / kRecordFileName).string();
  }
  moveLegacyRecord();
}

ZPActivityLogger::~ZPActivityLogger() {
  // The run loop's entries refer to this object by address only.
  platform::RunLoop::main().cancelPerforms(this);
  if (checkActivityTimer_) checkActivityTimer_->invalidate();
}

// Moves a record kept in the keychain into the record file, byte for byte. Once the item is gone
// this ends at the first read; when the file cannot be written the item stays, and the next logger
// made tries again.
void ZPActivityLogger::moveLegacyRecord() {
  const std::string account = mainBundleIdentifier();
  auto legacy = nvzpDataFromKeychainWithServiceAccount(kLegacyKeychainService, account);
  if (!legacy) return;
  // The item goes only once its data is safely in the file.
  if (!recordPath_ || !writeFile(*recordPath_, *legacy)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Could not move the activity record out of the keychain.", __func__);
    return;
  }
  nvzpDeleteKeychainDataWithServiceAccount(kLegacyKeychainService, account);
}

// ---------------------------------------------------------------------------------------------
// Fields and settings

std::shared_ptr<ZPActivityLoggerDelegate> ZPActivityLogger::delegate() const {
  std::scoped_lock lock(mutex_);
  return delegate_.lock();
}

void ZPActivityLogger::setDelegate(const std::shared_ptr<ZPActivityLoggerDelegate>& delegate) {
  std::scoped_lock lock(mutex_);
  delegate_ = delegate;
}

bool ZPActivityLogger::activityLoggerStarted() const {
  std::scoped_lock lock(mutex_);
  return activityLoggerStarted_;
}

uint64_t ZPActivityLogger::lastActivityAbsoluteTime() const {
  std::scoped_lock lock(mutex_);
  return lastActivityAbsoluteTime_;
}

bool ZPActivityLogger::hasCheckActivityTimer() const {
  std::scoped_lock lock(mutex_);
  return checkActivityTimer_ && checkActivityTimer_->isValid();
}

std::optional<double> ZPActivityLogger::lastActivityClockTime() {
  std::scoped_lock lock(mutex_);
  return lastActivityClockTime_;
}

std::optional<std::string> ZPActivityLogger::activityPasteboardName() {
  std::scoped_lock lock(mutex_);
  return activityPasteboardName_;
}

std::optional<platform::Data> ZPActivityLogger::activityPasteboardKey() {
  std::scoped_lock lock(mutex_);
  return activityPasteboardKey_;
}

void ZPActivityLogger::setActivityPasteboardName(const std::optional<std::string>& name) {
  std::scoped_lock lock(mutex_);
  activityPasteboardName_ = name;
}

void ZPActivityLogger::setActivityPasteboardKey(const std::optional<platform::Data>& key) {
  std::scoped_lock lock(mutex_);
  if (activityPasteboardKey_) platform::secureWipe(*activityPasteboardKey_);
  activityPasteboardKey_ = key;
}

// Stores the limit in seconds. The negated comparison also catches NaN, which is not greater than
// 0, and isfinite catches infinity; both end up as the default.
void ZPActivityLogger::setMaxInactivityDuration(double seconds) {
  // A zero or negative limit would make the check timer fire again at once, for ever.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) No usable inactivity timeout (%f); using %f seconds.", __func__,
                              seconds, kDefaultInactiveDuration);
    seconds = kDefaultInactiveDuration;
  }
  std::scoped_lock lock(mutex_);
  maxInactivityDuration_ = seconds;
}

double ZPActivityLogger::maxInactivityDuration() const {
  std::scoped_lock lock(mutex_);
  return maxInactivityDuration_;
}

void ZPActivityLogger::setAppInterfaceBus(const std::shared_ptr<ZPAppInterfaceBus>& bus) {
  std::scoped_lock lock(mutex_);
  bus_ = bus;
  hasOwnBus_ = bus != nullptr;
}

// A logger given its own bus never falls back to the shared one: once that bus is gone the result
// is null, and callers do without. Setting a null bus brings the shared one back.
std::shared_ptr<ZPAppInterfaceBus> ZPActivityLogger::bus() const {
  {
    std::scoped_lock lock(mutex_);
    if (hasOwnBus_) return bus_.lock();
  }
  return ZPAppInterfaceBus::sharedInstance();
}

void ZPActivityLogger::clearTimes() {
  std::scoped_lock lock(mutex_);
  lastActivityClockTime_.reset();
  lastActivityAbsoluteTime_ = 0;
}

// Takes the timer out of the field under the lock and invalidates it afterwards, so that a second
// caller finds the field empty.
void ZPActivityLogger::cancelCheckActivityTimer() {
  std::shared_ptr<platform::Timer> timer;
  {
    std::scoped_lock lock(mutex_);
    timer = std::move(checkActivityTimer_);
    checkActivityTimer_.reset();
  }
  // A one-shot timer that has fired is no longer running: nothing to cancel.
  if (!timer || !timer->isValid()) return;
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Canceling activity timer");
  timer->invalidate();
}

// ---------------------------------------------------------------------------------------------
// Start, pause, stop

void ZPActivityLogger::start() {
  auto& loop = platform::RunLoop::current();
  // One start at a time: a second request replaces the pending one instead of running twice.
  loop.cancelPerforms(this);
  std::weak_ptr<ZPActivityLogger> weak = weak_from_this();
  // The block holds a weak reference, so a pending start does not keep the logger alive; the raw
  // pointer serves as the key for cancelling.
  loop.performAfter(kDelayedStartInterval, this, [weak] {
    if (auto self = weak.lock()) self->delayedStart();
  });
}

// The order matters: times are cleared so that nothing from an earlier run remains, the record is
// read before updateActivity judges it, and the started flag is set last, so touches are ignored
// until the first check is done.
void ZPActivityLogger::delayedStart() {
  cancelCheckActivityTimer();
  clearTimes();
  auto b = bus();
  if (b && b->shouldSerializeActivity()) readRecordFile();
  updateActivity();
  std::scoped_lock lock(mutex_);
  activityLoggerStarted_ = true;
}

// A step that fails leaves the times as delayedStart cleared them: no key, no file, a bundle that
// does not decrypt, or a plist that is no dictionary. Times still unknown at the check count as
// inactivity up to the limit.
void ZPActivityLogger::readRecordFile() {
  auto key = activityPasteboardKey();
  if (!key || !recordPath_) return;
  auto sealed = readFile(*recordPath_);
  if (!sealed) return;
  auto plain = nvzpAes256gcmDecryptBundleWithKey(*sealed, *key);
  platform::secureWipe(*key);
  if (!plain) return;
  auto plist = platform::PropertyListSerialization::propertyListWithData(*plain);
  if (!plist || !plist->isDictionary()) return;
  std::scoped_lock lock(mutex_);
  const PropertyList* clock = plist->find(kLastActivityClockTimeKey);
  // A record without the date sets the clock time to nothing, while missing ticks leave the tick
  // count as it was.
  lastActivityClockTime_ = clock ? clock->asDate() : std::nullopt;
  if (const PropertyList* absolute = plist->find(kLastActivityAbsoluteTimeKey)) {
    if (auto ticks = absolute->asInteger()) lastActivityAbsoluteTime_ = static_cast<uint64_t>(*ticks);
  }
}

void ZPActivityLogger::pause() {
  cancelCheckActivityTimer();
  bool wasStarted;
  {
    std::scoped_lock lock(mutex_);
    wasStarted = activityLoggerStarted_;
    activityLoggerStarted_ = false;
  }
  if (wasStarted) {
    // Must come before clearTimes, since writeActivity does nothing without a clock time.
    writeActivity();
  } else {
    // Not started, but a start may be pending on this loop: cancel it so that it cannot run after
    // the pause.
    platform::RunLoop::current().cancelPerforms(this);
  }
  clearTimes();
}

void ZPActivityLogger::stop() {
  pause();
  // A start is queued on the loop of the thread that asked for it, so the current loop and the
  // main loop are both cleared.
  platform::RunLoop::current().cancelPerforms(this);
  platform::RunLoop::main().cancelPerforms(this);
  std::scoped_lock lock(classLock());
  if (singleton().get() == this) singleton().reset();
}

// ---------------------------------------------------------------------------------------------
// Activity

void ZPActivityLogger::logEvent() {
  if (!activityLoggerStarted()) return;
  // A touch after the limit has passed cannot undo the lock that is due.
  if (getInactivityDuration() >= maxInactivityDuration()) return;
  // With a limit of 300 seconds, a touch after 299 seconds resets the count and one after 300 is
  // ignored. The getters above take mutex_ themselves, so it is locked only now.
  std::scoped_lock lock(mutex_);
  lastActivityClockTime_ = platform::Clock::now();
  lastActivityAbsoluteTime_ = platform::Clock::monotonicTicks();
}

double ZPActivityLogger::getInactivityDuration() {
  std::optional<double> clock;
  uint64_t absolute;
  double limit;
  {
    std::scoped_lock lock(mutex_);
    clock = lastActivityClockTime_;
    absolute = lastActivityAbsoluteTime_;
    limit = maxInactivityDuration_;
  }
  // The wall clock has precedence over ticks; with now at 1000 and the last activity at 940 the
  // result is 60.
  if (clock) {
    // A last activity ahead of the wall clock is no activity in the future: it is now.
    return std::max(0.0, platform::Clock::now() - *clock);
  }
  // Zero ticks mean no known activity, and answering with the limit makes the >= test in
  // updateActivity treat that as inactive.
  if (absolute == 0) return limit;
  const uint64_t now = platform::Clock::monotonicTicks();
  // Ticks ahead of the clock come from before a restart of the monotonic clock: unknown.
  if (absolute > now) return limit;
  return static_cast<double>(TimeUtils::secondsFromAbsoluteInterval(now - absolute));
}

void ZPActivityLogger::updateActivity() {
  // The core's reaction to inactivity must not interleave with its public operations.
  auto core = Zephra_impl::sharedInstance();
  std::unique_lock<std::recursive_mutex> coreLock;
  if (core) coreLock = std::unique_lock<std::recursive_mutex>(core->lock());

  // Activity in another managed app counts as activity here.
  readLastActivity();
  const double inactivity = getInactivityDuration();
  const double limit = maxInactivityDuration();
  auto d = delegate();
  if (inactivity >= limit && d) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Detected inactivity.");
    d->detectedInactivity(shared_from_this());
  } else {
    writeActivity();
  }
  cancelCheckActivityTimer();
  // The timer is armed again for when the limit would be reached; not while the passcode
  // extension covers the app.
  if (core && core->isPasscodeExtensionActive()) return;
  // With a limit of 300 and 120 seconds inactive, the next check comes in 180; at 310 the full 300
  // are waited, since the difference would be negative.
  const double delay = limit > inactivity ? limit - inactivity : limit;
  std::weak_ptr<ZPActivityLogger> weak = weak_from_this();
  auto timer = platform::Timer::timer(delay, false, [weak] {
    if (auto self = weak.lock()) self->updateActivity();
  });
  {
    std::scoped_lock lock(mutex_);
    checkActivityTimer_ = timer;
  }
  platform::RunLoop::main().addTimer(timer);
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Setting new activity timer in %f seconds", delay);
}

// Unlike logEvent, this asks neither whether the logger has started nor whether the limit has
// passed, so it can reset an inactivity that is already due.
void ZPActivityLogger::updateActivityToCurrentTime() {
  const double now = platform::Clock::now();
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Updating last activity time to: %@", PropertyList::date(now).description());
  {
    std::scoped_lock lock(mutex_);
    lastActivityClockTime_ = now;
    lastActivityAbsoluteTime_ = platform::Clock::monotonicTicks();
  }
  writeActivity();
}

void ZPActivityLogger::writeActivity() {
  std::optional<double> clock;
  uint64_t absolute;
  {
    std::scoped_lock lock(mutex_);
    clock = lastActivityClockTime_;
    absolute = lastActivityAbsoluteTime_;
  }
  // Without a clock time nothing is sent or saved, even if a tick count is known.
  if (!clock) return;
  if (auto b = bus()) b->writeActivityClockTimeAbsoluteTime(*clock, absolute);
  serialize();
}

void ZPActivityLogger::readLastActivity() {
  if (auto b = bus()) b->readActivity();
}

void ZPActivityLogger::receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::optional<double> clockTime,
                                                                         uint64_t absoluteTime,
                                                                         std::optional<bool> userLoggedOut) {
  {
    std::scoped_lock lock(mutex_);
    // The later time wins on each clock: 1000 here and 1050 received give 1050, and an older
    // report changes nothing.
    lastActivityAbsoluteTime_ = std::max(lastActivityAbsoluteTime_, absoluteTime);
    if (clockTime) lastActivityClockTime_ = lastActivityClockTime_ ? std::max(*lastActivityClockTime_, *clockTime) : *clockTime;
    // The user logged out elsewhere: the next check must find this app inactive.
    if (userLoggedOut.value_or(false)) {
      // Cleared after the merge, or the received times would make the app look active.
      lastActivityClockTime_.reset();
      lastActivityAbsoluteTime_ = 0;
    }
  }
  // Saved directly and not through writeActivity, which would send the times just received back to
  // the bus.
  serialize();
}

void ZPActivityLogger::serialize() {
  auto b = bus();
  if (!b || !b->shouldSerializeActivity() || !recordPath_) return;
  PropertyList::Dictionary record;
  std::optional<platform::Data> key;
  {
    std::scoped_lock lock(mutex_);
    record[kLastActivityAbsoluteTimeKey] = PropertyList(static_cast<long long>(lastActivityAbsoluteTime_));
    if (lastActivityClockTime_) record[kLastActivityClockTimeKey] = PropertyList::date(*lastActivityClockTime_);
    key = activityPasteboardKey_;
  }
  if (!key) return;
  auto plain = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(record)),
                                                                         platform::PropertyListBinaryFormat_v1_0);
  std::optional<platform::Data> sealed;
  if (plain) sealed = nvzpAes256gcmEncryptBundleWithKey(*plain, *key);
  platform::secureWipe(*key);
  // When sealing fails the former file stays, since it is truncated only by the write below.
  if (!sealed) return;
  writeFile(*recordPath_, *sealed);
}

}  // namespace zephra
