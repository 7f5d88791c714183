// Normalization of UTF-8 text.
#include "platform/foundation/Unicode.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UnicodeTest, DecomposesAndComposesCanonically) {
  const std::string composed = "caf\xC3\xA9";        // "café" with U+00E9
  const std::string decomposed = "cafe\xCC\x81";     // "e" + U+0301
  EXPECT_EQ(decomposedStringWithCanonicalMapping(composed), decomposed);
  EXPECT_EQ(decomposedStringWithCanonicalMapping(decomposed), decomposed);
  EXPECT_EQ(precomposedStringWithCanonicalMapping(decomposed), composed);
  // Hangul syllables decompose algorithmically; ASCII, '/' and the empty text are unchanged.
  EXPECT_EQ(decomposedStringWithCanonicalMapping("\xEA\xB0\x80"), "\xE1\x84\x80\xE1\x85\xA1");
  EXPECT_EQ(decomposedStringWithCanonicalMapping("/tmp/a b.txt"), "/tmp/a b.txt");
  EXPECT_EQ(decomposedStringWithCanonicalMapping(""), "");
}

TEST(UnicodeTest, RefusesIllFormedUtf8) {
  for (const char* bad : {"\xC3", "a\xFF" "b", "\xED\xA0\x80", "\xC0\xAF"}) {
    EXPECT_EQ(decomposedStringWithCanonicalMapping(bad), std::nullopt) << bad;
    EXPECT_EQ(precomposedStringWithCanonicalMapping(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace platform
