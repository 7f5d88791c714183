// Connections against real HTTP servers on loopback: the delegate's sequence, redirects,
// authentication, cookies, the cache, time-outs and the failure codes.
#include "platform/urlloading/URLConnection.h"

#include <gtest/gtest.h>

#include "platform/foundation/Stream.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/HTTPTransport.h"
#include "platform/urlloading/HostTable.h"
#include "platform/urlloading/URLCache.h"
#include "platform/urlloading/URLError.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace platform {
namespace {

using testing_support::OriginServer;
using testing_urlloading::RecordingDelegate;
using testing_urlloading::runMainUntil;

// Gives each test its own plain HTTP server and one connection slot. load() covers loads that run
// to an end; tests that cancel, or that choose the run loop mode, create the connection
// themselves.
class URLConnectionTest : public testing_support::DeviceTest {
 protected:
  // The device is set up before the server, and TearDown goes the opposite way: connection,
  // server, device.
  void SetUp() override {
    DeviceTest::SetUp();
    server_ = std::make_unique<OriginServer>();
  }
  void TearDown() override {
    connection_.reset();
    server_.reset();
    DeviceTest::TearDown();
  }

  // Pass a delegate when the test needs its hooks; otherwise a fresh one is made. Returns once
  // `done` is set, which both a finish and a failure bring about. A cancelled load sets it in
  // neither way, so it would only run into the wait's limit.
  std::shared_ptr<RecordingDelegate> load(const std::shared_ptr<URLRequest>& request,
                                          std::shared_ptr<RecordingDelegate> d = nullptr) {
    if (!d) d = std::make_shared<RecordingDelegate>();
    connection_ = URLConnection::initWithRequestDelegate(request, d);
    EXPECT_TRUE(runMainUntil([&] { return d->done; })) << "the load did not end";
    return d;
  }
  // Returns the mutable type so that a test can set the method, body, headers or time-out before
  // loading.
  std::shared_ptr<MutableURLRequest> request(std::string_view path) {
    return MutableURLRequest::requestWithURL(server_->url(path));
  }

  std::unique_ptr<OriginServer> server_;
  std::shared_ptr<URLConnection> connection_;
};

TEST_F(URLConnectionTest, GetDeliversTheSequenceOnTheMainThread) {
  auto r = request("/echo?a=1");
  r->setValueForHTTPHeaderField("yes", "X-Probe");
  auto d = load(r);
  // Compares the whole list, so an extra, missing or misplaced callback fails. The "send" event
  // comes first even though nothing was redirected.
  EXPECT_EQ(d->events, (std::vector<std::string>{"send " + r->url().absoluteString(), "response 200", "data", "cache", "finish"}));
  // A set holding just this thread's id proves that no recorded callback ran anywhere else.
  EXPECT_EQ(d->threads, std::set<std::thread::id>{std::this_thread::get_id()});
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["query"], "a=1");
  EXPECT_EQ(echo["header X-Probe"], "yes");
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(d->response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->url(), r->url());
  EXPECT_EQ(http->MIMEType(), "text/plain");
  // Asked for in lower case, since HTTP field names do not depend on case.
  EXPECT_EQ(http->valueForHTTPHeaderField("content-type"), "text/plain");
}

TEST_F(URLConnectionTest, HostHeaderIsSentAsSetAndBodyArrives) {
  auto r = request("/echo");
  r->setValueForHTTPHeaderField("elsewhere.test", "Host");
  r->setHTTPMethod("PUT");
  r->setHTTPBody(dataFromString("twelve bytes"));
  auto d = load(r);
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["header Host"], "elsewhere.test");
  // A second request without the override shows the usual value, taken from the URL's host. `d`
  // and `echo` still hold the first load's results.
  EXPECT_EQ(OriginServer::parseEcho(load(request("/echo"))->body)["header Host"], "origin.test");
  EXPECT_EQ(echo["method"], "PUT");
  // "twelve bytes" is 12 bytes long, and the last upload total must reach the same number.
  EXPECT_EQ(echo["body-length"], "12");
  // Stops the test here if no progress was reported, because back() on an empty vector is
  // undefined.
  ASSERT_FALSE(d->uploadTotals.empty());
  EXPECT_EQ(d->uploadTotals.back(), 12);
}

