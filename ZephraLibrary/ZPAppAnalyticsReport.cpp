// The analytics report.
#include "ZPAppAnalyticsReport.h"

#include <cmath>
#include <limits>

#include "ZPLog.h"

namespace zephra {

namespace {

// The session fields are 32-bit; a value beyond their range is pinned to it rather than
// wrapped into a meaningless (possibly negative) number.
int32_t clamp32(int64_t v) {
  // The longest duration endSession() can pass, 4294967295, ends up as 2147483647 here.
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Cuts the fraction toward zero, so 1.9 gives 1 and -1.9 gives -1; NaN and the infinities give 0.
int64_t wholeSeconds(double t) {
  if (!std::isfinite(t)) return 0;
  const double cut = std::trunc(t);
  // The bounds sit just inside the int64_t range (about 9.223e18), because casting a double
  // outside that range is undefined.
  if (cut >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (cut <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(cut);
}

}  // namespace

std::shared_ptr<const PBZPAppAnalyticsReport> ZPAppAnalyticsReport::defaultExtension() {
  return PBZPAppAnalyticsReport::builder()->build();
}

std::shared_ptr<const PBZPReport> ZPAppAnalyticsReport::makeEnvelope(PBZPReportConsolidationRule rule,
                                                                     std::shared_ptr<const PBZPAppAnalyticsReport> body) {
  auto b = PBZPReport::builder();
  // The type id and the body come from the same extension field, so the two cannot disagree.
  b->setTypeId(extensionField().fieldNumber()).setConsolidationRule(rule).setExtension(extensionField(), std::move(body));
  return b->build();
}

ZPAppAnalyticsReport::ZPAppAnalyticsReport()
    : reportPB_(makeEnvelope(PBZPReportConsolidationRuleSnapshot, defaultExtension())) {}

std::shared_ptr<const PBZPReport> ZPAppAnalyticsReport::reportPB() const {
  std::lock_guard<std::mutex> g(mutex_);
  return reportPB_;
}

void ZPAppAnalyticsReport::setReportPB(const std::shared_ptr<const PBZPReport>& pb) {
  // This check keeps the rule that reportPB_ is never null and carries an analytics body, which
  // the append below relies on when it reads the extension.
  if (!pb || !pb->hasExtension(extensionField())) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Set incorrect extension type in %s", __FILE__);
    return;
  }
  std::lock_guard<std::mutex> g(mutex_);
  reportPB_ = pb;
}

void ZPAppAnalyticsReport::resetReport() {
  // Built before the lock is taken, so the mutex is held for the swap only.
  auto fresh = makeEnvelope(PBZPReportConsolidationRuleSnapshot, defaultExtension());
  std::lock_guard<std::mutex> g(mutex_);
  reportPB_ = std::move(fresh);
}

void ZPAppAnalyticsReport::addSessionWithStartTimeWithTimeZoneOffsetWithDuration(double startTime,
                                                                                 int64_t timeZoneOffsetMinutes,
                                                                                 int64_t durationSeconds) {
  auto session = PBZPAppAnalyticsReport_PBZPAppSessionInformation::builder()
                     ->setSessionStartTime(wholeSeconds(startTime))
                     .setSessionDurationSecs(clamp32(durationSeconds))
                     .setTimezoneOffset(clamp32(timeZoneOffsetMinutes))
                     .build();
  // Held from reading the old envelope to storing the new one; otherwise two sessions added at
  // once could both start from the same list and one would be lost.
  std::lock_guard<std::mutex> g(mutex_);
  // A built envelope never changes: the body and the envelope are copied, the envelope keeping
  // its type id, rule and unknown fields, and the copy replaces the old one.
  auto body = PBZPAppAnalyticsReport::builder();
  // The merge brings in the earlier sessions first, so the new one lands at the end and the list
  // stays in the order of adding.
  body->mergeFrom(reportPB_->getExtension(extensionField())).addSessions(std::move(session));
  auto envelope = PBZPReport::builder();
  envelope->mergeFrom(reportPB_).setExtension(extensionField(), body->build());
  // Whoever fetched reportPB() earlier keeps the old envelope, without this session.
  reportPB_ = envelope->build();
}

}  // namespace zephra
