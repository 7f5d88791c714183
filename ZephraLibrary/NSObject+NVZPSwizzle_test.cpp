// The library's exchange helper: instance and class side, undo by repeating, HookException.
#include "NSObject+NVZPSwizzle.h"

#include <gtest/gtest.h>

namespace zephra {
namespace {

using platform::runtime::Class;
using platform::runtime::invoke;
using Setter = std::string(std::string);

// Checks the exchange helper on small classes defined in each test: exchange, repeat to undo, the
// same on the class side, and failure when one operation is missing. The operations return
// strings, so a result shows which implementation ran.
TEST(NVZPSwizzle, ExchangesAndExchangesBack) {
  auto base = Class::define("SwzRequest");
  base->addMethod<Setter>("setAllHTTPHeaderFields:", [](std::string v) { return "set " + v; });
  auto sub = Class::define("SwzMutableRequest", base);
  // Calls its own name, which after the exchange leads to the inherited setter; before the
  // exchange it would call itself without end.
  sub->addMethod<Setter>("setAllHTTPHeaderFields_nvzp:", [sub](std::string v) {
    return invoke<Setter>(*sub, "setAllHTTPHeaderFields_nvzp:", v + "+key");
  });

  nvzpsw_swizzleMethodWithMethod(sub, "setAllHTTPHeaderFields:", "setAllHTTPHeaderFields_nvzp:");
  // The replacement gets "h", appends "+key" and passes "h+key" to the former setter, giving "set
  // h+key".
  EXPECT_EQ(invoke<Setter>(*sub, "setAllHTTPHeaderFields:", "h"), "set h+key");
  // The setter was inherited, so the exchange must stay in the subclass and leave the base as it
  // was.
  EXPECT_EQ(invoke<Setter>(*base, "setAllHTTPHeaderFields:", "h"), "set h");

  nvzpsw_swizzleMethodWithMethod(sub, "setAllHTTPHeaderFields:", "setAllHTTPHeaderFields_nvzp:");
  EXPECT_EQ(invoke<Setter>(*sub, "setAllHTTPHeaderFields:", "h"), "set h");
}

TEST(NVZPSwizzle, ClassSideExchangesOnTheMetaclass) {
  auto c = Class::define("SwzConfiguration");
  // Both operations go on the metaclass, where the class-side helper looks.
  c->metaclass()->addMethod<std::string()>("defaultSessionConfiguration",
                                           [] { return std::string("platform"); });
  c->metaclass()->addMethod<std::string()>("nvzpDefaultSessionConfiguration",
                                           [] { return std::string("library"); });
  nvzpsw_swizzleClassMethodWithClassMethod(c, "defaultSessionConfiguration",
                                           "nvzpDefaultSessionConfiguration");
  EXPECT_EQ(invoke<std::string()>(*c->metaclass(), "defaultSessionConfiguration"), "library");
  nvzpsw_swizzleClassMethodWithClassMethod(c, "defaultSessionConfiguration",
                                           "nvzpDefaultSessionConfiguration");
  EXPECT_EQ(invoke<std::string()>(*c->metaclass(), "defaultSessionConfiguration"), "platform");
}

TEST(NVZPSwizzle, MissingPartnerRaisesHookExceptionAndChangesNothing) {
  auto c = Class::define("SwzPasteboard");
  c->addMethod<std::string()>("string", [] { return std::string("real"); });
  // Both orders are tried, since either argument may be the missing one.
  for (auto [a, b] : {std::pair{"string", "sb_string"}, std::pair{"sb_string", "string"}}) {
    try {
      nvzpsw_swizzleMethodWithMethod(c, a, b);
      FAIL() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "HookException");
      // Repeats the failing exchange directly to obtain the error text that the exception should
      // carry.
      auto err = platform::runtime::exchangeImplementations(*c, a, b);
      ASSERT_TRUE(err);
      EXPECT_EQ(e.reason(), err->description());
      EXPECT_NE(e.reason().find("sb_string"), std::string::npos);
    }
    EXPECT_EQ(invoke<std::string()>(*c, "string"), "real");
    EXPECT_FALSE(c->respondsToSelector("sb_string"));
  }
  // An instance operation is not a class operation.
  EXPECT_THROW(nvzpsw_swizzleClassMethodWithClassMethod(c, "string", "string"), platform::Exception);
}

}  // namespace
}  // namespace zephra