// An HTTP error status is still a complete answer: the load ends with "finish", and the status has
// to be read from the response.
TEST_F(URLConnectionTest, ErrorStatusesAreResponsesNotFailures) {
  for (int status : {404, 503}) {
    auto d = load(request("/status/" + std::to_string(status)));
    EXPECT_EQ(d->status(), status);
    EXPECT_EQ(d->events.back(), "finish");
  }
}

TEST_F(URLConnectionTest, BigBodyArrivesWhole) {
  auto d = load(request("/big?size=1048576"));
  // Compares contents and not just length, so a lost, repeated or reordered piece of the 1 MiB
  // body would show.
  EXPECT_EQ(d->body, OriginServer::bigBody(1048576));
}

// Redirects: the method rules per status, with a POST body.
TEST_F(URLConnectionTest, RedirectsFollowTheMethodRules) {
  // What the echo route should see after the redirect. "hello" is 5 bytes: 301, 302 and 303 turn
  // the POST into a GET with no body, giving "0", while 307 and 308 repeat the POST with its body,
  // giving "5".
  struct Case {
    int status;
    std::string method;  // after the redirect
    std::string bodyLength;
  };
  for (const Case& c : {Case{301, "GET", "0"}, Case{302, "GET", "0"}, Case{303, "GET", "0"}, Case{307, "POST", "5"},
                        Case{308, "POST", "5"}}) {
    auto r = request("/redirect?status=" + std::to_string(c.status));
    r->setHTTPMethod("POST");
    r->setHTTPBody(dataFromString("hello"));
    auto d = load(r);
    SCOPED_TRACE(c.status);
    // Guards the indexing of the first two events below.
    ASSERT_GE(d->events.size(), 4u);
    EXPECT_EQ(d->events.back(), "finish");
    EXPECT_EQ(d->events[0], "send " + r->url().absoluteString());
    // The redirect event holds the status, the new URL and the method of the proposed request, so
    // the method rule is checked before the request goes out as well as at the server.
    EXPECT_EQ(d->events[1], "redirect " + std::to_string(c.status) + " -> " + server_->url("/echo").absoluteString() + " " + c.method);
    auto echo = OriginServer::parseEcho(d->body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body-length"], c.bodyLength);
  }
}

TEST_F(URLConnectionTest, RelativeAndAbsoluteLocationsResolveAgainstTheRequest) {
  // The target is percent-encoded so that its own "?x=1" stays inside the `to` parameter. Decoded
  // it is /echo?x=1, a path without a host, which must be resolved against the URL of the request.
  auto relative = load(request("/redirect?status=302&to=/echo%3Fx%3D1"));
  EXPECT_EQ(OriginServer::parseEcho(relative->body)["query"], "x=1");
  auto absolute = load(request("/redirect?status=302&abs=1"));
  EXPECT_EQ(OriginServer::parseEcho(absolute->body)["path"], "/echo");
  // After a redirect the response carries the final URL, not the one first asked for.
  EXPECT_EQ(absolute->response->url(), server_->url("/echo"));
}

TEST_F(URLConnectionTest, DecliningARedirectDeliversTheRedirectResponse) {
  auto d = std::make_shared<RecordingDelegate>();
  // This callback also runs for the first request, with a null redirect response. That request has
  // to be passed through; returning null is meant only for the redirect.
  d->onWillSend = [](URLConnection&, const std::shared_ptr<URLRequest>& r, const std::shared_ptr<URLResponse>& redirect) {
    return redirect ? nullptr : r;
  };
  load(request("/redirect?status=302"), d);
  // The 302 itself becomes the response, with its own body, and the load finishes normally without
  // a visit to the target.
  EXPECT_EQ(d->status(), 302);
  EXPECT_EQ(d->bodyText(), "redirecting\n");
  EXPECT_EQ(d->events.back(), "finish");
  EXPECT_EQ(server_->requestCount("/echo"), 0);
}

TEST_F(URLConnectionTest, CancelInsideACallbackStopsEverything) {
  auto d = std::make_shared<RecordingDelegate>();
  d->onResponse = [](URLConnection& c) { c.cancel(); };
  // The body is large, so that more of it is still to come when the callback cancels.
  connection_ = URLConnection::initWithRequestDelegate(request("/big?size=4000000"), d);
  // load() would wait for `done`, which a cancelled connection does not set, so this waits for the
  // response event instead.
  EXPECT_TRUE(runMainUntil([&] { return !d->events.empty() && d->events.back() == "response 200"; }));
  // Nothing may follow, even with the body still streaming in.
  RunLoop::main().runMode(RunLoop::kDefaultMode, 0.5, false);
  EXPECT_EQ(d->events.back(), "response 200");
  EXPECT_FALSE(d->done);
}

TEST_F(URLConnectionTest, CancelBeforeTheFirstCallbackSendsNothing) {
  auto d = std::make_shared<RecordingDelegate>();
  connection_ = URLConnection::initWithRequestDelegate(request("/echo"), d);
  // Cancels before the run loop has had a turn. Callbacks are delivered through that loop, so not
  // even "send" may be recorded.
  connection_->cancel();
  RunLoop::main().runMode(RunLoop::kDefaultMode, 0.3, false);
  EXPECT_TRUE(d->events.empty());
}

TEST_F(URLConnectionTest, StartImmediatelyNoWaitsForScheduleAndStart) {
  auto d = std::make_shared<RecordingDelegate>();
  connection_ = URLConnection::initWithRequestDelegateStartImmediately(request("/echo"), d, false);
  // Runs the loop without start() to show that creating the connection neither calls the delegate
  // nor contacts the server.
  RunLoop::main().runMode(RunLoop::kDefaultMode, 0.2, false);
  EXPECT_TRUE(d->events.empty());
  EXPECT_EQ(server_->requestCount("/echo"), 0);
  // Scheduling comes before start(), so that the callbacks are bound to this mode from the first
  // one on.
  connection_->scheduleInRunLoopForMode(RunLoop::main(), "TestMode");
  connection_->start();
  // Delivered only in the scheduled mode.
  RunLoop::main().runMode(RunLoop::kDefaultMode, 0.3, false);
  EXPECT_TRUE(d->events.empty());
  // Runs its own loop because the callbacks arrive only in TestMode. The 10 second limit turns a
  // stuck load into a failed check instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d->done && std::chrono::steady_clock::now() < deadline) RunLoop::main().runMode("TestMode", 0.02, true);
  EXPECT_EQ(d->events.back(), "finish");
}

TEST_F(URLConnectionTest, FailuresCarryTheirCodesAndTheFailingURL) {
  struct Case {
    std::string url;
    int32_t code;
  };
  // A port nobody listens on: bind one and let it go.
  int closedPort = 0;
  {
    // The server lives only to the end of this block, so its port number is kept while nothing
    // listens there any more.
    OriginServer gone;
    closedPort = gone.port();
  }
  // TLS to a server that speaks plain HTTP.
  HostTable::forCurrentDevice().mapPort("plain.test", 443, static_cast<std::uint16_t>(server_->port()));
  // Each row fails at a different point: finding the host, the TLS handshake, finding a host on an
  // unmapped port, the TCP connect, and the URL scheme.
  for (const Case& c : {Case{"http://nowhere.test/", NSURLErrorCannotFindHost},
                        Case{"https://plain.test/", NSURLErrorSecureConnectionFailed},
                        Case{"https://origin.test/", NSURLErrorCannotFindHost},  // only port 80 is mapped
                        Case{"http://127.0.0.1:" + std::to_string(closedPort) + "/", NSURLErrorCannotConnectToHost},
                        Case{"ftp://127.0.0.1/file", NSURLErrorUnsupportedURL}}) {
    auto d = load(MutableURLRequest::requestWithURL(*URL::URLWithString(c.url)));
    SCOPED_TRACE(c.url);
    // The error is dereferenced below, so a load that unexpectedly succeeds must stop the test
    // here.
    ASSERT_TRUE(d->error);
    EXPECT_EQ(d->error->domain, NSURLErrorDomain);
    EXPECT_EQ(d->error->code, c.code);
    // Both keys hold the URL exactly as it was asked for, as a string.
    EXPECT_EQ(d->error->userInfo[NSURLErrorFailingURLStringErrorKey], c.url);
    EXPECT_EQ(d->error->userInfo[NSURLErrorFailingURLErrorKey], c.url);
  }
}

TEST_F(URLConnectionTest, IdleTimeOutFailsWithTimedOut) {
  // The server is told to stall for 4 seconds and the request allows 1.
  auto r = request("/stall?ms=4000");
  r->setTimeoutInterval(1.0);
  auto start = std::chrono::steady_clock::now();
  auto d = load(r);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(d->error);
  EXPECT_EQ(d->error->code, NSURLErrorTimedOut);
  // The limit lies below the 4 second stall, so meeting it shows that the time-out ended the load
  // and not the server's late answer. It still leaves 2.5 seconds of slack for a slow machine.
  EXPECT_LT(took, 3.5);
}

// The counterpart of the idle test: a body that arrives slowly, under a 2 second interval, must
// come through whole.
TEST_F(URLConnectionTest, SlowButMovingBodyIsNoTimeOut) {
  auto r = request("/slow?ms=500");
  r->setTimeoutInterval(2.0);
  auto d = load(r);
  EXPECT_EQ(d->bodyText(), "slow body\n");
}

TEST_F(URLConnectionTest, BasicIsRetriedWithTheFailureCount) {
  auto d = std::make_shared<RecordingDelegate>();
  d->onChallenge = [](URLConnection&, const std::shared_ptr<URLAuthenticationChallenge>& ch) {
    // Gives a wrong password while the count is 0 and the right one when the challenge returns
    // with 1, so both paths run in a single load.
    testing_urlloading::answerWithPassword(ch, ch->previousFailureCount() == 0 ? "wrong" : "password");
  };
  load(request("/basic"), d);
  // Exactly two challenges: the accepted password raises no third, and the checks below index both
  // entries.
  ASSERT_EQ(d->challenges.size(), 2u);
  EXPECT_EQ(d->challenges[0]->protectionSpace()->realm(), "origin");
  EXPECT_EQ(d->challenges[0]->protectionSpace()->authenticationMethod(), NSURLAuthenticationMethodHTTPBasic);
  EXPECT_EQ(d->challenges[1]->previousFailureCount(), 1);
  // The second challenge hands back the rejected credential as its proposal, with the 401 that
  // rejected it as the failure response.
  ASSERT_TRUE(d->challenges[1]->proposedCredential());
  EXPECT_EQ(d->challenges[1]->proposedCredential()->user(), "user");
  auto failure = std::dynamic_pointer_cast<HTTPURLResponse>(d->challenges[1]->failureResponse());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->statusCode(), 401);
  EXPECT_EQ(d->status(), 200);
  EXPECT_EQ(d->bodyText(), "welcome\n");
  // Three requests reach the route: one without credentials, one with the wrong password, one with
  // the right one.
  EXPECT_EQ(server_->requestCount("/basic"), 3);
}

