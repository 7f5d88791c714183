// Sessions against real HTTP(S) servers on loopback: the delegate's messages and their queue,
// completion handlers, suspend and cancel, redirects, challenges, the cache, bodies, cookies,
// time-outs, invalidation and the operations that go through the runtime table.
#include "platform/urlloading/URLSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Stream.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/urlloading/SessionTestSupport.h"
#include "platform/urlloading/URLError.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace platform {
namespace {

using testing_support::OriginServer;
using testing_support::TestPKI;
using testing_urlloading::RecordingSessionDelegate;
using testing_urlloading::runMainUntil;
using Events = std::vector<std::string>;

// The persistence of none means the credential serves one challenge and is not stored, so one case
// of a test cannot log in a later one.
std::shared_ptr<URLCredential> originCredential() {
  return URLCredential::credentialWithUserPasswordPersistence("user", "password", NSURLCredentialPersistenceNone);
}

// Each test gets a fresh device and a fresh server, so request counts, cookies and caches start
// anew. Tests that loop over cases share one server and one device between the cases, which is why
// some of them take a count first or set up their state in each round.
class URLSessionTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    server_ = std::make_unique<OriginServer>();
  }
  void TearDown() override {
    // The server was made after the device was set up and goes before the device is torn down, the
    // reverse order of SetUp.
    server_.reset();
    DeviceTest::TearDown();
  }

  std::shared_ptr<URLSession> session(const std::shared_ptr<URLSessionDelegate>& delegate,
                                      std::shared_ptr<URLSessionConfiguration> config = nullptr) {
    // A null configuration stands for the default one. The null queue passed below makes the
    // session create its own delegate queue, which is not the main queue.
    if (!config) config = URLSessionConfiguration::defaultSessionConfiguration();
    return URLSession::sessionWithConfigurationDelegateDelegateQueue(config, delegate, nullptr);
  }
  std::shared_ptr<MutableURLRequest> request(std::string_view path) {
    // The request is mutable so that a test can still set its method, header fields or body before
    // making a task from it.
    return MutableURLRequest::requestWithURL(server_->url(path));
  }
  // Loads the request as a data task of a session with the delegate, until it completes.
  std::shared_ptr<URLSessionDataTask> load(const std::shared_ptr<RecordingSessionDelegate>& d,
                                           const std::shared_ptr<URLRequest>& r,
                                           std::shared_ptr<URLSessionConfiguration> config = nullptr) {
    // The session is a local and the helper lets go of it on return. Only the task is handed back,
    // so callers read the outcome from the task and from the delegate they passed in.
    auto s = session(d, std::move(config));
    auto task = s->dataTaskWithRequest(r);
    task->resume();
    // A fatal assertion cannot be used in a function that returns a value, so a load that never
    // ends is only recorded here, and the caller goes on with a task that may be unfinished.
    EXPECT_TRUE(d->waitUntilDone()) << "the task did not complete";
    return task;
  }

  std::unique_ptr<OriginServer> server_;
};

TEST_F(URLSessionTest, DataTaskTellsItsDelegateOnTheDelegateQueue) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto s = session(d);
  auto r = request("/echo?a=1");
  r->setValueForHTTPHeaderField("yes", "X-Probe");
  auto task = s->dataTaskWithRequest(r);
  // A new task is suspended, and nothing is loaded until resume. The header was set before the
  // task was made.
  EXPECT_EQ(task->state(), NSURLSessionTaskStateSuspended);
  EXPECT_EQ(task->taskIdentifier(), 1u);
  // Identifiers count up from 1 within a session. This second task is made only to take number 2.
  // It is never resumed, so it adds no events to the list checked below.
  EXPECT_EQ(s->dataTaskWithRequest(r)->taskIdentifier(), 2u);
  task->resume();
  ASSERT_TRUE(d->waitUntilDone());
  // The list is compared as a whole, so it pins the order as well as the set of messages: the
  // response, the one piece of data, the question about caching, and then the end without an error
  // code.
  EXPECT_EQ(d->events(), (Events{"response 200", "data", "cache", "complete"}));
  // The delegate collects the queues its messages came on in a set. A set with this one element
  // means that no message strayed to another queue.
  EXPECT_EQ(d->queues(), std::set<OperationQueue*>{s->delegateQueue().get()});
  EXPECT_FALSE(s->delegateQueue()->isMainQueue());
  auto echo = OriginServer::parseEcho(d->body());
  EXPECT_EQ(echo["query"], "a=1");
  EXPECT_EQ(echo["header X-Probe"], "yes");
  EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
  // The first check reads the state after the wait, while this one reads what the delegate saw
  // inside the completion message. The task must already be completed when it tells its delegate
  // so.
  EXPECT_EQ(d->stateAtCompletion(), NSURLSessionTaskStateCompleted);
  ASSERT_TRUE(task->response());
  // Without a redirect the response, the original request and the request of the test all name the
  // same URL.
  EXPECT_EQ(task->response()->url(), r->url());
  EXPECT_EQ(task->originalRequest()->url(), r->url());
  EXPECT_FALSE(task->error());
}

