// The session hooks with the core: its creation puts the library's protocol classes into every
// configuration the host makes and a proxy around every session delegate, its stop takes the
// exchanges out again; and a session task tunnelled to an origin that asks for HTTP Basic gets
// the host's answer to the tunnel's inner challenge through the proxy.
#include <gtest/gtest.h>

#include <optional>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/SessionTestSupport.h"
#include "platform/urlloading/URLSession.h"
#include "testing/ZPSessionHooksTestSupport.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"

namespace zephra {
namespace {

using platform::URLSession;
using platform::URLSessionConfiguration;
using platform::testing_urlloading::RecordingSessionDelegate;
using testing_support::GatewayServer;
using testing_support::OriginServer;
using tunnel_test::Policy;

class SessionHooksScenario : public tunnel_test::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    installSessionHooksCoreSeams();
    library = session_hooks_test::libraryProtocolClasses();
    hostDelegate = std::make_shared<RecordingSessionDelegate>();
    hostDelegate->className = "HostSessionDelegate";
  }

  std::shared_ptr<URLSession> session(const std::shared_ptr<URLSessionConfiguration>& config) {
    return URLSession::sessionWithConfigurationDelegateDelegateQueue(config, hostDelegate, nullptr);
  }
  static bool proxied(const std::shared_ptr<URLSession>& s) {
    return s->delegate() && s->delegate()->isKindOfClass("ZPURLSessionDataDelegateProxy");
  }

  URLSessionConfiguration::ProtocolClasses library;
  std::shared_ptr<RecordingSessionDelegate> hostDelegate;
};

TEST_F(SessionHooksScenario, TheCoresCreationInstallsTheExchangesAndItsStopRemovesThem) {
  auto hostClass = session_hooks_test::hostProtocolClass("HostOwnProtocol");
  auto before = URLSessionConfiguration::defaultSessionConfiguration();
  EXPECT_TRUE(before->protocolClasses().empty());
  EXPECT_EQ(session(before)->delegate(), hostDelegate);

  makeCore();
  EXPECT_TRUE(before->protocolClasses().empty()) << "made before the exchanges: untouched";
  auto during = URLSessionConfiguration::defaultSessionConfiguration();
  EXPECT_EQ(during->protocolClasses(), library);
  auto proxiedSession = session(during);
  EXPECT_TRUE(proxied(proxiedSession));
  EXPECT_TRUE(proxiedSession->delegate()->isKindOfClass("HostSessionDelegate"));

  Zephra::sharedInstance()->stop();
  EXPECT_EQ(during->protocolClasses(), library) << "made while they were in force: kept";
  EXPECT_TRUE(URLSessionConfiguration::ephemeralSessionConfiguration()->protocolClasses().empty());
  EXPECT_EQ(session(URLSessionConfiguration::defaultSessionConfiguration())->delegate(), hostDelegate);
  // The host owns the configuration's classes again, and the pending check leaves it alone.
  during->setProtocolClasses({hostClass});
  EXPECT_EQ(during->protocolClasses(), URLSessionConfiguration::ProtocolClasses{hostClass});
  EXPECT_NO_THROW(platform::RunLoop::main().runFor(1.0));

  // A new core installs them again.
  makeCore();
  EXPECT_EQ(URLSessionConfiguration::defaultSessionConfiguration()->protocolClasses(), library);
  EXPECT_TRUE(proxied(session(URLSessionConfiguration::ephemeralSessionConfiguration())));
}

TEST_F(SessionHooksScenario, AHostsSessionAnswersTheTunnelsBasicChallengeAtItsSource) {
  OriginServer origin;
  startWithPolicy(Policy::standard());
  GatewayServer gateway;
  gateway.route("intranet", "origin.test");
  hostDelegate->onChallenge = [](const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                                 const platform::URLSessionChallengeCompletionHandler& handler) {
    if (challenge->previousFailureCount() == 0) {
      handler(platform::NSURLSessionAuthChallengeUseCredential,
              platform::URLCredential::credentialWithUserPasswordPersistence("user", "password",
                                                                             platform::NSURLCredentialPersistenceNone));
    } else {
      handler(platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
    }
  };
  auto s = session(URLSessionConfiguration::defaultSessionConfiguration());
  ASSERT_TRUE(proxied(s));
  auto task = s->dataTaskWithURL(*platform::URL::URLWithString("http://origin.test/basic"));
  task->resume();
  ASSERT_TRUE(hostDelegate->waitUntilDone(30));
  EXPECT_FALSE(hostDelegate->error());
  EXPECT_EQ(hostDelegate->status(), 200);
  EXPECT_EQ(hostDelegate->bodyText(), "welcome\n");
  EXPECT_EQ(hostDelegate->events().front(), "challenge task NSURLAuthenticationMethodHTTPBasic");
  EXPECT_EQ(hostDelegate->challenges().size(), 1u);
  EXPECT_EQ(metadata(*task->currentRequest())->challenge(), nullptr);
  for (const auto& line : platform::SystemLog::capturedLines()) {
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zephra