// Going on without a credential and default handling both deliver the 401 as an ordinary response.
// Only cancelling makes the load fail, with -1012, the value of
// NSURLErrorUserCancelledAuthentication.
TEST_F(URLConnectionTest, BasicAnswersOtherThanACredential) {
  struct Case {
    std::function<void(const std::shared_ptr<URLAuthenticationChallenge>&)> answer;
    std::string last;
  };
  for (const Case& c :
       {Case{[](const auto& ch) { ch->sender()->continueWithoutCredentialForAuthenticationChallenge(ch); }, "finish"},
        Case{[](const auto& ch) { ch->sender()->performDefaultHandlingForAuthenticationChallenge(ch); }, "finish"},
        Case{[](const auto& ch) { ch->sender()->cancelAuthenticationChallenge(ch); }, "fail -1012"}}) {
    auto d = std::make_shared<RecordingDelegate>();
    d->onChallenge = [&](URLConnection&, const std::shared_ptr<URLAuthenticationChallenge>& ch) {
      c.answer(ch);
      // This second answer holds a valid password. If it counted, the status would be 200 and the
      // check for 401 below would fail.
      testing_urlloading::answerWithPassword(ch);  // a second answer is ignored
    };
    load(request("/basic"), d);
    EXPECT_EQ(d->events.back(), c.last);
    if (c.last == "finish") {
      EXPECT_EQ(d->status(), 401);
    }
  }
}

