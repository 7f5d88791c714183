/*
 * Checks compiled expressions from the caller's side: which ranges a search returns, how a refused
 * pattern is described, and what happens when a search runs out of time. Most searches go through
 * two helpers, one that compiles a pattern and reports a failure, and one that strips a result
 * down to its ranges for comparison. The time-limit test measures real time, so its bounds leave
 * room for a slow machine.
 */
#include "platform/foundation/RegularExpression.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using platform::Range;
using platform::RegularExpression;

std::vector<Range> ranges(const platform::RegularExpressionMatches& m) {
  std::vector<Range> out;
  for (const auto& r : m.matches) out.push_back(r.range);
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed compile
// therefore comes back as null, and callers must check it before searching.
std::shared_ptr<const RegularExpression> compile(const std::string& pattern, uint32_t options = 0) {
  std::optional<platform::Error> error;
  auto re = RegularExpression::regularExpressionWithPattern(pattern, options, &error);
  EXPECT_TRUE(re) << pattern << ": " << (error ? error->description() : "");
  return re;
}

TEST(RegularExpression, CaseInsensitiveOptionAndRangesOfAllMatches) {
  struct Case {
    const char* pattern;
    uint32_t options;
    const char* text;
    std::vector<Range> want;
  };
  const uint32_t ci = platform::RegularExpressionCaseInsensitive;
  const Case cases[] = {
      {".*\\.example\\.com", ci, "WWW.Example.COM", {{0, 15}}},
      {".*\\.example\\.com", 0, "WWW.Example.COM", {}},
      {".*\\.example\\.com", ci, "example.com", {}},
      {".*\\.example\\.com", ci, "a.b.example.com", {{0, 15}}},
      {"example\\.com", ci, "www.example.com", {{4, 11}}},  // found, but not at position 0
      {"ab", 0, "abxab", {{0, 2}, {3, 2}}},
      // Offsets and lengths count UTF-16 units: the emoji is two, the e with acute one.
      {"ab", 0, "\xf0\x9f\x98\x80" "ab\xc3\xa9" "ab", {{2, 2}, {5, 2}}},
      {"\xc3\xa9+", ci, "x\xc3\x89\xc3\xa9y", {{1, 2}}},
      {"x*", 0, "ab", {{0, 0}, {1, 0}, {2, 0}}},  // empty matches move on by one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto re = compile(c.pattern, c.options);
    ASSERT_TRUE(re);
    auto m = re->matchesInString(c.text);
    EXPECT_FALSE(m.timedOut);
    EXPECT_EQ(ranges(m), c.want);
  }
}

TEST(RegularExpression, APatternThatDoesNotCompileGivesADescribedError) {
  // An unclosed group, a repetition with nothing before it, a maximum below the minimum, and a
  // reversed character range.
  for (const char* bad : {"(abc", "*.example.com", "a{2,1}", "[z-a]"}) {
    SCOPED_TRACE(bad);
    std::optional<platform::Error> error;
    EXPECT_EQ(RegularExpression::regularExpressionWithPattern(bad, 0, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platform::NSCocoaErrorDomain);
    EXPECT_EQ(error->code, platform::kRegularExpressionInvalidPatternError);
    const std::string d = error->description();
    EXPECT_NE(d.find(std::string("\xe2\x80\x9c") + bad + "\xe2\x80\x9d is invalid."), std::string::npos) << d;
    // ICU's own status name must reach the description, so a log shows why the pattern was refused
    // as well as which one.
    EXPECT_NE(d.find("U_REGEX_"), std::string::npos) << d;
  }
  std::optional<platform::Error> error;
  // The pattern "a" is valid, so only the option bit can be the cause.
  EXPECT_EQ(RegularExpression::regularExpressionWithPattern("a", 1u << 5, &error), nullptr) << "unsupported option";
  EXPECT_TRUE(error);
  EXPECT_EQ(RegularExpression::regularExpressionWithPattern("(", 0, nullptr), nullptr);  // the error may be left out
}

TEST(RegularExpression, ASearchBeyondItsTimeLimitIsReportedAsTimedOutNotAsAMatch) {
  std::optional<platform::Error> error;
  // Nested repetition that must fail: exponential backtracking on a short text.
  auto re = RegularExpression::regularExpressionWithPattern("(a+)+$", 0, &error, 0.05);
  ASSERT_TRUE(re);
  // The 40 letters can be divided between the inner and outer repetition in 2^39 ways, and the "!"
  // makes each of them fail at "$".
  const std::string hostile = std::string(40, 'a') + "!";
  auto t0 = std::chrono::steady_clock::now();
  auto m = re->matchesInString(hostile);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(m.timedOut);
  EXPECT_TRUE(m.matches.empty());
  // The lower bound sits just under the 0.05 limit. Without it, an early stop by ICU's own
  // backtracking limit would also count as a pass.
  EXPECT_GE(took, 0.045) << "stopped by the time limit, not by something else";
  EXPECT_LT(took, 1.0);
  // The same expression still answers a text it can decide quickly.
  auto ok = re->matchesInString("aaa");
  // Each search starts a new deadline, so the earlier timeout leaves no trace in the expression.
  EXPECT_FALSE(ok.timedOut);
  EXPECT_EQ(ranges(ok), (std::vector<Range>{{0, 3}}));
  auto none = re->matchesInString("b");
  EXPECT_FALSE(none.timedOut);
  EXPECT_TRUE(none.matches.empty());
}

}  // namespace
