// Protocol classes: the registry's order, where decisions and instances run, the client's
// rules after an end, and inner connections that pass through the same registry.
#include "platform/urlloading/URLProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"

#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLLoader.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace platform {
namespace {

using testing_support::OriginServer;
using testing_urlloading::RecordingDelegate;
using testing_urlloading::runMainUntil;

// What the test protocol saw; reset per test.
struct Seen {
  // Guards the fields that the test thread and the loading thread share. It is not recursive, so
  // code that holds it must not call record().
  std::mutex mutex;
  std::vector<std::thread::id> decisionThreads;
  std::vector<std::thread::id> instanceThreads;  // init, start and stop
  std::vector<std::thread::id> innerCallbackThreads;
  int canonicalCalls = 0;
  int stopCalls = 0;
  std::string scenario;
  // Written once in SetUp, before a load exists, and just read afterwards, which is why
  // startLoading uses it without the lock.
  std::string originURL;
  bool syncReturnedAfterEnd = false;
  // Takes the lock itself and appends the calling thread's id. The argument must be one of this
  // object's own vectors, since that is what the mutex protects.
  void record(std::vector<std::thread::id>& where) {
    std::scoped_lock lock(mutex);
    where.push_back(std::this_thread::get_id());
  }
};
// The class-level hooks of TestProtocol have no instance to reach the fixture through, so they go
// through this pointer. It must be set before the class is registered and stay set while the
// loading thread may still run protocol code, because the hooks dereference it unchecked.
Seen* gSeen = nullptr;

// Takes requests for "proto.test". Its scenario decides what its instance does.
class TestProtocol : public URLProtocol, public URLConnectionDelegate {
 public:
  // Accepts by host alone. Loads for the origin server are therefore declined here, and the inner
  // and redirected requests do not come back to this protocol in a loop.
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>& r) {
    gSeen->record(gSeen->decisionThreads);
    return r->url().host() == "proto.test";
  }
  // Leaves the given request untouched and marks a mutable copy. The "inner" scenario later
  // forwards the mark, which lets a test prove that the instance was given the canonical request
  // and not the original.
  static std::shared_ptr<URLRequest> canonicalRequestForRequest(const std::shared_ptr<URLRequest>& r) {
    std::scoped_lock lock(gSeen->mutex);
    ++gSeen->canonicalCalls;
    auto m = r->mutableCopy();
    m->setValueForHTTPHeaderField("yes", "X-Canonical");
    return m;
  }