TEST_F(URLSessionTest, AGivenQueueCarriesTheMessages) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto main = OperationQueue::mainQueue();
  auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(URLSessionConfiguration::defaultSessionConfiguration(),
                                                                    d, main);
  // The test keeps no reference to the task. The session, which stays in scope until the end of
  // the test, is enough to see the load through.
  s->dataTaskWithRequest(request("/echo"))->resume();
  ASSERT_TRUE(d->waitUntilDone());
  EXPECT_EQ(d->queues(), std::set<OperationQueue*>{main.get()});
}

TEST_F(URLSessionTest, OnlyAnsweredMessagesAreSent) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // The delegate claims to respond to this one selector, so the session has to settle redirects,
  // body progress, response and caching by itself instead of asking.
  d->onlyAnswered = std::set<std::string>{"URLSession:task:didCompleteWithError:"};
  auto r = request("/redirect?status=302");
  r->setHTTPMethod("POST");
  r->setHTTPBody(dataFromString("body"));
  load(d, r);
  // The redirect was followed unasked, and the challenge-free load told nothing else.
  EXPECT_EQ(d->events(), (Events{"complete"}));
  // A body was posted, yet no progress was told, because the delegate does not answer that
  // message.
  EXPECT_TRUE(d->sentTotals().empty());
  // The event list cannot show the redirect, so the server's own count is the evidence that it was
  // followed, exactly once.
  EXPECT_EQ(server_->requestCount("/echo"), 1);
}

// With a completion handler the response, the data and the end go to the handler, on the
// delegate queue; the delegate still hears redirects.
TEST_F(URLSessionTest, CompletionHandlerGetsTheResult) {
  // The handler fills this on the delegate queue while the test reads it from its own thread,
  // hence the mutex. It is held by shared pointer, so a handler that runs after the wait has given
  // up still writes to live memory.
  struct Result {
    std::mutex mutex;
    std::optional<Data> data;
    std::shared_ptr<URLResponse> response;
    std::optional<Error> error;
    OperationQueue* queue = nullptr;
    bool done = false;
  };
  // Starts a load with a completion handler and waits for it. Since done is set and read under the
  // same mutex as the other fields, a caller that gets the result after a successful wait sees all
  // of them filled.
  auto run = [&](const std::shared_ptr<URLSession>& s, const URL& url) {
    auto result = std::make_shared<Result>();
    s->dataTaskWithURL(url, [result](std::optional<Data> data, std::shared_ptr<URLResponse> response,
                                     std::optional<Error> error) {
       std::scoped_lock lock(result->mutex);
       result->data = std::move(data);
       result->response = std::move(response);
       result->error = std::move(error);
       // The queue is kept as a bare pointer because it is only compared with the session's queue
       // and never used through it.
       result->queue = OperationQueue::currentQueue().get();
       result->done = true;
     })->resume();
    EXPECT_TRUE(runMainUntil([&] {
      std::scoped_lock lock(result->mutex);
      return result->done;
    }));
    return result;
  };

  auto d = std::make_shared<RecordingSessionDelegate>();
  auto s = session(d);
  // The target is percent-encoded so that its question mark does not end up in the outer query:
  // /echo%3Fx%3D1 decodes to /echo?x=1, and the echoed query is therefore x=1.
  auto ok = run(s, server_->url("/redirect?status=302&to=/echo%3Fx%3D1"));
  ASSERT_TRUE(ok->data);
  EXPECT_EQ(OriginServer::parseEcho(*ok->data)["query"], "x=1");
  EXPECT_EQ(std::dynamic_pointer_cast<HTTPURLResponse>(ok->response)->statusCode(), 200);
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->queue, s->delegateQueue().get());
  // The redirect is the only event: response, data and completion went to the handler and were not
  // told to the delegate a second time.
  EXPECT_EQ(d->events(), (Events{"redirect 302 -> " + server_->url("/echo?x=1").absoluteString()}));

  // The top-level name test is reserved and has no hosts, so the lookup fails wherever the test
  // runs. A failed load gives the handler an error and no data, rather than empty data.
  auto failed = run(URLSession::sharedSession(), *URL::URLWithString("http://nowhere.test/"));
  EXPECT_FALSE(failed->data);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, NSURLErrorCannotFindHost);
  EXPECT_EQ(failed->queue, URLSession::sharedSession()->delegateQueue().get());
}

TEST_F(URLSessionTest, NothingReachesTheDelegateWhileSuspended) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // Suspending before the handler is called means that the task is already suspended when the load
  // is allowed to go on, so the data that follows has to be held back.
  d->onResponse = [](URLSessionDataTask& t, const URLSessionResponseCompletionHandler& handler) {
    t.suspend();
    handler(NSURLSessionResponseAllow);
  };
  auto s = session(d);
  auto task = s->dataTaskWithRequest(request("/echo"));
  task->resume();
  ASSERT_TRUE(runMainUntil([&] { return !d->events().empty(); }));
  // The whole body has arrived by now, but stays with the task.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The messages do not come on the main queue, so a sleeping test thread would not stop them. If
  // the list still has one entry after the pause, it is the suspension that holds the rest.
  EXPECT_EQ(d->events(), (Events{"response 200"}));
  EXPECT_EQ(task->state(), NSURLSessionTaskStateSuspended);
  task->resume();
  ASSERT_TRUE(d->waitUntilDone());
  // One resume releases what was held, in the same order as in a load that was never suspended,
  // and the body is complete.
  EXPECT_EQ(d->events(), (Events{"response 200", "data", "cache", "complete"}));
  EXPECT_EQ(OriginServer::parseEcho(d->body())["path"], "/echo");
}

