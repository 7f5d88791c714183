// The alternative HTTP stack behind a core: the app settings and the host switch the protocol on
// and off, the host's caching and cookie calls and every log-level change reach the stack, an
// imported tunnelling policy becomes the stack's gateway set, and loads through a connection go
// to the stack (redirects and refusals included) or, when it declines, to the network.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "interception/ZPChromiumURLProtocol.h"
#include "platform/foundation/PropertyList.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLProtocol.h"
#include "schema/Zephra.pb.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/net/OriginServer.h"
#include "testing/stack/AlternativeStackStandIn.h"

namespace zephra {
namespace {

using platform::PropertyList;
using platform::testing_urlloading::RecordingDelegate;
using platform::testing_urlloading::runMainUntil;
using testing_support::AlternativeStackStandIn;
using Step = AlternativeStackStandIn::Step;
using Events = std::vector<std::string>;

class AlternativeStackTest : public checkin_test::CoreFixture {
 protected:
  void SetUp() override {
    librarySeams_ = ZPCoreSeams::current();
    CoreFixture::SetUp();
    // The fixture starts from empty core hooks; the library's own go back in (and stay for the
    // tests that run next in this process).
    ZPCoreSeams::install(librarySeams_);
    ZPChromiumURLProtocol::installHooks();
    stack = AlternativeStackStandIn::install();
    makeCore();
  }
  void TearDown() override {
    platform::URLProtocol::unregisterClass(ZPChromiumURLProtocol::runtimeClass());
    stack.reset();
    CoreFixture::TearDown();
    ZPCoreSeams::install(librarySeams_);
  }

  void receive(const std::vector<std::shared_ptr<const PBZPConfiguration>>& envelopes) {
    core->receiveConfigurations(blob(envelopes));
    drain();
  }
  bool decides(const std::string& url) {
    return ZPChromiumURLProtocol::canInitWithRequest(
        platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString(url)));
  }

  ZPCoreSeams librarySeams_;
  std::unique_ptr<AlternativeStackStandIn> stack;
};

TEST_F(AlternativeStackTest, TheAppSettingsAndTheHostSwitchTheProtocol) {
  const std::string url = "https://app.test/page";
  stack->setHandledURLs({url});
  EXPECT_FALSE(Zephra::sharedInstance()->isChromiumStackEnabled());
  EXPECT_FALSE(decides(url));

  Zephra::sharedInstance()->enableChromiumHTTPStack();
  EXPECT_TRUE(Zephra::sharedInstance()->isChromiumStackEnabled());
  EXPECT_TRUE(decides(url));

  receive({appConfig({{"NV_ZP_ENABLE_CHROMIUM", PropertyList("NO")}}, "cfg-1")});
  EXPECT_FALSE(ZPChromiumURLProtocol::isEnabled()) << "the setting overrides the host";
  EXPECT_FALSE(decides(url));

  receive({appConfig({{"NV_ZP_ENABLE_CHROMIUM", PropertyList("yEs")}}, "cfg-2")});
  EXPECT_TRUE(ZPChromiumURLProtocol::isEnabled());
  EXPECT_TRUE(decides(url));

  // Without the key the host's own switch holds.
  receive({appConfig({{"other", PropertyList("x")}}, "cfg-3")});
  EXPECT_TRUE(ZPChromiumURLProtocol::isEnabled());
  EXPECT_TRUE(decides(url));
  EXPECT_EQ(stack->callsStartingWith("canHandleRequest:").size(), 3u) << "asked only while switched on";
}

TEST_F(AlternativeStackTest, CachingCookiesAndLogLevelsReachTheStack) {
  ZPLog::setLogLevel(ZPLOG_DEBUG);
  stack->clearCalls();
  Zephra::sharedInstance()->allowLocalCachingForTunneledRequests(true);
  EXPECT_TRUE(core->useCachingForURLRequests.load());
  Zephra::sharedInstance()->allowLocalCachingForTunneledRequests(false);
  Zephra::sharedInstance()->clearCookies();
  ZPLog::setLogLevel(ZPLOG_INFO);
  ZPLog::setLogLevel(ZPLOG_INFO);  // no change, nothing passed on
  // An import without a level setting brings the level to Status.
  receive({appConfig({{"other", PropertyList("x")}}, "cfg-1")});
  EXPECT_EQ(stack->calls(), (Events{"enableCache: 1", "enableCache: 0", "clearCookies", "setLogLevel: 3", "setLogLevel: 2"}));
}

TEST_F(AlternativeStackTest, AnImportedTunnellingPolicyBecomesTheStacksGatewaySet) {
  auto policy = PBZPTunnelingPolicy::builder();
  policy->addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey("X-Norvale-App-UserName").setHeaderValue("alice").build())
      .setClientCertPassword("pass phrase")
      .addRules(PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("*.corp.test").setPort(0).setService("web").setWardenId(7).build())
      .addWardens(PBZPTunnelingPolicy_PBWardenInfo::builder()->setId(7).setExternalHostname("gw.corp.test").setExternalPort(443).build());
  // The store's default tunnelling configuration, made with the core, emptied the set already.
  EXPECT_EQ(stack->callsStartingWith("RemoveAllWardens").size(), 1u);
  EXPECT_TRUE(stack->wardens().empty());
  stack->clearCalls();
  receive({checkin_test::envelope(104, "tunnel-1", policy->build())});