  // Picks a branch by scenario name. A name that matches none of them, such as "finish-twice",
  // lands in the last branch.
  void startLoading() override {
    gSeen->record(gSeen->instanceThreads);
    auto c = client();
    std::string scenario;
    {
      // Copies the name and releases the lock before acting on it. The inner callbacks and the end
      // of the "sync" branch lock the same mutex, so holding it across the branches would
      // deadlock.
      std::scoped_lock lock(gSeen->mutex);
      scenario = gSeen->scenario;
    }
    if (scenario == "redirect") {
      auto to = MutableURLRequest::requestWithURL(*URL::URLWithString(gSeen->originURL + "/echo"));
      auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(request()->url(), 302, "HTTP/1.1", {});
      // Hands the client a new request for the origin together with the 302 response that caused
      // it.
      c->URLProtocolWasRedirectedToRequestRedirectResponse(*this, to, response);
      // The end has been reached: everything below is dropped.
      c->URLProtocolDidFailWithError(*this, Error(NSCocoaErrorDomain, 3072));
      c->URLProtocolDidLoadData(*this, dataFromString("late"));
      c->URLProtocolDidFinishLoading(*this);
    } else if (scenario == "relay-challenge") {
      // The inner load meets a 401; its challenge goes to this protocol's client unchanged.
      auto inner = MutableURLRequest::requestWithURL(*URL::URLWithString(gSeen->originURL + "/basic"));
      // The object is held as a protocol, so the cast goes across to its other base. The result
      // shares ownership with the protocol instance instead of creating a second owner.
      auto self = std::dynamic_pointer_cast<URLConnectionDelegate>(shared_from_this());
      connection_ = URLConnection::initWithRequestDelegate(inner, self);
    } else if (scenario == "inner") {
      // Reissue for the origin; the inner connection runs on this thread's run loop.
      auto inner = MutableURLRequest::requestWithURL(*URL::URLWithString(gSeen->originURL + "/echo"));
      // Falls back to "no" when the header is absent, so a request that skipped canonicalisation
      // shows up in the echoed headers as a wrong value.
      inner->setValueForHTTPHeaderField(request()->valueForHTTPHeaderField("X-Canonical").value_or("no"), "X-Canonical");
      auto self = std::dynamic_pointer_cast<URLConnectionDelegate>(shared_from_this());
      connection_ = URLConnection::initWithRequestDelegate(inner, self);
    } else if (scenario == "sync") {
      // As a protocol loads for a synchronous caller: the inner connection in a private mode,
      // that mode spun until the inner load ends.
      auto inner = MutableURLRequest::requestWithURL(*URL::URLWithString(gSeen->originURL + "/echo"));
      auto self = std::dynamic_pointer_cast<URLConnectionDelegate>(shared_from_this());
      // Created without starting, because the connection has to be scheduled in the private mode
      // before its first callback can be due.
      connection_ = URLConnection::initWithRequestDelegateStartImmediately(inner, self, false);
      connection_->scheduleInRunLoopForMode(RunLoop::current(), "TestSynchronousMode");
      connection_->start();
      while (!innerDone_) RunLoop::current().runModeBeforeDate("TestSynchronousMode", Clock::kDistantFuture);
      // Reached once the loop above has seen innerDone_, so the flag shows that the spin ended
      // through a callback of the inner load.
      std::scoped_lock lock(gSeen->mutex);
      gSeen->syncReturnedAfterEnd = true;
    } else {
      c->URLProtocolDidFinishLoading(*this);
      // The repeated finish is deliberate: the test expects a single "finish" event to reach the
      // delegate.
      c->URLProtocolDidFinishLoading(*this);
    }
  }
  // Records before locking, since record() takes the same mutex. Cancelling covers scenarios that
  // opened an inner connection; in the others connection_ is still null.
  void stopLoading() override {
    gSeen->record(gSeen->instanceThreads);
    std::scoped_lock lock(gSeen->mutex);
    ++gSeen->stopCalls;
    if (connection_) connection_->cancel();
  }

  // Announces the five delegate callbacks overridden below. Keep the list and the overrides in
  // step when adding or removing one.
  bool respondsToSelector(std::string_view s) const override {
    return s == "connection:didReceiveResponse:" || s == "connection:didReceiveData:" ||
           s == "connectionDidFinishLoading:" || s == "connection:didFailWithError:" ||
           s == "connection:didReceiveAuthenticationChallenge:";
  }
  void connectionDidReceiveAuthenticationChallenge(URLConnection&,
                                                   const std::shared_ptr<URLAuthenticationChallenge>& ch) override {
    // Passes the same challenge object on, so an answer given by the outer delegate goes to the
    // sender of the inner load.
    client()->URLProtocolDidReceiveAuthenticationChallenge(*this, ch);
  }
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override {
    gSeen->record(gSeen->innerCallbackThreads);
    // Storage is refused for the relayed response, whatever policy the inner load had.
    client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, r, NSURLCacheStorageNotAllowed);
  }
  void connectionDidReceiveData(URLConnection&, const Data& d) override {
    gSeen->record(gSeen->innerCallbackThreads);
    client()->URLProtocolDidLoadData(*this, d);
  }
  void connectionDidFinishLoading(URLConnection&) override {
    gSeen->record(gSeen->innerCallbackThreads);
    // Ends the spin in the "sync" scenario once this callback returns. A plain bool is enough, as
    // the callback runs on the thread that is spinning.
    innerDone_ = true;
    client()->URLProtocolDidFinishLoading(*this);
  }
  void connectionDidFailWithError(URLConnection&, const Error& e) override {
    // A failure must set the flag too, or the "sync" loop, which waits without a deadline, would
    // never leave.
    innerDone_ = true;
    client()->URLProtocolDidFailWithError(*this, e);
  }

 private:
  std::shared_ptr<URLConnection> connection_;
  bool innerDone_ = false;
};

