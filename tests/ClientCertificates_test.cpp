// Client certificates from the management service to a server: the app configuration that a
// configuration import brings reaches the client-certificate rules through the core, and a
// request of the host to a server that requires a certificate goes out with the one the rule
// names; the next import, without the certificate keys, takes it away again. And a rule that
// covers the gateway's host leaves the tunnel's own requests to the tunnel and its pinning.
#include <gtest/gtest.h>

#include "NSData+Base64.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPCertURLProtocol.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLProtocol.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/ClientCertificateServer.h"
#include "testing/net/GatewayServer.h"
#include "testing/pki/TestPKI.h"

namespace {

using platform::PropertyList;
using platform::testing_urlloading::RecordingDelegate;
using platform::testing_urlloading::runMainUntil;
using testing_support::ClientCertificateServer;
using testing_support::TestPKI;
using namespace zephra;

class ClientCertificatesScenario : public checkin_test::CoreFixture {
 protected:
  void SetUp() override {
    loadTimeSeams_ = ZPCoreSeams::current();
    CoreFixture::SetUp();
    // The fixture cleared the core's hooks; the rules fill theirs as they do at load time.
    ZPCertTools::installCoreSeams();
    platform::security::DeviceTrustStore::current().add(TestPKI::root().certificate());
    platform::URLProtocol::registerClass(ZPCertURLProtocol::runtimeClass());
    makeCore();
    server_ = std::make_unique<ClientCertificateServer>();
  }
  void TearDown() override {
    connection_.reset();
    platform::URLProtocol::unregisterClass(ZPCertURLProtocol::runtimeClass());
    server_.reset();
    CoreFixture::TearDown();
    ZPCoreSeams::install(loadTimeSeams_);
  }
  void deliver(const PropertyList::Dictionary& settings, const std::string& uuid) {
    core->receiveConfigurations(blob({appConfig(settings, uuid)}));
    drain();
  }
  std::shared_ptr<RecordingDelegate> load() {
    auto d = std::make_shared<RecordingDelegate>();
    connection_ = platform::URLConnection::initWithRequestDelegate(
        platform::MutableURLRequest::requestWithURL(server_->url("/client-subject")), d);
    EXPECT_TRUE(runMainUntil([&] { return d->done; }));
    return d;
  }

  ZPCoreSeams loadTimeSeams_;
  std::unique_ptr<ClientCertificateServer> server_;
  std::shared_ptr<platform::URLConnection> connection_;
};

TEST_F(ClientCertificatesScenario, AnImportGivesTheAppItsCertificateAndTheNextTakesItAway) {
  const auto& id = TestPKI::deviceIdentity();
  deliver({{"NV_ZP_CLIENT_CERT_1", nvzpBase64Encode(id.pkcs12)},
           {"NV_ZP_CLIENT_CERT_1_RULE", std::string(ClientCertificateServer::kDefaultHostName)},
           {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", id.passphrase},
           {"serverURL", "https://app.test"}},
          "app-config-1");
  auto d = load();
  EXPECT_EQ(d->events.back(), "finish");
  EXPECT_NE(d->bodyText().find("CN=" + id.leaf.name), std::string::npos) << d->bodyText();

  deliver({{"serverURL", "https://app.test"}}, "app-config-2");
  EXPECT_TRUE(ZPCertTools::sharedInstance()->certRules()->empty());
  d = load();
  // Not taken any more: the server refuses the handshake without a certificate.
  EXPECT_EQ(d->events.back().substr(0, 4), "fail");
}

class CertRulesBesideTheTunnel : public tunnel_test::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    ZPCertTools::installCoreSeams();
    origin_ = std::make_unique<testing_support::OriginServer>();
  }
  void TearDown() override {
    gateway_.reset();
    origin_.reset();
    TunnelFixture::TearDown();
  }

  std::unique_ptr<testing_support::OriginServer> origin_;
  std::unique_ptr<testing_support::GatewayServer> gateway_;
};

TEST_F(CertRulesBesideTheTunnel, ARuleCoveringTheGatewayLeavesTheTunnelRequestToThePinnedTunnel) {
  startWithPolicy(tunnel_test::Policy::standard());
  gateway_ = std::make_unique<testing_support::GatewayServer>();
  gateway_->route("intranet", "origin.test");
  // The core registered both protocols; the client-certificate one is asked first.
  auto classes = platform::URLProtocol::registeredClasses();
  auto cert = std::find(classes.begin(), classes.end(), ZPCertURLProtocol::runtimeClass());
  auto tunnel = std::find(classes.begin(), classes.end(), ZPTunnelingURLProtocol::runtimeClass());
  ASSERT_NE(cert, classes.end());
  ASSERT_LT(cert, tunnel);
  const auto& id = TestPKI::deviceIdentity();
  PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", nvzpBase64Encode(id.pkcs12)},
                                    {"NV_ZP_CLIENT_CERT_1_RULE", "*.test"},
                                    {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", id.passphrase}};
  ZPCertTools::sharedInstance()->receiveNewInternalAppConfig(&settings);

  auto d = std::make_shared<RecordingDelegate>();
  auto c = platform::URLConnection::initWithRequestDelegate(
      platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString("http://origin.test/echo")), d);
  ASSERT_TRUE(runMainUntil([&] { return d->done; }, 30));
  EXPECT_EQ(d->events.back(), "finish");
  EXPECT_EQ(d->status(), 200);
  EXPECT_EQ(gateway_->records().size(), 1u);
  // The gateway was judged by the tunnel's pinning, and its request never reached this protocol.
  EXPECT_TRUE(logged("ServerTrust succeeded"));
  EXPECT_TRUE(logged("(+[ZPCertURLProtocol canInitWithRequest:]) Tunnel request"));
  EXPECT_FALSE(logged("(-[ZPCertURLProtocol startLoading])"));
}

}  // namespace
