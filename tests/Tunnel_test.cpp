// The tunnel end to end: a core with a tunnelling policy, a host that loads intranet URLs
// through a connection, the gateway stand-in on loopback in front of origin servers.
//
// What the host must get: the origin's answer through the gateway with its own URL in every
// response, redirect and error, its cookies stored for its own host, the gateway's refusals as
// errors whose domain is the host name, and no tunnel at all unless the gateway presents
// exactly the pinned certificate, alone.
#include <gtest/gtest.h>

#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLError.h"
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

// What a host's connection delegate hears.
class Host : public platform::URLConnectionDelegate {
 public:
  std::vector<std::string> journal;
  std::shared_ptr<platform::URLResponse> response;
  Data body;
  std::optional<platform::Error> error;
  bool ended = false;
  // Answers an HTTP Basic challenge with these, when set.
  std::optional<std::pair<std::string, std::string>> basic;

  bool respondsToSelector(std::string_view) const override { return true; }
  std::shared_ptr<platform::URLRequest> connectionWillSendRequestRedirectResponse(
      platform::URLConnection&, const std::shared_ptr<platform::URLRequest>& r,
      const std::shared_ptr<platform::URLResponse>& redirect) override {
    if (redirect) journal.push_back("redirect " + redirect->url().absoluteString() + " -> " + r->url().absoluteString());
    return r;
  }
  void connectionDidReceiveResponse(platform::URLConnection&, const std::shared_ptr<platform::URLResponse>& r) override {
    response = r;
    body.clear();
  }
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { body.insert(body.end(), d.begin(), d.end()); }
  void connectionDidFinishLoading(platform::URLConnection&) override { ended = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    error = e;
    ended = true;
  }
  bool connectionCanAuthenticateAgainstProtectionSpace(platform::URLConnection&,
                                                       const std::shared_ptr<platform::URLProtectionSpace>&) override {
    return true;
  }
  void connectionDidReceiveAuthenticationChallenge(
      platform::URLConnection&, const std::shared_ptr<platform::URLAuthenticationChallenge>& c) override {
    journal.push_back("challenge " + c->protectionSpace()->authenticationMethod());
    if (basic && c->previousFailureCount() == 0) {
      c->sender()->useCredentialForAuthenticationChallenge(
          platform::URLCredential::credentialWithUserPasswordPersistence(basic->first, basic->second,
                                                                         platform::NSURLCredentialPersistenceNone),
          c);
    } else {
      c->sender()->cancelAuthenticationChallenge(c);
    }
  }

  int status() const {
    auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
    return http ? static_cast<int>(http->statusCode()) : 0;
  }
  std::map<std::string, std::string> echo() const { return OriginServer::parseEcho(body); }
};

class TunnelScenario : public tunnel_test::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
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

  std::shared_ptr<Host> load(const std::shared_ptr<platform::URLRequest>& request,
                             std::shared_ptr<Host> host = std::make_shared<Host>()) {
    auto c = platform::URLConnection::initWithRequestDelegate(request, host);
    EXPECT_TRUE(platform::testing_urlloading::runMainUntil([&] { return host->ended; }, 30));
    return host;
  }
  std::shared_ptr<Host> get(const std::string& path) {
    return load(MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test" + path)));
  }

  std::unique_ptr<OriginServer> origin;
  std::unique_ptr<GatewayServer> gateway;
};

TEST_F(TunnelScenario, GetAndPostReachTheOriginThroughTheGatewayWithTheTunnelHeaders) {
  Policy p = Policy::standard();
  p.headerLines = {{"X-Site", "hq"}};
  startWithPolicy(p);
  startGateway();

  auto host = get("/echo?q=1");
  ASSERT_FALSE(host->error) << host->error->description();
  EXPECT_EQ(host->status(), 200);
  EXPECT_EQ(host->response->url().absoluteString(), "http://origin.test/echo?q=1");
  auto echo = host->echo();
  EXPECT_EQ(echo["header Host"], "origin.test");
  EXPECT_EQ(echo["header X-Site"], "hq");
  EXPECT_EQ(echo.count("header X-Norvale-App-OriginalURL"), 0u);

  auto post = MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/echo"));
  post->setHTTPMethod("POST");
  post->setHTTPBody(Data(3000, 0x5A));
  host = load(post);
  EXPECT_EQ(host->echo()["body-length"], "3000");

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
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].body, Data(3000, 0x5A));
}

