// Regular expressions over ICU's regex engine, with a time limit of real time per search.
#include "platform/foundation/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>

#include "platform/foundation/Format.h"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;

// The deadline of one search, checked from ICU's periodic callbacks.
struct Deadline {
  // Taken from the steady clock, so setting the wall clock can neither cut a search short nor
  // prolong it.
  steady::time_point at;
  bool passed = false;
  // Once passed, the flag stays set, so matchesInString can still see after the search that the
  // deadline was what ended it.
  bool check() {
    if (!passed && steady::now() >= at) passed = true;
    return !passed;  // true: go on
  }
};

// ICU hands the context back as a const pointer. Casting that away is allowed because the Deadline
// in matchesInString is not itself const. Returning false makes ICU abandon the search with a
// failure status.
UBool U_CALLCONV onMatchSteps(const void* context, int32_t) {
  return static_cast<Deadline*>(const_cast<void*>(context))->check();
}

// Runs between match attempts at successive start positions, while onMatchSteps runs inside one
// attempt. Both are needed: a long text can use up the time in many short attempts, a bad pattern
// in a single one.
UBool U_CALLCONV onFindProgress(const void* context, int64_t) {
  return static_cast<Deadline*>(const_cast<void*>(context))->check();
}

Error invalidPattern(std::string_view pattern, std::string why) {
  return Error(NSCocoaErrorDomain, kRegularExpressionInvalidPatternError,
               {{NSLocalizedDescriptionKey, format("The value \xe2\x80\x9c%@\xe2\x80\x9d is invalid.", std::string(pattern))},
                {"NSInvalidValue", std::string(pattern)},
                {"NSDebugDescription", std::move(why)}});
}

}  // namespace

// Defined here so that the header needs no ICU types. For the same reason the destructor is
// defined below, where unique_ptr can see the complete type it deletes.
struct RegularExpression::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::string pattern, uint32_t options, double timeLimit,
                                     std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), timeLimit_(timeLimit), compiled_(std::move(compiled)) {}

RegularExpression::~RegularExpression() = default;

std::shared_ptr<const RegularExpression> RegularExpression::regularExpressionWithPattern(
    std::string_view pattern, uint32_t options, ErrorOut error, double timeLimitSeconds) {
  // An unknown bit is refused instead of ignored: 1u << 5 gives "unsupported options 0x20".
  if ((options & ~static_cast<uint32_t>(RegularExpressionCaseInsensitive)) != 0) {
    setError(error, invalidPattern(pattern, format("unsupported options 0x%x", options)));
    return nullptr;
  }
  uint32_t flags = (options & RegularExpressionCaseInsensitive) != 0 ? UREGEX_CASE_INSENSITIVE : 0;
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  auto compiled = std::make_unique<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(source, flags, where, status));
  if (U_FAILURE(status) || !compiled->pattern) {
    setError(error, invalidPattern(pattern, format("%s at offset %d", u_errorName(status), where.offset)));
    return nullptr;
  }
  // Zero, a negative number and NaN all fail this comparison and take the default, so no
  // expression runs without a limit.
  double limit = timeLimitSeconds > 0 ? timeLimitSeconds : kDefaultTimeLimit;
  return std::make_shared<const RegularExpression>(std::string(pattern), options, limit, std::move(compiled));
}

RegularExpressionMatches RegularExpression::matchesInString(std::string_view text) const {
  RegularExpressionMatches result;
  // The matcher refers to this string without copying it, so it must be declared first and thereby
  // outlive the matcher.
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // Search state lives in a matcher made for each call, which lets several threads share one
  // compiled pattern.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) {
    result.timedOut = true;  // no matcher: nothing could be decided
    return result;
  }
  // One deadline covers the whole loop below, not each match separately.
  Deadline deadline{steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeLimit_))};
  matcher->setMatchCallback(onMatchSteps, &deadline, status);
  matcher->setFindProgressCallback(onFindProgress, &deadline, status);
  while (U_SUCCESS(status) && matcher->find(status)) {
    int32_t start = matcher->start(status);
    int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    // ICU's end is exclusive: the second "ab" in "abxab" starts at 3 and ends at 5, giving
    // location 3 and length 2.
    result.matches.push_back(TextCheckingResult{Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)}});
  }
  if (U_FAILURE(status) || deadline.passed) {
    // Stopped by the deadline, ICU's own limits or an engine failure: undecided, not a match.
    result.matches.clear();
    result.timedOut = true;
  }
  return result;
}

}  // namespace platform
