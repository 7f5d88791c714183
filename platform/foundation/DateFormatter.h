// Date formatting with date-format patterns ("yyyy-MM-dd H:mm:ss") in the local time zone,
// and the local time zone's offset from GMT.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class TimeZone {
 public:
  // The process's time zone (the TZ setting, else the system's).
  static TimeZone localTimeZone();
  static TimeZone systemTimeZone() { return localTimeZone(); }
  static std::optional<TimeZone> timeZoneWithName(const std::string& name);
  static TimeZone GMT();

  const std::string& name() const { return name_; }
  // Offset from GMT at this moment, and at a given wall time (seconds since 1970).
  int64_t secondsFromGMT() const;
  int64_t secondsFromGMTForDate(double wallSeconds) const;

 private:
  explicit TimeZone(std::string name) : name_(std::move(name)) {}
  std::string name_;  // an IANA id; empty for the process's local zone
};

class DateFormatter {
 public:
  DateFormatter();
  explicit DateFormatter(std::string pattern);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // Unicode date-format patterns: y M d H h m s S a E Z and 'quoted text'.
  void setDateFormat(std::string pattern);
  std::string dateFormat() const;
  void setTimeZone(const TimeZone& zone);
  TimeZone timeZone() const;
  // "en_US_POSIX" by default, so digits and names do not depend on the user's settings.
  void setLocaleIdentifier(std::string locale);

  // The wall time (seconds since 1970) as text.
  std::string stringFromDate(double wallSeconds) const;
  // Parses text in the pattern; nothing when it does not match.
  std::optional<double> dateFromString(const std::string& text) const;

 private:
  struct Impl;
  mutable std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
