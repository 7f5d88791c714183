// This program refers to nothing of the library, as a host that names its principal class only
// by string does not: the library's load-time work must still have run before main.
#include <gtest/gtest.h>

#include "platform/runtime/Runtime.h"

namespace {

TEST(LoadTimeHooks, RunInAProgramThatOnlyLinksTheLibrary) {
  auto cls = platform::runtime::Class::named("ZephraUIApplication");
  ASSERT_NE(cls, nullptr) << "the library's application class is not known by name";
  EXPECT_NE(platform::runtime::Class::named("UIApplication"), nullptr);
}

}  // namespace
