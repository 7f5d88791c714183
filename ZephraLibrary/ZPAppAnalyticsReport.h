// The analytics report, type 102: the app's finished foreground sessions in the order they
// ended, inside a report envelope. The one report that the reports store keeps between
// check-ins; it starts over empty after each hand-over.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "ZPReportsProtocol.h"

namespace zephra {

class ZPAppAnalyticsReport : public ZPReportsProtocol {
 public:
  static int32_t classTypeID() { return PBZPAppAnalyticsReport::extension().fieldNumber(); }
  static const TypedExtensionField<PBZPAppAnalyticsReport>& extensionField() { return PBZPAppAnalyticsReport::extension(); }
  // An analytics body with no sessions.
  static std::shared_ptr<const PBZPAppAnalyticsReport> defaultExtension();
  // An envelope of type 102 with the given rule and body.
  static std::shared_ptr<const PBZPReport> makeEnvelope(PBZPReportConsolidationRule rule,
                                                        std::shared_ptr<const PBZPAppAnalyticsReport> body);

  // Starts with an empty report under the snapshot rule.
  ZPAppAnalyticsReport();

  int32_t typeID() const override { return classTypeID(); }
  std::shared_ptr<const PBZPReport> reportPB() const override;
  // An envelope without the analytics body is refused (logged) and the old one kept.
  void setReportPB(const std::shared_ptr<const PBZPReport>& pb) override;
  bool respondsToSelector(std::string_view selector) const override { return selector == "resetReport"; }
  void resetReport() override;

  // Appends one session: start in seconds since 1970 (the fraction cut off), the time zone's
  // offset from GMT in minutes, the length in seconds. Nothing is saved here.
  void addSessionWithStartTimeWithTimeZoneOffsetWithDuration(double startTime, int64_t timeZoneOffsetMinutes,
                                                             int64_t durationSeconds);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PBZPReport> reportPB_;
};

}  // namespace zephra