TEST_F(URLSessionTest, CancelEndsTheTaskWithCancelled) {
  // resume tells whether the task is started at all, and cancelFromTest whether the test cancels
  // it. The last two cases cancel from inside the delegate instead. Where onResponse is left out
  // it is an empty function.
  struct Case {
    const char* name;
    bool resume;
    bool cancelFromTest;
    std::function<void(URLSessionDataTask&, const URLSessionResponseCompletionHandler&)> onResponse;
  };
  const Case cases[] = {
      {"while loading", true, true},
      {"never resumed", false, true},
      {"inside didReceiveResponse", true, false,
       [](URLSessionDataTask& t, const URLSessionResponseCompletionHandler& handler) {
         // The task is cancelled first and then told to go on. The later answer must not revive
         // it, so this case expects the same end as the others.
         t.cancel();
         handler(NSURLSessionResponseAllow);
       }},
      {"by the response disposition", true, false,
       [](URLSessionDataTask&, const URLSessionResponseCompletionHandler& handler) { handler(NSURLSessionResponseCancel); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<RecordingSessionDelegate>();
    d->onResponse = c.onResponse;
    // The slow path leaves time for the cancel to come before the load could end by itself, which
    // would give a plain "complete".
    auto task = session(d)->dataTaskWithRequest(request("/slow?ms=2000"));
    if (c.resume) task->resume();
    if (c.cancelFromTest) {
      task->cancel();
      // cancel only moves the task to canceling. It becomes completed with the completion message,
      // as the checks after the wait show. This holds for a task that was never resumed too, which
      // still tells its delegate about its end.
      EXPECT_EQ(task->state(), NSURLSessionTaskStateCanceling);
    }
    ASSERT_TRUE(d->waitUntilDone());
    auto events = d->events();
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, because the cases that cancel inside the delegate have a
    // response event before it. The -999 is the code of NSURLErrorCancelled, checked by name on
    // the task below.
    EXPECT_EQ(events.back(), "complete -999");
    EXPECT_EQ(std::count(events.begin(), events.end(), "data"), 0);
    EXPECT_EQ(d->stateAtCompletion(), NSURLSessionTaskStateCompleted);
    EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code, NSURLErrorCancelled);
  }
}

TEST_F(URLSessionTest, RedirectsAreFollowedChangedOrDeclined) {
  struct Case {
    const char* name;
    // Receives the request the session proposes and returns the one to load: the same, another, or
    // null to decline the redirect.
    std::function<std::shared_ptr<URLRequest>(const std::shared_ptr<URLRequest>&)> answer;
    int status;
    std::string path;  // echoed, or empty for the declined redirect
    std::string query;
  };
  const Case cases[] = {
      {"follow", [](const std::shared_ptr<URLRequest>& r) { return r; }, 200, "/echo", ""},
      {"change",
       [this](const std::shared_ptr<URLRequest>&) -> std::shared_ptr<URLRequest> {
         return request("/echo?changed=1");
       },
       200, "/echo", "changed=1"},
      {"decline", [](const std::shared_ptr<URLRequest>&) { return nullptr; }, 302, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<RecordingSessionDelegate>();
    // Capturing the case by reference works because the table outlives the load, which has ended
    // when load returns.
    d->onRedirect = [&c](const std::shared_ptr<URLRequest>& r, const URLSessionRedirectCompletionHandler& handler) {
      handler(c.answer(r));
    };
    // The count runs on over the cases, since they share a server. When the declined case starts,
    // the two before it have each reached /echo once, so it has to be compared with 2 and not with
    // 0.
    int echoed = server_->requestCount("/echo");
    auto task = load(d, request("/redirect?status=302"));
    auto events = d->events();
    ASSERT_GE(events.size(), 2u);
    // The event names the target the server asked for. It is /echo in the changed case as well,
    // because it records the proposal and not the delegate's answer.
    EXPECT_EQ(events[0], "redirect 302 -> " + server_->url("/echo").absoluteString());
    EXPECT_EQ(events.back(), "complete");
    EXPECT_EQ(d->status(), c.status);
    if (c.path.empty()) {
      // Declining is not an error: the 302 itself becomes the response, its body is delivered as
      // data, and the task keeps the request it started with.
      EXPECT_EQ(d->bodyText(), "redirecting\n");
      EXPECT_EQ(server_->requestCount("/echo"), echoed);
      EXPECT_EQ(task->currentRequest()->url(), server_->url("/redirect?status=302"));
    } else {
      auto echo = OriginServer::parseEcho(d->body());
      EXPECT_EQ(echo["path"], c.path);
      EXPECT_EQ(echo["query"], c.query);
      // After a followed or replaced redirect the current request has moved on to the URL that
      // answered.
      EXPECT_EQ(task->currentRequest()->url(), task->response()->url());
    }
  }
}

TEST_F(URLSessionTest, ChallengesOfTheBuiltInLoader) {
  struct Case {
    const char* name;
    URLSessionAuthChallengeDisposition disposition;
    bool credential;
    std::string last;
    // A cancelled challenge leaves the status at 0, since the load ends before any response is
    // told to the delegate. With default handling and no credential, the 401 is delivered as an
    // ordinary response and the task completes without an error.
    int status;
  };
  const Case cases[] = {
      {"credential", NSURLSessionAuthChallengeUseCredential, true, "complete", 200},
      {"default handling shows the 401", NSURLSessionAuthChallengePerformDefaultHandling, false, "complete", 401},
      {"cancel", NSURLSessionAuthChallengeCancelAuthenticationChallenge, false, "complete -999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<RecordingSessionDelegate>();
    d->onChallenge = [&c](const std::shared_ptr<URLAuthenticationChallenge>&,
                          const URLSessionChallengeCompletionHandler& handler) {
      // A null credential goes with the two dispositions that do not use one.
      handler(c.disposition, c.credential ? originCredential() : nullptr);
    };
    load(d, request("/basic"));
    auto events = d->events();
    ASSERT_FALSE(events.empty());
    // Basic is not a connection-level method: the task-level message takes it.
    EXPECT_EQ(events[0], "challenge task NSURLAuthenticationMethodHTTPBasic");
    EXPECT_EQ(events.back(), c.last);
    EXPECT_EQ(d->status(), c.status);
  }
}

TEST_F(URLSessionTest, ChallengesWithoutAnAnsweringDelegateGetDefaultHandling) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // Both the session-level and the task-level message are withdrawn. With only one of them missing
  // the challenge could still be put to the delegate through the other.
  d->notAnswered = {"URLSession:didReceiveChallenge:completionHandler:",
                    "URLSession:task:didReceiveChallenge:completionHandler:"};
  load(d, request("/basic"));
  // This is the same outcome as when a delegate answers with default handling: the 401 is shown
  // and the load does not fail.
  EXPECT_EQ(d->status(), 401);
  EXPECT_TRUE(d->challenges().empty());
}

class URLSessionTLSTest : public URLSessionTest {
 protected:
  void SetUp() override {
    // The set-up of the device is called directly, passing over the one of URLSessionTest, which
    // would start a plain HTTP server first. TearDown is inherited and stops this server in the
    // same way.
    DeviceTest::SetUp();
    OriginServer::Options o;
    o.tls = testing_support::TLSIdentity::fromTestCertificate(TestPKI::origin("origin.test"));
    server_ = std::make_unique<OriginServer>(o);
  }
};

TEST_F(URLSessionTLSTest, ServerTrustGoesToTheSessionLevelFirst) {
  // With the test root installed, the server's certificate passes the evaluation. The delegates
  // here set no challenge answer of their own, and the loads still end with 200.
  security::DeviceTrustStore::current().add(TestPKI::root().certificate());
  auto both = std::make_shared<RecordingSessionDelegate>();
  load(both, request("/echo"));
  EXPECT_EQ(both->status(), 200);
  EXPECT_EQ(both->events()[0], "challenge session NSURLAuthenticationMethodServerTrust");

  auto taskLevel = std::make_shared<RecordingSessionDelegate>();
  // Only the session-level message is withdrawn, so the same challenge now falls to the task
  // level. In the first half both were available and the session level got it.
  taskLevel->notAnswered = {"URLSession:didReceiveChallenge:completionHandler:"};
  load(taskLevel, request("/echo"));
  EXPECT_EQ(taskLevel->status(), 200);
  EXPECT_EQ(taskLevel->events()[0], "challenge task NSURLAuthenticationMethodServerTrust");
}

TEST_F(URLSessionTLSTest, ServerTrustAnswers) {
  struct Case {
    const char* name;
    bool rootInstalled;
    URLSessionAuthChallengeDisposition disposition;
    bool trustCredential;
    std::string last;
  };
  // The delegate records a failed end as "complete" followed by the code, so the expected text is
  // built from the constant.
  const std::string untrusted = "complete " + std::to_string(NSURLErrorServerCertificateUntrusted);
  const Case cases[] = {
      {"default with the root", true, NSURLSessionAuthChallengePerformDefaultHandling, false, "complete"},
      {"default without the root", false, NSURLSessionAuthChallengePerformDefaultHandling, false, untrusted},
      {"credential for the trust", false, NSURLSessionAuthChallengeUseCredential, true, "complete"},
      {"cancel", true, NSURLSessionAuthChallengeCancelAuthenticationChallenge, false, "complete -999"},
  };
  auto& store = security::DeviceTrustStore::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store outlives a round of the loop, so each case sets the root explicitly either way.
    // Without the removal the second case would still find the root added by the first and
    // complete without an error.
    if (c.rootInstalled) {
      store.add(TestPKI::root().certificate());
    } else {
      store.remove(*TestPKI::root().certificate());
    }
    auto d = std::make_shared<RecordingSessionDelegate>();
    d->onChallenge = [&c](const std::shared_ptr<URLAuthenticationChallenge>& ch,
                          const URLSessionChallengeCompletionHandler& handler) {
      // The credential is made from the trust object of this very challenge. It lets the load
      // complete although the root is absent from the store, which shows that the delegate's
      // answer overrides the evaluation.
      handler(c.disposition,
              c.trustCredential ? URLCredential::credentialForTrust(ch->protectionSpace()->serverTrust()) : nullptr);
    };
    load(d, request("/echo"));
    EXPECT_EQ(d->events().back(), c.last);
  }
}

// The cache of an ephemeral configuration is its own: what the delegate lets through is kept
// there, and never in the device's cache.
TEST_F(URLSessionTest, WillCacheResponseDecidesWhatTheSessionsCacheKeeps) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    // The cache is taken from the configuration before the session is made. The session works with
    // its own copy of the configuration, but the copy refers to this same cache, so the stored
    // response can be looked up here afterwards.
    auto cache = config->urlCache();
    ASSERT_TRUE(cache);
    EXPECT_NE(cache, URLCache::sharedURLCache());
    // Two ephemeral configurations do not share a cache with each other either.
    EXPECT_NE(cache, URLSessionConfiguration::ephemeralSessionConfiguration()->urlCache());
    auto d = std::make_shared<RecordingSessionDelegate>();
    d->onWillCache = [keep](const std::shared_ptr<CachedURLResponse>& proposed,
                            const URLSessionCacheCompletionHandler& handler) {
      EXPECT_FALSE(proposed->data().empty());
      // Passing null to the handler means that nothing is stored.
      handler(keep ? proposed : nullptr);
    };
    // The flag becomes part of the URL, as cached=1 and then cached=0, so the two rounds ask for
    // different resources.
    auto r = request("/echo?cached=" + std::to_string(keep));
    load(d, r, config);
    // The question about caching is asked in both rounds. Only the answer differs, and the task
    // completes the same way.
    EXPECT_EQ(d->events(), (Events{"response 200", "data", "cache", "complete"}));
    auto stored = cache->cachedResponseForRequest(*r);
    EXPECT_EQ(stored != nullptr, keep);
    if (stored) {
      EXPECT_EQ(stored->data(), d->body());
    }
    EXPECT_FALSE(URLCache::sharedURLCache()->cachedResponseForRequest(*r));
  }
}

