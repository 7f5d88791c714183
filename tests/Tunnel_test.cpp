// The tunnel end to end: a core with a tunnelling policy, a host that loads intranet URLs
// through a connection or a session, the gateway stand-in on loopback in front of origin
// servers.
//
// What the host must get: the origin's answer through the gateway with its own URL in every
// response, redirect and error, its cookies stored for its own host, the gateway's refusals as
// errors whose domain is the host name, and no tunnel at all unless the gateway presents
// exactly the pinned certificate, alone. A diagnostic run that a request belongs to hears each
// stage the protocol goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLCache.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLError.h"
#include "platform/urlloading/URLSession.h"
#include "platform/urlloading/URLSessionConfiguration.h"
#include "testing/ZPSessionHooksTestSupport.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"
#include "testing/net/WebEngineStandIn.h"

namespace zephra {
namespace {

using platform::Data;
using platform::MutableURLRequest;
using platform::URL;
using testing_support::GatewayServer;
using testing_support::OriginServer;
using testing_support::TestPKI;
using tunnel_test::Policy;
using tunnel_test::Warden;

// What a host hears of one load, however it loaded it.
struct Outcome {
  // "redirect <from> -> <to>" and "challenge <method>", in order.
  std::vector<std::string> journal;
  std::shared_ptr<platform::URLResponse> response;
  Data body;
  std::optional<platform::Error> error;
  bool ended = false;

  int status() const {
    auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    return http ? static_cast<int>(http->statusCode()) : 0;
  }
  std::map<std::string, std::string> echo() const { return OriginServer::parseEcho(body); }
  std::string text() const { return std::string(body.begin(), body.end()); }
};

// Answers an HTTP Basic challenge with these, when set; cancels it otherwise.
using BasicAnswer = std::optional<std::pair<std::string, std::string>>;

// A host's connection delegate.
class ConnectionHost : public platform::URLConnectionDelegate {
 public:
  Outcome outcome;
  BasicAnswer basic;

  bool respondsToSelector(std::string_view) const override { return true; }
  std::shared_ptr<platform::URLRequest> connectionWillSendRequestRedirectResponse(
      platform::URLConnection&, const std::shared_ptr<platform::URLRequest>& r,
      const std::shared_ptr<platform::URLResponse>& redirect) override {
    if (redirect) {
      outcome.journal.push_back("redirect " + redirect->url().absoluteString() + " -> " + r->url().absoluteString());
    }
    return r;
  }
  void connectionDidReceiveResponse(platform::URLConnection&, const std::shared_ptr<platform::URLResponse>& r) override {
    outcome.response = r;
    outcome.body.clear();
  }
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override {
    outcome.body.insert(outcome.body.end(), d.begin(), d.end());
  }
  void connectionDidFinishLoading(platform::URLConnection&) override { outcome.ended = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    outcome.error = e;
    outcome.ended = true;
  }
  bool connectionCanAuthenticateAgainstProtectionSpace(platform::URLConnection&,
                                                       const std::shared_ptr<platform::URLProtectionSpace>&) override {
    return true;
  }
  void connectionDidReceiveAuthenticationChallenge(
      platform::URLConnection&, const std::shared_ptr<platform::URLAuthenticationChallenge>& c) override {
    outcome.journal.push_back("challenge " + c->protectionSpace()->authenticationMethod());
    if (basic && c->previousFailureCount() == 0) {
      c->sender()->useCredentialForAuthenticationChallenge(
          platform::URLCredential::credentialWithUserPasswordPersistence(basic->first, basic->second,
                                                                         platform::NSURLCredentialPersistenceNone),
          c);
    } else {
      c->sender()->cancelAuthenticationChallenge(c);
    }
  }
};

// A host's session delegate; it hears its messages on the session's delegate queue.
class SessionHost : public platform::URLSessionDelegate {
 public:
  explicit SessionHost(BasicAnswer basic) : basic_(std::move(basic)) {}

