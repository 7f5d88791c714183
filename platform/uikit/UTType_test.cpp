// Type identifier equality and conformance.
#include "platform/uikit/UTType.h"

#include <gtest/gtest.h>

namespace {

// Checks conformance over a table of pairs that covers direct and indirect parents, letter case,
// the downward direction, unrelated branches, an unknown type and empty names, and then checks
// equality by itself.
TEST(UTType, ConformanceFollowsTheTreeUpwardOnly) {
  struct Case {
    const char* type;
    const char* to;
    bool conforms;
  };
  const Case cases[] = {
      {"public.utf8-plain-text", "public.plain-text", true},
      {"public.utf8-plain-text", "public.text", true},
      {"PUBLIC.UTF8-PLAIN-TEXT", "public.text", true},
      {"public.text", "public.plain-text", false},
      {"public.png", "public.image", true},
      {"public.png", "public.text", false},
      {"public.file-url", "public.url", true},
      {"com.example.private", "com.example.private", true},
      {"com.example.private", "public.data", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The loop goes on after a failed row, so the trace is what tells which pair failed.
    SCOPED_TRACE(std::string(c.type) + " -> " + c.to);
    EXPECT_EQ(platform::UTTypeConformsTo(c.type, c.to), c.conforms);
  }
  EXPECT_TRUE(platform::UTTypeEqual("public.URL", "public.url"));
  // A name that is only a prefix of the other is not equal to it.
  EXPECT_FALSE(platform::UTTypeEqual("public.url", "public.urls"));
}

}  // namespace