TEST_F(URLConnectionTest, CookiesAreHandledOnlyWhenTheRequestSaysSo) {
  auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
  // The route sets what its query asks for; a%3D1 decodes to the cookie a=1.
  auto off = request("/cookie?set=a%3D1");
  off->setHTTPShouldHandleCookies(false);
  load(off);
  // The response did carry a cookie, but with handling off it must not reach the shared storage.
  EXPECT_TRUE(storage->cookies().empty());

  // The second cookie decodes to "b=2; Path=/". The first names no path and gets the default for
  // /cookie, which is also "/", so both apply to /echo.
  load(request("/cookie?set=a%3D1&set=b%3D2%3B%20Path%3D%2F"));
  auto stored = storage->cookiesForURL(server_->url("/echo"));
  ASSERT_EQ(stored.size(), 2u);

  auto echoed = load(request("/echo"));
  // Both stored cookies go out in one header, joined by "; ".
  EXPECT_EQ(OriginServer::parseEcho(echoed->body)["header Cookie"], "a=1; b=2");

  auto quiet = request("/echo");
  // The storage still holds both cookies here, so a missing header shows that the flag also
  // governs sending.
  quiet->setHTTPShouldHandleCookies(false);
  EXPECT_EQ(OriginServer::parseEcho(load(quiet)->body).count("header Cookie"), 0u);
}

