// The client-certificate protocol against a real server that asks for a client certificate:
// which requests it takes, the certificate the server sees, what its client hears on a
// redirect, a 503 and a 403, a rebuild of the rules during a load, and a synchronous load.
#include "ZPCertURLProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "NSData+Base64.h"
#include "NSData+Crytpo.h"
#include "NSData+Hex.h"
#include "NSURLRequest+ZPURLRequestMetadata.h"
#include "ZPCertTools.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "ZPLog.h"
#include "ZPTunnelingURLProtocol.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Stream.h"
#include "platform/foundation/SystemLog.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLError.h"
#include "platform/urlloading/SessionTestSupport.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLSession.h"
#include "platform/urlloading/URLSessionConfiguration.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/ClientCertificateServer.h"
#include "schema/ZephraRoot.h"
#include "securedata/ZPSecureFileCryptoProvider.h"
#include "testing/pki/TestPKI.h"

namespace zephra {
namespace {

using platform::MutableURLRequest;
using platform::SystemLog;
using platform::URL;
using platform::URLConnection;
using platform::URLProtocol;
using platform::testing_urlloading::RecordingDelegate;
using platform::testing_urlloading::RecordingSessionDelegate;
using platform::testing_urlloading::runMainUntil;
using testing_support::ClientCertificateServer;
using testing_support::OriginServer;
using testing_support::TestIdentity;
using testing_support::TestPKI;

// Records what a protocol instance tells its client, as lines ("response 200", "data",
// "finish", "fail <domain> <code>", "redirect <url>"), from whichever thread tells it.
class RecordingClient : public platform::URLProtocolClient {
 public:
  // Returns a copy made under the lock, so the test thread can go through it while the loading
  // thread still appends.
  std::vector<std::string> events() const {
    std::scoped_lock lock(mutex_);
    return events_;
  }
  // The predicate makes an end reported before the wait count as well, and guards against spurious
  // wake-ups. Only a finish or a failure ends the wait, not a redirect; false means the time ran
  // out.
  bool waitForEnd(double seconds = 15) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
  }
  std::shared_ptr<platform::URLRequest> redirectRequest() const {
    std::scoped_lock lock(mutex_);
    return redirect_;
  }
  std::optional<platform::Error> error() const {
    std::scoped_lock lock(mutex_);
    return error_;
  }
  std::string body() const {
    std::scoped_lock lock(mutex_);
    return body_;
  }

  void URLProtocolWasRedirectedToRequestRedirectResponse(URLProtocol&, const std::shared_ptr<platform::URLRequest>& r,
                                                         const std::shared_ptr<platform::URLResponse>&) override {
    std::scoped_lock lock(mutex_);
    redirect_ = r;
    events_.push_back("redirect " + r->url().absoluteString());
  }
  void URLProtocolDidReceiveResponseCacheStoragePolicy(URLProtocol&, const std::shared_ptr<platform::URLResponse>& r,
                                                       platform::URLCacheStoragePolicy policy) override {
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(r);
    // add() takes and releases the mutex itself. The lock below must therefore come after it, as
    // std::mutex cannot be taken twice by one thread. A response that is not HTTP is recorded with
    // status 0.
    add("response " + std::to_string(http ? http->statusCode() : 0));
    std::scoped_lock lock(mutex_);
    policies_.push_back(policy);
  }
  std::vector<platform::URLCacheStoragePolicy> policies() const {
    std::scoped_lock lock(mutex_);
    return policies_;
  }
  void URLProtocolDidLoadData(URLProtocol&, const platform::Data& d) override {
    std::scoped_lock lock(mutex_);
    body_.append(d.begin(), d.end());
    // A run of chunks becomes a single "data" line, because how a body is split depends on the
    // transport. Three chunks between a response and a finish give response, data, finish, while
    // body_ still holds every byte.
    if (events_.empty() || events_.back() != "data") events_.push_back("data");
  }
  void URLProtocolDidFinishLoading(URLProtocol&) override { end("finish", std::nullopt); }
  void URLProtocolDidFailWithError(URLProtocol&, const platform::Error& e) override {
    end("fail " + e.domain + " " + std::to_string(e.code), e);
  }
  // Only records the challenge and never answers it, so a test that expects a load to complete
  // must not depend on this client for a credential.
  void URLProtocolDidReceiveAuthenticationChallenge(URLProtocol&,
                                                    const std::shared_ptr<platform::URLAuthenticationChallenge>& c) override {
    add("challenge " + c->protectionSpace()->authenticationMethod());
  }

