#include "platform/foundation/ProcessInfo.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(ProcessInfo, GloballyUniqueStringsAreWellFormedAndNeverRepeat) {
  auto& info = platform::ProcessInfo::processInfo();
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string s = info.globallyUniqueString();
    ASSERT_TRUE(std::regex_match(s, form)) << s;
    EXPECT_TRUE(seen.insert(s).second) << "repeated: " << s;
  }
  // Random, not counted: two strings in a row differ in many digits, not only the last ones.
  std::string a = info.globallyUniqueString(), b = info.globallyUniqueString();
  int differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
  EXPECT_GT(differing, 10) << a << " " << b;
}

}  // namespace