TEST_F(URLSessionTest, BodyProgressAndReplayedStreams) {
  auto sent = std::make_shared<RecordingSessionDelegate>();
  auto post = request("/echo");
  post->setHTTPMethod("POST");
  post->setHTTPBody(dataFromString("twelve bytes"));
  load(sent, post);
  ASSERT_FALSE(sent->sentTotals().empty());
  // The totals are running sums, so the last one is the length of the whole body: "twelve bytes"
  // has 12 characters.
  EXPECT_EQ(sent->sentTotals().back(), 12);

  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    auto d = std::make_shared<RecordingSessionDelegate>();
    // Without this hook the delegate still gets the message, as the event check below shows, but
    // it has no stream to offer.
    if (answer) {
      d->onNeedNewBodyStream = [](const URLSessionBodyStreamCompletionHandler& handler) {
        handler(InputStream::inputStreamWithData(dataFromString("abcdef")));
      };
    }
    // A 307 keeps the method and the body, so the body must be sent a second time. A stream can be
    // read only once, which is why the session has to ask for a new one.
    auto r = request("/redirect?status=307");
    r->setHTTPMethod("POST");
    r->setHTTPBodyStream(InputStream::inputStreamWithData(dataFromString("abc")));
    load(d, r);
    auto events = d->events();
    EXPECT_NE(std::find(events.begin(), events.end(), "need body stream"), events.end());
    if (answer) {
      auto echo = OriginServer::parseEcho(d->body());
      EXPECT_EQ(echo["method"], "POST");
      // The first stream held 3 bytes and the new one holds 6, so a length of 6 proves that the
      // second request carried the new stream.
      EXPECT_EQ(echo["body-length"], "6");
    } else {
      // With no new stream the redirect cannot be carried out, and the task fails instead of
      // sending an empty body.
      EXPECT_EQ(events.back(), "complete " + std::to_string(NSURLErrorRequestBodyStreamExhausted));
    }
  }
}