 private:
  void add(std::string line) {
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(line));
  }
  // The event and the error are stored before ended_ is set, all under one lock, so a thread woken
  // by waitForEnd finds both. Notifying after the inner scope spares that thread from waking into
  // a mutex still held. A finish passes no error and leaves error_ as it was.
  void end(std::string line, std::optional<platform::Error> e) {
    {
      std::scoped_lock lock(mutex_);
      events_.push_back(std::move(line));
      if (e) error_ = e;
      ended_ = true;
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::shared_ptr<platform::URLRequest> redirect_;
  std::optional<platform::Error> error_;
  std::string body_;
  std::vector<platform::URLCacheStoragePolicy> policies_;
  bool ended_ = false;
};

// Offers two ways to run a load. load() goes through a URLConnection and the class registry, as a
// host would, and shows what the host hears. runInstance() drives one protocol object by hand and
// shows what the protocol itself tells its client.
class ZPCertURLProtocolTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Several tests look for log lines of the protocol in the system log capture, so the level has
    // to be set before any load runs.
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    platform::security::DeviceTrustStore::current().add(TestPKI::root().certificate());
    // Without the registration, load() would never reach the protocol and its tests would see the
    // platform's handling alone.
    ASSERT_TRUE(URLProtocol::registerClass(ZPCertURLProtocol::runtimeClass()));
  }
  void TearDown() override {
    // The connection is released and the class unregistered while the server still exists, so
    // nothing of the protocol outlives the server it talks to. The base fixture goes last,
    // mirroring SetUp.
    connection_.reset();
    URLProtocol::unregisterClass(ZPCertURLProtocol::runtimeClass());
    server_.reset();
    DeviceTest::TearDown();
  }