TEST_F(URLConnectionTest, ResponsesAreCachedThroughWillCacheAndAnsweredWhileFresh) {
  auto cache = URLCache::sharedURLCache();
  // The echo route sends no freshness: stored, but not answered from the cache.
  auto first = load(request("/echo"));
  EXPECT_NE(std::find(first->events.begin(), first->events.end(), "cache"), first->events.end());
  // The lookup uses a newly built request, so an entry is found by what the request says and not
  // by the object that was loaded.
  EXPECT_TRUE(cache->cachedResponseForRequest(*request("/echo")));
  load(request("/echo"));
  // The second load went to the server again although an entry was stored.
  EXPECT_EQ(server_->requestCount("/echo"), 2);

  // Declined in willCacheResponse: nothing stored.
  cache->removeAllCachedResponses();
  auto d = std::make_shared<RecordingDelegate>();
  // Returning null from the callback refuses the entry, so the lookup below must find nothing.
  d->onWillCache = [](const std::shared_ptr<CachedURLResponse>&) { return nullptr; };
  load(request("/echo?b"), d);
  EXPECT_FALSE(cache->cachedResponseForRequest(*request("/echo?b")));
}

TEST_F(URLConnectionTest, SynchronousRequestReturnsBodyResponseAndError) {
  std::shared_ptr<URLResponse> response;
  std::optional<Error> error;
  auto body = URLConnection::sendSynchronousRequestReturningResponseError(request("/redirect?status=302"), &response, &error);
  ASSERT_TRUE(body);
  // No delegate is there to approve the redirect, so the call follows it by itself and returns the
  // body of the target.
  EXPECT_EQ(OriginServer::parseEcho(*body)["path"], "/echo");
  EXPECT_FALSE(error);
  // Reuses the same response and error variables. The error was empty after the first call and
  // must be filled by this one, while the returned body is empty.
  auto failed = URLConnection::sendSynchronousRequestReturningResponseError(
      MutableURLRequest::requestWithURL(*URL::URLWithString("http://nowhere.test/")), &response, &error);
  EXPECT_FALSE(failed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, NSURLErrorCannotFindHost);
}