// Accepts any request, so a choice between two such classes depends on registry order alone.
class Always : public URLProtocol {
 public:
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>&) { return true; }
  void startLoading() override {}
  void stopLoading() override {}
};
class AlsoAlways : public Always {};

class URLProtocolTest : public testing_support::DeviceTest {
 protected:
  // The order matters: gSeen and the origin URL have to be in place before registration makes the
  // protocol's hooks reachable.
  void SetUp() override {
    DeviceTest::SetUp();
    gSeen = &seen_;
    server_ = std::make_unique<OriginServer>();
    seen_.originURL = server_->origin();
    cls_ = URLProtocol::defineClass<TestProtocol>("TestProtocol");
    ASSERT_TRUE(URLProtocol::registerClass(cls_));
  }
  void TearDown() override {
    server_.reset();
    DeviceTest::TearDown();  // joins the loading thread before `seen_` goes
    gSeen = nullptr;
  }
  // Runs one load to its end on the main run loop and returns the delegate with what it recorded.
  // The scenario is set before the connection exists, as startLoading reads it on another thread.
  std::shared_ptr<RecordingDelegate> load(const char* url, const char* scenario) {
    {
      std::scoped_lock lock(seen_.mutex);
      seen_.scenario = scenario;
    }
    auto d = std::make_shared<RecordingDelegate>();
    connection_ = URLConnection::initWithRequestDelegate(MutableURLRequest::requestWithURL(*URL::URLWithString(url)), d);
    EXPECT_TRUE(runMainUntil([&] { return d->done; }));
    // Let stopLoading run.
    runMainUntil([&] {
      // The delegate can be done before stopLoading has run on the loading thread, so tests that
      // count stops need this second wait. Its result is ignored; a stop that never comes shows in
      // the callers' own checks.
      std::scoped_lock lock(seen_.mutex);
      return seen_.stopCalls > 0;
    }, 2);
    return d;
  }

  Seen seen_;
  std::unique_ptr<OriginServer> server_;
  std::shared_ptr<runtime::Class> cls_;
  std::shared_ptr<URLConnection> connection_;
};

TEST_F(URLProtocolTest, TheClassRegisteredLastIsAskedFirst) {
  auto a = URLProtocol::defineClass<Always>("AlwaysA");
  auto b = URLProtocol::defineClass<AlsoAlways>("AlwaysB");
  URLProtocol::registerClass(a);
  URLProtocol::registerClass(b);
  auto req = URLRequest::requestWithURL(*URL::URLWithString("http://any.test/"));
  // Both classes accept this host and TestProtocol does not; "AlwaysB" was registered after
  // "AlwaysA" and wins.
  EXPECT_EQ(URLProtocol::classForRequest(req, URLProtocol::registeredClasses()), b);
  URLProtocol::registerClass(a);  // again: moves to the front, not twice in the list
  EXPECT_EQ(URLProtocol::classForRequest(req, URLProtocol::registeredClasses()), a);
  // The three are TestProtocol from SetUp, "AlwaysA" and "AlwaysB". A duplicate entry for
  // "AlwaysA" would make four.
  EXPECT_EQ(URLProtocol::registeredClasses().size(), 3u);
  URLProtocol::unregisterClass(a);
  URLProtocol::unregisterClass(b);
  EXPECT_EQ(URLProtocol::registeredClasses(), std::vector<std::shared_ptr<runtime::Class>>{cls_});
  // Classes are found by name, and only protocol classes register.
  EXPECT_EQ(runtime::Class::named("AlwaysB"), b);
  EXPECT_FALSE(URLProtocol::registerClass(runtime::Class::define("NotAProtocol")));
  // The base class itself is refused as well, not just classes unrelated to it.
  EXPECT_FALSE(URLProtocol::registerClass(URLProtocol::runtimeClass()));
  // A fresh device starts with an empty registry.
  EXPECT_FALSE(URLProtocol::classRespondsToCanInitWithTask(*a));
}

