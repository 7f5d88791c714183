// The session-configuration hooks: the library's classes first and in a fixed order, background
// configurations left alone, and the 0.5 s check that catches a host taking a class out.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ZPLog.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "testing/ZPSessionHooksTestSupport.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::RunLoop;
using platform::URLSessionConfiguration;
using Classes = URLSessionConfiguration::ProtocolClasses;
using session_hooks_test::InstalledHooks;

// Exercises the configuration hooks from the host's side: each test calls the platform's own
// factories and setter, then looks at the resulting class lists, the captured log lines and the
// main run loop's timers. SetUp prepares the library's three classes and two host classes but
// installs nothing, so a test can set the system version before it calls install(). The hooks sit
// in an optional that a test may reset midway, and TearDown resets it before the device fixture
// goes. Time passes only through RunLoop::runFor, which makes the delayed check fire.
class SessionConfigurationHooksTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The expected lists in the tests rest on this order: chromium, tunnelling, certificate.
    library = session_hooks_test::libraryProtocolClasses();
    chromium = library[0];
    tunneling = library[1];
    cert = library[2];
    h1 = session_hooks_test::hostProtocolClass("HostProtocolOne");
    h2 = session_hooks_test::hostProtocolClass("HostProtocolTwo");
  }
  void TearDown() override {
    hooks.reset();
    DeviceTest::TearDown();
  }

  // Installing again first destroys the InstalledHooks already held, if there is one.
  void install() { hooks.emplace(); }
  // Sets the classes through the platform's own setter, around the exchanged one: what a host
  // would have to do to take a library class out.
  static void setBehindTheHooks(URLSessionConfiguration& c, const Classes& classes) {
    // This selector holds the platform's setter only while the hooks are installed, so install()
    // must come first. The call skips the reordering and leaves exactly the classes given.
    platform::runtime::invoke<URLSessionConfiguration::SetProtocolClassesSig>(*URLSessionConfiguration::runtimeClass(),
                                                                              "nvzpSetProtocolClasses:", c, classes);
  }

  Classes library;
  std::shared_ptr<platform::runtime::Class> chromium, tunneling, cert, h1, h2;
  std::optional<InstalledHooks> hooks;
};