TEST_F(URLSessionTest, CookieSettingsOfTheConfiguration) {
  auto shared = HTTPCookieStorage::sharedHTTPCookieStorage();
  // Makes two loads, each in a session of its own: the first lets the server set a=1, the second
  // reports what was sent back. As the sessions share only the configuration, a cookie can pass
  // between them only through the storage it refers to.
  auto cookieOf = [&](const std::shared_ptr<URLSessionConfiguration>& config) {
    load(std::make_shared<RecordingSessionDelegate>(), request("/cookie?set=a%3D1"), config);
    auto d = std::make_shared<RecordingSessionDelegate>();
    load(d, request("/echo"), config);
    auto echo = OriginServer::parseEcho(d->body());
    // The count is asked first so that a request without cookies gives "none" and not an empty
    // string.
    return echo.count("header Cookie") ? echo["header Cookie"] : std::string("none");
  };

  auto off = URLSessionConfiguration::defaultSessionConfiguration();
  off->setHTTPShouldSetCookies(false);
  EXPECT_EQ(cookieOf(off), "none");
  auto never = URLSessionConfiguration::defaultSessionConfiguration();
  never->setHTTPCookieAcceptPolicy(NSHTTPCookieAcceptPolicyNever);
  EXPECT_EQ(cookieOf(never), "none");
  // The shared storage must still be empty after both loads. The order of the cases matters: the
  // default configuration comes last because it is the one that fills this storage.
  EXPECT_TRUE(shared->cookies().empty());

  auto ephemeral = URLSessionConfiguration::ephemeralSessionConfiguration();
  EXPECT_EQ(cookieOf(ephemeral), "a=1");
  EXPECT_TRUE(shared->cookies().empty()) << "an ephemeral session keeps its cookies to itself";
  EXPECT_EQ(ephemeral->cookieStorage()->cookies().size(), 1u);

  EXPECT_EQ(cookieOf(URLSessionConfiguration::defaultSessionConfiguration()), "a=1");
  EXPECT_EQ(shared->cookies().size(), 1u);
}

