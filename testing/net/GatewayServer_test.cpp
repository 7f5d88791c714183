// The gateway stand-in seen from a plain libcurl client: forwarding through the route table,
// the switches, the certificates it presents and its client-certificate checks.
#include "testing/net/GatewayServer.h"

#include <gtest/gtest.h>

#include "platform/urlloading/HTTPHeaderFields.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/DirectGatewayClient.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace testing_support {
namespace {

// Sends hand-built tunnel requests to a running gateway and compares what the client gets back
// with what the origin behind it saw. The helper below supplies the headers, and a test passes the
// original URL there and the request path separately, so the two have to be kept in step by hand.
// Routes, switches and blocked names are set on the gateway object before the request they should
// affect. Where a request must be refused, the origin's request count is checked too, because a
// status alone would not show that nothing was forwarded.
std::vector<std::string> tunnelHeaders(const std::string& originalURL, const std::string& service = "intranet") {
  return {"Host: origin.test", std::string(GatewayServer::kOriginalURLHeader) + ": " + originalURL,
          std::string(GatewayServer::kTunnelingHeader) + ": Norvale", "X-Policy-Line: policy value",
          std::string(GatewayServer::kServiceNameHeader) + ": " + service,
          std::string(GatewayServer::kTunnelVersionHeader) + ": 1", "Cookie: session=abc"};
}

class GatewayServerTest : public DeviceTest {
 protected:
  // Builds a new client for each call, so an identity given for one request cannot carry over to
  // the next. A null identity means the client has no certificate to present. Tests that need a
  // body or several requests from one client make their own.
  DirectGatewayResponse get(GatewayServer& gateway, const std::string& path, const std::vector<std::string>& headers,
                            const TestCertificate* identity = nullptr) {
    DirectGatewayClient client(gateway.hostName(), gateway.port(), TestPKI::gateway());
    if (identity != nullptr) client.setClientIdentity(*identity);
    return client.send("GET", path, headers);
  }
};

TEST_F(GatewayServerTest, ForwardsToTheRoutedOriginWithoutTunnelHeadersAndRecordsThem) {
  OriginServer origin;
  GatewayServer gateway;
  gateway.route("intranet", "origin.test");

  DirectGatewayClient client(gateway.hostName(), gateway.port(), TestPKI::gateway());
  // 5000 equal bytes: the origin reports the length it received, and the gateway's record is
  // compared byte for byte further down.
  platform::Data body(5000, 0x41);
  auto r = client.send("POST", "/echo?a=1", tunnelHeaders("http://origin.test/echo?a=1"), body);
  ASSERT_EQ(r.result, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.presentedCertificates, 1);
  // The echo lists the headers as they reached the origin, which makes it the proof of what the
  // gateway passed on and what it removed.
  auto echo = OriginServer::parseEcho(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["query"], "a=1");
  EXPECT_EQ(echo["body-length"], "5000");
  EXPECT_EQ(echo["header Host"], "origin.test");
  EXPECT_EQ(echo["header Cookie"], "session=abc");
  EXPECT_EQ(echo["header X-Policy-Line"], "policy value");
  for (const char* h : {GatewayServer::kOriginalURLHeader, GatewayServer::kTunnelingHeader,
                        GatewayServer::kServiceNameHeader, GatewayServer::kTunnelVersionHeader}) {
    // count() is used because operator[] would insert an empty entry and could not tell a missing
    // header from an empty one.
    EXPECT_EQ(echo.count(std::string("header ") + h), 0u) << h;
  }

  // The record keeps the tunnel headers that the origin must not see, so the two checks together
  // show that they arrived and were then taken out. ASSERT stops the test here if there is no
  // record to index.
  auto records = gateway.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "POST");
  EXPECT_EQ(records[0].target, "/echo?a=1");
  EXPECT_EQ(records[0].header("Host"), "origin.test");
  EXPECT_EQ(records[0].header(GatewayServer::kOriginalURLHeader), "http://origin.test/echo?a=1");
  EXPECT_EQ(records[0].header(GatewayServer::kServiceNameHeader), "intranet");
  EXPECT_EQ(records[0].body, body);

