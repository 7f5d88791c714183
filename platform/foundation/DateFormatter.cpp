// Date formatting and time zones through ICU's date formats and calendars.
#include "platform/foundation/DateFormatter.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cmath>
#include <ctime>
#include <vector>

namespace platform {

namespace {

// Converts in two passes: the first has no buffer and only measures, the second fills a string of
// exactly that length. Malformed UTF-8 gives an empty string.
std::u16string toUtf16(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &status);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  // The measuring pass ends with a buffer-overflow status, and ICU functions do nothing when
  // handed a failed status, so it has to be reset.
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), len, &len, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// The same two passes in the other direction; one UTF-16 unit such as U+20AC grows to three bytes,
// so the length cannot be taken from n.
std::string toUtf8(const UChar* s, int32_t n) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(nullptr, 0, &len, s, n, &status);
  std::string out(static_cast<std::size_t>(len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len, &len, s, n, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// The local zone's IANA id as the C library sees it (TZ, else /etc/localtime).
std::string localZoneId() {
  UChar buf[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucal_getDefaultTimeZone(buf, 128, &status);
  if (U_FAILURE(status)) return "UTC";
  return toUtf8(buf, n);
}

}  // namespace

// ---- TimeZone ----

TimeZone TimeZone::localTimeZone() { return TimeZone(""); }
TimeZone TimeZone::GMT() { return TimeZone("GMT"); }

// The canonical id is only a by-product: the lookup serves to validate, and the zone keeps the
// name as given. ICU also accepts custom ids such as "GMT+3", which the isSystem check turns away.
std::optional<TimeZone> TimeZone::timeZoneWithName(const std::string& name) {
  std::u16string id = toUtf16(name);
  UChar canonical[128];
  UBool isSystem = 0;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(id.data()), static_cast<int32_t>(id.size()), canonical,
                              128, &isSystem, &status);
  if (U_FAILURE(status) || !isSystem) return std::nullopt;
  return TimeZone(name);
}

int64_t TimeZone::secondsFromGMT() const {
  return secondsFromGMTForDate(static_cast<double>(std::time(nullptr)));
}

int64_t TimeZone::secondsFromGMTForDate(double wallSeconds) const {
  // An empty name stands for the local zone, which the C library resolves at each call.
  if (name_.empty()) {
    // Rounds down also before 1970: -0.5 becomes -1, where a plain cast would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(wallSeconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  }
  std::u16string id = toUtf16(name_);
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* cal = ucal_open(reinterpret_cast<const UChar*>(id.data()), static_cast<int32_t>(id.size()), "en_US_POSIX",
                             UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) return 0;
  ucal_setMillis(cal, wallSeconds * 1000.0, &status);
  // Both offsets are in milliseconds. Berlin in May has 3,600,000 for the zone and 3,600,000 for
  // summer time, together 7200 seconds.
  int32_t zone = ucal_get(cal, UCAL_ZONE_OFFSET, &status);
  int32_t dst = ucal_get(cal, UCAL_DST_OFFSET, &status);
  // Closed before the status is checked, so the calendar is released on the failure path as well.
  ucal_close(cal);
  if (U_FAILURE(status)) return 0;
  return (zone + dst) / 1000;
}

// ---- DateFormatter ----

struct DateFormatter::Impl {
  std::string pattern;
  std::string zone;  // empty: the local zone at the time of formatting
  std::string locale = "en_US_POSIX";
  UDateFormat* fmt = nullptr;
  // The zone id that fmt was opened with; it means something only while fmt is not null.
  std::string builtForZone;

  ~Impl() { reset(); }
  void reset() {
    if (fmt != nullptr) udat_close(fmt);
    fmt = nullptr;
  }
  // Returns the cached ICU formatter, or opens one when there is none or the zone differs. The
  // local zone is resolved on each call, so a change of it leads to a rebuild. Pattern and locale
  // are not compared, which is why their setters must call reset(). Impl owns the result, and
  // callers hold mutex_ while they use it.
  UDateFormat* get() {
    std::string z = zone.empty() ? localZoneId() : zone;
    if (fmt != nullptr && z == builtForZone) return fmt;
    reset();
    std::u16string p = toUtf16(pattern);
    std::u16string zid = toUtf16(z);
    UErrorCode status = U_ZERO_ERROR;
    fmt = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), reinterpret_cast<const UChar*>(zid.data()),
                    static_cast<int32_t>(zid.size()), reinterpret_cast<const UChar*>(p.data()),
                    static_cast<int32_t>(p.size()), &status);
    // fmt stays null after a failure, so the next call tries again.
    if (U_FAILURE(status)) {
      fmt = nullptr;
      return nullptr;
    }
    builtForZone = z;
    return fmt;
  }
};

DateFormatter::DateFormatter() : impl_(std::make_unique<Impl>()) {}
DateFormatter::DateFormatter(std::string pattern) : impl_(std::make_unique<Impl>()) { impl_->pattern = std::move(pattern); }
DateFormatter::~DateFormatter() = default;

void DateFormatter::setDateFormat(std::string pattern) {
  std::scoped_lock lock(mutex_);
  impl_->pattern = std::move(pattern);
  impl_->reset();
}

std::string DateFormatter::dateFormat() const {
  std::scoped_lock lock(mutex_);
  return impl_->pattern;
}

void DateFormatter::setTimeZone(const TimeZone& zone) {
  std::scoped_lock lock(mutex_);
  // The local zone has an empty name, so storing it makes the formatter follow the local zone
  // again.
  impl_->zone = zone.name();
  impl_->reset();
}

TimeZone DateFormatter::timeZone() const {
  std::scoped_lock lock(mutex_);
  if (impl_->zone.empty()) return TimeZone::localTimeZone();
  return TimeZone::timeZoneWithName(impl_->zone).value_or(TimeZone::GMT());
}

void DateFormatter::setLocaleIdentifier(std::string locale) {
  std::scoped_lock lock(mutex_);
  impl_->locale = std::move(locale);
  impl_->reset();
}

// Although const, this may rebuild the cached formatter, hence the lock for the whole call. An
// unusable pattern or a failed format gives an empty string.
std::string DateFormatter::stringFromDate(double wallSeconds) const {
  std::scoped_lock lock(mutex_);
  UDateFormat* f = impl_->get();
  if (f == nullptr) return {};
  UChar buf[256];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = udat_format(f, wallSeconds * 1000.0, buf, 256, nullptr, &status);
  // On overflow ICU still reports the full length in n, so one retry is enough: a text of 300
  // units gets a buffer of 301.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    std::vector<UChar> big(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = udat_format(f, wallSeconds * 1000.0, big.data(), n + 1, nullptr, &status);
    return U_FAILURE(status) ? std::string() : toUtf8(big.data(), n);
  }
  if (U_FAILURE(status)) return {};
  return toUtf8(buf, n);
}

std::optional<double> DateFormatter::dateFromString(const std::string& text) const {
  std::scoped_lock lock(mutex_);
  UDateFormat* f = impl_->get();
  if (f == nullptr) return std::nullopt;
  std::u16string t = toUtf16(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t pos = 0;
  // Strict parsing rejects out-of-range fields, such as month 13, that a lenient one would roll
  // over into the next year.
  udat_setLenient(f, 0);
  UDate d = udat_parse(f, reinterpret_cast<const UChar*>(t.data()), static_cast<int32_t>(t.size()), &pos, &status);
  // The whole text must be used up. With "2024-05-06 9:08:09x" parsing stops at 18 of 19 units, so
  // the result is nothing.
  if (U_FAILURE(status) || pos != static_cast<int32_t>(t.size())) return std::nullopt;
  return d / 1000.0;
}

}  // namespace platform