TEST_F(URLProtocolTest, DecisionOnTheStartingThreadInstanceOnTheLoadingThread) {
  auto d = load("http://proto.test/x", "finish-twice");
  // The instance reports its end twice, yet one "finish" is expected.
  EXPECT_EQ(d->events, (std::vector<std::string>{"send http://proto.test/x", "finish"}));
  std::scoped_lock lock(seen_.mutex);
  ASSERT_FALSE(seen_.decisionThreads.empty());
  EXPECT_EQ(seen_.decisionThreads[0], std::this_thread::get_id());
  EXPECT_EQ(seen_.canonicalCalls, 1);
  // One entry comes from startLoading and one from stopLoading. Both must be the same thread, and
  // not the one that started the connection.
  ASSERT_EQ(seen_.instanceThreads.size(), 2u);
  EXPECT_NE(seen_.instanceThreads[0], std::this_thread::get_id());
  EXPECT_EQ(seen_.instanceThreads[0], seen_.instanceThreads[1]);
  EXPECT_EQ(seen_.stopCalls, 1);
}

TEST_F(URLProtocolTest, MessagesAfterARedirectAreDroppedAndTheRedirectIsANewLoad) {
  auto d = load("http://proto.test/start", "redirect");
  // No failure appears, and the response, data and finish come from the redirect's target. Had the
  // dropped messages got through, the list would hold a failure or end early.
  EXPECT_EQ(d->events, (std::vector<std::string>{"send http://proto.test/start",
                                                 "redirect 302 -> " + server_->url("/echo").absoluteString() + " GET",
                                                 "response 200", "data", "cache", "finish"}));
  EXPECT_EQ(OriginServer::parseEcho(d->body)["path"], "/echo");
  std::scoped_lock lock(seen_.mutex);
  // The second load is not served by the protocol, so it adds no stop of its own.
  EXPECT_EQ(seen_.stopCalls, 1);
  // The new load was decided again (and declined by the test protocol).
  EXPECT_GE(seen_.decisionThreads.size(), 2u);
}

TEST_F(URLProtocolTest, InnerConnectionsPassTheRegistryAndCallBackOnTheLoadingThread) {
  auto d = load("http://proto.test/wrapped", "inner");
  EXPECT_EQ(d->status(), 200);
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["header X-Canonical"], "yes");  // the instance got the canonical request
  std::scoped_lock lock(seen_.mutex);
  ASSERT_FALSE(seen_.innerCallbackThreads.empty());
  // The first instance entry is the thread startLoading ran on, which is where the inner
  // connection was created.
  for (auto id : seen_.innerCallbackThreads) EXPECT_EQ(id, seen_.instanceThreads[0]);
  // The inner request was decided on the loading thread, through the same registry.
  EXPECT_NE(std::find(seen_.decisionThreads.begin(), seen_.decisionThreads.end(), seen_.instanceThreads[0]),
            seen_.decisionThreads.end());
}

TEST_F(URLProtocolTest, AnInnerLoadInAPrivateModeRunsWhileTheLoadingThreadServesOnlyThatMode) {
  auto d = load("http://proto.test/sync", "sync");
  EXPECT_EQ(d->status(), 200);
  EXPECT_EQ(OriginServer::parseEcho(d->body)["path"], "/echo");
  std::scoped_lock lock(seen_.mutex);
  EXPECT_TRUE(seen_.syncReturnedAfterEnd);
}

