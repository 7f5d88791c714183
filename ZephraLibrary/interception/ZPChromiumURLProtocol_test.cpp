// The alternative-stack protocol against the stand-in stack: the policy translated into gateway
// configurations and rules, the decision with the flag and with the stack absent, loading, every
// relay of the stack's report to the client, the client-certificate challenges, a 503 and what
// follows it, stopLoading, and the core's caching and networking delegate as the relays see them.
#include "interception/ZPChromiumURLProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <stdexcept>

#include "NSData+Base64.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPCertTools.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLError.h"
#include "schema/Zephra.pb.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"
#include "testing/stack/AlternativeStackStandIn.h"

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::SystemLog;
using platform::URL;
using testing_support::AlternativeStackStandIn;
using Step = AlternativeStackStandIn::Step;

int linesContaining(std::string_view text) {
  auto lines = SystemLog::capturedLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// What the loading system's client heard, one line per message.
class RecordingClient : public platform::URLProtocolClient {
 public:
  void URLProtocolWasRedirectedToRequestRedirectResponse(platform::URLProtocol&,
                                                         const std::shared_ptr<platform::URLRequest>& request,
                                                         const std::shared_ptr<platform::URLResponse>& response) override {
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    add("redirect " + request->url().absoluteString() + " " + std::to_string(http ? http->statusCode() : 0));
  }
  void URLProtocolDidReceiveResponseCacheStoragePolicy(platform::URLProtocol&,
                                                       const std::shared_ptr<platform::URLResponse>& response,
                                                       platform::URLCacheStoragePolicy policy) override {
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    add("response " + std::to_string(http ? http->statusCode() : 0) + " policy " + std::to_string(policy));
  }
  void URLProtocolDidLoadData(platform::URLProtocol&, const Data& data) override {
    add("data " + std::string(data.begin(), data.end()));
  }
  void URLProtocolDidFinishLoading(platform::URLProtocol&) override { add("finish"); }
  void URLProtocolDidFailWithError(platform::URLProtocol&, const platform::Error& e) override {
    std::scoped_lock lock(mutex_);
    error_ = e;
    events_.push_back("fail " + e.domain + " " + std::to_string(e.code));
  }
  void URLProtocolDidReceiveAuthenticationChallenge(
      platform::URLProtocol&, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) override {
    std::scoped_lock lock(mutex_);
    challenges_.push_back(challenge);
    events_.push_back("challenge " + challenge->protectionSpace()->authenticationMethod() + " " +
                      std::to_string(challenge->previousFailureCount()));
  }

  std::vector<std::string> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  std::optional<platform::Error> error() const {
    std::scoped_lock lock(mutex_);
    return error_;
  }
  std::vector<std::shared_ptr<platform::URLAuthenticationChallenge>> challenges() const {
    std::scoped_lock lock(mutex_);
    return challenges_;
  }

 private:
  void add(std::string e) {
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<platform::Error> error_;
  std::vector<std::shared_ptr<platform::URLAuthenticationChallenge>> challenges_;
};

using Events = std::vector<std::string>;

std::shared_ptr<platform::MutableURLRequest> requestFor(const std::string& url) {
  return platform::MutableURLRequest::requestWithURL(*URL::URLWithString(url));
}

// A protocol instance as the loading system makes and starts one.
std::shared_ptr<ZPChromiumURLProtocol> startLoad(const std::shared_ptr<platform::URLRequest>& request,
                                                 const std::shared_ptr<RecordingClient>& client) {
  auto p = std::dynamic_pointer_cast<ZPChromiumURLProtocol>(
      platform::URLProtocol::instantiate(ZPChromiumURLProtocol::runtimeClass()));
  p->initWithRequestCachedResponseClient(request, nullptr, client);
  p->startLoading();
  return p;
}

// Loads `url` through the protocol with the stack playing `script`, stops the instance once the
// script has played (as the loading system would after the end), and gives the client.
std::shared_ptr<RecordingClient> loadThrough(AlternativeStackStandIn& stack, const std::string& url,
                                             std::vector<Step> script) {
  stack.setScript(url, std::move(script));
  auto client = std::make_shared<RecordingClient>();
  auto p = startLoad(requestFor(url), client);
  EXPECT_TRUE(stack.waitForLoads(stack.loads().size()));
  p->stopLoading();
  return client;
}

class ChromiumProtocolTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    stack_ = AlternativeStackStandIn::install();
    SystemLog::clearCapture();
  }
  void TearDown() override {
    stack_.reset();
    DeviceTest::TearDown();
  }

  // What the client heard of a load (loadThrough).
  Events load(const std::string& url, std::vector<Step> script) {
    lastClient_ = loadThrough(*stack_, url, std::move(script));
    return lastClient_->events();
  }

  std::unique_ptr<AlternativeStackStandIn> stack_;
  std::shared_ptr<RecordingClient> lastClient_;
};

