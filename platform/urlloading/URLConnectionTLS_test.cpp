// Connections over TLS to real servers on loopback: server-trust challenges and their answers,
// no resumption across connections, and client certificates asked for by the server.
#include <gtest/gtest.h>

#include "platform/security/DeviceTrustStore.h"
#include "platform/security/PKCS12.h"
#include "platform/security/Trust.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/HostTable.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLError.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace platform {
namespace {

using testing_support::OriginServer;
using testing_support::TestPKI;
using testing_urlloading::RecordingDelegate;
using testing_urlloading::runMainUntil;

using Answer = std::function<void(const std::shared_ptr<URLAuthenticationChallenge>&)>;

// Accepts whatever chain the server presented: the credential wraps the challenge's own trust
// object, and this function evaluates nothing. That is why a row with a mismatched host can still
// finish with this answer.
void useTrust(const std::shared_ptr<URLAuthenticationChallenge>& ch) {
  ch->sender()->useCredentialForAuthenticationChallenge(
      URLCredential::credentialForTrust(ch->protectionSpace()->serverTrust()), ch);
}
// Hands the decision back to the connection, so the outcome depends on the device trust store and
// on the host name. load() also uses it for client-certificate challenges when the caller passes
// no answer for them.
void byDefault(const std::shared_ptr<URLAuthenticationChallenge>& ch) {
  ch->sender()->performDefaultHandlingForAuthenticationChallenge(ch);
}
void cancel(const std::shared_ptr<URLAuthenticationChallenge>& ch) { ch->sender()->cancelAuthenticationChallenge(ch); }

// Imports the identity afresh on each call. A failed import is recorded as a test failure, and
// null is returned when no item came out, so items[0] is not read from an empty vector.
std::shared_ptr<URLCredential> deviceCredential() {
  std::vector<security::Pkcs12Item> items;
  const auto& id = TestPKI::deviceIdentity();
  EXPECT_EQ(security::pkcs12Import(id.pkcs12, id.passphrase, items), 0);
  if (items.empty()) return nullptr;
  return URLCredential::credentialWithIdentityCertificatesPersistence(items[0].identity, {},
                                                                       NSURLCredentialPersistenceForSession);
}

class URLConnectionTLSTest : public testing_support::DeviceTest {
 protected:
  // Must run before load(), because server_ is null until then. Each call builds a new server with
  // the origin.test certificate, so request and handshake counts belong to that server alone.
  void start(OriginServer::ClientCertificate clientCertificate = OriginServer::ClientCertificate::None) {
    OriginServer::Options o;
    o.tls = testing_support::TLSIdentity::fromTestCertificate(TestPKI::origin("origin.test"));
    o.clientCertificate = clientCertificate;
    server_ = std::make_unique<OriginServer>(o);
  }
  // The connection is released before the server it talks to, and both go before the device
  // underneath them is torn down.
  void TearDown() override {
    connection_.reset();
    server_.reset();
    DeviceTest::TearDown();
  }
  // Answers server trust with `trust` and a client-certificate challenge with `client`.
  std::shared_ptr<RecordingDelegate> load(const URL& url, Answer trust, Answer client = byDefault) {
    auto d = std::make_shared<RecordingDelegate>();
    // The answers are captured by value because the lambda lives on in the returned delegate,
    // after this call's parameters are gone.
    d->onChallenge = [trust, client](URLConnection&, const std::shared_ptr<URLAuthenticationChallenge>& ch) {
      // Whatever is not server trust goes to the client answer, so a test that passes none leaves
      // such a challenge to default handling.
      if (ch->protectionSpace()->authenticationMethod() == NSURLAuthenticationMethodServerTrust) {
        trust(ch);
      } else {
        client(ch);
      }
    };
    connection_ = URLConnection::initWithRequestDelegate(MutableURLRequest::requestWithURL(url), d);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. If the wait gives up, the caller still gets the delegate with what it
    // recorded so far.
    EXPECT_TRUE(runMainUntil([&] { return d->done; }));
    return d;
  }
  // Keeps the order of arrival, so comparing the result with a list checks the sequence as well as
  // the kinds of challenge.
  std::vector<std::string> challengeMethods(const RecordingDelegate& d) {
    std::vector<std::string> out;
    for (const auto& ch : d.challenges) out.push_back(ch->protectionSpace()->authenticationMethod());
    return out;
  }