// While the device goes down its transport may stop before a load that is still to start;
// that load fails as cancelled rather than stalling the loading thread.
TEST_F(URLConnectionTest, ALoadStartedAfterTheTransportStoppedFailsAsCancelled) {
  // The transport is stopped before the connection exists, so the load is certain to meet a
  // stopped one and not to race with the shutdown.
  HTTPTransport::current().shutdown();
  // load() itself checks that the connection still ends: its wait fails if no closing event
  // arrives.
  auto d = load(request("/echo"));
  EXPECT_EQ(d->events.back(), "fail " + std::to_string(NSURLErrorCancelled));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Stream bodies go out chunked; a body that must go again comes from needNewBodyStream.
class URLConnectionStreamBodyTest : public URLConnectionTest {};

TEST_F(URLConnectionStreamBodyTest, StreamBodyIsSentChunked) {
  auto r = request("/echo");
  r->setHTTPMethod("POST");
  // A stream does not tell its length in advance, so no Content-Length can be sent and the body
  // goes out in chunks.
  r->setHTTPBodyStream(InputStream::inputStreamWithData(OriginServer::bigBody(100000)));
  auto d = load(r);
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["header Transfer-Encoding"], "chunked");
  // Counts the body's own bytes without the chunk framing, and so does the upload total below.
  EXPECT_EQ(echo["body-length"], "100000");
  ASSERT_FALSE(d->uploadTotals.empty());
  EXPECT_EQ(d->uploadTotals.back(), 100000);
}

TEST_F(URLConnectionStreamBodyTest, BasicRetryReplaysTheStreamFromNeedNewBodyStream) {
  auto r = MutableURLRequest::requestWithURL(server_->url("/basic"));
  r->setHTTPMethod("POST");
  // The first attempt, sent without credentials, uses up this stream. It cannot be read again for
  // the retry after the 401.
  r->setHTTPBodyStream(InputStream::inputStreamWithData(dataFromString("first pass")));
  auto d = std::make_shared<RecordingDelegate>();
  d->onChallenge = testing_urlloading::answerBasic;
  // Builds a new stream on each call, with contents of another length, so the echoed length tells
  // which stream was sent.
  d->onNeedNewBodyStream = [](const std::shared_ptr<URLRequest>&) {
    return InputStream::inputStreamWithData(dataFromString("second pass"));
  };
  load(r, d);
  EXPECT_EQ(d->status(), 200);
  // The attempt that counts carries the second stream's 11 bytes, not the first's 10.
  EXPECT_EQ(OriginServer::parseEcho(d->body)["body-length"], "11");
  EXPECT_NE(std::find(d->events.begin(), d->events.end(), "need body stream"), d->events.end());
}

// Both routes need the body twice: /basic after its 401, and the 307 because it repeats the POST.
// No hook supplies a second stream, so the load must fail rather than send an empty or partial
// body.
TEST_F(URLConnectionStreamBodyTest, WithoutANewStreamTheReplayFails) {
  for (std::string path : {"/basic", "/redirect?status=307"}) {
    auto r = MutableURLRequest::requestWithURL(server_->url(path));
    r->setHTTPMethod("POST");
    r->setHTTPBodyStream(InputStream::inputStreamWithData(dataFromString("only once")));
    auto d = std::make_shared<RecordingDelegate>();
    // Needed for /basic only. Without the credential there would be no retry, and the load would
    // not get as far as needing a new stream.
    d->onChallenge = testing_urlloading::answerBasic;
    load(r, d);
    SCOPED_TRACE(path);
    EXPECT_EQ(d->events.back(), "fail " + std::to_string(NSURLErrorRequestBodyStreamExhausted));
  }
}

TEST_F(URLConnectionStreamBodyTest, Redirect307SendsTheNewStreamsBody) {
  auto r = request("/redirect?status=307");
  r->setHTTPMethod("POST");
  // This stream holds 3 bytes and the replacement 6. An echoed length of 6 therefore proves that
  // the redirected POST carried the new stream.
  r->setHTTPBodyStream(InputStream::inputStreamWithData(dataFromString("abc")));
  auto d = std::make_shared<RecordingDelegate>();
  d->onNeedNewBodyStream = [](const std::shared_ptr<URLRequest>&) {
    return InputStream::inputStreamWithData(dataFromString("abcdef"));
  };
  load(r, d);
  auto echo = OriginServer::parseEcho(d->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body-length"], "6");
}

}  // namespace
}  // namespace platform