// ---------------------------------------------------------------------------------------------
// The policy hand-over

std::shared_ptr<const PBZPTunnelingPolicy_PBWardenInfo> gateway(int64_t id, const std::string& host, int32_t port,
                                                                const std::string& cert) {
  return PBZPTunnelingPolicy_PBWardenInfo::builder()
      ->setId(id)
      .setExternalHostname(host)
      .setExternalPort(port)
      .setWardenCert(Data(cert.begin(), cert.end()))
      .setProtocolVersion(1)
      .build();
}

std::shared_ptr<const PBZPTunnelingPolicy_PBRule> rule(int64_t wardenId, const std::string& pattern, int32_t port,
                                                       const std::string& service) {
  return PBZPTunnelingPolicy_PBRule::builder()
      ->setWardenId(wardenId)
      .setDomainRegexPattern(pattern)
      .setPort(port)
      .setService(service)
      .build();
}

std::shared_ptr<const PBZPTunnelingPolicy_PBHeaderLine> header(const std::string& name, const std::string& value) {
  return PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey(name).setHeaderValue(value).build();
}

std::shared_ptr<const PBZPTunnelingPolicy> examplePolicy() {
  auto b = PBZPTunnelingPolicy::builder();
  b->addHeaderLines(header("X-Norvale-App-UserName", "alice"))
      .addHeaderLines(header("X-Norvale-App-DeviceUuid", "device-1"))
      .addHeaderLines(header("X-Extra", "extra-value"))
      .setClientCert(Data{0x30, 0x82, 0x01})
      .setClientCertPassword("identity pass phrase")
      .addRules(rule(7, "*.corp.test/app", 81, "intranet"))
      .addRules(rule(9, "*.other.test", 0, "elsewhere"))
      .addWardens(gateway(7, "gw.corp.test", 443, "gateway-der"));
  return b->build();
}

TEST_F(ChromiumProtocolTest, OneGatewayGetsItsAddressIdentityHeaderLinesAndOnlyItsOwnRules) {
  ZPChromiumURLProtocol::setupPolicy(examplePolicy());

  EXPECT_EQ(stack_->calls(), (Events{"RemoveAllWardens", "WardenConfig init", "WardenRule init",
                                     "CreateOrUpdateWarden:andRules: gw.corp.test:443 1 rules"}));
  auto wardens = stack_->wardens();
  ASSERT_EQ(wardens.size(), 1u);
  ASSERT_TRUE(wardens[0].config);
  const auto& c = *wardens[0].config;
  EXPECT_EQ(c.setters, (Events{"setHostAndPort:", "setClientCert:", "setClientCertPassword:", "setServerCert:",
                               "setAcceptSelfSignedServerCert:", "setMUserId:", "setMDeviceId:",
                               "AddExtraHeader:andValue:"}));
  EXPECT_EQ(c.hostAndPort, "gw.corp.test:443");
  EXPECT_EQ(c.clientCert, (Data{0x30, 0x82, 0x01}));
  EXPECT_EQ(c.clientCertPassword, "identity pass phrase");
  const std::string der = "gateway-der";
  EXPECT_EQ(c.serverCert, Data(der.begin(), der.end()));
  EXPECT_TRUE(c.acceptSelfSignedServerCert);
  EXPECT_EQ(c.userId, "alice");
  EXPECT_EQ(c.deviceId, "device-1");
  EXPECT_EQ(c.extraHeaders, (std::vector<std::pair<std::string, std::string>>{{"X-Extra", "extra-value"}}));
  ASSERT_EQ(wardens[0].rules.size(), 1u);
  EXPECT_EQ(wardens[0].rules[0].service, "intranet");
  EXPECT_EQ(wardens[0].rules[0].matchPattern, "*.corp.test:81/app");
}

TEST_F(ChromiumProtocolTest, EveryGatewayCarriesTheSameIdentityAndHeadersAndANewPolicyReplacesTheSet) {
  auto b = PBZPTunnelingPolicy::builder();
  b->addHeaderLines(header("X-Norvale-App-BundleId", "com.example.managedapp"))
      .addHeaderLines(header("X-Norvale-App-ConfigUuid", "cfg-9"))
      // Names are compared exactly: this one is an extra header.
      .addHeaderLines(header("x-norvale-app-username", "bob"))
      .setClientCertPassword("pw")
      .addRules(rule(1, "a.test", 0, "s1"))
      .addRules(rule(2, "b.test", 0, "s2"))
      .addRules(rule(1, "c.test", 8443, "s3"))
      .addRules(rule(5, "orphan.test", 0, "nobody"))
      .addWardens(gateway(1, "one.test", 8443, "c1"))
      .addWardens(gateway(2, "two.test", 443, "c2"));
  ZPChromiumURLProtocol::setupPolicy(b->build());

  EXPECT_EQ(stack_->callsStartingWith("CreateOrUpdate"),
            (Events{"CreateOrUpdateWarden:andRules: one.test:8443 2 rules", "CreateOrUpdateWarden:andRules: two.test:443 1 rules"}));
  auto wardens = stack_->wardens();
  ASSERT_EQ(wardens.size(), 2u);
  for (const auto& w : wardens) {
    ASSERT_TRUE(w.config);
    EXPECT_EQ(w.config->appBundleId, "com.example.managedapp");
    EXPECT_EQ(w.config->configId, "cfg-9");
    EXPECT_EQ(w.config->userId, "");
    EXPECT_EQ(w.config->clientCertPassword, "pw");
    EXPECT_EQ(w.config->extraHeaders, (std::vector<std::pair<std::string, std::string>>{{"x-norvale-app-username", "bob"}}));
  }
  EXPECT_EQ(wardens[0].rules[0].matchPattern, "a.test");
  EXPECT_EQ(wardens[0].rules[1].matchPattern, "c.test:8443");
  EXPECT_EQ(wardens[1].rules[0].service, "s2");

  // The next policy takes the place of the whole set.
  stack_->clearCalls();
  ZPChromiumURLProtocol::setupPolicy(examplePolicy());
  EXPECT_EQ(stack_->calls().front(), "RemoveAllWardens");
  ASSERT_EQ(stack_->wardens().size(), 1u);
  EXPECT_EQ(stack_->wardens()[0].config->hostAndPort, "gw.corp.test:443");
}

TEST(ChromiumProtocolPattern, ThePortGoesAfterTheHostPartOnlyForAPortOfOneOrMore) {
  struct Case {
    const char* pattern;
    bool hasPort;
    int32_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"app.test/path/more", true, 81, "app.test:81/path/more"},
      {"app.test", true, 81, "app.test:81"},
      {"app.test/path", true, 0, "app.test/path"},
      {"app.test/path", true, -1, "app.test/path"},
      {"app.test/path", false, 81, "app.test/path"},
      {"/path", true, 81, "/path"},  // the empty host part gets no port
      {"", true, 81, ""},
      {"a//b/", true, 65535, "a:65535//b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZPChromiumURLProtocol::matchPatternForRule(c.pattern, c.hasPort, c.port), c.expected)
        << c.pattern << " " << c.port;
  }
}

TEST_F(ChromiumProtocolTest, WithoutTheWardenClassesTheStackGetsNoConfigurationAndNoRules) {
  stack_.reset();
  stack_ = AlternativeStackStandIn::install({.withWardenClasses = false});
  ZPChromiumURLProtocol::setupPolicy(examplePolicy());
  EXPECT_EQ(stack_->calls(), (Events{"RemoveAllWardens", "CreateOrUpdateWarden:andRules: (null) 0 rules"}));
  ASSERT_EQ(stack_->wardens().size(), 1u);
  EXPECT_FALSE(stack_->wardens()[0].config);
}

// ---------------------------------------------------------------------------------------------
// The class switches and the decision

TEST_F(ChromiumProtocolTest, TheSwitchesReachTheStackAndDoNothingWithoutIt) {
  ZPChromiumURLProtocol::setLogLevel(3);
  ZPChromiumURLProtocol::enableCache(true);
  ZPChromiumURLProtocol::enableCache(false);
  ZPChromiumURLProtocol::clearCookies();
  EXPECT_EQ(stack_->calls(), (Events{"setLogLevel: 3", "enableCache: 1", "enableCache: 0", "clearCookies"}));

  stack_->uninstall();
  ASSERT_EQ(platform::runtime::Class::named("NVURLConnection"), nullptr);
  EXPECT_NO_THROW({
    ZPChromiumURLProtocol::setLogLevel(5);
    ZPChromiumURLProtocol::enableCache(true);
    ZPChromiumURLProtocol::clearCookies();
    ZPChromiumURLProtocol::setupPolicy(examplePolicy());
  });
  EXPECT_EQ(stack_->calls().size(), 4u);
}

TEST_F(ChromiumProtocolTest, TheFlagDecidesFirstThenTheStackAnswersAndWithoutTheStackNothingIsTaken) {
  const std::string handled = "https://app.test/page";
  stack_->setHandledURLs({handled});
  EXPECT_FALSE(ZPChromiumURLProtocol::isEnabled()) << "off at launch";

  struct Case {
    const char* what;
    bool enabled;
    std::string url;
    bool stackPresent;
    bool taken;
    std::size_t stackAsked;
  };
  const Case cases[] = {
      {"flag off, the stack would take it", false, handled, true, false, 0},
      {"flag on, the stack takes it", true, handled, true, true, 1},
      {"flag on, the stack declines", true, "https://app.test/other", true, false, 1},
      {"flag on, no stack", true, handled, false, false, 0},
  };
  for (const auto& c : cases) {
    if (!c.stackPresent) stack_->uninstall();
    stack_->clearCalls();
    SystemLog::clearCapture();
    ZPChromiumURLProtocol::setEnable(c.enabled);
    EXPECT_EQ(ZPChromiumURLProtocol::isEnabled(), c.enabled);
    EXPECT_EQ(ZPChromiumURLProtocol::canInitWithRequest(requestFor(c.url)), c.taken) << c.what;
    EXPECT_EQ(stack_->callsStartingWith("canHandleRequest:").size(), c.stackAsked) << c.what;
    // The Debug line is written whatever the answer.
    EXPECT_EQ(linesContaining(std::string("bChromiumEnable=") + (c.enabled ? "1" : "0")), 1) << c.what;    // A session asks the class about a task: the same answer, for the task's current request.
    auto task = platform::URLSession::sharedSession()->dataTaskWithRequest(requestFor(c.url));
    EXPECT_TRUE(platform::URLProtocol::classRespondsToCanInitWithTask(*ZPChromiumURLProtocol::runtimeClass()));
    EXPECT_EQ(platform::URLProtocol::classCanInitWithTask(*ZPChromiumURLProtocol::runtimeClass(), task), c.taken) << c.what;
  }
}

TEST_F(ChromiumProtocolTest, TheDecisionLineLeavesOutCredentials) {
  auto request = requestFor("https://user:url-secret@app.test/page");
  request->setValueForHTTPHeaderField("Bearer secret-token", "Authorization");
  request->setValueForHTTPHeaderField("session=cookie-secret", "Cookie");
  request->setValueForHTTPHeaderField("https://u:referer-secret@ref.test/", "Referer");
  request->setValueForHTTPHeaderField("http://u:original-secret@app.test/x", "X-Norvale-App-OriginalURL");
  request->setValueForHTTPHeaderField("visible", "X-Plain");
  ZPChromiumURLProtocol::canInitWithRequest(request);
  EXPECT_EQ(linesContaining("(+[ZPChromiumURLProtocol canInitWithRequest:]) Request URL: https://app.test/page"), 1);
  EXPECT_EQ(linesContaining("visible"), 1);
  for (const char* secret : {"url-secret", "secret-token", "cookie-secret", "referer-secret", "original-secret"}) {
    EXPECT_EQ(linesContaining(secret), 0) << secret;
  }
}

// ---------------------------------------------------------------------------------------------
// Loading and the relays

TEST_F(ChromiumProtocolTest, StartLoadingHandsTheStackACopyThatIgnoresCachedDataWhileCachingIsOff) {
  const std::string url = "http://app.test/page";
  auto request = requestFor(url);
  request->setValueForHTTPHeaderField("kept", "X-Host-Header");
  auto client = std::make_shared<RecordingClient>();
  stack_->setScript(url, {Step::response(200), Step::data("hello"), Step::data(" world"), Step::finish()});
  auto p = startLoad(request, client);
  ASSERT_TRUE(stack_->waitForLoads(1));

  auto loads = stack_->loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].startImmediately);
  EXPECT_NE(loads[0].request, request) << "a copy";
  EXPECT_EQ(loads[0].request->cachePolicy(), platform::NSURLRequestReloadIgnoringLocalCacheData);
  EXPECT_EQ(request->cachePolicy(), platform::NSURLRequestUseProtocolCachePolicy);
  EXPECT_EQ(loads[0].request->valueForHTTPHeaderField("X-Host-Header"), "kept");
  EXPECT_EQ(p->connection()->objectClass()->name(), "NVURLConnection");
  // Without a core caching is off: every response is not to be stored.
  EXPECT_EQ(client->events(), (Events{"response 200 policy 2", "data hello", "data  world", "finish"}));
  EXPECT_NE(loads[0].threads.count(std::this_thread::get_id()), 1u) << "the stack reports on its own thread";
  p->stopLoading();
}

TEST_F(ChromiumProtocolTest, FailuresAndOtherStatusesReachTheClientUnchanged) {
  const platform::Error refused = platform::URLLoadingError(platform::NSURLErrorCannotConnectToHost);
  EXPECT_EQ(load("http://app.test/a", {Step::fail(refused)}), (Events{"fail NSURLErrorDomain -1004"}));
  EXPECT_EQ(lastClient_->error(), refused);
  EXPECT_EQ(load("http://app.test/b", {Step::response(404), Step::data("missing"), Step::finish()}),
            (Events{"response 404 policy 2", "data missing", "finish"}));
}

TEST_F(ChromiumProtocolTest, A503FailsTheRequestCancelsTheStacksLoadAndNothingFollows) {
  const std::string url = "https://blocked.test/page";
  EXPECT_EQ(load(url, {Step::response(503), Step::data("late body"), Step::uploadProgress(1, 1, 1), Step::finish()}),
            (Events{"fail blocked.test 503"}));
  auto error = lastClient_->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "Failed to load URL (Error code: 503)");
  auto loads = stack_->loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].cancelled);
  EXPECT_EQ(loads[0].delegateCalls, (Events{"nvconnection:didReceiveResponse:"})) << "the stack stopped at once";
  // Cancelled by the 503 (on the stack's thread) and again by stopLoading.
  EXPECT_EQ(stack_->callsStartingWith("cancel "), (Events{"cancel " + url, "cancel " + url}));
}

TEST_F(ChromiumProtocolTest, EventsTheStackStillDeliversAfterA503DoNotReachTheClient) {
  // A stack may have queued events before it saw the cancel: the protocol drops them itself.
  stack_.reset();
  stack_ = AlternativeStackStandIn::install({.playsOnAfterCancel = true});
  const std::string url = "https://blocked.test/page";
  EXPECT_EQ(load(url, {Step::response(503), Step::data("late body"), Step::uploadProgress(1, 1, 1), Step::finish()}),
            (Events{"fail blocked.test 503"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stack_->loads().at(0).scriptDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto loads = stack_->loads();
  ASSERT_TRUE(loads.at(0).scriptDone);
  EXPECT_TRUE(loads[0].cancelled);
  EXPECT_EQ(loads[0].delegateCalls.back(), "nvconnectionDidFinishLoading:") << "the stack played on";
  EXPECT_EQ(lastClient_->events(), (Events{"fail blocked.test 503"}));
}

TEST_F(ChromiumProtocolTest, ARedirectReachesTheClientOnlyWithARedirectResponseAndTheStackGoesOnWithTheNewRequest) {
  struct Case {
    bool withResponse;
    std::vector<Step> after;
    Events heard;
    int errorLines;
  };
  const Case cases[] = {
      {true, {}, {"redirect http://app.test/new 301"}, 0},
      // The stack must never send one without; the load goes on as if it had not.
      {false, {Step::response(200), Step::finish()}, {"response 200 policy 2", "finish"}, 1},
  };
  for (const auto& c : cases) {
    SystemLog::clearCapture();
    const std::string url = std::string("http://app.test/old-") + (c.withResponse ? "1" : "0");
    std::vector<Step> script{Step::redirect("http://app.test/new", c.withResponse, 301)};
    script.insert(script.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(load(url, script), c.heard);
    EXPECT_EQ(linesContaining("[Zephra:Error] (-[ZPChromiumURLProtocol nvconnection:willSendRequest:redirectResponse:]) "
                              "redirect response cannot be NULL"),
              c.errorLines);
    auto answers = stack_->loads().back().redirectAnswers;
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->url().absoluteString(), "http://app.test/new");
  }
}

TEST_F(ChromiumProtocolTest, NoBodyStreamIsGivenAgain) {
  const std::string url = "http://app.test/upload";
  EXPECT_EQ(load(url, {Step::needNewBodyStream(), Step::finish()}), (Events{"finish"}));
  auto loads = stack_->loads();
  ASSERT_TRUE(loads[0].gaveNewBodyStream);
  EXPECT_FALSE(*loads[0].gaveNewBodyStream);
  EXPECT_EQ(linesContaining("[Zephra:Warning] (-[ZPChromiumURLProtocol nvconnection:needNewBodyStream:]) "
                            "needNewBodyStream should not get called"),
            1);
}

TEST_F(ChromiumProtocolTest, TheDelegateAnswersWhatItImplements) {
  auto p = std::make_shared<ZPChromiumURLProtocol>();
  EXPECT_TRUE(p->respondsToSelector("nvconnection:canAuthenticateAgainstProtectionSpace:"));
  EXPECT_TRUE(p->respondsToSelector("nvconnectionShouldUseCredentialStorage:"));
  EXPECT_FALSE(p->respondsToSelector("nvconnection:willCacheResponse:"));
  auto space = std::make_shared<platform::URLProtectionSpace>("app.test", 443, "https", std::nullopt,
                                                              platform::NSURLAuthenticationMethodServerTrust);
  EXPECT_TRUE(p->nvconnectionCanAuthenticateAgainstProtectionSpace(nullptr, space));
  EXPECT_FALSE(p->nvconnectionShouldUseCredentialStorage(nullptr));
}

TEST_F(ChromiumProtocolTest, AFirstClientCertificateChallengeIsAnsweredFromARuleAndASecondGoesToTheClient) {
  const auto& identity = testing_support::TestPKI::deviceIdentity();
  PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", nvzpBase64Encode(identity.pkcs12)},
                                    {"NV_ZP_CLIENT_CERT_1_RULE", "secure.test"},
                                    {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", identity.passphrase}};
  ZPCertTools::sharedInstance()->receiveNewInternalAppConfig(&settings);

  const std::string url = "https://secure.test/app";
  const char* clientCert = platform::NSURLAuthenticationMethodClientCertificate;
  stack_->setScript(url, {Step::challenge(clientCert, 0), Step::challenge(clientCert, 1), Step::response(200)});
  auto request = requestFor(url);
  auto client = std::make_shared<RecordingClient>();
  auto p = startLoad(request, client);
  // The second challenge waits for the client's answer; the first never reached it.
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil([&] { return !client->challenges().empty(); }));
  EXPECT_EQ(client->events(), (Events{"challenge " + std::string(clientCert) + " 1"}));
  auto record = metadata(*request);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->challenge(), client->challenges()[0]);

  auto loads = stack_->loads();
  ASSERT_EQ(loads[0].challengeAnswers, (Events{"use-credential"}));
  ASSERT_TRUE(loads[0].credentials[0] && loads[0].credentials[0]->identity());
  EXPECT_EQ(loads[0].credentials[0]->identity()->certificate()->data(), identity.leaf.der);
  EXPECT_EQ(loads[0].usesCredentialStorage, false);

  // The host's answer reaches the stack, which goes on.
  auto challenge = client->challenges()[0];
  challenge->sender()->cancelAuthenticationChallenge(challenge);
  ASSERT_TRUE(stack_->waitForLoads(1));
  EXPECT_EQ(stack_->loads()[0].challengeAnswers, (Events{"use-credential", "cancel"}));
  EXPECT_EQ(client->events().back(), "response 200 policy 2");

  // stopLoading empties the record and cancels the stack's load.
  p->stopLoading();
  EXPECT_EQ(record->challenge(), nullptr);
  EXPECT_EQ(p->connection(), nullptr);
}

TEST_F(ChromiumProtocolTest, AChallengeNoRuleCoversGoesToTheClient) {
  const std::string url = "https://nocert.test/app";
  stack_->setScript(url, {Step::challenge(platform::NSURLAuthenticationMethodClientCertificate, 0)});
  auto client = std::make_shared<RecordingClient>();
  auto p = startLoad(requestFor(url), client);
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil([&] { return !client->challenges().empty(); }));
  EXPECT_EQ(client->events(), (Events{"challenge NSURLAuthenticationMethodClientCertificate 0"}));
  EXPECT_TRUE(stack_->loads()[0].challengeAnswers.empty());
  p->stopLoading();
}

TEST_F(ChromiumProtocolTest, StopLoadingCancelsTheStacksLoadAndNothingReachesTheClientAfterIt) {
  const std::string url = "https://app.test/long";
  const char* basic = platform::NSURLAuthenticationMethodHTTPBasic;
  stack_->setScript(url, {Step::response(200), Step::challenge(basic, 0), Step::data("never"), Step::finish()});
  auto request = requestFor(url);
  auto client = std::make_shared<RecordingClient>();
  auto p = startLoad(request, client);
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil([&] { return !client->challenges().empty(); }));
  ASSERT_EQ(metadata(*request)->challenge(), client->challenges()[0]);

  p->stopLoading();
  ASSERT_TRUE(stack_->waitForLoads(1));
  EXPECT_EQ(client->events(), (Events{"response 200 policy 2", "challenge NSURLAuthenticationMethodHTTPBasic 0"}));
  EXPECT_EQ(metadata(*request)->challenge(), nullptr);
  EXPECT_TRUE(stack_->loads()[0].cancelled);
  EXPECT_EQ(stack_->callsStartingWith("cancel "), (Events{"cancel " + url}));
  EXPECT_EQ(p->connection(), nullptr);
  EXPECT_EQ(linesContaining("(-[ZPChromiumURLProtocol stopLoading]) Stopped Loading"), 1);
}

TEST_F(ChromiumProtocolTest, AStackGoneBeforeTheLoadStartsFailsTheRequest) {
  auto client = std::make_shared<RecordingClient>();
  stack_->uninstall();
  auto p = startLoad(requestFor("http://app.test/page"), client);
  EXPECT_EQ(client->events(), (Events{"fail NSURLErrorDomain -1002"}));
  EXPECT_EQ(p->connection(), nullptr);
  p->stopLoading();
}

// ---------------------------------------------------------------------------------------------
// With a core: caching and the networking delegate

class NetworkingDelegate : public ZephraNetworkingDelegate {
 public:
  bool answers = true;
  bool raises = false;
  std::vector<std::vector<int64_t>> progress;
  std::vector<std::string> urls;
  bool respondsToSelector(std::string_view s) const override { return answers && s == kSelUploadProgress; }
  void uploadProgressForConnectionWithURLRequestBytesWrittenTotalBytesWrittenTotalBytesExpectedToWrite(
      const std::shared_ptr<const platform::URLRequest>& request, int64_t a, int64_t b, int64_t c) override {
    if (raises) throw platform::Exception("NSGenericException", "the host's progress view is gone");
    urls.push_back(request->url().absoluteString());
    progress.push_back({a, b, c});
  }
};

class ChromiumProtocolCoreTest : public checkin_test::CoreFixture {
 protected:
  void SetUp() override {
    // The fixture empties the core's hooks; the ones the library filled at load time come back
    // afterwards, for the tests that run next in this process.
    librarySeams_ = ZPCoreSeams::current();
    CoreFixture::SetUp();
    stack_ = AlternativeStackStandIn::install();
    makeCore();
    // After the core, which sets the level from the (absent) app settings.
    ZPLog::setLogLevel(ZPLOG_DEBUG);
  }
  void TearDown() override {
    stack_.reset();
    CoreFixture::TearDown();
    ZPCoreSeams::install(librarySeams_);
  }

  Events load(const std::string& url, std::vector<Step> script) {
    return loadThrough(*stack_, url, std::move(script))->events();
  }

  ZPCoreSeams librarySeams_;
  std::unique_ptr<AlternativeStackStandIn> stack_;
};

