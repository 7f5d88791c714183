// Session analytics.
#include "ZPAppAnalytics.h"

#include <cmath>
#include <limits>

#include "ZPAppAnalyticsReport.h"
#include "ZPAppReports.h"
#include "Zephra_impl.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"

namespace zephra {

// Measures one foreground session at a time and hands it to the analytics report. beginSession()
// fixes the start and the zone offset, and endSession() works out the length, finds the report
// through reportsSource_ and clears the session, so a second end without a new begin does nothing.
ZPAppAnalytics::ZPAppAnalytics()
    : ZPAppAnalytics([]() -> std::shared_ptr<ZPAppReports> {
        auto core = Zephra_impl::sharedInstance();
        return core ? core->reports() : nullptr;
      }) {}

ZPAppAnalytics::ZPAppAnalytics(ReportsSource reportsSource) : reportsSource_(std::move(reportsSource)) {}

void ZPAppAnalytics::beginSession() {
  // Integer division cuts toward zero, for zones west of GMT too.
  const double now = platform::Clock::now();
  // For example, -12600 seconds give -210 minutes.
  const int64_t offsetMinutes = platform::TimeZone::localTimeZone().secondsFromGMTForDate(now) / 60;
  currentSession_ = ZPAppSession::sessionWithStartTimeWithTimeZoneOffset(now, offsetMinutes);
}

void ZPAppAnalytics::endSession() {
  if (!currentSession_) return;
  const double elapsed = platform::Clock::now() - currentSession_->startTime();
  // Whole seconds as an unsigned 32-bit value: a clock set back before the start gives 0.
  uint32_t duration = 0;
  if (std::isfinite(elapsed) && elapsed > 0) {
    // Converting a double beyond the target's range is undefined in C++, so the limit is tested
    // before the cast; 61.9 seconds become 61.
    duration = elapsed >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(elapsed);
  }
  auto reports = reportsSource_ ? reportsSource_() : nullptr;
  // With no store or no report of this type the session is dropped, not kept for later.
  auto report = reports ? std::dynamic_pointer_cast<ZPAppAnalyticsReport>(
                              reports->getReportOfType(ZPAppAnalyticsReport::classTypeID()))
                        : nullptr;
  if (report) {
    report->addSessionWithStartTimeWithTimeZoneOffsetWithDuration(currentSession_->startTime(),
                                                                  currentSession_->timeZoneOffset(), duration);
  }
  currentSession_.reset();
}

}  // namespace zephra