  void startServer(OriginServer::ClientCertificate mode) {
    // Ends the previous server first. With the assignment alone, the new server would be
    // constructed while the old one was still running.
    server_.reset();
    server_ = std::make_unique<ClientCertificateServer>(mode);
  }
  // One rule for the server's host with `id`'s container and pass phrase.
  void useRule(const TestIdentity& id, const std::string& rule = ClientCertificateServer::kDefaultHostName) {
    // The container travels as base64 text, as the settings are property list values. Each call
    // replaces the rules of the one before, which lets a table of cases switch between a matching
    // and a non-matching rule.
    platform::PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", nvzpBase64Encode(id.pkcs12)},
                                                {"NV_ZP_CLIENT_CERT_1_RULE", rule},
                                                {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", id.passphrase}};
    ZPCertTools::sharedInstance()->receiveNewInternalAppConfig(&settings);
  }
  void noRules() { ZPCertTools::sharedInstance()->receiveNewInternalAppConfig(nullptr); }

  std::shared_ptr<RecordingDelegate> load(const std::string& pathAndQuery) {
    return load(MutableURLRequest::requestWithURL(server_->url(pathAndQuery)));
  }
  // Spins the main run loop until the delegate reports an end. connection_ outlives the call, so a
  // test can still inspect the request the host handed in. A server must have been started for the
  // overload that takes a path.
  std::shared_ptr<RecordingDelegate> load(const std::shared_ptr<MutableURLRequest>& request) {
    auto d = std::make_shared<RecordingDelegate>();
    connection_ = URLConnection::initWithRequestDelegate(request, d);
    EXPECT_TRUE(runMainUntil([&] { return d->done; }));
    return d;
  }

  // One instance run by hand on the loading thread, as the loading system would run it, with a
  // recording client that hears everything, also what the loading system drops after an end.
  struct Run {
    std::shared_ptr<MutableURLRequest> request;
    std::function<void()> beforeStart;  // on the loading thread, after initialisation
    // Compared with done() after the end. An answer from the cache returns from startLoading
    // before any inner load, so done_ is still false although the client has heard a finish.
    bool innerLoad = true;              // false when the instance answers without loading
    std::function<void(ZPCertURLProtocol&)> beforeStop;  // on the loading thread, after the end
  };
  std::shared_ptr<RecordingClient> runInstance(const std::string& pathAndQuery,
                                               const std::function<void()>& beforeStart = nullptr,
                                               bool innerLoad = true) {
    return runInstance(Run{MutableURLRequest::requestWithURL(server_->url(pathAndQuery)), beforeStart, innerLoad, {}});
  }
  // Runs in two blocks on the loading thread: the first initialises and starts, the second checks
  // the state and stops. Between them the test thread waits for the client's end, so the load is
  // over, or the wait has timed out, before stopLoading is called.
  std::shared_ptr<RecordingClient> runInstance(const Run& run) {
    auto client = std::make_shared<RecordingClient>();
    // Made through the runtime class, the way a class found by name would be, and cast back to
    // reach the accessors that the checks below need.
    auto instance = std::dynamic_pointer_cast<ZPCertURLProtocol>(URLProtocol::instantiate(ZPCertURLProtocol::runtimeClass()));
    EXPECT_TRUE(instance);
    if (!instance) return client;
    auto& thread = platform::URLLoadingThread::current();
    // Captures by value, so the block keeps the instance, the client and the run description alive
    // by itself; this function does not wait for the block as such, only for the client's end.
    thread.perform([=] {
      instance->initWithRequestCachedResponseClient(run.request, nullptr, client);
      if (run.beforeStart) run.beforeStart();
      instance->startLoading();
    });
    EXPECT_TRUE(client->waitForEnd());
    // Anything that would still follow the end has its chance to arrive before stopLoading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> stopped{false};
    thread.perform([&] {
      // done_ is a plain bool written on the loading thread, so it is read there too, and before
      // stopLoading takes the state apart.
      EXPECT_EQ(instance->done(), run.innerLoad);
      if (run.beforeStop) run.beforeStop(*instance);
      instance->stopLoading();
      // stopLoading has to release both members whichever way the load ended, even when neither
      // was ever set.
      EXPECT_FALSE(instance->connection());
      EXPECT_FALSE(instance->streamToDiskSpoolingService());
      stopped = true;
    });
    // The block above captures by reference, so this wait must come before the function returns
    // and its locals go away.
    EXPECT_TRUE(runMainUntil([&] { return stopped.load(); }));
    return client;
  }

  std::unique_ptr<ClientCertificateServer> server_;
  std::shared_ptr<URLConnection> connection_;
};

TEST_F(ZPCertURLProtocolTest, TheServerSeesTheRulesCertificateOnlyWhenARuleCoversTheURL) {
  struct Case {
    const char* what;
    OriginServer::ClientCertificate mode;
    bool rule;
    std::string last;
    std::string body;  // part of the echoed subject
  };
  // Crosses a rule that matches with a server that requires or merely requests a certificate. The
  // last case shows that the server really refuses: without it, the first case could pass with a
  // server that accepts everyone.
  const Case cases[] = {
      {"rule, certificate required", OriginServer::ClientCertificate::Required, true, "finish",
       "CN=" + TestPKI::deviceIdentity().leaf.name},
      {"rule, certificate optional", OriginServer::ClientCertificate::Optional, true, "finish",
       "CN=" + TestPKI::deviceIdentity().leaf.name},
      {"no rule, certificate optional", OriginServer::ClientCertificate::Optional, false, "finish", "none"},
      {"no rule, certificate required", OriginServer::ClientCertificate::Required, false, "fail", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startServer(c.mode);
    if (c.rule) {
      useRule(TestPKI::deviceIdentity());
    } else {
      // A rule is still configured, but for another host. The case therefore tests the matching
      // and not just an empty rule set.
      useRule(TestPKI::deviceIdentity(), "elsewhere.test");
    }
    auto d = load("/client-subject");
    ASSERT_FALSE(d->events.empty());
    // Only the first four characters are compared: "fini" for a finish, and "fail" for a failure
    // whatever domain and code follow it.
    EXPECT_EQ(d->events.back().substr(0, 4), c.last.substr(0, 4)) << d->events.back();
    if (c.last == "finish") {
      EXPECT_NE(d->bodyText().find(c.body), std::string::npos) << d->bodyText();
    }
    // A load the protocol takes never shows its inner connection's challenges to the host;
    // one it leaves to the platform shows the host the server's.
    EXPECT_EQ(d->challenges.empty(), c.rule);
  }
  // What the server received carries the marker; the host's own request does not.
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto d = load("/echo");
  EXPECT_EQ(OriginServer::parseEcho(d->body)["header X-Norvale-ZP-Client-Cert"], "Norvale") << d->bodyText();
  // startLoading marks a mutable copy, so the header the server echoed must be absent from the
  // request the host made.
  EXPECT_FALSE(connection_->originalRequest()->valueForHTTPHeaderField(kZPClientCertHeader));
}

TEST_F(ZPCertURLProtocolTest, TheDecision) {
  // No server is needed here, since only the decision is asked for and nothing is loaded.
  useRule(TestPKI::deviceIdentity(), "site.test");
  struct Case {
    const char* url;
    const char* header;
    bool taken;
  };
  const Case cases[] = {
      {"https://site.test/x", nullptr, true},
      {"HTTPS://site.test/x", nullptr, false},  // the rule names https; the scheme counts exactly
      {"http://site.test/x", nullptr, false},
      {"ftp://site.test/x", nullptr, false},
      {"https://other.test/x", nullptr, false},
      {"https://site.test/x", kZPClientCertHeader, false},
      {"https://site.test/x", ZPTunnelingURLProtocol::kTunnelingHeader, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + (c.header ? c.header : ""));
    // Cleared for each case, so that the count of matched rules and the scheme message below
    // belong to this URL alone.
    SystemLog::clearCapture();
    auto r = MutableURLRequest::requestWithURL(*URL::URLWithString(c.url));
    // The value is deliberately not the one the protocol writes: the presence of either header is
    // enough to decline the request.
    if (c.header) r->setValueForHTTPHeaderField(std::string("anything"), c.header);
    EXPECT_EQ(URLProtocol::classCanInitWithRequest(*ZPCertURLProtocol::runtimeClass(), r), c.taken);
    if (c.header) {
      // Declined before any rule is consulted.
      EXPECT_EQ(SystemLog::capturedCount("Matching client cert rule found"), 0u);
    }
    if (std::string_view(c.url).substr(0, 3) == "ftp") {
      EXPECT_TRUE(SystemLog::captured("(+[ZPCertURLProtocol canInitWithRequest:]) Scheme not http or https. Skipping."));
    }
  }
}

TEST_F(ZPCertURLProtocolTest, AWrongPassPhraseLeavesTheRequestToThePlatformAndIsNotImportedTwice) {
  // The certificate is optional here, so a load that the protocol declines can still finish, and
  // the echoed "none" proves that no certificate was sent.
  startServer(OriginServer::ClientCertificate::Optional);
  useRule(TestPKI::wrongPassphraseIdentity());
  // Two loads, but the failure below may be logged only once: the second decision has to reuse the
  // failed result and not open the container again.
  for (int i = 0; i < 2; ++i) {
    auto d = load("/client-subject");
    EXPECT_EQ(d->events.back(), "finish");
    EXPECT_EQ(d->bodyText(), "none");
  }
  EXPECT_EQ(SystemLog::capturedCount("(-[ZPCertTools credentialForURLRequest:]) Failed to extract identity and trust: -26275"), 1u);
  // Declining happens in canInitWithRequest, so no instance may ever have been started for these
  // loads.
  EXPECT_EQ(SystemLog::capturedCount("-[ZPCertURLProtocol startLoading]"), 0u);
  // The failed import must not leak the pass phrase into any captured line.
  for (const auto& line : SystemLog::capturedLines()) {
    EXPECT_EQ(line.find(TestPKI::wrongPassphraseIdentity().passphrase), std::string::npos) << line;
  }
}

TEST_F(ZPCertURLProtocolTest, AChallengeAfterTheRulesWentAwayContinuesWithoutACertificate) {
  struct Case {
    OriginServer::ClientCertificate mode;
    std::string last;
  };
  const Case cases[] = {
      {OriginServer::ClientCertificate::Optional, "finish"},
      // The server ends the handshake.
      {OriginServer::ClientCertificate::Required, "fail NSURLErrorDomain"},
  };
  // Follows the branch in which the challenge finds no credential: the instance is already
  // running, its challenge is a first attempt with a sender, and the lookup returns null, so the
  // load continues without a certificate.
  for (const Case& c : cases) {
    startServer(c.mode);
    useRule(TestPKI::deviceIdentity());
    // The instance was taken under the old rules; the rebuild lands before its challenge.
    auto client = runInstance("/client-subject", [this] { noRules(); });
    auto events = client->events();
    ASSERT_FALSE(events.empty());
    // Compares only as much as the case names, so the domain of a failure is checked and its code
    // is left open.
    EXPECT_EQ(events.back().substr(0, c.last.size()), c.last) << events.back();
    if (c.last == "finish") {
      EXPECT_EQ(client->body(), "none");
    }
  }
}

TEST_F(ZPCertURLProtocolTest, AChallengeHandedToTheClientIsStoredForItUntilTheLoadStops) {
  // Repeated, or without a sender: the client answers it, and a session's client finds it in
  // the request's record.
  auto request = MutableURLRequest::requestWithURL(*platform::URL::URLWithString("https://certs.test/"));
  auto client = std::make_shared<RecordingClient>();
  // Driven without the loading system: the test calls the delegate method itself, so no server,
  // rule or network is involved.
  auto instance = std::make_shared<ZPCertURLProtocol>();
  instance->initWithRequestCachedResponseClient(request, nullptr, client);
  // Never started. It only supplies the connection argument that the callback requires.
  auto connection = URLConnection::initWithRequestDelegateStartImmediately(request, nullptr, false);
  auto challenge = [](int64_t failures) {
    return std::make_shared<platform::URLAuthenticationChallenge>(
        std::make_shared<platform::URLProtectionSpace>("certs.test", 443, "https", std::nullopt,
                                                       platform::NSURLAuthenticationMethodClientCertificate),
        nullptr, failures, nullptr, std::nullopt, nullptr);
  };
  // One earlier failure is enough to send the challenge to the client before any rule is looked
  // up. The helper's challenges have no sender either, so the callback could not answer them
  // itself.
  auto repeated = challenge(1);
  instance->connectionDidReceiveAuthenticationChallenge(*connection, repeated);
  EXPECT_EQ(client->events(), std::vector<std::string>{"challenge NSURLAuthenticationMethodClientCertificate"});
  auto record = metadata(*request);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->challenge(), repeated);

  // Stopping takes back only its own: a challenge another load stored since stays.
  instance->stopLoading();
  EXPECT_EQ(record->challenge(), nullptr);
  // The first stop also cleared the instance's own note of the challenge, so it has to be handed
  // over again before the second half means anything.
  instance->connectionDidReceiveAuthenticationChallenge(*connection, repeated);
  auto other = challenge(2);
  // The record now holds another challenge than the instance remembers. stopLoading asks to take
  // back the repeated one, finds no match, and the other stays.
  record->setChallenge(other);
  instance->stopLoading();
  EXPECT_EQ(record->challenge(), other);
}

TEST_F(ZPCertURLProtocolTest, ARedirectIsHandedOnWithoutTheMarkerAndEndsTheLoad) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto client = runInstance("/redirect?status=302&to=/echo");
  // No "response" line may appear: the redirect comes first, then the failure that closes the
  // load, and nothing after it, although runInstance leaves time for stragglers.
  const std::vector<std::string> expected = {"redirect https://clientcert.test/echo", "fail NSCocoaErrorDomain 3072"};
  EXPECT_EQ(client->events(), expected);
  ASSERT_TRUE(client->redirectRequest());
  EXPECT_FALSE(client->redirectRequest()->valueForHTTPHeaderField(kZPClientCertHeader));
  // The failure is built from a domain and a code alone, so it carries no text for a user.
  EXPECT_TRUE(client->error()->userInfo.empty());