  bool respondsToSelector(std::string_view selector) const override {
    return selector == "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:" ||
           selector == "URLSession:dataTask:didReceiveResponse:completionHandler:" ||
           selector == "URLSession:dataTask:didReceiveData:" || selector == "URLSession:task:didCompleteWithError:" ||
           selector == "URLSession:task:didReceiveChallenge:completionHandler:";
  }
  void URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      platform::URLSession&, const std::shared_ptr<platform::URLSessionTask>&,
      const std::shared_ptr<platform::HTTPURLResponse>& response, const std::shared_ptr<platform::URLRequest>& request,
      platform::URLSessionRedirectCompletionHandler handler) override {
    {
      std::scoped_lock lock(mutex_);
      outcome_.journal.push_back("redirect " + response->url().absoluteString() + " -> " +
                                 request->url().absoluteString());
    }
    handler(request);
  }
  void URLSessionDataTaskDidReceiveResponseCompletionHandler(
      platform::URLSession&, const std::shared_ptr<platform::URLSessionDataTask>&,
      const std::shared_ptr<platform::URLResponse>& response,
      platform::URLSessionResponseCompletionHandler handler) override {
    {
      std::scoped_lock lock(mutex_);
      outcome_.response = response;
      outcome_.body.clear();
    }
    handler(platform::NSURLSessionResponseAllow);
  }
  void URLSessionDataTaskDidReceiveData(platform::URLSession&, const std::shared_ptr<platform::URLSessionDataTask>&,
                                        const Data& data) override {
    std::scoped_lock lock(mutex_);
    outcome_.body.insert(outcome_.body.end(), data.begin(), data.end());
  }
  void URLSessionTaskDidCompleteWithError(platform::URLSession&, const std::shared_ptr<platform::URLSessionTask>&,
                                          const std::optional<platform::Error>& error) override {
    std::scoped_lock lock(mutex_);
    outcome_.error = error;
    outcome_.ended = true;
  }
  void URLSessionTaskDidReceiveChallengeCompletionHandler(
      platform::URLSession&, const std::shared_ptr<platform::URLSessionTask>&,
      const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
      platform::URLSessionChallengeCompletionHandler handler) override {
    {
      std::scoped_lock lock(mutex_);
      outcome_.journal.push_back("challenge " + challenge->protectionSpace()->authenticationMethod());
    }
    if (basic_ && challenge->previousFailureCount() == 0) {
      handler(platform::NSURLSessionAuthChallengeUseCredential,
              platform::URLCredential::credentialWithUserPasswordPersistence(basic_->first, basic_->second,
                                                                             platform::NSURLCredentialPersistenceNone));
    } else {
      handler(platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
    }
  }

  Outcome outcome() const {
    std::scoped_lock lock(mutex_);
    return outcome_;
  }

 private:
  const BasicAnswer basic_;
  mutable std::mutex mutex_;
  Outcome outcome_;
};

enum class Via { Connection, Session };

std::string viaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::Connection ? "Connection" : "Session";
}

class TunnelScenario : public tunnel_test::TunnelFixture, public ::testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    // A library protocol class that this program does not define gets a declining stand-in,
    // so that the configuration check finds every class a host's configuration must list.
    session_hooks_test::libraryProtocolClasses();
    origin = std::make_unique<OriginServer>();
  }
  void TearDown() override {
    gateway.reset();
    origin.reset();
    TunnelFixture::TearDown();
  }

  void startGateway(GatewayServer::Options o = {}) {
    gateway = std::make_unique<GatewayServer>(o);
    gateway->route("intranet", "origin.test");
  }
  // The first policy starts the core; later ones replace it.
  void usePolicy(const Policy& p) {
    if (!core) {
      startWithPolicy(p);
    } else {
      setPolicy(p, "policy-" + std::to_string(++policies_));
    }
  }

  // Loads the request the way the test's parameter says: a connection, or a data task of a
  // session that the host makes with a default configuration (the library's hooks put its
  // protocols into the configuration and its proxy around the host's delegate).
  Outcome load(const std::shared_ptr<platform::URLRequest>& request, const BasicAnswer& basic = std::nullopt) {
    if (GetParam() == Via::Connection) {
      auto host = std::make_shared<ConnectionHost>();
      host->basic = basic;
      auto c = platform::URLConnection::initWithRequestDelegate(request, host);
      EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return host->outcome.ended; }, 30));
      return host->outcome;
    }
    auto host = std::make_shared<SessionHost>(basic);
    auto session = platform::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        platform::URLSessionConfiguration::defaultSessionConfiguration(), host, nullptr);
    session->dataTaskWithRequest(request)->resume();
    EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return host->outcome().ended; }, 30));
    session->finishTasksAndInvalidate();
    return host->outcome();
  }
  Outcome get(const std::string& path) { return load(requestFor(path)); }
  static std::shared_ptr<MutableURLRequest> requestFor(const std::string& path) {
    return MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test" + path));
  }

  // A request of a new diagnostic run, whose results go to `journal`.
  std::shared_ptr<MutableURLRequest> inNewRun(const std::string& path, diagnostics_test::Journal& journal) {
    auto r = requestFor(path);
    joinRun(*r, startRun(journal));
    return r;
  }
  // The protocol's posts to the run once the load has ended; the name lookup, which answers in
  // its own time, is checked apart.
  static std::vector<std::string> posts(const diagnostics_test::Journal& journal) {
    return journal.results({ZPTUNNELDIAG_RUN_STARTED, ZPTUNNELDIAG_WARDEN_DNS});
  }
  static std::vector<std::string> lookupPosts(const diagnostics_test::Journal& journal) {
    journal.waitForCode(ZPTUNNELDIAG_WARDEN_DNS, 5);
    auto all = journal.results();
    all.erase(std::remove_if(all.begin(), all.end(), [](const std::string& s) { return s.rfind("300 ", 0) != 0; }),
              all.end());
    return all;
  }

  std::unique_ptr<OriginServer> origin;
  std::unique_ptr<GatewayServer> gateway;

 private:
  int policies_ = 0;
};

