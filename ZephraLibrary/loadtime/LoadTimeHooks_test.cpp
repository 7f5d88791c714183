// This program refers to nothing of the library, as a host that names its principal class only
// by string does not: the library's load-time work must still have run before main.
#include <gtest/gtest.h>

#include "ZPConfigurationHooks.h"
#include "ZPCoreSeams.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLRequest.h"

namespace {

TEST(LoadTimeHooks, RunInAProgramThatOnlyLinksTheLibrary) {
  auto cls = platform::runtime::Class::named("ZephraUIApplication");
  ASSERT_NE(cls, nullptr) << "the library's application class is not known by name";
  EXPECT_NE(platform::runtime::Class::named("UIApplication"), nullptr);
  EXPECT_NE(platform::runtime::Class::named("ZPCertURLProtocol"), nullptr);
}

TEST(LoadTimeHooks, RequestsCarryTheirMappingKeyBeforeAnythingStarts) {
  auto request = platform::URLRequest::requestWithURL(*platform::URL::URLWithString("https://origin.test/"));
  ASSERT_TRUE(request);
  auto key = request->valueForHTTPHeaderField("X-Norvale-Request-Mapping");
  ASSERT_TRUE(key) << "the request hooks are not in force";
  EXPECT_FALSE(key->empty());
}

TEST(LoadTimeHooks, TheSpoolFolderCleanupHookIsFilled) {
  EXPECT_TRUE(zephra::ZPCoreSeams::current().urlProtocolHelperCleanup);
}

// Reading the hook table pulls in the table alone, not the components that fill it.
TEST(LoadTimeHooks, ComponentsFillTheCoreHooksBeforeMain) {
  EXPECT_TRUE(zephra::ZPCoreSeams::current().receiveNewInternalAppConfig)
      << "the client-certificate rules do not hear configuration imports";
}

TEST(LoadTimeHooks, TheFacadesDiagnosticsHookIsFilled) {
  EXPECT_TRUE(zephra::ZPCoreSeams::current().diagnoseTunnelingForURLResultHandler);
}

TEST(LoadTimeHooks, TheCoreCanInstallTheSessionExchanges) {
  const auto seams = zephra::ZPCoreSeams::current();
  EXPECT_TRUE(seams.sessionConfigurationInit);
  EXPECT_TRUE(seams.sessionInit);
}

TEST(LoadTimeHooks, TheProtocolAndAlternativeStackHooksAreFilled) {
  const auto seams = zephra::ZPCoreSeams::current();
  EXPECT_TRUE(seams.registerURLProtocol);
  EXPECT_TRUE(seams.unregisterURLProtocol);
  EXPECT_TRUE(seams.URLIsAllowed);
  EXPECT_TRUE(seams.chromiumProtocolSetEnable);
  EXPECT_TRUE(seams.chromiumProtocolIsEnabled);
  EXPECT_TRUE(seams.chromiumProtocolClearCookies);
  EXPECT_TRUE(seams.chromiumProtocolEnableCache);
  EXPECT_TRUE(zephra::ZPConfigurationHooks::current().alternativeStackSetupPolicy);
}

}  // namespace