TEST_F(URLSessionTest, TimeOutsOfTheConfiguration) {
  auto idle = URLSessionConfiguration::defaultSessionConfiguration();
  idle->setTimeoutIntervalForRequest(1.0);
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto task = load(d, request("/stall?ms=3000"), idle);
  // The configuration's interval is applied to the request the task works with, while the original
  // request stays as the caller made it.
  EXPECT_EQ(task->currentRequest()->timeoutInterval(), 1.0);
  EXPECT_EQ(task->originalRequest()->timeoutInterval(), kURLRequestDefaultTimeoutInterval);
  // The server stalls for 3 seconds and the limit is 1, so the time-out comes first.
  EXPECT_EQ(d->events().back(), "complete " + std::to_string(NSURLErrorTimedOut));

  // The resource time-out follows the device's clock.
  auto whole = URLSessionConfiguration::defaultSessionConfiguration();
  whole->setTimeoutIntervalForResource(30);
  auto slow = std::make_shared<RecordingSessionDelegate>();
  session(slow, whole)->dataTaskWithRequest(request("/stall?ms=4000"))->resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shows that the task is still waiting before the clock is moved, so that the end seen below is
  // caused by the clock.
  EXPECT_FALSE(slow->done());
  // Moving the clock 31 seconds passes the limit of 30 at once, without the test having to wait
  // that long.
  Clock::advance(31);
  ASSERT_TRUE(runMainUntil([&] { return slow->done(); }, 3));
  EXPECT_EQ(slow->events().back(), "complete " + std::to_string(NSURLErrorTimedOut));
}

TEST_F(URLSessionTest, ConfigurationCachePolicyAppliesToRequestsWithoutOne) {
  auto config = URLSessionConfiguration::defaultSessionConfiguration();
  config->setRequestCachePolicy(NSURLRequestReloadIgnoringLocalCacheData);
  // A session may be made without a delegate. The task is never resumed, since only the request it
  // was given matters here.
  auto s = session(nullptr, config);
  EXPECT_EQ(s->dataTaskWithRequest(request("/echo"))->currentRequest()->cachePolicy(),
            NSURLRequestReloadIgnoringLocalCacheData);
  // The change comes after the session was made and must not reach it.
  config->setRequestCachePolicy(NSURLRequestUseProtocolCachePolicy);
  EXPECT_EQ(s->configuration()->requestCachePolicy(), NSURLRequestReloadIgnoringLocalCacheData)
      << "the session keeps its own copy";
}

TEST_F(URLSessionTest, InvalidationLetsTheDelegateGo) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    auto d = std::make_shared<RecordingSessionDelegate>();
    std::weak_ptr<RecordingSessionDelegate> weak = d;
    auto s = session(d);
    s->dataTaskWithRequest(request("/slow?ms=300"))->resume();
    if (cancel) {
      s->invalidateAndCancel();
    } else {
      s->finishTasksAndInvalidate();
    }
    // Invalidation takes effect at once for new tasks, even while the first one is still loading.
    // The call raises an exception instead of returning a null task.
    try {
      s->dataTaskWithRequest(request("/echo"));
      ADD_FAILURE() << "a task was made in an invalidated session";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSGenericException");
    }
    ASSERT_TRUE(runMainUntil([&] { return d->invalid(); }));
    auto events = d->events();
    EXPECT_EQ(events.back(), "invalid");
    // The completion of the last task comes directly before the invalidation message.
    // finishTasksAndInvalidate lets the running task end normally, while invalidateAndCancel ends
    // it with -999.
    EXPECT_EQ(events[events.size() - 2], cancel ? "complete -999" : "complete");
    // This drops the test's own reference. Anything that still keeps the delegate alive afterwards
    // is held elsewhere, and the session itself is deliberately still in scope.
    d.reset();
    ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }, 5)) << "the session still holds its delegate";
    EXPECT_FALSE(s->delegate());
  }
  // The shared session cannot be invalidated.
  URLSession::sharedSession()->invalidateAndCancel();
  EXPECT_TRUE(URLSession::sharedSession()->dataTaskWithRequest(request("/echo")));
}