  // The origin's status and headers come back unchanged, several Set-Cookie fields included,
  // and a redirect is not followed.
  r = client.send("GET", "/cookie?set=a%3D1&set=b%3D2", tunnelHeaders("http://origin.test/cookie?set=a%3D1&set=b%3D2"));
  int cookies = 0;
  // The fields are counted one by one because a lookup by name gives a single value and would hide
  // a lost second cookie.
  for (const auto& [k, v] : r.headers) cookies += platform::equalsIgnoringCase(k, "Set-Cookie") ? 1 : 0;
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(r.header("Set-Cookie"), "a=1");  // the first of the two
  r = client.send("GET", "/echo?x=a%3Db", tunnelHeaders("http://origin.test/echo?x=a%3Db"));
  // The escape must survive the gateway: if it decoded the query and sent it on, the origin would
  // report x=a=b instead of x=a%3Db.
  EXPECT_EQ(OriginServer::parseEcho(r.body)["query"], "x=a%3Db");
  r = client.send("GET", "/redirect?status=307", tunnelHeaders("http://origin.test/redirect?status=307"));
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "/echo");
  // Two requests went to /echo directly, the POST and the GET with x. Had the 307 to /echo been
  // followed, the count would be 3.
  EXPECT_EQ(origin.requestCount("/echo"), 2);
}