TEST_F(SessionConfigurationHooksTest, ConfigurationsListTheLibraryClassesFirstInTheirOrder) {
  install();
  struct Case {
    const char* name;
    bool ephemeral;
    // No value means the setter is not called at all, which differs from setting an empty list.
    std::optional<Classes> set;
    Classes expected;
  };
  // The last case mixes in the certificate class twice and the host classes as h2 before h1. It
  // expects each library class once, in the fixed order, and the host's order kept.
  const std::vector<Case> cases = {
      {"default as made", false, std::nullopt, library},
      {"ephemeral as made", true, std::nullopt, library},
      {"a host class after them", false, Classes{h1}, {chromium, tunneling, cert, h1}},
      {"an empty list", false, Classes{}, library},
      {"library classes mixed in, in another order",
       true,
       Classes{cert, h2, tunneling, h1, chromium, cert},
       {chromium, tunneling, cert, h2, h1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.ephemeral ? URLSessionConfiguration::ephemeralSessionConfiguration()
                              : URLSessionConfiguration::defaultSessionConfiguration();
    ASSERT_NE(config, nullptr);
    // Runs the exchanged setter, as a host's call would.
    if (c.set) config->setProtocolClasses(*c.set);
    EXPECT_EQ(config->protocolClasses(), c.expected);
  }
  // The ephemeral factory is still the platform's underneath: a private cookie storage.
  EXPECT_NE(URLSessionConfiguration::ephemeralSessionConfiguration()->cookieStorage(),
            URLSessionConfiguration::defaultSessionConfiguration()->cookieStorage());
}

TEST_F(SessionConfigurationHooksTest, BackgroundConfigurationsGetNoClassAndOneErrorLine) {
  install();
  // Taken before any configuration is made, so the comparison at the end shows that the background
  // factories started no timer.
  const size_t timers = RunLoop::main().scheduledTimers();
  struct Case {
    // The replacement's selector, not the platform's, because that is the name the Error line
    // carries.
    const char* factory;
    std::shared_ptr<URLSessionConfiguration> (*make)(const std::string&);
  };
  const Case cases[] = {
      {"nvzpBackgroundSessionConfigurationWithIdentifier:",
       &URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier},
      {"nvzpBackgroundSessionConfiguration:", &URLSessionConfiguration::backgroundSessionConfiguration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factory);
    // Cleared for each case, so that the count of one below covers this factory call alone.
    platform::SystemLog::clearCapture();
    auto config = c.make("com.example.background");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->identifier(), "com.example.background");
    EXPECT_TRUE(config->protocolClasses().empty());
    const std::string line = std::string("[Zephra:Error] +[NSURLSessionConfiguration(ZPTunneling) ") + c.factory +
                             "]: Zephra Tunneling and client-side certs do not work with Background Session.";
    const auto lines = platform::SystemLog::capturedLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  }
  EXPECT_EQ(RunLoop::main().scheduledTimers(), timers) << "no check for a background configuration";
}

TEST_F(SessionConfigurationHooksTest, OlderSystemLinesGetFewerExchanges) {
  // The "Skipping" and "Hooking" lines are logged at Info, so the level has to let them through.
  ZPLog::setLogLevel(ZPLOG_INFO);
  // Must precede install(), since the version decides which selectors are exchanged.
  platform::device::Device::current().setSystemVersion("6.1");
  install();
  EXPECT_TRUE(platform::SystemLog::captured("Skipping NSURLSessionConfiguration hooks."));
  EXPECT_TRUE(URLSessionConfiguration::defaultSessionConfiguration()->protocolClasses().empty());
  EXPECT_FALSE(NSURLSessionConfigurationHooksInForce());
  // Removed while 6.1 is still reported, so that removal and installation see the same version.
  hooks.reset();

  // Before 8.0 the identifier factory is the platform's alone.
  platform::device::Device::current().setSystemVersion("7.1");
  install();
  EXPECT_TRUE(platform::SystemLog::captured("Hooking NSURLSessionConfiguration factory methods."));
  EXPECT_EQ(URLSessionConfiguration::defaultSessionConfiguration()->protocolClasses(), library);
  // Drops the lines captured so far, so the next expectation concerns only the call that follows.
  platform::SystemLog::clearCapture();
  URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("a");
  // 7.1 is below the 8.0 limit for this factory, so the platform's own method runs and logs no
  // such line; the older factory below is exchanged from 7.0 on and does log it.
  EXPECT_FALSE(platform::SystemLog::captured("Background Session"));
  URLSessionConfiguration::backgroundSessionConfiguration("b");
  EXPECT_TRUE(platform::SystemLog::captured("Background Session"));
}

TEST_F(SessionConfigurationHooksTest, TheCheckRaisesForTheFirstClassTakenOut) {
  install();
  struct Case {
    const char* name;
    // The classes the configuration is left with. When several are missing, as in "all out", the
    // exception names the first in the library's order, which is chromium.
    Classes left;
    const char* exception;
    const char* reason;
  };
  const char* chromiumReason =
      "Zephra chromiium Tunneling protocol removed from NSURLSessionConfiguration.protocolClasses by the user. Please "
      "read Zephra for iOS SDK App Developers Guide.";
  const std::vector<Case> cases = {
      {"chromium out", {tunneling, cert, h1}, "Zephra Chromium Tunneling Protocol Registration", chromiumReason},
      {"tunneling out",
       {chromium, cert},
       "Zephra Tunneling Protocol Registration",
       "Zephra Tunneling protocol removed from NSURLSessionConfiguration.protocolClasses by the user. Please read "
       "Zephra "
       "for iOS SDK App Developers Guide."},
      {"cert out",
       {h1, tunneling, chromium},
       "Zephra Cert Protocol Registration",
       "Zephra Cert protocol removed from NSURLSessionConfiguration.protocolClasses by the user. Please read Zephra "
       "for "
       "iOS SDK App Developers Guide."},
      {"all out", {}, "Zephra Chromium Tunneling Protocol Registration", chromiumReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // Goes around the exchanged setter, which would put the missing classes back and leave the
    // check nothing to find.
    setBehindTheHooks(*config, c.left);
    config.reset();  // the check's timer keeps the configuration alive
    // Stays outside the try block, so a check that fired early would fail the test. The run stops
    // at 0.4 s, short of the 0.5 s delay, and the next one carries on to 0.6 s, past it.
    RunLoop::main().runFor(0.4);
    try {
      RunLoop::main().runFor(0.2);
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), c.exception);
      EXPECT_EQ(e.reason(), c.reason);
    }
    EXPECT_EQ(RunLoop::main().scheduledTimers(), 0u) << "the check fires once";
  }
}

TEST_F(SessionConfigurationHooksTest, TheCheckPassesAConfigurationThatKeepsTheClasses) {
  install();
  auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
  // The exchanged setter puts the library's classes ahead of h1, so the list still passes the
  // check.
  config->setProtocolClasses({h1});
  // The one timer comes from the factory; setting the classes starts no other.
  EXPECT_EQ(RunLoop::main().scheduledTimers(), 1u);
  EXPECT_NO_THROW(RunLoop::main().runFor(1.0));
  EXPECT_EQ(RunLoop::main().scheduledTimers(), 0u);
}

TEST_F(SessionConfigurationHooksTest, TheCheckDoesNothingOnceTheExchangesAreRemoved) {
  install();
  // Made while the hooks are in force, so its timer is still pending when they are removed.
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  hooks.reset();
  EXPECT_FALSE(NSURLSessionConfigurationHooksInForce());
  // The configuration keeps the classes it got; without the hooks the host may change them.
  EXPECT_EQ(config->protocolClasses(), library);
  // The platform's setter is back under its own selector, so the library's classes are really gone
  // from the list.
  config->setProtocolClasses({h1});
  EXPECT_EQ(config->protocolClasses(), Classes{h1});
  // The pending timer fires at 0.5 s on a configuration without the library's classes. It does not
  // raise, because the check first asks whether the hooks are in force and then only invalidates
  // the timer.
  EXPECT_NO_THROW(RunLoop::main().runFor(1.0));
  EXPECT_EQ(RunLoop::main().scheduledTimers(), 0u);
  EXPECT_TRUE(URLSessionConfiguration::defaultSessionConfiguration()->protocolClasses().empty());
}

}  // namespace
}  // namespace zephra