const char* const kMatched = "100 yes Request matches a tunneling rule so it will be tunneled.";
const char* const kPinValid = "101 yes Server certificate in the Passway policy is valid.";
const char* const kTrusted = "201 yes Server certificate passed all evaluation";
const char* const kLookedUp = "300 yes DNS resolution of the Warden gateway.test succeeded";

TEST_P(TunnelScenario, GetAndPostReachTheOriginThroughTheGatewayWithTheTunnelHeaders) {
  Policy p = Policy::standard();
  p.headerLines = {{"X-Site", "hq"}};
  startWithPolicy(p);
  startGateway();

  auto host = get("/echo?q=1");
  ASSERT_FALSE(host.error) << host.error->description();
  EXPECT_EQ(host.status(), 200);
  EXPECT_EQ(host.response->url().absoluteString(), "http://origin.test/echo?q=1");
  auto echo = host.echo();
  EXPECT_EQ(echo["header Host"], "origin.test");
  EXPECT_EQ(echo["header X-Site"], "hq");
  EXPECT_EQ(echo.count("header X-Norvale-App-OriginalURL"), 0u);

  auto post = requestFor("/echo");
  post->setHTTPMethod("POST");
  post->setHTTPBody(Data(3000, 0x5A));
  host = load(post);
  EXPECT_EQ(host.echo()["body-length"], "3000");

  auto records = gateway->records();
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/echo?q=1");
  EXPECT_EQ(r.header("Host"), "origin.test");
  EXPECT_EQ(r.header("X-Norvale-App-OriginalURL"), "http://origin.test/echo?q=1");
  EXPECT_EQ(r.header("X-Norvale-ZP-Tunneling"), "Norvale");
  EXPECT_EQ(r.header("X-Site"), "hq");
  EXPECT_EQ(r.header("X-Norvale-App-ServiceName"), "intranet");
  EXPECT_EQ(r.header("X-Norvale-App-TunnelVersion"), "1");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.header("Cookie"));
  EXPECT_TRUE(r.header("X-Norvale-Request-Mapping"));
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].target, "/echo");
  EXPECT_EQ(records[1].header("X-Norvale-App-OriginalURL"), "http://origin.test/echo");
  EXPECT_EQ(records[1].body, Data(3000, 0x5A));
}