TEST_F(GatewayServerTest, AServiceWithoutARouteToTheHostIsRefused) {
  OriginServer origin;
  GatewayServer gateway;
  // The service is known but its route names another host, so the first request tests the host and
  // the second, with the service "unknown", tests the service name.
  gateway.route("intranet", "other.test");
  auto r = get(gateway, "/echo", tunnelHeaders("http://origin.test/echo"));
  EXPECT_EQ(r.status, 502);
  r = get(gateway, "/echo", tunnelHeaders("http://origin.test/echo", "unknown"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(origin.requestCount("/echo"), 0);
}

TEST_F(GatewayServerTest, ForwardsToAnHTTPSOriginOfTheTestRoot) {
  OriginServer::Options o;
  // The origin's certificate is issued for the same name that the route and the original URL use.
  // Only the https scheme in the original URL differs from the plain case.
  o.tls = TLSIdentity::fromTestCertificate(TestPKI::origin("origin.test"));
  OriginServer origin(o);
  GatewayServer gateway;
  gateway.route("intranet", "origin.test");
  auto r = get(gateway, "/echo", tunnelHeaders("https://origin.test/echo"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(OriginServer::parseEcho(r.body)["path"], "/echo");
}

// The route is valid on purpose: without a switch these requests would be forwarded, so the zero
// count afterwards shows that the switch answers before the forwarding.
TEST_F(GatewayServerTest, SwitchesAnswerEveryRequest) {
  OriginServer origin;
  GatewayServer gateway;
  gateway.route("intranet", "origin.test");
  struct Case {
    GatewayServer::Switch sw;
    long status;
    // An empty optional is an expectation as well: it equals only a header that is absent, so a
    // stray error code or Location fails the case.
    std::optional<std::string> code;
    std::optional<std::string> location;
  } cases[] = {
      {GatewayServer::Switch::Unavailable, 503, std::nullopt, std::nullopt},
      {GatewayServer::Switch::Blocked, 403, GatewayServer::kBlockedCode, std::nullopt},
      {GatewayServer::Switch::ForbiddenOtherCode, 403, "FORBIDDEN: Service not allowed", std::nullopt},
      {GatewayServer::Switch::RedirectToSelfInCapitals, 302, std::nullopt, "https://GATEWAY.TEST/echo"},
  };
  for (const auto& c : cases) {
    // One gateway serves all cases, each switch replacing the one before, so no case depends on a
    // restart.
    gateway.setSwitch(c.sw);
    auto r = get(gateway, "/page", tunnelHeaders("http://origin.test/page"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(GatewayServer::kErrorCodeHeader), c.code);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  EXPECT_EQ(origin.requestCount("/page"), 0);

  gateway.setSwitch(GatewayServer::Switch::CloseBeforeBody);
  DirectGatewayClient client(gateway.hostName(), gateway.port(), TestPKI::gateway());
  // There is no status to compare here, since the connection ends early. The large body of 200000
  // bytes gives the client something to send, and the transfer itself has to fail.
  auto r = client.send("POST", "/echo", tunnelHeaders("http://origin.test/echo"), platform::Data(200000, 1));
  EXPECT_NE(r.result, CURLE_OK);
  EXPECT_EQ(origin.requestCount("/echo"), 0);
}

TEST_F(GatewayServerTest, PresentsTheSelectedCertificates) {
  struct Case {
    GatewayServer::Presents presents;
    bool trustedByPin;
    // Read only for the cases that connect; the 0 in the two refused rows is a filler and is not
    // compared.
    int count;
  } cases[] = {
      {GatewayServer::Presents::PinnedAlone, true, 1},
      {GatewayServer::Presents::LeafAndPinned, true, 2},
      {GatewayServer::Presents::Unrelated, false, 0},
      {GatewayServer::Presents::ExpiredPinned, false, 0},
  };
  for (const auto& c : cases) {
    GatewayServer::Options o;
    o.presents = c.presents;
    GatewayServer gateway(o);
    // No route is set, so the HTTP status says nothing here. The libcurl result is what counts, as
    // it is CURLE_OK whenever the handshake succeeded and some answer came back.
    auto r = get(gateway, "/", tunnelHeaders("http://origin.test/"));
    EXPECT_EQ(r.result == CURLE_OK, c.trustedByPin) << static_cast<int>(c.presents);
    if (c.trustedByPin) {
      EXPECT_EQ(r.presentedCertificates, c.count);
    }
  }
}

TEST_F(GatewayServerTest, ClientCertificatesOfTheDeviceCADecideBetweenAllowedAndBlocked) {
  OriginServer origin;
  GatewayServer::Options o;
  o.clientCertificate = GatewayServer::ClientCertificate::Required;
  GatewayServer gateway(o);
  gateway.route("intranet", "origin.test");

  // Three ways to fail a required client certificate: none at all, an expired one, and a valid one
  // that was issued for an origin and not for a device. Each shows as a transport error, without
  // an HTTP status.
  EXPECT_NE(get(gateway, "/echo", tunnelHeaders("http://origin.test/echo")).result, CURLE_OK);
  EXPECT_NE(get(gateway, "/echo", tunnelHeaders("http://origin.test/echo"), &TestPKI::expiredDeviceIdentity().leaf).result,
            CURLE_OK);
  EXPECT_NE(get(gateway, "/echo", tunnelHeaders("http://origin.test/echo"), &TestPKI::origin("origin.test")).result,
            CURLE_OK);

  const auto& device = TestPKI::deviceIdentity().leaf;
  auto r = get(gateway, "/echo", tunnelHeaders("http://origin.test/echo"), &device);
  EXPECT_EQ(r.status, 200);
  // Blocking works above TLS: the same certificate still completes the handshake, and the refusal
  // is a 403 with a code the client can read.
  gateway.blockClientCommonName(device.name);
  r = get(gateway, "/echo", tunnelHeaders("http://origin.test/echo"), &device);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header(GatewayServer::kErrorCodeHeader), GatewayServer::kBlockedCode);
  ASSERT_FALSE(gateway.records().empty());
  EXPECT_EQ(gateway.records().back().clientCommonName, device.name);
  // Of the five requests so far only the one before the block reached the origin.
  EXPECT_EQ(origin.requestCount("/echo"), 1);

  GatewayServer::Options optional;
  optional.clientCertificate = GatewayServer::ClientCertificate::Optional;
  GatewayServer lenient(optional);
  lenient.route("intranet", "origin.test");
  // With Optional, a client that presents nothing is served like any other.
  EXPECT_EQ(get(lenient, "/echo", tunnelHeaders("http://origin.test/echo")).status, 200);
}

}  // namespace
}  // namespace testing_support