// A device going away ends the loads of its sessions, even those that wait for an answer
// that never comes, and lets go of their delegates.
TEST_F(URLSessionTest, DeviceShutdownLetsEverythingGo) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // The handler is dropped without being called, so the load stays waiting for a disposition.
  d->onResponse = [](URLSessionDataTask&, const URLSessionResponseCompletionHandler&) {};
  std::weak_ptr<RecordingSessionDelegate> weak = d;
  std::weak_ptr<URLSessionTask> weakTask;
  {
    auto s = session(d);
    auto task = s->dataTaskWithRequest(request("/big?size=1000000"));
    weakTask = task;
    task->resume();
    // Waiting for the first event makes sure the load has reached the unanswered question before
    // the session and the task go out of scope.
    ASSERT_TRUE(runMainUntil([&] { return !d->events().empty(); }));
  }
  d.reset();
  device::Device::current().shutdown();
  // There is no further waiting here: the delegate and the task must be gone by the time shutdown
  // returns.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(weakTask.expired());
}

// ---- The operations in the runtime table ----

// Exchanges two operations of a class for the length of a scope.
class ScopedExchange {
 public:
  ScopedExchange(const std::shared_ptr<runtime::Class>& cls, std::string a, std::string b)
      : cls_(cls), a_(std::move(a)), b_(std::move(b)) {
    // The exchange returns something that tests true only when it fails, so false is the good
    // result.
    EXPECT_FALSE(runtime::exchangeImplementations(*cls_, a_, b_));
  }
  // Exchanging the same pair again puts both back, so the replacement ends with the scope even
  // when the test leaves it early.
  ~ScopedExchange() { EXPECT_FALSE(runtime::exchangeImplementations(*cls_, a_, b_)); }

 private:
  std::shared_ptr<runtime::Class> cls_;
  std::string a_, b_;
};

TEST_F(URLSessionTest, FactoriesAndTheProtocolClassSetterGoThroughTheTable) {
  auto config = URLSessionConfiguration::runtimeClass();
  auto marker = runtime::Class::define("SessionTestMarkerClass");
  config->metaclass()->setMethod<URLSessionConfiguration::FactorySig>("testDefaultSessionConfiguration", [config] {
    // This looks like endless recursion but is not: while the exchange is in force, the test name
    // leads to the original implementation. Calling it without the exchange would call this
    // function again.
    auto made = runtime::invoke<URLSessionConfiguration::FactorySig>(*config->metaclass(), "testDefaultSessionConfiguration");
    made->setTimeoutIntervalForRequest(7);
    return made;
  });
  config->metaclass()->setMethod<URLSessionConfiguration::BackgroundFactorySig>(
      "testBackgroundSessionConfiguration:", [](const std::string&) { return nullptr; });
  config->setMethod<URLSessionConfiguration::SetProtocolClassesSig>(
      "testSetProtocolClasses:", [config, marker](URLSessionConfiguration& self, const std::vector<std::shared_ptr<runtime::Class>>& classes) {
        auto withMarker = classes;
        // The marker goes in front of the caller's classes, on a copy, since the list is passed as
        // const.
        withMarker.insert(withMarker.begin(), marker);
        runtime::invoke<URLSessionConfiguration::SetProtocolClassesSig>(*config, "testSetProtocolClasses:", self, withMarker);
      });
  {
    // The two factories are class methods and live in the metaclass, whereas setProtocolClasses:
    // is an instance method and is exchanged in the class itself.
    ScopedExchange a(config->metaclass(), "defaultSessionConfiguration", "testDefaultSessionConfiguration");
    ScopedExchange b(config->metaclass(), "backgroundSessionConfigurationWithIdentifier:", "testBackgroundSessionConfiguration:");
    ScopedExchange c(config, "setProtocolClasses:", "testSetProtocolClasses:");
    auto made = URLSessionConfiguration::defaultSessionConfiguration();
    EXPECT_EQ(made->timeoutIntervalForRequest(), 7);
    EXPECT_FALSE(URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("id"));
    // The factory with the shorter name is not exchanged and still returns a configuration, so it
    // must not be routed through the replaced entry.
    EXPECT_TRUE(URLSessionConfiguration::backgroundSessionConfiguration("id"));
    made->setProtocolClasses({});
    // The host sets an empty list and the replacement adds the marker, leaving just the marker.
    EXPECT_EQ(made->protocolClasses(), std::vector<std::shared_ptr<runtime::Class>>{marker});
  }
  auto restored = URLSessionConfiguration::defaultSessionConfiguration();
  // Once the scope has ended, the default interval and the empty list are back, so the exchanges
  // have been undone.
  EXPECT_EQ(restored->timeoutIntervalForRequest(), kURLRequestDefaultTimeoutInterval);
  restored->setProtocolClasses({});
  EXPECT_TRUE(restored->protocolClasses().empty());
}

