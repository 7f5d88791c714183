// The activity logger: when the user last touched a managed app, and whether the app has now
// been inactive for longer than the passcode policy allows.
//
// Touches come from the application class and from the core's sendEvent. The last activity is
// shared with the other managed apps and the management client through the bus's activity
// item on the pasteboards, and kept locally, sealed under the shared activity key, in
// "AppData/LA.plist". A one-shot timer on the main run loop checks the inactivity at the moment
// the limit would be reached; when it has, the delegate (the core) is told, and it locks the
// app. The check runs under the core's re-entrant lock.
//
// Everything runs on the main thread. A small internal mutex keeps the fields whole when
// another thread reads them (the core's app information); it is never held across a call out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZPAppInterfaceBusDelegate.h"
#include "platform/foundation/Data.h"

namespace platform {
class Timer;
}

namespace zephra {

class ZPActivityLogger;
class ZPAppInterfaceBus;

class ZPActivityLoggerDelegate {
 public:
  virtual ~ZPActivityLoggerDelegate() = default;
  // The inactivity passed the limit; called under the core's lock.
  virtual void detectedInactivity(const std::shared_ptr<ZPActivityLogger>& logger) = 0;
};

class ZPActivityLogger : public ZPAppInterfaceBusActivityDelegate,
                         public std::enable_shared_from_this<ZPActivityLogger> {
 public:
  static constexpr double kDefaultInactiveDuration = 3600.0;
  static constexpr double kDelayedStartInterval = 1.0;
  static constexpr const char* kRecordFileName = "LA.plist";
  static constexpr const char* kRecordFolderName = "AppData";
  static constexpr const char* kLegacyKeychainService = "com.norvale.zephra.activity";
  static constexpr const char* kLastActivityAbsoluteTimeKey = "lastActivityAbsoluteTime";
  static constexpr const char* kLastActivityClockTimeKey = "lastActivityClockTime";

  // The one logger, made on first use (no delegate, the default limit).
  static std::shared_ptr<ZPActivityLogger> sharedInstance();
  // A logger of its own, outside the singleton (another app on the same device, in tests).
  static std::shared_ptr<ZPActivityLogger> initWithDelegateInactiveDuration(
      const std::shared_ptr<ZPActivityLoggerDelegate>& delegate, double inactiveDuration);

  ~ZPActivityLogger() override;

  // ---- Tracking ----
  // The start proper runs 1.0 s later on the current run loop.
  void start();
  void delayedStart();
  // Stops tracking and publishes the last activity.
  void pause();
  // pause, then drops a pending start and the singleton (the next sharedInstance is new).
  void stop();
  // A touch: counts only after the start and while the limit has not been passed.
  void logEvent();
  // The inactivity check, also the timer's action.
  void updateActivity();
  // Seconds since the last activity; the limit when no activity is known.
  double getInactivityDuration();
  // After a successful authentication: the activity is now.
  void updateActivityToCurrentTime();
  void writeActivity();
  void readLastActivity();
  void serialize();
  std::optional<std::string> serializationFilepath() const { return recordPath_; }

  // ---- The bus's activity delegate ----
  std::optional<std::string> activityPasteboardName() override;
  std::optional<platform::Data> activityPasteboardKey() override;
  void receiveActivityClockTimeAbsoluteTimeUserLoggedOut(std::optional<double> clockTime, uint64_t absoluteTime,
                                                         std::optional<bool> userLoggedOut) override;
  std::optional<double> lastActivityClockTime() override;
  void startActivityLogger() override { start(); }
  void pauseActivityLogger() { pause(); }

  // ---- Settings from the passcode policy ----
  void setActivityPasteboardName(const std::optional<std::string>& name);
  void setActivityPasteboardKey(const std::optional<platform::Data>& key);
  // A limit that is not a positive number of seconds means none was set: the default applies.
  void setMaxInactivityDuration(double seconds);
  double maxInactivityDuration() const;

  // ---- Fields ----
  std::shared_ptr<ZPActivityLoggerDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZPActivityLoggerDelegate>& delegate);
  bool activityLoggerStarted() const;
  uint64_t lastActivityAbsoluteTime() const;
  bool hasCheckActivityTimer() const;
  // The bus this logger talks to: the library's bus unless set.
  void setAppInterfaceBus(const std::shared_ptr<ZPAppInterfaceBus>& bus);

  ZPActivityLogger(const ZPActivityLogger&) = delete;
  ZPActivityLogger& operator=(const ZPActivityLogger&) = delete;

 private:
  struct Private {};

 public:
  ZPActivityLogger(Private, const std::shared_ptr<ZPActivityLoggerDelegate>& delegate, double inactiveDuration);

 private:
  std::shared_ptr<ZPAppInterfaceBus> bus() const;
  void cancelCheckActivityTimer();
  void clearTimes();
  void moveLegacyRecord();
  void readRecordFile();

  mutable std::mutex mutex_;
  bool activityLoggerStarted_ = false;
  std::weak_ptr<ZPActivityLoggerDelegate> delegate_;
  std::shared_ptr<platform::Timer> checkActivityTimer_;
  std::optional<double> lastActivityClockTime_;
  uint64_t lastActivityAbsoluteTime_ = 0;
  std::optional<std::string> activityPasteboardName_;
  std::optional<platform::Data> activityPasteboardKey_;
  double maxInactivityDuration_ = kDefaultInactiveDuration;
  std::weak_ptr<ZPAppInterfaceBus> bus_;
  bool hasOwnBus_ = false;
  std::optional<std::string> recordPath_;
};

}  // namespace zephra
