// Regular expressions (ICU syntax): compile a pattern with options, and find every match in a
// text, each with its range counted in UTF-16 units as the platform counts string lengths.
//
// Patterns may come from outside (policies carry host patterns), and a badly made pattern can
// take exponential time on a short text. So every search runs under a limit of real time: a
// search that exceeds it stops and reports no match, with timedOut set, so that a caller can
// tell a pattern that does not match from one that could not be decided. The same holds for a
// search that runs out of the memory its backtracking may use.
//
// A compiled expression is immutable and may be searched from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {

enum RegularExpressionOptions : uint32_t {
  RegularExpressionCaseInsensitive = 1u << 0,
};

// The code of a pattern that does not compile (or options that are not supported), in
// NSCocoaErrorDomain.
inline constexpr std::int64_t kRegularExpressionInvalidPatternError = 2048;

struct Range {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const Range& o) const { return location == o.location && length == o.length; }
};

struct TextCheckingResult {
  Range range;  // of the whole match, in UTF-16 units
};

struct RegularExpressionMatches {
  std::vector<TextCheckingResult> matches;  // empty when the search timed out
  bool timedOut = false;
};

class RegularExpression {
 public:
  // Real seconds one search may take unless the expression was made with another limit.
  static constexpr double kDefaultTimeLimit = 0.25;

  // Compiles `pattern` (UTF-8). Null when it does not compile, with `error` set: domain
  // NSCocoaErrorDomain, code 2048, the description naming the pattern, and where and why ICU
  // refused it under "NSDebugDescription".
  static std::shared_ptr<const RegularExpression> regularExpressionWithPattern(
      std::string_view pattern, uint32_t options, ErrorOut error, double timeLimitSeconds = kDefaultTimeLimit);

  const std::string& pattern() const { return pattern_; }
  uint32_t options() const { return options_; }
  double timeLimit() const { return timeLimit_; }

  // Every match in the whole of `text` (UTF-8; ill-formed bytes count as one U+FFFD each), in
  // order, without overlaps; an empty match is followed by a search one position further on.
  RegularExpressionMatches matchesInString(std::string_view text) const;

  struct Compiled;  // the engine's compiled pattern
  RegularExpression(std::string pattern, uint32_t options, double timeLimit, std::unique_ptr<Compiled> compiled);
  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

 private:
  std::string pattern_;
  uint32_t options_;
  double timeLimit_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform
