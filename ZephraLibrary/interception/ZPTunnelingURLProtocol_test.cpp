// The tunnelling protocol's class side and tunnel request: rule lookup, the decision,
// URLIsAllowed, the tunnel-URL and referer-URL builders, the headers of the tunnel request, and
// the readiness wait.
#include "interception/ZPTunnelingURLProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPReadinessWait.h"
#include "interception/ZPURLRequestMetadata.h"
#include "platform/foundation/Condition.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLError.h"
#include "testing/ZPTunnelTestSupport.h"

namespace zephra {
namespace {

using platform::MutableURLRequest;
using platform::URL;
using tunnel_test::Policy;
using tunnel_test::Rule;
using tunnel_test::Warden;

URL url(const std::string& text) { return *URL::URLWithString(text); }

std::shared_ptr<MutableURLRequest> request(const std::string& text,
                                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = MutableURLRequest::requestWithURL(url(text));
  for (const auto& [k, v] : headers) r->setValueForHTTPHeaderField(v, k);
  return r;
}

// Decides on a thread other than the main thread, as the loading system does.
bool decideOnLoader(const std::shared_ptr<MutableURLRequest>& r) {
  bool answer = false;
  std::thread([&] { answer = ZPTunnelingURLProtocol::canInitWithRequest(r); }).join();
  return answer;
}

class TunnelProtocolTest : public tunnel_test::TunnelFixture {};

TEST_F(TunnelProtocolTest, ASessionTaskIsDecidedByItsCurrentRequest) {
  startWithPolicy(Policy::standard());
  const auto& cls = *ZPTunnelingURLProtocol::runtimeClass();
  ASSERT_TRUE(platform::URLProtocol::classRespondsToCanInitWithTask(cls));
  for (const auto& [url, taken] : {std::pair{"http://www.corp.test/a", true}, {"http://elsewhere.test/a", false}}) {
    auto task = platform::URLSession::sharedSession()->dataTaskWithRequest(request(url));
    bool answer = !taken;
    std::thread([&] { answer = platform::URLProtocol::classCanInitWithTask(cls, task); }).join();
    EXPECT_EQ(answer, taken) << url;
  }
}

TEST_F(TunnelProtocolTest, RulesMatchWholeHostsCaseInsensitivelyWithPortsInPolicyOrder) {
  Policy p;
  p.rules = {{"*.corp.test", 0, "star"},   {"exact.test", -1, "exact"}, {"port.test", 8080, "port"},
             {"bad(.test", 0, "bad"},       {"after.test", 0, "after"}, {"*.first.test", 0, "first"},
             {"*.long.first.test", 0, "second"}};
  p.wardens = {Warden{}};
  startWithPolicy(p);
  struct Case {
    const char* host;
    int64_t port;
    std::optional<std::string> service;
  } cases[] = {
      {"www.corp.test", 80, "star"},       {"WWW.CORP.TEST", 443, "star"},     {"corp.test", 80, std::nullopt},
      {"www.corp.test.evil", 80, std::nullopt}, {"a.b.corp.test", 80, "star"}, {"exact.test", 1, "exact"},
      {"x.exact.test", 80, std::nullopt},  {"port.test", 80, std::nullopt},    {"port.test", 8080, "port"},
      {"after.test", 80, "after"},         {"x.long.first.test", 80, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    auto rule = ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(std::string(c.host), c.port);
    EXPECT_EQ(rule ? std::optional<std::string>(rule->at(serviceKey).stringValue()) : std::nullopt, c.service);
  }
  EXPECT_TRUE(logged("Error creating regular expression:"));
  EXPECT_FALSE(ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(std::nullopt, 80));
}

TEST_F(TunnelProtocolTest, APatternPastTheTimeLimitMatchesNothingAndSaysSo) {
  Policy p;
  p.rules = {{"(a+)+$", 0, "slow"}, {"a*", 0, "next"}};
  p.wardens = {Warden{}};
  startWithPolicy(p);
  auto rule = ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(std::string(40, 'a') + "-", 80);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->at(serviceKey).stringValue(), "next");
  EXPECT_TRUE(logged("took too long to match"));
  // Said once: the next decision that meets the pattern skips it without a second line.
  platform::SystemLog::clearCapture();
  EXPECT_TRUE(ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(std::string(40, 'a') + "-", 80));
  EXPECT_FALSE(logged("took too long to match"));
}

TEST_F(TunnelProtocolTest, PortsAndPatternsConvertAsThePolicyMeansThem) {
  struct PortCase {
    const char* url;
    int64_t port;
  } ports[] = {{"http://h.test/", 80}, {"HTTPS://h.test/", 443}, {"ftp://h.test/", 0}, {"http://h.test:8080/", 8080},
               {"https://h.test:0/", 443}};
  for (const auto& c : ports) EXPECT_EQ(ZPTunnelingURLProtocol::getPortNumberForURL(url(c.url)), c.port) << c.url;
  EXPECT_EQ(ZPTunnelingURLProtocol::convertToCorrectRegularExpressionFormat("*.corp.test"), ".*\\.corp\\.test");
  EXPECT_EQ(ZPTunnelingURLProtocol::convertToCorrectRegularExpressionFormat("a+b?"), "a+b?");
}

TEST_F(TunnelProtocolTest, DecisionTableWithWhatADiagnosticRunHears) {
  startWithPolicy(Policy::standard());
  diagnostics_test::Journal journal;
  const int64_t runID = startRun(journal);
  ASSERT_NE(runID, 0);
  const std::string match = "100 yes Request matches a tunneling rule so it will be tunneled.";
  const std::string noMatch = "100 no Request does not match a tunneling rule so it will not be tunneled";
  const std::string gw = "https://gateway.test/page";
  struct Case {
    std::string name;
    std::shared_ptr<MutableURLRequest> request;
    bool taken;
    std::optional<std::string> post;
  } cases[] = {
      {"rule", request("http://www.corp.test/a"), true, match},
      {"rule, https in capitals", request("HTTPS://origin.test/a"), true, match},
      {"no rule", request("http://elsewhere.test/a"), false, noMatch},
      {"ftp", request("ftp://www.corp.test/a"), false, std::nullopt},
      {"file", request("file:///tmp/x"), false, std::nullopt},
      {"data", request("data:text/plain,hi"), false, std::nullopt},
      {"no host", request("http:///path"), false, std::nullopt},
      {"already ours", request("http://www.corp.test/a", {{"X-Norvale-App-OriginalURL", "http://www.corp.test/a"}}),
       false, std::nullopt},
      {"gateway, tunnel request", request(gw, {{"X-Norvale-App-OriginalURL", "http://www.corp.test/other"}}), false,
       std::nullopt},
      {"gateway, no referer", request(gw), false, noMatch},
      {"gateway, referer with rule", request(gw, {{"Referer", "https://www.corp.test/index"}}), true, match},
      {"gateway, referer without rule", request(gw, {{"Referer", "https://elsewhere.test/"}}), false, noMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    joinRun(*c.request, runID);
    const auto before = journal.results().size();
    EXPECT_EQ(decideOnLoader(c.request), c.taken);
    const auto heard = journal.results();
    ASSERT_EQ(heard.size(), before + (c.post ? 1 : 0));
    if (c.post) {
      EXPECT_EQ(heard.back(), *c.post);
    }
  }

  // A request of no run, or of a run that has ended, is decided the same and reported nowhere.
  const auto before = journal.results().size();
  EXPECT_TRUE(decideOnLoader(request("http://www.corp.test/a")));
  ZPTunnelingDiagnosticsManager::endRunID(runID);
  auto late = request("http://www.corp.test/a");
  joinRun(*late, runID);
  EXPECT_TRUE(decideOnLoader(late));
  EXPECT_EQ(journal.results().size(), before);

  // Without rules nothing is taken, and a run hears why.
  Policy none;
  none.wardens = {Warden{}};
  setPolicy(none, "tunnel-2");
  diagnostics_test::Journal second;
  const int64_t secondRun = startRun(second);
  auto r = request("http://www.corp.test/a");
  joinRun(*r, secondRun);
  EXPECT_FALSE(decideOnLoader(r));
  EXPECT_EQ(second.results({ZPTUNNELDIAG_RUN_STARTED}),
            std::vector<std::string>{"100 no Passway policy has no tunneling rules."});
  EXPECT_TRUE(logged("[Zephra:Warning] Passway policy has no rules."));
}

TEST_F(TunnelProtocolTest, URLIsAllowedThroughTheCore) {
  startWithPolicy(Policy::standard());
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"http://www.corp.test/", true},   {"https://gateway.test/x", true}, {"https://GATEWAY.test/x", true},
               {"http://elsewhere.test/", false}, {"ftp://www.corp.test/", false}};
  for (const auto& c : cases) EXPECT_EQ(core->URLIsAllowed(url(c.url)), c.allowed) << c.url;
}

TEST_F(TunnelProtocolTest, TunnelURLsKeepPathQueryAndFragmentOnPort443OfTheGateway) {
  startWithPolicy(Policy::standard());
  ZPTunnelingURLProtocol p;
  auto gateway = ZPTunnelingURLProtocol::passwayingConfig()->wardens()->at("7").asDictionary();
  ASSERT_NE(gateway, nullptr);
  struct Case {
    const char* url;
    const char* tunnel;
  } cases[] = {
      {"http://www.corp.test:8080/a/b?x=1&y=2#frag", "https://gateway.test:443/a/b?x=1&y=2#frag"},
      {"https://user:secret@www.corp.test/p?q", "https://gateway.test:443/p?q"},
      {"http://[::1]:80/v6/path", "https://gateway.test:443/v6/path"},
      {"http://www.corp.test:0080/zeros", "https://gateway.test:443/zeros"},
      {"http://www.corp.test", "https://gateway.test:443"},
  };
  for (const auto& c : cases) {
    auto t = p.redirectedURLWardenInfo(url(c.url), *gateway);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->absoluteString(), c.tunnel);
  }
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("https://gateway.test/x/y?z#f"), "http://www.corp.test:8080/page"),
            "http://www.corp.test:8080/x/y?z#f");
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("https://gateway.test/x"), "not a url"), "https://gateway.test/x");
  // The referer's host as written: an encoded "@" stays in the host, an IPv6 literal keeps its
  // brackets, and neither a URL without a host of its own nor one under a referer without a
  // scheme is moved.
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("https://gateway.test/x?q"), "http://evil%40www.corp.test/"),
            "http://evil%40www.corp.test/x?q");
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("https://gateway.test/x"), "http://[::1]:8080/page"),
            "http://[::1]:8080/x");
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("x/y"), "http://www.corp.test:8080/page"), "x/y");
  EXPECT_EQ(p.urlWithRefererHostWithReferer(url("https://gateway.test/x"), "//www.corp.test/page"),
            "https://gateway.test/x");

  for (const char* bad : {"gw.test/evil", "user@gw.test", "gw.test:99", "", "gw..test"}) {
    auto broken = *gateway;
    broken[kExternalHostnameKey] = std::string(bad);
    EXPECT_FALSE(p.redirectedURLWardenInfo(url("http://www.corp.test/x"), broken)) << bad;
  }
  EXPECT_FALSE(p.redirectedURLWardenInfo(url("http://www.corp.test/x"), std::nullopt));
  for (const auto& line : platform::SystemLog::capturedLines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(TunnelProtocolTest, TheTunnelRequestCarriesItsHeadersInOrder) {
  Policy p = Policy::standard();
  p.headerLines = {{"X-Site", "one"}, {"X-Site", "two"}, {"X-Other", "o"}};
  startWithPolicy(p);
  platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(
      platform::HTTPCookie::cookieWithSetCookieString("session=abc", url("http://www.corp.test/")));

  ZPTunnelingURLProtocol proto;
  auto host = request("http://www.corp.test/a?b=1", {{"Accept", "text/html"}, {"Cookie", "stale=1"}});
  host->setHTTPMethod("POST");
  host->setHTTPBody(platform::dataFromString("body"));
  proto.createTunneledRequest(*host);
  const auto& t = proto.tunnelRequest();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url().absoluteString(), "https://gateway.test:443/a?b=1");
  EXPECT_EQ(t->HTTPMethod(), "POST");
  EXPECT_EQ(t->HTTPBody(), platform::dataFromString("body"));
  EXPECT_EQ(t->cachePolicy(), platform::NSURLRequestReloadIgnoringLocalCacheData);
  EXPECT_FALSE(t->HTTPShouldHandleCookies());
  EXPECT_TRUE(t->HTTPShouldUsePipelining());
  std::vector<std::string> names;
  for (const auto& [k, v] : t->allHTTPHeaderFields()) {
    if (k != "X-Norvale-Request-Mapping") names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Cookie", "Host", "X-Norvale-App-OriginalURL", "X-Norvale-ZP-Tunneling",
                                             "X-Site", "X-Other", "X-Norvale-App-ServiceName", "X-Norvale-App-TunnelVersion",
                                             "Cache-Control"}));
  auto value = [&](const char* n) { return t->valueForHTTPHeaderField(n).value_or("(none)"); };
  EXPECT_EQ(value("Host"), "www.corp.test");
  EXPECT_EQ(value("X-Norvale-App-OriginalURL"), "http://www.corp.test/a?b=1");
  EXPECT_EQ(value("X-Norvale-ZP-Tunneling"), "Norvale");
  EXPECT_EQ(value("X-Site"), "two");
  EXPECT_EQ(value("X-Norvale-App-ServiceName"), "intranet");
  EXPECT_EQ(value("X-Norvale-App-TunnelVersion"), "1");
  EXPECT_EQ(value("Cache-Control"), "no-cache");
  EXPECT_EQ(value("Cookie"), "session=abc");
  ASSERT_TRUE(proto.tunnelingRule() && proto.tunnelingWarden());
}

TEST_F(TunnelProtocolTest, VersionsPolicyLinesCachingAndCookieHandling) {
  for (int32_t version : {0, 1, 2, -1}) {
    Policy p = Policy::standard();
    p.wardens[0].protocolVersion = version;
    p.headerLines = {{"Host", "replaced.test"}, {"X-Bad", "a\r\nInjected: yes"}};
    if (!core) {
      startWithPolicy(p);
    } else {
      setPolicy(p, "v" + std::to_string(version));
    }
    // Only what the protocol logs counts here (the policy's own Debug line shows the policy).
    platform::SystemLog::clearCapture();
    ZPTunnelingURLProtocol proto;
    proto.createTunneledRequest(*request("http://www.corp.test/"));
    EXPECT_EQ(proto.tunnelRequest()->valueForHTTPHeaderField("X-Norvale-App-TunnelVersion"), version == 0 ? "0" : "1");
    EXPECT_EQ(proto.tunnelRequest()->valueForHTTPHeaderField("Host"), "replaced.test");
    EXPECT_FALSE(proto.tunnelRequest()->valueForHTTPHeaderField("X-Bad"));
    EXPECT_FALSE(proto.tunnelRequest()->valueForHTTPHeaderField("Injected"));
    EXPECT_TRUE(logged("Refused to set the header X-Bad"));
    for (const auto& line : platform::SystemLog::capturedLines()) EXPECT_EQ(line.find("Injected"), std::string::npos) << line;
  }

  // Caching on keeps the request's own policy; a request that keeps cookies out gets none.
  core->useCachingForSecureURLRequests(true);
  platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(
      platform::HTTPCookie::cookieWithSetCookieString("session=abc", url("http://www.corp.test/")));
  auto host = request("http://www.corp.test/");
  host->setHTTPShouldHandleCookies(false);
  ZPTunnelingURLProtocol proto;
  proto.createTunneledRequest(*host);
  EXPECT_EQ(proto.tunnelRequest()->cachePolicy(), platform::NSURLRequestUseProtocolCachePolicy);
  EXPECT_FALSE(proto.tunnelRequest()->valueForHTTPHeaderField("Cache-Control"));
  EXPECT_FALSE(proto.tunnelRequest()->valueForHTTPHeaderField("Cookie"));
}

TEST_F(TunnelProtocolTest, AGatewayHostRequestIsTunnelledForItsReferer) {
  startWithPolicy(Policy::standard());
  ZPTunnelingURLProtocol proto;
  proto.createTunneledRequest(*request("https://gateway.test/img/logo.png?v=2", {{"Referer", "https://www.corp.test/home"}}));
  const auto& t = proto.tunnelRequest();
  EXPECT_EQ(t->url().absoluteString(), "https://gateway.test:443/img/logo.png?v=2");
  EXPECT_EQ(t->valueForHTTPHeaderField("Host"), "www.corp.test");
  EXPECT_EQ(t->valueForHTTPHeaderField("X-Norvale-App-OriginalURL"), "https://www.corp.test/img/logo.png?v=2");
}

TEST_F(TunnelProtocolTest, BeforeReadinessTheMainThreadClaimsAndLoadersWait) {
  startWithPolicy(Policy::standard(), false);
  // The main thread never waits.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ZPTunnelingURLProtocol::canInitWithRequest(request("http://elsewhere.test/")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  // A loader's wait ends with the ready broadcast, and the rules then decide.
  std::atomic<bool> decided{false};
  bool answer = true;
  std::thread loader([&] {
    answer = ZPTunnelingURLProtocol::canInitWithRequest(request("http://elsewhere.test/"));
    decided = true;
  });
  platform::testing_urlloading::runMainUntil([&] { return logged("Waiting for Zephra library to be ready."); }, 5);
  platform::testing_urlloading::runMainUntil([] { return false; }, 1.5);
  EXPECT_FALSE(decided.load());
  core->notifyZephraReadyState();
  EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return decided.load(); }, 5));
  loader.join();
  EXPECT_FALSE(answer);
  EXPECT_TRUE(logged("Resumed processing the URL request after Zephra became ready."));
  EXPECT_FALSE(logged("Main thread appears to be blocked"));
}

TEST_F(TunnelProtocolTest, TheWaitEndsWithStopAndWithAStuckMainThread) {
  startWithPolicy(Policy::standard(), false);
  // A stuck main thread (this one, not running its loop) ends the wait after one slice.
  auto t0 = std::chrono::steady_clock::now();
  std::thread([] { waitForZephraReadiness("test"); }).join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(logged("(test) Main thread appears to be blocked. Unblocking the current thread:"));
  drain();  // the late probe runs into a flag the wait still shares

  // Stop wakes the waiter at once, although it empties the core's condition.
  platform::SystemLog::clearCapture();
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    waitForZephraReadiness("test");
    ended = true;
  });
  platform::testing_urlloading::runMainUntil([&] { return logged("(test) Waiting for Zephra library to be ready."); }, 5);
  platform::testing_urlloading::runMainUntil([] { return false; }, 0.3);
  Zephra::sharedInstance()->stop();
  EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return ended.load(); }, 2));
  waiter.join();
  EXPECT_FALSE(logged("Main thread appears to be blocked"));
}

// A client that keeps the failure it is told.
class FailureClient : public platform::URLProtocolClient {
 public:
  std::optional<platform::Error> error;
  void URLProtocolWasRedirectedToRequestRedirectResponse(platform::URLProtocol&, const std::shared_ptr<platform::URLRequest>&,
                                                         const std::shared_ptr<platform::URLResponse>&) override {}
  void URLProtocolDidReceiveResponseCacheStoragePolicy(platform::URLProtocol&, const std::shared_ptr<platform::URLResponse>&,
                                                       platform::URLCacheStoragePolicy) override {}
  void URLProtocolDidLoadData(platform::URLProtocol&, const platform::Data&) override {}
  void URLProtocolDidFinishLoading(platform::URLProtocol&) override {}
  void URLProtocolDidFailWithError(platform::URLProtocol&, const platform::Error& e) override { error = e; }
  void URLProtocolDidReceiveAuthenticationChallenge(platform::URLProtocol&,
                                                    const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {}
};

TEST_F(TunnelProtocolTest, StartingOnTheMainThreadBeforeReadinessStillEndsTheLoad) {
  startWithPolicy(Policy::standard(), false);
  auto claimed = request("http://www.corp.test/a");
  ASSERT_TRUE(ZPTunnelingURLProtocol::canInitWithRequest(claimed));
  ASSERT_TRUE(metadata(*claimed) && metadata(*claimed)->blocked() == std::optional<bool>(true));
  auto proto = std::make_shared<ZPTunnelingURLProtocol>();
  auto client = std::make_shared<FailureClient>();
  proto->initWithRequestCachedResponseClient(claimed, nullptr, client);
  proto->startLoading();
  ASSERT_TRUE(client->error);
  EXPECT_EQ(client->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(client->error->code, platform::NSURLErrorTimedOut);
  EXPECT_EQ(client->error->userInfo[platform::NSURLErrorFailingURLStringErrorKey], "http://www.corp.test/a");
  EXPECT_FALSE(proto->connection());
  EXPECT_TRUE(logged("Skip loading the request if invoked on main thread before Zephra is ready."));
}

TEST_F(TunnelProtocolTest, ARepeatedGatewayChallengeIsRefusedAtOnceAndARunHearsWhy) {
  Policy p = Policy::standard();
  p.clientCert = testing_support::TestPKI::deviceIdentity().pkcs12;
  p.clientCertPassword = testing_support::TestPKI::deviceIdentity().passphrase;
  startWithPolicy(p);
  diagnostics_test::Journal journal;
  const int64_t runID = startRun(journal);
  auto host = request("http://www.corp.test/a");
  joinRun(*host, runID);
  auto proto = std::make_shared<ZPTunnelingURLProtocol>();
  proto->initWithRequestCachedResponseClient(host, nullptr, std::make_shared<FailureClient>());
  proto->createTunneledRequest(*host);
  auto connection =
      platform::URLConnection::initWithRequestDelegateStartImmediately(proto->tunnelRequest(), nullptr, false);
  // Failed once before; the server-trust space carries no trust, so an evaluation would show.
  auto repeated = [](const char* method) {
    return std::make_shared<platform::URLAuthenticationChallenge>(
        std::make_shared<platform::URLProtectionSpace>("gateway.test", 443, "https", std::nullopt, method), nullptr, 1,
        nullptr, std::nullopt, nullptr);
  };
  EXPECT_FALSE(proto->serverTrustCredentialForConnectionChallenge(
      *connection, *repeated(platform::NSURLAuthenticationMethodServerTrust)));
  EXPECT_FALSE(proto->clientCredentialForConnectionChallenge(
      *connection, *repeated(platform::NSURLAuthenticationMethodClientCertificate)));
  EXPECT_EQ(journal.results({ZPTUNNELDIAG_RUN_STARTED}),
            (std::vector<std::string>{"101 yes Server certificate in the Passway policy is valid.",
                                      "101 no There was a previous failure of the server trust challenge.",
                                      "102 yes Client identity in the Passway policy appears to be valid.",
                                      "200 no There was a previous failure of the client auth challenge."}));
  EXPECT_TRUE(
      logged("ServerTrust failed: There was a previous failure of the server trust challenge, so aborting this one."));
  EXPECT_TRUE(
      logged("Passway client auth challenge failed: There was a previous failure of the client auth challenge"));
}

}  // namespace
}  // namespace zephra