TEST_P(TunnelScenario, CookiesAreStoredAndSentForTheHostsOwnHost) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto host = get("/cookie?set=session%3Dabc");
  ASSERT_EQ(host.status(), 200);
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  ASSERT_EQ(storage->cookiesForURL(*URL::URLWithString("http://origin.test/")).size(), 1u);
  EXPECT_TRUE(storage->cookiesForURL(*URL::URLWithString("https://gateway.test/")).empty());
  get("/echo");
  EXPECT_EQ(gateway->records().back().header("Cookie"), "session=abc");

  // A request that keeps cookies out neither sends nor stores any.
  storage->removeAllCookies();
  auto r = requestFor("/cookie?set=other%3D1");
  r->setHTTPShouldHandleCookies(false);
  load(r);
  EXPECT_TRUE(storage->cookies().empty());
}

TEST_P(TunnelScenario, WithCachingOnARepeatedGetIsAnsweredFromTheCacheAndWithCachingOffNever) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto cache = platform::URLCache::sharedURLCache();

  // Off: every load goes through the gateway, asks for no cached copy, and nothing is kept.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/echo?off").status(), 200);
  EXPECT_EQ(gateway->recordCount(), 2u);
  EXPECT_EQ(gateway->records().back().header("Cache-Control"), "no-cache");
  EXPECT_FALSE(cache->cachedResponseForRequest(*requestFor("/echo?off")));

  // On: the first answer is kept for the host's URL, and the second load never leaves the app.
  core->useCachingForSecureURLRequests(true);
  auto first = get("/echo?on");
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(gateway->recordCount(), 3u);
  EXPECT_FALSE(gateway->records().back().header("Cache-Control"));
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil(
      [&] { return cache->cachedResponseForRequest(*requestFor("/echo?on")) != nullptr; }, 5));
  auto second = get("/echo?on");
  EXPECT_EQ(second.status(), 200);
  EXPECT_EQ(second.response->url().absoluteString(), "http://origin.test/echo?on");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(gateway->recordCount(), 3u);
  EXPECT_TRUE(logged("Found cached response. Skipping tunneling and loading cached response for request:"));
}