  std::unique_ptr<OriginServer> server_;
  std::shared_ptr<URLConnection> connection_;
};

TEST_F(URLConnectionTLSTest, ServerTrustChallengeCarriesThePresentedChain) {
  start();
  auto d = load(server_->url("/echo"), useTrust);
  EXPECT_EQ(d->status(), 200);
  ASSERT_EQ(d->challenges.size(), 1u);
  const auto& space = d->challenges[0]->protectionSpace();
  EXPECT_EQ(space->authenticationMethod(), NSURLAuthenticationMethodServerTrust);
  // The space describes the server as the URL names it: the host name and the https port, not the
  // loopback address behind them.
  EXPECT_EQ(space->host(), "origin.test");
  EXPECT_EQ(space->port(), 443);
  EXPECT_EQ(space->protocol(), "https");
  ASSERT_TRUE(space->serverTrust());
  auto presented = space->serverTrust()->certificates();
  ASSERT_FALSE(presented.empty());
  // The leaf comes first in the presented chain. It is compared byte for byte with the DER form of
  // the certificate that start() gave the server.
  EXPECT_EQ(presented[0]->data(), TestPKI::origin("origin.test").der);
}

// Separates the two things default handling checks. With the root installed, origin.test finishes
// but other.test fails as untrusted, because the certificate does not name it; the same mismatch
// finishes once the delegate supplies a trust credential.
TEST_F(URLConnectionTLSTest, ServerTrustAnswersTable) {
  struct Case {
    const char* name;
    bool rootInstalled;
    const char* host;  // the name the URL uses; the certificate names origin.test only
    Answer answer;
    // The final recorded event: "finish", or "fail " followed by the error code.
    std::string last;
  };
  const std::string untrusted = "fail " + std::to_string(NSURLErrorServerCertificateUntrusted);
  const std::string cancelled = "fail " + std::to_string(NSURLErrorUserCancelledAuthentication);
  const Case cases[] = {
      {"use credential", false, "origin.test", useTrust, "finish"},
      {"default without the root", false, "origin.test", byDefault, untrusted},
      {"default with the root", true, "origin.test", byDefault, "finish"},
      {"default, host mismatch", true, "other.test", byDefault, untrusted},
      {"use credential, host mismatch", true, "other.test", useTrust, "finish"},
      {"cancel", true, "origin.test", cancel, cancelled},
  };
  start();
  // Sends the second name to the same server, so the mismatch rows differ from the others in the
  // host name and not in the certificate presented.
  HostTable::forCurrentDevice().mapPort("other.test", 443, static_cast<std::uint16_t>(server_->port()));
  auto& store = security::DeviceTrustStore::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store outlives a row, so each row puts it into the state it needs instead of relying on
    // the row before.
    if (c.rootInstalled) {
      store.add(TestPKI::root().certificate());
    } else {
      store.remove(*TestPKI::root().certificate());
    }
    auto d = load(*URL::URLWithString(std::string("https://") + c.host + "/echo"), c.answer);
    EXPECT_EQ(d->events.back(), c.last);
    // Finished loads have no error to look into. A failed one must report the URL that was asked
    // for, including the mismatched host name.
    if (d->error) {
      EXPECT_EQ(d->error->userInfo[NSURLErrorFailingURLStringErrorKey], std::string("https://") + c.host + "/echo");
    }
  }
}

TEST_F(URLConnectionTLSTest, DelegateWithoutAuthenticationGetsDefaultHandling) {
  start();
  security::DeviceTrustStore::current().add(TestPKI::root().certificate());
  auto d = std::make_shared<RecordingDelegate>();
  // Makes the delegate look as if it lacked both authentication callbacks, so the connection has
  // nobody to ask and must evaluate the trust itself.
  d->notAnswered = {"connection:canAuthenticateAgainstProtectionSpace:",
                    "connection:didReceiveAuthenticationChallenge:"};
  connection_ = URLConnection::initWithRequestDelegate(MutableURLRequest::requestWithURL(server_->url("/echo")), d);
  ASSERT_TRUE(runMainUntil([&] { return d->done; }));
  EXPECT_EQ(d->status(), 200);
  // The load succeeded through the installed root alone; no challenge reached the delegate.
  EXPECT_TRUE(d->challenges.empty());
  // Declining in canAuthenticate is default handling too.
  security::DeviceTrustStore::current().remove(*TestPKI::root().certificate());
  auto declined = std::make_shared<RecordingDelegate>();
  // With the root now removed, declining must end in the untrusted error. A finish here would mean
  // that declining had been taken for acceptance.
  declined->onCanAuthenticate = [](const std::shared_ptr<URLProtectionSpace>&) { return false; };
  connection_ =
      URLConnection::initWithRequestDelegate(MutableURLRequest::requestWithURL(server_->url("/echo")), declined);
  ASSERT_TRUE(runMainUntil([&] { return declined->done; }));
  EXPECT_EQ(declined->events.back(), "fail " + std::to_string(NSURLErrorServerCertificateUntrusted));
}

