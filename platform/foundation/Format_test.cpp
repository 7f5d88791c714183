#include "platform/foundation/Format.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

struct Described {
  std::string description() const { return "<Described>"; }
};

TEST(Format, ConversionsAsTheLibraryWritesThem) {
  using platform::format;
  EXPECT_EQ(format("[Zephra:%@] %@", "Status", std::string("(%s) hello")), "[Zephra:Status] (%s) hello");
  EXPECT_EQ(format("(%s) Auth state is %@", "-[ZPAuthConfig notifyApp]", 1), "(-[ZPAuthConfig notifyApp]) Auth state is 1");
  EXPECT_EQ(format("%d %i %ld %lld", -1, 2, -3L, -4LL), "-1 2 -3 -4");
  EXPECT_EQ(format("%u %lu %llu", 1u, 2UL, 18446744073709551615ULL), "1 2 18446744073709551615");
  EXPECT_EQ(format("%02X%02x", 10, 255), "0Aff");
  EXPECT_EQ(format("%.2f%%", 12.345), "12.35%");
  EXPECT_EQ(format("%@", platform::Data{1, 2, 3, 4, 5}), "<01020304 05>");
  EXPECT_EQ(format("%@ %@", Described{}, std::make_shared<Described>()), "<Described> <Described>");
  std::shared_ptr<Described> none;
  EXPECT_EQ(format("%@ %@ %s", none, std::optional<int>{}, static_cast<const char*>(nullptr)), "(null) (null) (null)");
  EXPECT_EQ(format("100%"), "100%");
}

// A literal format must take exactly the arguments it is given; the count is read as the
// formatter reads the format.
static_assert(platform::format_detail::conversionCount("%@ and %@") == 2);
static_assert(platform::format_detail::conversionCount("100%% of %.2f%%, %02X, %lld") == 3);
static_assert(platform::format_detail::conversionCount("%y is not a conversion, nor is a trailing %") == 0);

// A format known only at run time is not checked: what is missing prints as nothing there,
// and what is left over is ignored.
TEST(Format, RuntimeFormatsToleratesAMismatch) {
  using platform::format;
  using platform::runtimeFormat;
  const std::string twoSlots = std::string("%@ and ") + "%@";
  EXPECT_EQ(format(runtimeFormat(twoSlots), "one"), "one and (null)");
  EXPECT_EQ(format(runtimeFormat(twoSlots), "one", "two", "three"), "one and two");
  EXPECT_EQ(format(runtimeFormat("%d items"), std::string("x")), "0 items");
}

}  // namespace