TEST_P(TunnelScenario, TheGatewaysRefusalsBecomeErrorsOfTheHostName) {
  startWithPolicy(Policy::standard());
  startGateway();
  struct Case {
    GatewayServer::Switch sw;
    int64_t code;
    std::string description;
    std::string post;
  } cases[] = {{GatewayServer::Switch::Unavailable, 503, "Failed to load URL (Error code: 503)",
                "400 no Received HTTP status code 503"},
               {GatewayServer::Switch::Blocked, 403, "App tunnel is blocked.", "400 no Passway is blocked."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    gateway->setSwitch(c.sw);
    diagnostics_test::Journal journal;
    auto host = load(inNewRun("/echo", journal));
    ASSERT_TRUE(host.error);
    EXPECT_EQ(host.error->domain, "origin.test");
    EXPECT_EQ(host.error->code, c.code);
    EXPECT_EQ(host.error->localizedDescription(), c.description);
    EXPECT_TRUE(host.body.empty());
    EXPECT_FALSE(host.response);
    // The refusal is posted before the host hears the error, but it may reach the handler later.
    EXPECT_TRUE(journal.waitForCode(ZPTUNNELDIAG_RESPONSE_STATUS, 5));
    EXPECT_EQ(posts(journal), (std::vector<std::string>{kMatched, kPinValid, kTrusted, c.post}));
  }
  // Any other 403 is the origin's answer, and no refusal for the run.
  gateway->setSwitch(GatewayServer::Switch::ForbiddenOtherCode);
  diagnostics_test::Journal journal;
  auto host = load(inNewRun("/echo", journal));
  EXPECT_FALSE(host.error);
  EXPECT_EQ(host.status(), 403);
  EXPECT_EQ(host.response->url().absoluteString(), "http://origin.test/echo");
  EXPECT_EQ(posts(journal), (std::vector<std::string>{kMatched, kPinValid, kTrusted}));
}

TEST_P(TunnelScenario, RedirectsAreRewrittenOntoTheHostAndOffTunnelOnesCarryNoTunnelHeaders) {
  startWithPolicy(Policy::standard());
  startGateway();
  // A relative Location resolves against the gateway URL and comes back onto the host.
  auto host = get("/redirect?status=302&to=/echo%3Fafter%3D1");
  EXPECT_EQ(host.status(), 200);
  ASSERT_FALSE(host.journal.empty());
  EXPECT_EQ(host.journal[0],
            "redirect http://origin.test/redirect?status=302&to=/echo%3Fafter%3D1 -> http://origin.test/echo?after=1");
  EXPECT_EQ(host.response->url().absoluteString(), "http://origin.test/echo?after=1");

  // An absolute one onto the host stays on the host, and through the tunnel.
  host = get("/redirect?status=301&abs=1&to=/echo%3Fabs%3D1");
  EXPECT_EQ(host.status(), 200);
  ASSERT_FALSE(host.journal.empty());
  EXPECT_EQ(host.journal[0], "redirect http://origin.test/redirect?status=301&abs=1&to=/echo%3Fabs%3D1 -> "
                             "http://origin.test/echo?abs=1");
  EXPECT_EQ(gateway->records().back().target, "/echo?abs=1");

  // The gateway redirecting onto itself in capitals is still a place on the host.
  gateway->setSwitch(GatewayServer::Switch::RedirectToSelfInCapitals);
  host = get("/page");
  ASSERT_FALSE(host.journal.empty());
  EXPECT_EQ(host.journal[0], "redirect http://origin.test/page -> http://origin.test/echo");
  EXPECT_EQ(host.status(), 200);
  gateway->setSwitch(GatewayServer::Switch::Forward);

  // Off the tunnel, the next host sees none of the tunnel's headers.
  OriginServer::Options offsite;
  offsite.hostName = "offsite.test";
  OriginServer other(offsite);
  auto r = requestFor("/redirect?to=http%3A%2F%2Foffsite.test%2Fecho");
  r->setValueForHTTPHeaderField("mine", "X-Host-Own");
  platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(
      platform::HTTPCookie::cookieWithSetCookieString("onlyorigin=1", *URL::URLWithString("http://origin.test/")));
  host = load(r);
  EXPECT_EQ(host.status(), 200);
  EXPECT_EQ(host.response->url().absoluteString(), "http://offsite.test/echo");
  auto echo = host.echo();
  EXPECT_EQ(echo["header X-Host-Own"], "mine");
  EXPECT_EQ(echo["header Host"], "offsite.test");
  for (const char* h : {"X-Norvale-App-OriginalURL", "X-Norvale-ZP-Tunneling", "X-Norvale-App-ServiceName",
                        "X-Norvale-App-TunnelVersion", "Cache-Control", "Cookie"}) {
    EXPECT_EQ(echo.count(std::string("header ") + h), 0u) << h;
  }
}

TEST_P(TunnelScenario, TheGatewayIsPinnedToExactlyItsCertificateAlone) {
  const std::string untrusted =
      "201 no Server certificate was not trusted. The trust result was kSecTrustResultRecoverableTrustFailure: Untrusted "
      "for recoverable reason, e.g. an expired certificate";
  struct Case {
    std::string name;
    GatewayServer::Presents presents;
    std::optional<Data> pinned;
    bool loads;
    std::string line;
    std::vector<std::string> posts;
  } cases[] = {
      {"pinned alone", GatewayServer::Presents::PinnedAlone, TestPKI::gateway().der, true,
       "ServerTrust succeeded: cert for warden gateway.test:8443 passed all evaluation", {kMatched, kPinValid, kTrusted}},
      {"chain", GatewayServer::Presents::LeafAndPinned, TestPKI::gateway().der, false,
       "ServerTrust failed: certificate chain for warden gateway.test:8443 provided by the server was too long",
       {kMatched, kPinValid, "201 no Server certificate chain was too long"}},
      {"unrelated", GatewayServer::Presents::Unrelated, TestPKI::gateway().der, false,
       "ServerTrust failed: server provided untrusted cert for warden gateway.test:8443.", {kMatched, kPinValid, untrusted}},
      {"expired pin", GatewayServer::Presents::ExpiredPinned, TestPKI::expiredGateway().der, false,
       "ServerTrust failed: Passway policy has an invalid server certificate. It may have expired",
       {kMatched, "101 no Server certificate in the Passway policy is invalid. It may have expired."}},
      {"no pin", GatewayServer::Presents::PinnedAlone, std::nullopt, false,
       "ServerTrust failed: Passway policy does not contain a valid server certificate",
       {kMatched, "101 no No server certificate was found in the Passway policy."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Policy::standard();
    p.wardens[0].certificate = c.pinned;
    usePolicy(p);
    GatewayServer::Options o;
    o.presents = c.presents;
    startGateway(o);
    platform::SystemLog::clearCapture();
    diagnostics_test::Journal journal;
    auto host = load(inNewRun("/echo", journal));
    EXPECT_EQ(!host.error.has_value(), c.loads);
    if (host.error) {
      EXPECT_EQ(host.error->userInfo[platform::NSURLErrorFailingURLStringErrorKey], "http://origin.test/echo");
    }
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(origin->requestCount("/echo"), c.loads ? 1 : 0) << "only a pinned gateway forwards";
    EXPECT_EQ(posts(journal), c.posts);
    EXPECT_EQ(lookupPosts(journal), std::vector<std::string>{kLookedUp});
    gateway.reset();
    origin = std::make_unique<OriginServer>();
  }
}

TEST_P(TunnelScenario, TheClientIdentityOfThePolicyIsPresented) {
  const auto& good = TestPKI::deviceIdentity();
  const std::string valid = "102 yes Client identity in the Passway policy appears to be valid.";
  const std::string authenticated = "200 yes Authenticated with client identity";
  struct Case {
    std::string name;
    std::optional<Data> cert;
    std::optional<std::string> pass;
    bool loads;
    std::string line;
    std::vector<std::string> identityPosts;
  } cases[] = {
      {"good", good.pkcs12, good.passphrase, true, "Passway client identity appears valid.", {valid, authenticated}},
      // The container that has just opened, given another pass phrase, opens no more.
      {"good container, other pass phrase", good.pkcs12, good.passphrase + "-other", false,
       "Failed to extract identity and trust for Passway client certificate: -26275",
       {"102 no Client identity in the Passway policy is invalid."}},
      {"empty pass phrase", TestPKI::emptyPassphraseIdentity().pkcs12, std::string(), true,
       "Passway client identity appears valid.", {valid, authenticated}},
      {"none", std::nullopt, std::nullopt, false, "No Passway client identity found. Authentication failed.",
       {"102 no No client identity in the Passway policy."}},
      {"no pass phrase", good.pkcs12, std::nullopt, false,
       "No Passway client identity password found. Authentication failed.",
       {"102 no No client identity password in the Passway policy."}},
      {"wrong pass phrase", TestPKI::wrongPassphraseIdentity().pkcs12, TestPKI::wrongPassphraseIdentity().passphrase,
       false, "Failed to extract identity and trust for Passway client certificate: -26275",
       {"102 no Client identity in the Passway policy is invalid."}},
      {"expired", TestPKI::expiredDeviceIdentity().pkcs12, TestPKI::expiredDeviceIdentity().passphrase, false,
       "Passway client certificate is invalid. It may have expired.",
       {"102 no Client certificate in the Passway policy is invalid. It may have expired."}},
  };
  GatewayServer::Options o;
  o.clientCertificate = GatewayServer::ClientCertificate::Required;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Policy::standard();
    p.clientCert = c.cert;
    p.clientCertPassword = c.pass;
    usePolicy(p);
    if (!gateway) startGateway(o);
    platform::SystemLog::clearCapture();
    diagnostics_test::Journal journal;
    auto host = load(inNewRun("/echo", journal));
    EXPECT_EQ(!host.error.has_value() && host.status() == 200, c.loads);
    EXPECT_TRUE(logged(c.line));
    auto expected = std::vector<std::string>{kMatched, kPinValid, kTrusted};
    expected.insert(expected.end(), c.identityPosts.begin(), c.identityPosts.end());
    EXPECT_EQ(posts(journal), expected);
    for (const auto& line : platform::SystemLog::capturedLines()) {
      if (c.pass && !c.pass->empty()) {
        EXPECT_EQ(line.find(*c.pass), std::string::npos) << line;
      }
    }
  }
  // The gateway refuses a device it has blocked by its certificate.
  Policy p = Policy::standard();
  p.clientCert = good.pkcs12;
  p.clientCertPassword = good.passphrase;
  usePolicy(p);
  gateway->blockClientCommonName(good.leaf.name);
  auto host = get("/echo");
  ASSERT_TRUE(host.error);
  EXPECT_EQ(host.error->code, 403);
  EXPECT_EQ(host.error->domain, "origin.test");
}

TEST_P(TunnelScenario, InADiagnosticRunAnHTTPChallengeIsCancelledAndReported) {
  startWithPolicy(Policy::standard());
  startGateway();
  diagnostics_test::Journal journal;
  auto host = load(inNewRun("/basic", journal));
  EXPECT_TRUE(host.journal.empty()) << "the host is not asked";
  EXPECT_NE(host.status(), 200);
  EXPECT_EQ(posts(journal),
            (std::vector<std::string>{kMatched, kPinValid, kTrusted,
                                      "3 yes Server issued an auth challenge type that the diagnostic does not support. "
                                      "Aborting the diagnostic and the auth challenge. Auth challenge type is "
                                      "NSURLAuthenticationMethodHTTPBasic"}));
  EXPECT_TRUE(logged("Aborting diagnostic because of auth challenge type unsupported by diagnostic."));
}

TEST_P(TunnelScenario, AMissingGatewayMakesNoConnectionAtAll) {
  Policy p = Policy::standard();
  p.rules[1].wardenID = 9;  // origin.test names a gateway the policy does not have
  startWithPolicy(p);
  startGateway();
  diagnostics_test::Journal journal;
  auto host = load(inNewRun("/echo", journal));
  ASSERT_TRUE(host.error);
  EXPECT_EQ(host.error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(host.error->code, platform::NSURLErrorCannotFindHost);
  EXPECT_EQ(host.error->userInfo[platform::NSURLErrorFailingURLStringErrorKey], "http://origin.test/echo");
  EXPECT_TRUE(logged("Error: Could not find info for warden with ID: 9"));
  EXPECT_EQ(gateway->handshakeAttempts(), 0);
  EXPECT_EQ(origin->requestCount("/echo"), 0);
  // Nothing is looked up either.
  EXPECT_EQ(posts(journal), std::vector<std::string>{kMatched});
  EXPECT_FALSE(journal.waitForCode(ZPTUNNELDIAG_WARDEN_DNS, 0.3));
}

TEST_P(TunnelScenario, BasicThroughTheGatewayIsAnsweredByTheHost) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto host = load(requestFor("/basic"), std::make_pair("user", "password"));
  EXPECT_EQ(host.status(), 200);
  EXPECT_EQ(host.text(), "welcome\n");
  EXPECT_EQ(std::count(host.journal.begin(), host.journal.end(), "challenge NSURLAuthenticationMethodHTTPBasic"), 1);
  // The credentials reach the origin through the gateway, never a log line.
  for (const auto& line : platform::SystemLog::capturedLines()) {
    EXPECT_EQ(line.find("dXNlcjpwYXNzd29yZA"), std::string::npos) << line;
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
  }
}

TEST_P(TunnelScenario, ADebugRunLogsNoSecret) {
  const auto& id = TestPKI::deviceIdentity();
  Policy p = Policy::standard();
  p.clientCert = id.pkcs12;
  p.clientCertPassword = id.passphrase;
  startWithPolicy(p);
  GatewayServer::Options o;
  o.clientCertificate = GatewayServer::ClientCertificate::Required;
  startGateway(o);
  // The cookie comes from the origin in a Set-Cookie field; its value rides in no URL.
  platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(
      platform::HTTPCookie::cookieWithSetCookieString("secretcookie=v4lu3", *URL::URLWithString("http://origin.test/")));
  // One more comes back through the tunnel in the response's header lines (its value is
  // percent-encoded in the URL that asks for it, so only the header lines carry it as it is).
  EXPECT_EQ(get("/cookie?set=sid%3D%73%33tc00kie").status(), 200);
  auto r = MutableURLRequest::requestWithURL(*URL::URLWithString("http://us3rname:pa55word@origin.test/echo"));
  r->setValueForHTTPHeaderField("Bearer t0k3n", "Authorization");
  auto host = load(r);
  EXPECT_EQ(host.status(), 200);
  EXPECT_EQ(host.echo()["header Cookie"], "secretcookie=v4lu3; sid=s3tc00kie");
  ASSERT_FALSE(platform::SystemLog::capturedLines().empty());
  for (const auto& line : platform::SystemLog::capturedLines()) {
    for (const std::string& secret : {id.passphrase, std::string("v4lu3"), std::string("s3tc00kie"), std::string("t0k3n"),
                                      std::string("pa55word"), std::string("us3rname")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Through, TunnelScenario, ::testing::Values(Via::Connection, Via::Session), viaName);

// A session without a delegate, which only a session can be, and the web engine's synchronous
// load, which only a connection makes.
class TunnelSessionScenario : public TunnelScenario {};

TEST_P(TunnelSessionScenario, ASessionWithoutADelegateGetsDefaultHandlingForTheHostsChallenge) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto session = platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::defaultSessionConfiguration());
  std::mutex mutex;
  std::optional<Outcome> outcome;
  session
      ->dataTaskWithRequest(requestFor("/basic"),
                            [&](std::optional<Data> data, std::shared_ptr<platform::URLResponse> response,
                                std::optional<platform::Error> error) {
                              std::scoped_lock lock(mutex);
                              outcome.emplace();
                              outcome->body = data.value_or(Data());
                              outcome->response = response;
                              outcome->error = error;
                            })
      ->resume();
  ASSERT_TRUE(platform::testing_urlloading::runMainUntil(
      [&] {
        std::scoped_lock lock(mutex);
        return outcome.has_value();
      },
      30))
      << "the protocol's challenge was never answered";
  session->finishTasksAndInvalidate();
  std::scoped_lock lock(mutex);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->status(), 401);
  EXPECT_EQ(outcome->response->url().absoluteString(), "http://origin.test/basic");
  EXPECT_EQ(gateway->records().back().target, "/basic");
  EXPECT_FALSE(gateway->records().back().header("Authorization"));
}

INSTANTIATE_TEST_SUITE_P(Through, TunnelSessionScenario, ::testing::Values(Via::Session), viaName);

class TunnelConnectionScenario : public TunnelScenario {};

TEST_P(TunnelConnectionScenario, ASynchronousLoadOfTheWebEngineEndsInsideStartLoading) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto r = requestFor("/echo");
  auto result = testing_support::WebEngineStandIn::load(r);
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(OriginServer::parseEcho(result.body)["method"], "GET");
  EXPECT_TRUE(logged("Syncronous AJAX call detected"));

  auto post = requestFor("/echo");
  post->setHTTPMethod("POST");
  post->setHTTPBody(Data(1000, 7));
  result = testing_support::WebEngineStandIn::load(post);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(OriginServer::parseEcho(result.body)["body-length"], "1000");

  gateway->setSwitch(GatewayServer::Switch::Unavailable);
  result = testing_support::WebEngineStandIn::load(r);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, 503);
}

INSTANTIATE_TEST_SUITE_P(Through, TunnelConnectionScenario, ::testing::Values(Via::Connection), viaName);

}  // namespace
}  // namespace zephra