TEST_F(TunnelScenario, CookiesAreStoredAndSentForTheHostsOwnHost) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto host = get("/cookie?set=session%3Dabc");
  ASSERT_EQ(host->status(), 200);
  auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  ASSERT_EQ(storage->cookiesForURL(*URL::URLWithString("http://origin.test/")).size(), 1u);
  EXPECT_TRUE(storage->cookiesForURL(*URL::URLWithString("https://gateway.test/")).empty());
  get("/echo");
  EXPECT_EQ(gateway->records().back().header("Cookie"), "session=abc");

  // A request that keeps cookies out neither sends nor stores any.
  storage->removeAllCookies();
  auto r = MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/cookie?set=other%3D1"));
  r->setHTTPShouldHandleCookies(false);
  load(r);
  EXPECT_TRUE(storage->cookies().empty());
}

TEST_F(TunnelScenario, TheGatewaysRefusalsBecomeErrorsOfTheHostName) {
  startWithPolicy(Policy::standard());
  startGateway();
  struct Case {
    GatewayServer::Switch sw;
    int64_t code;
    std::string description;
  } cases[] = {{GatewayServer::Switch::Unavailable, 503, "Failed to load URL (Error code: 503)"},
               {GatewayServer::Switch::Blocked, 403, "App tunnel is blocked."}};
  for (const auto& c : cases) {
    gateway->setSwitch(c.sw);
    auto host = get("/echo");
    ASSERT_TRUE(host->error);
    EXPECT_EQ(host->error->domain, "origin.test");
    EXPECT_EQ(host->error->code, c.code);
    EXPECT_EQ(host->error->localizedDescription(), c.description);
    EXPECT_TRUE(host->body.empty());
  }
  gateway->setSwitch(GatewayServer::Switch::ForbiddenOtherCode);
  auto host = get("/echo");
  EXPECT_FALSE(host->error);
  EXPECT_EQ(host->status(), 403);
  EXPECT_EQ(host->response->url().absoluteString(), "http://origin.test/echo");
}

TEST_F(TunnelScenario, RedirectsAreRewrittenOntoTheHostAndOffTunnelOnesCarryNoTunnelHeaders) {
  startWithPolicy(Policy::standard());
  startGateway();
  // A relative Location resolves against the gateway URL and comes back onto the host.
  auto host = get("/redirect?status=302&to=/echo%3Fafter%3D1");
  EXPECT_EQ(host->status(), 200);
  ASSERT_FALSE(host->journal.empty());
  EXPECT_EQ(host->journal[0], "redirect http://origin.test/redirect?status=302&to=/echo%3Fafter%3D1 -> http://origin.test/echo?after=1");
  EXPECT_EQ(host->response->url().absoluteString(), "http://origin.test/echo?after=1");

  // The gateway redirecting onto itself in capitals is still a place on the host.
  gateway->setSwitch(GatewayServer::Switch::RedirectToSelfInCapitals);
  host = get("/page");
  ASSERT_FALSE(host->journal.empty());
  EXPECT_EQ(host->journal[0], "redirect http://origin.test/page -> http://origin.test/echo");
  EXPECT_EQ(host->status(), 200);
  gateway->setSwitch(GatewayServer::Switch::Forward);

  // Off the tunnel, the next host sees none of the tunnel's headers.
  OriginServer::Options offsite;
  offsite.hostName = "offsite.test";
  OriginServer other(offsite);
  auto r = MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/redirect?to=http%3A%2F%2Foffsite.test%2Fecho"));
  r->setValueForHTTPHeaderField("mine", "X-Host-Own");
  host = load(r);
  EXPECT_EQ(host->status(), 200);
  EXPECT_EQ(host->response->url().absoluteString(), "http://offsite.test/echo");
  auto echo = host->echo();
  EXPECT_EQ(echo["header X-Host-Own"], "mine");
  EXPECT_EQ(echo["header Host"], "offsite.test");
  for (const char* h : {"X-Norvale-App-OriginalURL", "X-Norvale-ZP-Tunneling", "X-Norvale-App-ServiceName",
                        "X-Norvale-App-TunnelVersion", "Cache-Control"}) {
    EXPECT_EQ(echo.count(std::string("header ") + h), 0u) << h;
  }
}