  // Through a connection the redirect is a new load, which the protocol takes again.
  auto d = load("/redirect?status=302&to=/echo");
  EXPECT_EQ(d->events.back(), "finish");
  // Searched for anywhere in the list, since what matters is that the host heard of the redirect,
  // not its position among the other events.
  EXPECT_NE(std::find(d->events.begin(), d->events.end(), "redirect 302 -> https://clientcert.test/echo GET"),
            d->events.end());
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["path"], "/echo");
  // The marker in the echo proves the second load went through the protocol as well: it was
  // stripped from the redirected request, and only a new startLoading can have put it back.
  EXPECT_EQ(echo["header X-Norvale-ZP-Client-Cert"], "Norvale");
}

TEST_F(ZPCertURLProtocolTest, A503FailsTheLoadAndA403IsPassedOn) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto refused = runInstance("/status/503");
  // The list has exactly one entry, so neither the response nor the body of the 503 reached the
  // client before the failure.
  EXPECT_EQ(refused->events(), std::vector<std::string>{"fail clientcert.test 503"});
  EXPECT_EQ(refused->error()->localizedDescription(), "Failed to load URL (Error code: 503)");
  // Any status other than 503 is no failure to the protocol: the 403 arrives as a normal response
  // with its body and a finish.
  auto forbidden = runInstance("/status/403");
  EXPECT_EQ(forbidden->events(), (std::vector<std::string>{"response 403", "data", "finish"}));
}