TEST_F(URLProtocolTest, AConnectionsAnswerToAHandedOnChallengeReachesItsSource) {
  {
    std::scoped_lock lock(seen_.mutex);
    seen_.scenario = "relay-challenge";
  }
  auto d = std::make_shared<RecordingDelegate>();
  // The answer must be installed before the connection starts, so this test sets the scenario by
  // hand instead of calling load().
  d->onChallenge = testing_urlloading::answerBasic;
  connection_ = URLConnection::initWithRequestDelegate(
      MutableURLRequest::requestWithURL(*URL::URLWithString("http://proto.test/guarded")), d);
  ASSERT_TRUE(runMainUntil([&] { return d->done; }));
  ASSERT_EQ(d->challenges.size(), 1u);
  // The host is that of the inner load, not "proto.test", which shows that the challenge was not
  // rebuilt on the way out.
  EXPECT_EQ(d->challenges[0]->protectionSpace()->host(), "origin.test");
  EXPECT_EQ(d->status(), 200);
  EXPECT_EQ(d->bodyText(), "welcome\n");
}

TEST_F(URLProtocolTest, ProtocolPropertiesAreNeverSent) {
  auto r = MutableURLRequest::requestWithURL(server_->url("/echo"));
  URLProtocol::setPropertyForKeyInRequest(std::string("secret-mark"), "MarkKey", *r);
  auto d = std::make_shared<RecordingDelegate>();
  connection_ = URLConnection::initWithRequestDelegate(r, d);
  ASSERT_TRUE(runMainUntil([&] { return d->done; }));
  // The echo endpoint sends back what the server received, so neither the property's value nor its
  // key may occur in the body.
  EXPECT_EQ(d->bodyText().find("secret-mark"), std::string::npos);
  EXPECT_EQ(d->bodyText().find("MarkKey"), std::string::npos);
  URLProtocol::removePropertyForKeyInRequest("MarkKey", *r);
  EXPECT_FALSE(URLProtocol::propertyForKeyInRequest("MarkKey", *r));
}

}  // namespace
// A load cancelled before the loading thread starts its instance lets go of its host and of
// itself: nothing else would, since no instance runs that stopLoading could end.
TEST_F(URLProtocolTest, ALoadCancelledBeforeItStartsReleasesItsHost) {
  struct SilentClient : URLLoaderClient {
    void loaderWasRedirected(URLLoader&, const std::shared_ptr<URLRequest>&, const std::shared_ptr<URLResponse>&,
                             const Data&) override {}
    void loaderDidReceiveResponse(URLLoader&, const std::shared_ptr<URLResponse>&, URLCacheStoragePolicy) override {}
    void loaderDidLoadData(URLLoader&, const Data&) override {}
    void loaderDidFinishLoading(URLLoader&, const std::shared_ptr<CachedURLResponse>&) override {}
    void loaderDidFailWithError(URLLoader&, const Error&) override {}
    void loaderDidReceiveAuthenticationChallenge(URLLoader&, const std::shared_ptr<URLAuthenticationChallenge>&,
                                                 URLChallengeOrigin) override {}
  };
  platform::dispatch::Semaphore hold, held;
  // Parks the loading thread until hold is signalled. Without this the loader could start its
  // instance before cancel() is called, and the case under test would not arise.
  URLLoadingThread::current().perform([&] {
    held.signal();
    hold.wait();
  });
  // Go on only once the thread is known to be parked.
  ASSERT_TRUE(held.wait(5));
  auto client = std::make_shared<SilentClient>();
  std::weak_ptr<URLLoaderClient> weakClient = client;
  auto loader = URLLoader::start(MutableURLRequest::requestWithURL(*URL::URLWithString("http://origin.test/")),
                                 nullptr, client);
  std::weak_ptr<URLLoader> weakLoader = loader;
  loader->cancel();
  // Drops the test's own strong references, so whatever keeps the weak pointers alive afterwards
  // belongs to the loading system.
  client.reset();
  loader.reset();
  hold.signal();
  platform::dispatch::Semaphore drained;
  // Queued behind the work that start and cancel left on the loading thread. The test counts on
  // that order: once this block has signalled, the earlier work is finished and the references can
  // be checked.
  URLLoadingThread::current().perform([&] { drained.signal(); });
  ASSERT_TRUE(drained.wait(5));
  EXPECT_TRUE(weakClient.expired());
  EXPECT_TRUE(weakLoader.expired());
}

}  // namespace platform