TEST_F(TunnelScenario, TheGatewayIsPinnedToExactlyItsCertificateAlone) {
  struct Case {
    std::string name;
    GatewayServer::Presents presents;
    std::optional<Data> pinned;
    bool loads;
    std::string line;
  } cases[] = {
      {"pinned alone", GatewayServer::Presents::PinnedAlone, TestPKI::gateway().der, true,
       "ServerTrust succeeded: cert for warden gateway.test:8443 passed all evaluation"},
      {"chain", GatewayServer::Presents::LeafAndPinned, TestPKI::gateway().der, false,
       "ServerTrust failed: certificate chain for warden gateway.test:8443 provided by the server was too long"},
      {"unrelated", GatewayServer::Presents::Unrelated, TestPKI::gateway().der, false,
       "ServerTrust failed: server provided untrusted cert for warden gateway.test:8443."},
      {"expired pin", GatewayServer::Presents::ExpiredPinned, TestPKI::expiredGateway().der, false,
       "ServerTrust failed: Passway policy has an invalid server certificate. It may have expired"},
      {"no pin", GatewayServer::Presents::PinnedAlone, std::nullopt, false,
       "ServerTrust failed: Passway policy does not contain a valid server certificate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Policy::standard();
    p.wardens[0].certificate = c.pinned;
    if (!core) {
      startWithPolicy(p);
    } else {
      setPolicy(p, "pin-" + std::to_string(++n));
    }
    GatewayServer::Options o;
    o.presents = c.presents;
    startGateway(o);
    platform::SystemLog::clearCapture();
    auto host = get("/echo");
    EXPECT_EQ(!host->error.has_value(), c.loads);
    if (host->error) {
      EXPECT_EQ(host->error->userInfo[platform::NSURLErrorFailingURLStringErrorKey], "http://origin.test/echo");
    }
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(origin->requestCount("/echo"), c.loads ? 1 : 0) << "only a pinned gateway forwards";
    gateway.reset();
    origin = std::make_unique<OriginServer>();
  }
}

TEST_F(TunnelScenario, TheClientIdentityOfThePolicyIsPresented) {
  const auto& good = TestPKI::deviceIdentity();
  struct Case {
    std::string name;
    std::optional<Data> cert;
    std::optional<std::string> pass;
    bool loads;
    std::string line;
  } cases[] = {
      {"good", good.pkcs12, good.passphrase, true, "Passway client identity appears valid."},
      {"empty pass phrase", TestPKI::emptyPassphraseIdentity().pkcs12, std::string(), true,
       "Passway client identity appears valid."},
      {"none", std::nullopt, std::nullopt, false, "No Passway client identity found. Authentication failed."},
      {"no pass phrase", good.pkcs12, std::nullopt, false,
       "No Passway client identity password found. Authentication failed."},
      {"wrong pass phrase", TestPKI::wrongPassphraseIdentity().pkcs12, TestPKI::wrongPassphraseIdentity().passphrase, false,
       "Failed to extract identity and trust for Passway client certificate: -26275"},
      {"expired", TestPKI::expiredDeviceIdentity().pkcs12, TestPKI::expiredDeviceIdentity().passphrase, false,
       "Passway client certificate is invalid. It may have expired."},
  };
  GatewayServer::Options o;
  o.clientCertificate = GatewayServer::ClientCertificate::Required;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Policy::standard();
    p.clientCert = c.cert;
    p.clientCertPassword = c.pass;
    if (!core) {
      startWithPolicy(p);
      startGateway(o);
    } else {
      setPolicy(p, "id-" + std::to_string(++n));
    }
    platform::SystemLog::clearCapture();
    auto host = get("/echo");
    EXPECT_EQ(!host->error.has_value() && host->status() == 200, c.loads);
    EXPECT_TRUE(logged(c.line));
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
  setPolicy(p, "id-blocked");
  gateway->blockClientCommonName(good.leaf.name);
  auto host = get("/echo");
  ASSERT_TRUE(host->error);
  EXPECT_EQ(host->error->code, 403);
  EXPECT_EQ(host->error->domain, "origin.test");
}

TEST_F(TunnelScenario, BasicThroughTheGatewayIsAnsweredByTheHost) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto host = std::make_shared<Host>();
  host->basic = std::make_pair("user", "password");
  load(MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/basic")), host);
  EXPECT_EQ(host->status(), 200);
  EXPECT_EQ(std::string(host->body.begin(), host->body.end()), "welcome\n");
  EXPECT_EQ(std::count(host->journal.begin(), host->journal.end(), "challenge NSURLAuthenticationMethodHTTPBasic"), 1);
  // The credentials reach the origin through the gateway, never a log line.
  for (const auto& line : platform::SystemLog::capturedLines()) {
    EXPECT_EQ(line.find("dXNlcjpwYXNzd29yZA"), std::string::npos) << line;
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
  }
}

TEST_F(TunnelScenario, AMissingGatewayMakesNoConnectionAtAll) {
  Policy p = Policy::standard();
  p.rules[1].wardenID = 9;  // origin.test names a gateway the policy does not have
  startWithPolicy(p);
  startGateway();
  auto host = get("/echo");
  ASSERT_TRUE(host->error);
  EXPECT_EQ(host->error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(host->error->code, platform::NSURLErrorCannotFindHost);
  EXPECT_EQ(host->error->userInfo[platform::NSURLErrorFailingURLStringErrorKey], "http://origin.test/echo");
  EXPECT_TRUE(logged("Error: Could not find info for warden with ID: 9"));
  EXPECT_EQ(gateway->handshakeAttempts(), 0);
  EXPECT_EQ(origin->requestCount("/echo"), 0);
}

TEST_F(TunnelScenario, ASynchronousLoadOfTheWebEngineEndsInsideStartLoading) {
  startWithPolicy(Policy::standard());
  startGateway();
  auto r = MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/echo"));
  auto result = testing_support::WebEngineStandIn::load(r);
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(OriginServer::parseEcho(result.body)["method"], "GET");
  EXPECT_TRUE(logged("Syncronous AJAX call detected"));

  auto post = MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/echo"));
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

TEST_F(TunnelScenario, ADebugRunLogsNoSecret) {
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
  get("/cookie?set=second");
  auto r = MutableURLRequest::requestWithURL(*URL::URLWithString("http://user:pa55word@origin.test/echo"));
  r->setValueForHTTPHeaderField("Bearer t0k3n", "Authorization");
  auto host = load(r);
  EXPECT_EQ(host->status(), 200);
  EXPECT_EQ(host->echo()["header Cookie"], "secretcookie=v4lu3");
  ASSERT_FALSE(platform::SystemLog::capturedLines().empty());
  for (const auto& line : platform::SystemLog::capturedLines()) {
    for (const std::string& secret : {id.passphrase, std::string("v4lu3"), std::string("t0k3n"), std::string("pa55word")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zephra
