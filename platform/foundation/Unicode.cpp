// Unicode normalization through ICU. Conversion is strict: an ill-formed byte sequence is
// refused rather than replaced, so that callers never act on text that differs from the input.
#include "platform/foundation/Unicode.h"

#include <climits>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace platform {
namespace {

enum class Form { Decomposed, Composed };

// ICU normalizes UTF-16, so the text is converted from UTF-8, normalized and converted back. The
// first conversion also validates, and any failure along the way yields nothing.
std::optional<std::string> normalize(std::string_view utf8, Form form) {
  if (utf8.empty()) return std::string();
  // ICU lengths are int32_t, so longer input is turned away before the casts below could cut its
  // size.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This call only measures. With no buffer, ICU stores the needed length in units and reports
  // U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here; other failures, such as
  // ill-formed bytes, end the call.
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // The extra unit leaves room for the terminating NUL: the five bytes of "caf\xC3\xA9" need four
  // units, so the buffer holds five.
  std::vector<UChar> buffer(static_cast<std::size_t>(units) + 1);
  // ICU functions do nothing when handed a status that already holds a failure, so the overflow
  // from measuring must be cleared first.
  status = U_ZERO_ERROR;
  u_strFromUTF8(buffer.data(), static_cast<int32_t>(buffer.size()), &units, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;

  status = U_ZERO_ERROR;
  // Both instances are shared and owned by ICU; they must not be deleted.
  const icu::Normalizer2* normalizer = form == Form::Decomposed
                                           ? icu::Normalizer2::getNFDInstance(status)
                                           : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::nullopt;
  icu::UnicodeString source(buffer.data(), units);
  icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> decomposedStringWithCanonicalMapping(std::string_view utf8) {
  return normalize(utf8, Form::Decomposed);
}

std::optional<std::string> precomposedStringWithCanonicalMapping(std::string_view utf8) {
  return normalize(utf8, Form::Composed);
}

}  // namespace platform