// A stand-in for a delegate proxy: wraps whatever the host gives, a missing delegate included.
class WrappingDelegate : public URLSessionDelegate {
 public:
  explicit WrappingDelegate(std::shared_ptr<URLSessionDelegate> inner) : inner_(std::move(inner)) {}
  // Only the two messages forwarded below are ever claimed, and only if there is an inner delegate
  // that answers them. The forwarding methods use the inner delegate without a check and rely on
  // this.
  bool respondsToSelector(std::string_view s) const override {
    return (s == "URLSession:dataTask:didReceiveData:" || s == "URLSession:task:didCompleteWithError:") && inner_ &&
           inner_->respondsToSelector(s);
  }
  // Answers for itself and for what it wraps, so code that looks for the host's class still finds
  // it.
  bool isKindOfClass(std::string_view name) const override {
    return name == "WrappingDelegate" || (inner_ && inner_->isKindOfClass(name));
  }
  void URLSessionDataTaskDidReceiveData(URLSession& s, const std::shared_ptr<URLSessionDataTask>& t, const Data& d) override {
    inner_->URLSessionDataTaskDidReceiveData(s, t, d);
  }
  void URLSessionTaskDidCompleteWithError(URLSession& s, const std::shared_ptr<URLSessionTask>& t,
                                          const std::optional<Error>& e) override {
    inner_->URLSessionTaskDidCompleteWithError(s, t, e);
  }
  std::shared_ptr<URLSessionDelegate> inner_;
};

TEST_F(URLSessionTest, SessionFactoryAndRequestInitializerGoThroughTheTable) {
  auto sessionClass = URLSession::runtimeClass();
  sessionClass->metaclass()->setMethod<URLSession::FactorySig>(
      "testSessionWithConfiguration:delegate:delegateQueue:",
      [sessionClass](const std::shared_ptr<URLSessionConfiguration>& c, const std::shared_ptr<URLSessionDelegate>& d,
                     const std::shared_ptr<OperationQueue>& q) {
        // During the exchange this name leads to the original factory, which now receives the
        // wrapper in place of the host's delegate.
        return runtime::invoke<URLSession::FactorySig>(*sessionClass->metaclass(),
                                                       "testSessionWithConfiguration:delegate:delegateQueue:", c,
                                                       std::make_shared<WrappingDelegate>(d), q);
      });
  auto requestClass = URLRequest::runtimeClass();
  requestClass->setMethod<URLRequest::InitSig>(
      "testInitWithURL:cachePolicy:timeoutInterval:",
      [requestClass](const std::shared_ptr<URLRequest>& self, const URL& url, URLRequestCachePolicy p, double t) {
        auto made = runtime::invoke<URLRequest::InitSig>(*requestClass, "testInitWithURL:cachePolicy:timeoutInterval:", self,
                                                         url, p, t);
        // The stamp is set on a mutable copy, and an immutable copy of that is returned. The
        // initializer thus gives back another object than the one it was called on, and the caller
        // has to use the returned one.
        auto m = made->mutableCopy();
        m->setValueForHTTPHeaderField("stamped", "X-Test-Mapping");
        return std::shared_ptr<URLRequest>(m->copy());
      });
  ScopedExchange a(sessionClass->metaclass(), "sessionWithConfiguration:delegate:delegateQueue:",
                   "testSessionWithConfiguration:delegate:delegateQueue:");
  ScopedExchange b(requestClass, "initWithURL:cachePolicy:timeoutInterval:", "testInitWithURL:cachePolicy:timeoutInterval:");

  auto host = std::make_shared<RecordingSessionDelegate>();
  auto s = session(host);
  ASSERT_TRUE(s->delegate());
  EXPECT_TRUE(s->delegate()->isKindOfClass("WrappingDelegate"));
  // The wrapper reports the host's class as well, which shows that the host's delegate is inside
  // it.
  EXPECT_TRUE(s->delegate()->isKindOfClass("RecordingSessionDelegate"));
  EXPECT_TRUE(URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration())
                  ->delegate()
                  ->isKindOfClass("WrappingDelegate"))
      << "a session without a delegate is made through the same entry";

  // Making a task from a URL builds the request inside the library, so the stamp shows that this
  // path also goes through the exchanged initializer.
  auto task = s->dataTaskWithURL(server_->url("/echo"));
  EXPECT_EQ(task->currentRequest()->valueForHTTPHeaderField("X-Test-Mapping"), "stamped");
  task->resume();
  ASSERT_TRUE(host->waitUntilDone());
  // The host hears data and completion through the wrapper, and the echo shows that the stamp was
  // really sent.
  EXPECT_EQ(OriginServer::parseEcho(host->body())["header X-Test-Mapping"], "stamped");
}

}  // namespace
}  // namespace platform
