// Tunnelling diagnostics from the host's side: the facade starts a run through the core's hook,
// and the host's handler receives every result with the run id; a run for a tunnelled URL goes
// through the tunnelling protocol and the gateway stand-in, and each stage reports on the way.
// The run's own session gets the library's protocol classes the way a host's session does:
// through the session hooks that the core's creation puts in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ZPCoreSeams.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/ZPTunnelingDiagnosticsTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"
#include "testing/net/SilentServer.h"

namespace {

using namespace zephra;
using diagnostics_test::Journal;
using testing_support::GatewayServer;
using testing_support::TestPKI;

class Host : public ZephraDelegate {
 public:
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

class TunnelingDiagnosticsTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    savedSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    ZPTunnelingDiagnosticsManager::installCoreSeams();
  }
  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    drain();
    DeviceTest::TearDown();
    ZPCoreSeams::install(savedSeams_);
  }

  ZPCoreSeams savedSeams_;
};

TEST_F(TunnelingDiagnosticsTest, TheFacadeStartsARunWhoseHandlerGetsTheRunIDAndLogsARunThatCannotStart) {
  testing_support::SilentServer silent;
  Zephra::initWithDelegate(std::make_shared<Host>());
  auto facade = Zephra::sharedInstance();
  ASSERT_TRUE(facade);

  Journal journal;
  EXPECT_EQ(facade->diagnoseTunnelingForURLResultHandler(silent.url("/page"), journal.handler()), 1);
  ASSERT_GE(journal.size(), 1u);
  EXPECT_EQ(journal.at(0).code, ZPTUNNELDIAG_RUN_STARTED);
  EXPECT_EQ(journal.at(0).runID, 1);
  EXPECT_EQ(journal.at(0).description, "Diagnostic run started. Requesting http://silent.test/page");

  platform::SystemLog::clearCapture();
  EXPECT_EQ(facade->diagnoseTunnelingForURLResultHandler(silent.url(), nullptr), 0);
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Error] Failed to create tunneling diagnostic run."));
}

// A core with a tunnelling policy whose rule sends origin.test through the gateway stand-in,
// which asks for the policy's client identity.
class TunneledDiagnosticsTest : public tunnel_test::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    ZPTunnelingDiagnosticsManager::installCoreSeams();
    origin_ = std::make_unique<testing_support::OriginServer>();
    GatewayServer::Options options;
    options.clientCertificate = GatewayServer::ClientCertificate::Required;
    gateway_ = std::make_unique<GatewayServer>(options);
    gateway_->route("intranet", "origin.test");
    auto policy = tunnel_test::Policy::standard();
    policy.clientCert = TestPKI::deviceIdentity().pkcs12;
    policy.clientCertPassword = TestPKI::deviceIdentity().passphrase;
    startWithPolicy(policy);
  }
  void TearDown() override {
    gateway_.reset();
    origin_.reset();
    TunnelFixture::TearDown();
  }

  std::unique_ptr<testing_support::OriginServer> origin_;
  std::unique_ptr<GatewayServer> gateway_;
};

TEST_F(TunneledDiagnosticsTest, ARunThroughTheGatewayReportsEveryStageInOrderAndCarriesNoCookies) {
  // The run makes its own session; the spy only watches it. The library's session hooks, which
  // the core's creation put in force, give its configuration the library's protocol classes.
  diagnostics_test::SessionSpy sessions;
  auto shared = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  shared->setCookie(platform::HTTPCookie::cookieWithSetCookieString("host=secret", origin_->url("/")));

  Journal journal;
  const int64_t id = Zephra::sharedInstance()->diagnoseTunnelingForURLResultHandler(
      origin_->url("/cookie?set=diag%3D1"), journal.handler());
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(journal.waitForEnd(30)) << ::testing::PrintToString(journal.codes());

  // The name resolution reports on the loading thread while the load goes on, so its place
  // among the other stages is free once the rule has matched.
  auto stages = journal.stages();
  auto dns = std::find(stages.begin(), stages.end(), "300");
  ASSERT_NE(dns, stages.end()) << ::testing::PrintToString(stages);
  const auto dnsAt = dns - stages.begin();
  const auto ruleAt = std::find(stages.begin(), stages.end(), "100") - stages.begin();
  EXPECT_GT(dnsAt, ruleAt);
  stages.erase(dns);
  stages.erase(std::unique(stages.begin(), stages.end()), stages.end());
  EXPECT_EQ(stages, (std::vector<std::string>{"0", "100", "101", "201", "102", "200", "400", "401", "2", "end"}));

  // One session, made by the run, whose configuration the hooks filled before it was made.
  auto made = sessions.sessions();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].configuration->protocolClasses(), ZPLibraryURLProtocolClasses());
  const auto& listed = made[0].configuration->protocolClasses();
  EXPECT_NE(std::find(listed.begin(), listed.end(), ZPTunnelingURLProtocol::runtimeClass()), listed.end());

  for (const auto& call : journal.calls()) {
    EXPECT_EQ(call.runID, 1);
    if (call.last) continue;
    EXPECT_TRUE(call.successful) << call.code << " " << call.description;
    const std::map<uint64_t, std::string> texts = {
        {ZPTUNNELDIAG_RULE_MATCH, "Request matches a tunneling rule so it will be tunneled."},
        {ZPTUNNELDIAG_POLICY_SERVER_CERT, "Server certificate in the Passway policy is valid."},
        {ZPTUNNELDIAG_SERVER_TRUST, "Server certificate passed all evaluation"},
        {ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, "Client identity in the Passway policy appears to be valid."},
        {ZPTUNNELDIAG_CLIENT_AUTH, "Authenticated with client identity"},
        {ZPTUNNELDIAG_WARDEN_DNS, "DNS resolution of the Warden gateway.test succeeded"},
        {ZPTUNNELDIAG_RESPONSE_STATUS, "Received HTTP status code 200"},
    };
    if (auto it = texts.find(call.code); it != texts.end()) {
      EXPECT_EQ(call.description, it->second);
    }
  }

  // The tunnel request carried the run's mark and no cookie of the host's; the cookie the
  // origin set went nowhere.
  auto records = gateway_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header(kZPTunnelingDiagnosticRunHeader), "1");
  // (The stand-in records header values percent-decoded.)
  EXPECT_EQ(records[0].header(GatewayServer::kOriginalURLHeader), "http://origin.test/cookie?set=diag=1");
  EXPECT_EQ(records[0].header("Cookie"), std::nullopt);
  ASSERT_EQ(shared->cookies().size(), 1u);
  EXPECT_EQ(shared->cookies()[0]->name(), "host");
}

TEST_F(TunneledDiagnosticsTest, ARequestThatMatchesNoRuleIsReportedAsNotTunneled) {
  testing_support::OriginServer other({.hostName = "elsewhere.test"});
  Journal journal;
  ASSERT_EQ(Zephra::sharedInstance()->diagnoseTunnelingForURLResultHandler(other.url("/echo"), journal.handler()), 1);
  ASSERT_TRUE(journal.waitForEnd(30)) << ::testing::PrintToString(journal.codes());
  EXPECT_EQ(journal.stages(), (std::vector<std::string>{"0", "100", "400", "401", "2", "end"}));
  EXPECT_FALSE(journal.at(1).successful);
  EXPECT_EQ(journal.at(1).description, "Request does not match a tunneling rule so it will not be tunneled");
  EXPECT_EQ(gateway_->recordCount(), 0u);
}

}  // namespace