TEST_F(URLConnectionTLSTest, CancellingTheConnectionDuringTheChallengeEndsItSilently) {
  start();
  auto d = std::make_shared<RecordingDelegate>();
  // Cancels the connection itself and leaves the challenge unanswered, unlike cancel() above,
  // which answers it and brings a failure event.
  d->onChallenge = [](URLConnection& c, const std::shared_ptr<URLAuthenticationChallenge>&) { c.cancel(); };
  connection_ = URLConnection::initWithRequestDelegate(MutableURLRequest::requestWithURL(server_->url("/echo")), d);
  // Waits for the challenge and not for `done`, because a cancelled connection sends no closing
  // event.
  ASSERT_TRUE(runMainUntil([&] { return !d->challenges.empty(); }));
  // Gives a late callback time to arrive, so that the check of the last event means something.
  RunLoop::main().runMode(RunLoop::kDefaultMode, 0.3, false);
  // rfind with position 0 is a prefix test: it yields 0 only when the event begins with
  // "challenge".
  EXPECT_EQ(d->events.back().rfind("challenge", 0), 0u);
  // The HTTP request waits for the trust decision, so the route has seen nothing.
  EXPECT_EQ(server_->requestCount("/echo"), 0);
}

TEST_F(URLConnectionTLSTest, EveryConnectionRaisesItsOwnServerTrustChallenge) {
  start();
  for (int i = 0; i < 3; ++i) {
    auto d = load(server_->url("/echo"), useTrust);
    EXPECT_EQ(d->challenges.size(), 1u) << "connection " << i;
  }
  // Three loads make three handshakes: neither an open connection nor an earlier trust answer is
  // carried over to the next load.
  EXPECT_EQ(server_->handshakeCount(), 3);
}

// Walks through the server's three modes. A client answer is supplied even where no client
// challenge is expected, so the method list shows whether it was asked for: None gives {trust},
// while Required with trust cancelled also stops at {trust}.
TEST_F(URLConnectionTLSTest, ClientCertificateOnlyWhenAskedAndOnlyAfterTrust) {
  struct Case {
    OriginServer::ClientCertificate mode;
    Answer trust;
    Answer client;
    std::vector<std::string> methods;
    std::string last;
    std::string subject;  // part of the echoed subject, when the load finishes
  };
  auto present = [](const std::shared_ptr<URLAuthenticationChallenge>& ch) {
    ch->sender()->useCredentialForAuthenticationChallenge(deviceCredential(), ch);
  };
  auto without = [](const std::shared_ptr<URLAuthenticationChallenge>& ch) {
    ch->sender()->continueWithoutCredentialForAuthenticationChallenge(ch);
  };
  const std::string trust = NSURLAuthenticationMethodServerTrust;
  const std::string client = NSURLAuthenticationMethodClientCertificate;
  const Case cases[] = {
      {OriginServer::ClientCertificate::None, useTrust, present, {trust}, "finish", "none"},
      {OriginServer::ClientCertificate::Required, useTrust, present, {trust, client}, "finish",
       TestPKI::deviceIdentity().leaf.name},
      {OriginServer::ClientCertificate::Optional, useTrust, without, {trust, client}, "finish", "none"},
      {OriginServer::ClientCertificate::Required, useTrust, cancel, {trust, client},
       "fail " + std::to_string(NSURLErrorUserCancelledAuthentication), ""},
      {OriginServer::ClientCertificate::Required, cancel, present, {trust},
       "fail " + std::to_string(NSURLErrorUserCancelledAuthentication), ""},
  };
  for (const Case& c : cases) {
    // The mode is fixed when a server is built, so each row needs a server of its own.
    start(c.mode);
    auto d = load(server_->url("/client-subject"), c.trust, c.client);
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(challengeMethods(*d), c.methods);
    EXPECT_EQ(d->events.back(), c.last);
    // Cancelled loads have no body to search. For the others the echoed subject contains the
    // device leaf's name, or "none" when no certificate was sent.
    if (c.last == "finish") {
      EXPECT_NE(d->bodyText().find(c.subject), std::string::npos) << d->bodyText();
    }
    // Two expected methods mean the second challenge is the one for the client certificate. Its
    // list of issuer names must be present; the check does not ask for any entries.
    if (c.methods.size() == 2) {
      const auto& names = d->challenges[1]->protectionSpace()->distinguishedNames();
      EXPECT_TRUE(names.has_value());
    }
    // Drops the old server before the next start(). Assigning over it would build the new one
    // first, and two would be alive for a moment.
    server_.reset();
  }
}

}  // namespace
}  // namespace platform