  // Set once by the import and once more when the store marks it applied.
  EXPECT_EQ(stack->callsStartingWith("RemoveAllWardens").size(), 2u);
  auto wardens = stack->wardens();
  ASSERT_EQ(wardens.size(), 1u);
  ASSERT_TRUE(wardens[0].config);
  EXPECT_EQ(wardens[0].config->hostAndPort, "gw.corp.test:443");
  EXPECT_EQ(wardens[0].config->userId, "alice");
  ASSERT_EQ(wardens[0].rules.size(), 1u);
  EXPECT_EQ(wardens[0].rules[0].matchPattern, "*.corp.test");
}

TEST_F(AlternativeStackTest, AConnectionsLoadGoesThroughTheStackOrToTheNetworkWhenTheStackDeclines) {
  testing_support::OriginServer origin;
  // A ready library: the other protocols decide at once (and, without a policy, decline).
  core->notifyZephraReadyState();
  drain();
  platform::URLProtocol::registerClass(ZPChromiumURLProtocol::runtimeClass());
  ZPChromiumURLProtocol::setEnable(true);
  stack->setHandledURLs({"http://app.test/old", "http://app.test/new", "http://app.test/refused"});
  stack->setScript("http://app.test/old", {Step::redirect("http://app.test/new")});
  stack->setScript("http://app.test/new", {Step::response(200), Step::data("from the stack"), Step::finish()});
  stack->setScript("http://app.test/refused", {Step::response(503), Step::finish()});

  auto load = [](const std::string& url) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString(url));
    auto connection = platform::URLConnection::initWithRequestDelegateStartImmediately(request, delegate, true);
    EXPECT_TRUE(runMainUntil([&] { return delegate->done; })) << url;
    return delegate;
  };

  auto followed = load("http://app.test/old");
  EXPECT_EQ(followed->events, (Events{"send http://app.test/old", "redirect 302 -> http://app.test/new GET", "response 200",
                                      "data", "finish"}));
  EXPECT_EQ(followed->bodyText(), "from the stack");
  ASSERT_TRUE(stack->waitForLoads(2));
  EXPECT_TRUE(stack->loads()[0].cancelled) << "the redirected instance was stopped";

  auto refused = load("http://app.test/refused");
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain, "app.test");
  EXPECT_EQ(refused->error->code, 503);

  auto declined = load("http://origin.test/echo");
  EXPECT_EQ(declined->status(), 200);
  EXPECT_NE(declined->bodyText().find("path: /echo"), std::string::npos);
  EXPECT_EQ(stack->callsStartingWith("canHandleRequest: http://origin.test/echo").size(), 1u);
  EXPECT_EQ(stack->loads().size(), 3u) << "the declined request never reached the stack";
}

}  // namespace
}  // namespace zephra
