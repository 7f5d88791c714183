// Session analytics: one foreground session is measured from become-active to resign-active
// (or to the start of a check-in) and then added to the analytics report of the reports store.
//
// Runs on the main thread, under the core's lock, like the handlers that drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zephra {

class ZPAppReports;

// One foreground session being measured.
class ZPAppSession {
 public:
  // Start in wall seconds since 1970, offset in minutes east of GMT, length in seconds.
  ZPAppSession(double startTime, int64_t timeZoneOffset, int64_t duration)
      : startTime_(startTime), timeZoneOffset_(timeZoneOffset), duration_(duration) {}
  static std::shared_ptr<ZPAppSession> sessionWithStartTimeWithTimeZoneOffsetWithDuration(double startTime,
                                                                                           int64_t timeZoneOffset,
                                                                                           int64_t duration) {
    return std::make_shared<ZPAppSession>(startTime, timeZoneOffset, duration);
  }
  static std::shared_ptr<ZPAppSession> sessionWithStartTimeWithTimeZoneOffset(double startTime, int64_t timeZoneOffset) {
    return std::make_shared<ZPAppSession>(startTime, timeZoneOffset, 0);
  }

  double startTime() const { return startTime_; }
  int64_t timeZoneOffset() const { return timeZoneOffset_; }
  int64_t duration() const { return duration_; }

 private:
  double startTime_;
  int64_t timeZoneOffset_;
  int64_t duration_;
};

class ZPAppAnalytics {
 public:
  // Where the reports store is found when a session ends; by default the current core's.
  using ReportsSource = std::function<std::shared_ptr<ZPAppReports>()>;

  ZPAppAnalytics();
  explicit ZPAppAnalytics(ReportsSource reportsSource);

  // A new session starts now; one still open is dropped unrecorded.
  void beginSession();
  // The open session (if any) is added to the analytics report; the caller saves the store.
  void endSession();

  std::shared_ptr<ZPAppSession> currentSession() const { return currentSession_; }

 private:
  ReportsSource reportsSource_;
  std::shared_ptr<ZPAppSession> currentSession_;
};

}  // namespace zephra