TEST_F(ZPCertURLProtocolTest, ASynchronousLoadReturnsOnlyAfterTheInnerLoadEnded) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  // The two paths leave the nested loop in startLoading by different routes: the first through
  // connectionDidFinishLoading, the second at first through the redirect handler, which has to set
  // done_ itself or the loading thread would hang.
  for (const char* path : {"/client-subject", "/redirect?status=302&to=/client-subject"}) {
    SCOPED_TRACE(path);
    SystemLog::clearCapture();
    // The web engine's synchronous loader: a connection on the loading thread in its own mode,
    // that mode spun until the load ends.
    auto d = std::make_shared<RecordingDelegate>();
    auto request = MutableURLRequest::requestWithURL(server_->url(path));
    std::atomic<bool> returned{false};
    // The delegate and the request are copied into the block, while returned is captured by
    // reference and must outlive it, which the wait after the block provides.
    platform::URLLoadingThread::current().perform([&, d, request] {
      // Created unstarted so that it can be scheduled in the synchronous mode first. The protocol
      // recognises such a load by finding that mode current when its startLoading runs.
      auto c = URLConnection::initWithRequestDelegateStartImmediately(request, d, false);
      auto& loop = platform::RunLoop::current();
      c->scheduleInRunLoopForMode(loop, ZPTunnelingURLProtocol::kWebCoreSynchronousMode);
      c->start();
      while (!d->done) loop.runModeBeforeDate(ZPTunnelingURLProtocol::kWebCoreSynchronousMode, platform::Clock::kDistantFuture);
      returned = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return returned.load(); }));
    EXPECT_EQ(d->events.back(), "finish");
    EXPECT_NE(d->bodyText().find(TestPKI::deviceIdentity().leaf.name), std::string::npos) << d->bodyText();
    // At least one, not exactly one, because the redirected case may start the protocol once for
    // each of its two loads.
    EXPECT_GE(SystemLog::capturedCount("(-[ZPCertURLProtocol startLoading]) Syncronous AJAX call detected"), 1u);
  }
}

TEST_F(ZPCertURLProtocolTest, ASessionTaskGetsTheRulesCertificateAndFollowsARedirectThroughItAgain) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  // The session gets the protocol through its configuration and not from the fixture's global
  // registration, which is what this test is about.
  configuration->setProtocolClasses({ZPCertURLProtocol::runtimeClass()});
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto session = platform::URLSession::sessionWithConfigurationDelegateDelegateQueue(configuration, d, nullptr);
  session->dataTaskWithURL(server_->url("/redirect?status=302&to=/client-subject"))->resume();
  ASSERT_TRUE(d->waitUntilDone());
  // The comparison is exact, so a challenge that leaked from an inner connection would show up as
  // an extra entry.
  const std::vector<std::string> expected = {"redirect 302 -> https://clientcert.test/client-subject", "response 200",
                                             "data", "complete"};
  // The inner connections' challenges stay with the protocol.
  EXPECT_EQ(d->events(), expected);
  EXPECT_NE(d->bodyText().find("CN=" + TestPKI::deviceIdentity().leaf.name), std::string::npos) << d->bodyText();
  // A session keeps its delegate until it is invalidated, so the test ends it explicitly.
  session->finishTasksAndInvalidate();
}

// Reads a body stream to its end from the main thread while the loading thread pumps it.
std::optional<std::string> readToEnd(const std::shared_ptr<platform::InputStream>& stream) {
  // Returns nullopt for a missing stream or a read error, which keeps both apart from an empty
  // body, returned as an empty string.
  if (!stream) return std::nullopt;
  stream->open();
  std::string out;
  std::uint8_t buffer[8192];
  for (;;) {
    // A positive count may be less than the buffer, zero is the end of the stream and a negative
    // value an error. The 102417-byte body of the test below needs at least 13 reads with data, as
    // 12 full ones cover only 98304 bytes.
    long n = stream->read(buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  stream->close();
  return out;
}

TEST_F(ZPCertURLProtocolTest, AStreamBodyGoesOutWholeAndCanBeSentAgainFromTheSpool) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  // The spool file is a secure file: it needs the key master's keys.
  zpSecureFileSetKeySource(nullptr);
  ZPKeymaster::sharedInstance()->unlockWithAKSK(platform::Data(32, 0x5a), platform::Data(32, 0xa5));
  const platform::Data body = OriginServer::bigBody(100 * 1024 + 17);
  // Builds a new request for each load, because the stream inside is used up once its body has
  // been sent.
  auto post = [&] {
    auto r = MutableURLRequest::requestWithURL(server_->url("/echo"));
    r->setHTTPMethod("POST");
    r->setHTTPBodyStream(platform::InputStream::inputStreamWithData(body));
    return r;
  };
  auto d = load(post());
  auto echo = OriginServer::parseEcho(d->body);
  // The server's length and hash are checked against the source bytes, so a body cut short or
  // altered on its way through the spooler fails here.
  EXPECT_EQ(echo["body-length"], std::to_string(body.size()));
  EXPECT_EQ(echo["body-sha256"], nvzpHex(nvzpSha256Data(body)).value_or(""));
  EXPECT_TRUE(SystemLog::captured("URL request uses http body stream"));

  // What the inner connection gets when it asks for the body again: the same bytes, from disk.
  std::shared_ptr<platform::InputStream> again;
  std::shared_ptr<ZPInputStreamDiskSpoolingService> spooler;  // kept past stopLoading to read from
  // The hook runs after the finish and before stopLoading, the span in which the spooler is still
  // held. The new stream is asked for by hand, as a connection would ask when it has to send the
  // body again.
  auto client = runInstance(Run{post(), {}, true, [&](ZPCertURLProtocol& instance) {
                                  spooler = instance.streamToDiskSpoolingService();
                                  ASSERT_TRUE(spooler);
                                  again = instance.connectionNeedNewBodyStream(*instance.connection(), instance.request());
                                }});
  EXPECT_EQ(client->events().back(), "finish");
  ASSERT_TRUE(again);
  auto replayed = readToEnd(again);
  ASSERT_TRUE(replayed);
  // Compares all bytes, so the replay has to start at the beginning of the body, not where the
  // first pass stopped.
  EXPECT_EQ(*replayed, std::string(body.begin(), body.end()));
}

// With a library core: its caching switch and its networking delegate.
class ZPCertURLProtocolCoreTest : public ZPCertURLProtocolTest {
 protected:
  class Host : public ZephraDelegate {
   public:
    bool respondsToSelector(std::string_view) const override { return true; }
    void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
    void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
  };
  // Records the upload progress it hears; the first call raises, as a careless host might.
  class Progress : public ZephraNetworkingDelegate {
   public:
    // Claims this one selector only, so the protocol's check for it passes while other optional
    // callbacks are reported as unanswered.
    bool respondsToSelector(std::string_view s) const override { return s == kSelUploadProgress; }
    void uploadProgressForConnectionWithURLRequestBytesWrittenTotalBytesWrittenTotalBytesExpectedToWrite(
        const std::shared_ptr<const platform::URLRequest>& request, int64_t, int64_t total, int64_t) override {
      // The callback can run on another thread than the test, which takes the same mutex before it
      // reads the lists.
      std::scoped_lock lock(mutex);
      requests.push_back(request);
      totals.push_back(total);
      // Thrown after the values are stored, so the first call is still counted. The scoped lock is
      // released as the exception leaves, and later calls go through normally.
      if (totals.size() == 1) throw platform::Exception("HostError", "progress bar went away");
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<const platform::URLRequest>> requests;
    std::vector<int64_t> totals;
  };

  void SetUp() override {
    ZPCertURLProtocolTest::SetUp();
    ZephraRoot::initialize();
    // The seams in force are saved before the reset, so that TearDown can put them back for the
    // tests that follow.
    savedSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    Zephra::initWithDelegate(std::make_shared<Host>());
    core_ = Zephra_impl::sharedInstance();
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    // The core is stopped and pending work drained before the saved seams return, so that this
    // core does not finish its work on seams that belong to another test.
    if (auto z = Zephra::sharedInstance()) z->stop();
    drain();
    ZPCoreSeams::install(savedSeams_);
    ZPCertURLProtocolTest::TearDown();
  }

  ZPCoreSeams savedSeams_;
  std::shared_ptr<Zephra_impl> core_;
};

TEST_F(ZPCertURLProtocolCoreTest, WithCachingOnACachedResponseIsAnsweredWithoutALoad) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto request = MutableURLRequest::requestWithURL(server_->url("/client-subject"));
  auto response = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(request->url(), 200,
                                                                                         "HTTP/1.1", {});
  // Stored under a separate request object with the same URL. runInstance builds its own request,
  // so the hit depends on what the request says and not on its identity.
  platform::URLCache::sharedURLCache()->storeCachedResponseForRequest(
      std::make_shared<platform::CachedURLResponse>(response, platform::dataFromString("from the cache")), *request);

  core_->useCachingForURLRequests = true;
  // The last argument says that no inner load runs, so done() is expected to stay false.
  auto cached = runInstance("/client-subject", nullptr, false);
  EXPECT_EQ(cached->events(), (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(cached->body(), "from the cache");
  EXPECT_EQ(cached->policies(), std::vector{platform::NSURLCacheStorageAllowedInMemoryOnly});
  // The seeded text alone could not rule out an extra load; the server's count of zero does.
  EXPECT_EQ(server_->requestCount("/client-subject"), 0);

  // Loaded responses: the shared decision while caching is on (memory only for https), no
  // caching at all while it is off.
  platform::URLCache::sharedURLCache()->removeAllCachedResponses();
  // The seeded entry is gone by now, so with the switch still on the lookup misses and the
  // response really comes from the server, shown by the certificate name in its body.
  auto loaded = runInstance("/client-subject");
  EXPECT_NE(loaded->body().find(TestPKI::deviceIdentity().leaf.name), std::string::npos) << loaded->body();
  EXPECT_EQ(loaded->policies(), std::vector{platform::NSURLCacheStorageAllowedInMemoryOnly});
  core_->useCachingForURLRequests = false;
  EXPECT_EQ(runInstance("/client-subject")->policies(), std::vector{platform::NSURLCacheStorageNotAllowed});
  // One request for each of the last two runs. The second must reach the server even if the first
  // was stored, because startLoading consults the cache only while the switch is on.
  EXPECT_EQ(server_->requestCount("/client-subject"), 2);
}

TEST_F(ZPCertURLProtocolCoreTest, UploadProgressReachesTheNetworkingDelegateWithTheHostsRequest) {
  startServer(OriginServer::ClientCertificate::Required);
  useRule(TestPKI::deviceIdentity());
  auto progress = std::make_shared<Progress>();
  core_->setNetworkingDelegate(progress);
  auto request = MutableURLRequest::requestWithURL(server_->url("/echo"));
  request->setHTTPMethod("POST");
  // A body held as data, 204800 bytes, so no spooler is involved and the final total to expect is
  // known exactly.
  request->setHTTPBody(platform::Data(200 * 1024, 0x5a));
  auto d = load(request);
  // The delegate's exception is caught and logged; the load goes on.
  EXPECT_EQ(d->events.back(), "finish");
  EXPECT_EQ(OriginServer::parseEcho(d->body)["body-length"], std::to_string(200 * 1024));
  // Shows that the first progress call did raise; the finish above shows that the load survived
  // it.
  EXPECT_TRUE(SystemLog::captured("Failed to update upload progress: progress bar went away"));
  std::scoped_lock lock(progress->mutex);
  ASSERT_FALSE(progress->totals.empty());
  // The last total equals the body size, so reports kept coming after the exception and covered
  // the whole upload.
  EXPECT_EQ(progress->totals.back(), 200 * 1024);
  for (const auto& r : progress->requests) {
    // Each report must carry the host's view of the request: the same URL and no marker, although
    // the marked copy is what was sent.
    EXPECT_EQ(r->url(), request->url());
    EXPECT_FALSE(r->valueForHTTPHeaderField(kZPClientCertHeader));
  }
}

}  // namespace
}  // namespace zephra
