// What every report class offers the reports store: its type id and the report envelope it
// wraps, and optionally a way to start over empty once its content has been handed over.
//
// Each class also has the class-side operations classTypeID(), extensionField() and
// defaultExtension(), like the policy classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "schema/Zephra.pb.h"

namespace zephra {

class ZPReportsProtocol {
 public:
  virtual ~ZPReportsProtocol() = default;

  virtual int32_t typeID() const = 0;
  virtual std::shared_ptr<const PBZPReport> reportPB() const = 0;
  virtual void setReportPB(const std::shared_ptr<const PBZPReport>& pb) = 0;

  // Optional operations: a class says which ones it answers ("resetReport").
  virtual bool respondsToSelector(std::string_view /*selector*/) const { return false; }
  virtual void resetReport() {}
};

}  // namespace zephra