TEST_F(ChromiumProtocolCoreTest, BeforeReadinessOnlyALoaderWaitsAndThenTheStackDecides) {
  const std::string url = "https://app.test/page";
  const char* waiting = "(+[ZPChromiumURLProtocol canInitWithRequest:]) Waiting for Zephra library to be ready.";
  stack_->setHandledURLs({url});
  ASSERT_FALSE(core->isReady());
  SystemLog::clearCapture();

  // Switched off, a loader decides at once.
  std::thread([&] { EXPECT_FALSE(ZPChromiumURLProtocol::canInitWithRequest(requestFor(url))); }).join();
  ZPChromiumURLProtocol::setEnable(true);
  // The main thread never waits.
  EXPECT_TRUE(ZPChromiumURLProtocol::canInitWithRequest(requestFor(url)));
  EXPECT_EQ(linesContaining(waiting), 0);

  // A loader waits while the main thread answers, and asks the stack once the library is ready.
  std::atomic<bool> decided{false};
  std::atomic<bool> answer{false};
  std::thread loader([&] {
    answer = ZPChromiumURLProtocol::canInitWithRequest(requestFor(url));
    decided = true;
  });
  EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return linesContaining(waiting) == 1; }, 5));
  platform::testing_urlloading::runMainUntil([] { return false; }, 1.5);
  EXPECT_FALSE(decided.load());
  EXPECT_EQ(stack_->callsStartingWith("canHandleRequest:").size(), 1u);
  core->notifyZephraReadyState();
  EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return decided.load(); }, 5));
  loader.join();
  EXPECT_TRUE(answer.load());
  EXPECT_EQ(stack_->callsStartingWith("canHandleRequest:").size(), 2u);
  EXPECT_EQ(linesContaining("(+[ZPChromiumURLProtocol canInitWithRequest:]) Resumed processing the URL request after "
                            "Zephra became ready."),
            1);
  EXPECT_EQ(linesContaining("Main thread appears to be blocked"), 0);
}

TEST_F(ChromiumProtocolCoreTest, WithCachingOnTheResponseIsStoredAsTheCacheDecisionSays) {
  core->useCachingForURLRequests = true;
  platform::HTTPHeaderFields noStore;
  noStore.setValue("Cache-Control", "no-store");
  struct Case {
    std::string url;
    Step response;
    std::string expected;
  };
  const Case cases[] = {
      {"http://app.test/plain", Step::response(200), "response 200 policy 0"},
      {"https://app.test/secure", Step::response(200), "response 200 policy 1"},
      {"http://app.test/missing", Step::response(404), "response 404 policy 0"},
      {"http://app.test/created", Step::response(201), "response 201 policy 2"},
      {"http://app.test/nostore", Step::response(200, noStore), "response 200 policy 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.url, {c.response, Step::finish()}), (Events{c.expected, "finish"})) << c.url;
  }
  // The host's own cache policy stays while caching is on.
  EXPECT_EQ(stack_->loads().back().request->cachePolicy(), platform::NSURLRequestUseProtocolCachePolicy);

  core->useCachingForURLRequests = false;
  EXPECT_EQ(load("http://app.test/plain2", {Step::response(200), Step::finish()}), (Events{"response 200 policy 2", "finish"}));
  EXPECT_EQ(stack_->loads().back().request->cachePolicy(), platform::NSURLRequestReloadIgnoringLocalCacheData);
}

TEST_F(ChromiumProtocolCoreTest, UploadProgressGoesToTheNetworkingDelegateAndItsExceptionIsCaught) {
  auto delegate = std::make_shared<NetworkingDelegate>();
  core->setNetworkingDelegate(delegate);
  const std::string url = "https://app.test/upload";
  EXPECT_EQ(load(url, {Step::uploadProgress(10, 10, 30), Step::uploadProgress(20, 30, 30), Step::finish()}),
            (Events{"finish"}));
  EXPECT_EQ(delegate->progress, (std::vector<std::vector<int64_t>>{{10, 10, 30}, {20, 30, 30}}));
  EXPECT_EQ(delegate->urls, (Events{url, url}));

  delegate->raises = true;
  EXPECT_EQ(load("https://app.test/upload2", {Step::uploadProgress(1, 1, 2), Step::finish()}), (Events{"finish"}));
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to update upload progress: the host's progress view is gone"), 1);

  // A delegate that does not answer the selector is not sent it.
  delegate->raises = false;
  delegate->answers = false;
  load("https://app.test/upload3", {Step::uploadProgress(5, 5, 5), Step::finish()});
  EXPECT_EQ(delegate->progress.size(), 2u);
}

}  // namespace
}  // namespace zephra
