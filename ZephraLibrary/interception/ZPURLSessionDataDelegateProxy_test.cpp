// The session-delegate proxy: which host operation a challenge goes to, how a stored challenge
// is answered at its source (once, and only the one the proxy was given), forwarding, and data
// for tasks in each state.
#include "interception/ZPURLSessionDataDelegateProxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/urlloading/SessionTestSupport.h"
#include "testing/ZPSessionHooksTestSupport.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::URLAuthenticationChallenge;
using platform::URLCredential;
using platform::URLSession;
using platform::URLSessionAuthChallengeDisposition;
using platform::URLSessionConfiguration;
using platform::testing_urlloading::RecordingSessionDelegate;
using platform::testing_urlloading::runMainUntil;
using session_hooks_test::RecordingSender;
using Lines = std::vector<std::string>;

// Both names serve two purposes here: as entries in the set of operations a host answers, and as
// selectors put to the proxy itself. A name left out of the set counts as an operation the host
// does not implement.
constexpr const char* kSessionChallenge = "URLSession:didReceiveChallenge:completionHandler:";
constexpr const char* kTaskChallenge = "URLSession:task:didReceiveChallenge:completionHandler:";

// What the session's own completion handler was called with.
struct HandlerCalls {
  // Held while a call is recorded, so handlers run on different threads cannot damage the list.
  std::mutex mutex;
  // Kept in call order. Tests check that the size is 1, so a second answer to the same challenge
  // would show up as well as a missing one.
  std::vector<std::pair<URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>>> calls;

  // The returned function holds a plain pointer to this object, so the object must outlive each
  // call made through a copy of it.
  platform::URLSessionChallengeCompletionHandler handler() {
    return [this](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential> c) {
      std::scoped_lock lock(mutex);
      calls.emplace_back(d, std::move(c));
    };
  }
};

// The user name is what a test sees again at the challenge's sender: a credential for "alice" is
// recorded there as "use alice". With persistence None it is not kept in any credential storage,
// so one test's credential cannot answer another's challenge.
std::shared_ptr<URLCredential> credential(const std::string& user) {
  return URLCredential::credentialWithUserPasswordPersistence(user, "secret", platform::NSURLCredentialPersistenceNone);
}

// The tests call the proxy's operations directly instead of waiting for a load to trigger them.
// makeSession has to come first: task() uses the session, and stored() needs a task whose request
// has a record.
class ZPURLSessionDataDelegateProxyTest : public testing_support::DeviceTest {
 protected:
  // A session (the platform's factory) with `proxy` as its delegate, delivering on the main
  // queue, and a task of it that is never resumed unless the test says so.
  void makeSession(const std::shared_ptr<ZPURLSessionDataDelegateProxy>& p) {
    // Kept under its own type as well, because the tests call operations that are not part of the
    // general delegate interface.
    proxy = p;
    session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        URLSessionConfiguration::defaultSessionConfiguration(), proxy, platform::OperationQueue::mainQueue());
  }
  // Without a resume no load starts, so the messages the proxy handles are those the test hands
  // it.
  std::shared_ptr<platform::URLSessionDataTask> task(const std::string& url = "https://scripted.test/a") {
    return session->dataTaskWithURL(*platform::URL::URLWithString(url));
  }
  // A challenge of `method` stored in the record of the task's request, as a library protocol
  // stores the one it hands on.
  std::shared_ptr<URLAuthenticationChallenge> stored(const std::shared_ptr<platform::URLSessionTask>& t,
                                                     const std::string& method,
                                                     const std::shared_ptr<RecordingSender>& sender) {
    // The same object is returned and stored. Tests pass it to the proxy, which answers at the
    // source only while the record still holds that very challenge.
    auto challenge = session_hooks_test::makeChallenge(method, sender);
    auto record = metadata(*t->currentRequest());
    EXPECT_NE(record, nullptr);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // hence the separate null check. Setting a challenge replaces the one stored before.
    if (record) record->setChallenge(challenge);
    return challenge;
  }

  // Null until makeSession is called.
  std::shared_ptr<ZPURLSessionDataDelegateProxy> proxy;
  std::shared_ptr<URLSession> session;
};

// A host delegate that answers the challenge operations in `answers` with `disposition`.
std::shared_ptr<RecordingSessionDelegate> host(std::set<std::string> answers,
                                               URLSessionAuthChallengeDisposition disposition,
                                               std::shared_ptr<URLCredential> cred) {
  // Setting onlyAnswered, even to an empty set, limits the challenge operations the delegate
  // claims to implement. Tests that leave it unset get a delegate that hears the session challenge
  // too.
  auto d = std::make_shared<RecordingSessionDelegate>();
  d->onlyAnswered = std::move(answers);
  d->onChallenge = [disposition, cred](const std::shared_ptr<URLAuthenticationChallenge>&,
                                       const platform::URLSessionChallengeCompletionHandler& h) {
    // Answers before the challenge operation returns, so a test can check the results right after
    // calling the proxy, without running the main loop.
    h(disposition, cred);
  };
  return d;
}

// Client certificate, server trust, NTLM and Negotiate challenges go to the host's session
// operation if it has one, and otherwise to its task operation. Basic and Digest go to the task
// operation alone. If no suitable operation exists, the proxy chooses default handling itself.
// Whatever the decision, it must reach both the stored challenge's sender and the session's
// completion handler.
TEST_F(ZPURLSessionDataDelegateProxyTest, ChallengesGoToTheHostOperationItAnswersAndTheStoredOneIsAnsweredOnce) {
  using platform::NSURLAuthenticationMethodClientCertificate;
  using platform::NSURLAuthenticationMethodHTTPBasic;
  using platform::NSURLAuthenticationMethodHTTPDigest;
  using platform::NSURLAuthenticationMethodNegotiate;
  using platform::NSURLAuthenticationMethodNTLM;
  using platform::NSURLAuthenticationMethodServerTrust;
  // The trace prints these as numbers, from 0 for Both to 4 for NoDelegate.
  enum Host { Both, SessionLevel, TaskLevel, Neither, NoDelegate };
  struct Case {
    const char* method;
    Host host;
    // The method name is appended before comparing, so the first case expects "challenge session
    // NSURLAuthenticationMethodClientCertificate" as its one event.
    const char* heard;  // what the host heard, "" for nothing
  };
  // The fallback works one way only: Negotiate with a task-level host is heard as "challenge
  // task", but Basic with a session-level host is not heard at all and ends in default handling.
  const Case cases[] = {
      {NSURLAuthenticationMethodClientCertificate, Both, "challenge session"},
      {NSURLAuthenticationMethodServerTrust, Both, "challenge session"},
      {NSURLAuthenticationMethodNTLM, SessionLevel, "challenge session"},
      {NSURLAuthenticationMethodNegotiate, TaskLevel, "challenge task"},
      {NSURLAuthenticationMethodHTTPBasic, Both, "challenge task"},
      {NSURLAuthenticationMethodHTTPDigest, TaskLevel, "challenge task"},
      {NSURLAuthenticationMethodHTTPBasic, SessionLevel, ""},
      {NSURLAuthenticationMethodClientCertificate, Neither, ""},
      {NSURLAuthenticationMethodHTTPBasic, NoDelegate, ""},
      {NSURLAuthenticationMethodServerTrust, NoDelegate, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " host " + std::to_string(c.host));
    std::set<std::string> answers;
    // Neither and NoDelegate both leave the set empty; they differ in whether the proxy is given
    // the delegate at all.
    if (c.host == Both || c.host == SessionLevel) answers.insert(kSessionChallenge);
    if (c.host == Both || c.host == TaskLevel) answers.insert(kTaskChallenge);
    auto cred = credential("alice");
    auto d = host(answers, platform::NSURLSessionAuthChallengeUseCredential, cred);
    // The delegate object exists even for NoDelegate, so the check on its events below holds for
    // that case too: it must have heard nothing.
    makeSession(ZPURLSessionDataDelegateProxy::initWithDelegate(c.host == NoDelegate ? nullptr : d));
    auto t = task();
    auto sender = std::make_shared<RecordingSender>();
    auto challenge = stored(t, c.method, sender);

    // This local hides the fixture's session, which is why the next call has to say this->session.
    HandlerCalls session;
    proxy->URLSessionTaskDidReceiveChallengeCompletionHandler(*this->session, t, challenge, session.handler());

    const bool asked = std::string(c.heard).size() > 0;
    EXPECT_EQ(d->events(), asked ? Lines{std::string(c.heard) + " " + c.method} : Lines{});
    // The source gets the same decision as the session: "use alice" if the host was asked,
    // "default" if the proxy decided.
    EXPECT_EQ(sender->answers(), asked ? Lines{"use alice"} : Lines{"default"});
    // Answering takes the challenge out of the record, so a later answer finds nothing left to
    // send.
    EXPECT_EQ(metadata(*t->currentRequest())->challenge(), nullptr);
    // ASSERT, because the lines below read the first entry.
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].first, asked ? platform::NSURLSessionAuthChallengeUseCredential
                                            : platform::NSURLSessionAuthChallengePerformDefaultHandling);
    // Compares pointers: the host's own credential object must arrive, not an equal copy.
    EXPECT_EQ(session.calls[0].second, asked ? cred : nullptr);
  }
}

// Skips the host and gives the proxy a disposition directly, to check how each one is translated
// into a call on the sender.
TEST_F(ZPURLSessionDataDelegateProxyTest, EachDispositionReachesTheStoredChallengesSender) {
  struct Case {
    // An int, so that the table can also hold 7, a value outside the enumeration; it is cast just
    // before the call.
    int disposition;
    // False builds a sender that lacks the two optional answers, default handling and rejection.
    bool optionalAnswers;
    Lines sent;
  };
  const Case cases[] = {
      {platform::NSURLSessionAuthChallengeUseCredential, true, {"use bob"}},
      {platform::NSURLSessionAuthChallengePerformDefaultHandling, true, {"default"}},
      {platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge, true, {"cancel"}},
      {platform::NSURLSessionAuthChallengeRejectProtectionSpace, true, {"reject"}},
      // A sender without the optional answers continues without a credential instead.
      {platform::NSURLSessionAuthChallengePerformDefaultHandling, false, {"continue"}},
      {platform::NSURLSessionAuthChallengeRejectProtectionSpace, false, {"continue"}},
      // No disposition a host may give: the inner load is not left waiting.
      {7, true, {"cancel"}},
  };
  // One proxy and session serve all cases; each case makes its own task and stores its own
  // challenge.
  makeSession(ZPURLSessionDataDelegateProxy::initWithDelegate(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.disposition) + (c.optionalAnswers ? "" : " without optional answers"));
    auto t = task();
    auto sender = std::make_shared<RecordingSender>(c.optionalAnswers);
    stored(t, platform::NSURLAuthenticationMethodHTTPBasic, sender);
    HandlerCalls session;
    auto cred = credential("bob");
    const auto disposition = static_cast<URLSessionAuthChallengeDisposition>(c.disposition);
    // This first call finds the stored challenge, answers its sender and passes the decision to
    // the session's handler.
    proxy->processZPURLProtocolChallengeWithCredentialOnTaskAndCompletionHandler(disposition, cred, t,
                                                                                 session.handler());
    // The repeat finds the record already emptied, so the sender must still show one answer. It
    // also shows that a null completion handler is accepted.
    proxy->processZPURLProtocolChallengeWithCredentialOnTaskAndCompletionHandler(disposition, cred, t, nullptr);
    EXPECT_EQ(sender->answers(), c.sent) << "answered once";
    ASSERT_EQ(session.calls.size(), 1u);
    // The session's handler gets the disposition unchanged even where the sender gets a
    // substitute: for 7 the sender hears "cancel" while the handler receives 7.
    EXPECT_EQ(session.calls[0].first, disposition);
    // The credential is handed on for each disposition, including those that make no use of it,
    // such as cancel.
    EXPECT_EQ(session.calls[0].second, cred);
  }
}

// Two challenges compete for one record, and the host answers the first after the second has
// replaced it. The late answer must not be sent to the second challenge, or one task's credential
// would settle another's load.
TEST_F(ZPURLSessionDataDelegateProxyTest, AHostAnswerReachesOnlyTheChallengeItWasGiven) {
  std::vector<platform::URLSessionChallengeCompletionHandler> kept;
  auto d = std::make_shared<RecordingSessionDelegate>();
  // With Basic challenges the task operation is the one consulted, so this is the only name the
  // host needs.
  d->onlyAnswered = std::set<std::string>{kTaskChallenge};
  // Keeps the handlers instead of calling them, which lets the test choose when and in what order
  // the host answers.
  d->onChallenge = [&](const std::shared_ptr<URLAuthenticationChallenge>&,
                       const platform::URLSessionChallengeCompletionHandler& h) { kept.push_back(h); };
  makeSession(ZPURLSessionDataDelegateProxy::initWithDelegate(d));
  // One request serves two tasks, so both reach one record.
  auto request =
      platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString("https://scripted.test/shared"));
  auto first = session->dataTaskWithRequest(request);
  auto second = session->dataTaskWithRequest(request);
  // The rest of the test means nothing unless both tasks really share a record, hence ASSERT.
  ASSERT_EQ(metadata(*first->currentRequest()), metadata(*second->currentRequest()));

  auto firstSender = std::make_shared<RecordingSender>();
  auto firstChallenge = stored(first, platform::NSURLAuthenticationMethodHTTPBasic, firstSender);
  HandlerCalls firstSession;
  proxy->URLSessionTaskDidReceiveChallengeCompletionHandler(*session, first, firstChallenge, firstSession.handler());
  // The second task's load stores its own challenge before the host has answered the first.
  auto secondSender = std::make_shared<RecordingSender>();
  // Replaces the first challenge in the shared record while the host still holds the first
  // handler.
  auto secondChallenge = stored(second, platform::NSURLAuthenticationMethodHTTPBasic, secondSender);
  HandlerCalls secondSession;
  proxy->URLSessionTaskDidReceiveChallengeCompletionHandler(*session, second, secondChallenge, secondSession.handler());
  ASSERT_EQ(kept.size(), 2u);

  // The record now holds the second challenge, so this answer matches nothing at the source and
  // neither sender hears it. The first session's own handler is still called once, and the second
  // challenge stays stored.
  kept[0](platform::NSURLSessionAuthChallengeUseCredential, credential("first"));
  EXPECT_TRUE(firstSender->answers().empty()) << "its challenge was replaced in the record";
  EXPECT_TRUE(secondSender->answers().empty()) << "not the challenge this answer was for";
  EXPECT_EQ(metadata(*second->currentRequest())->challenge(), secondChallenge);
  EXPECT_EQ(firstSession.calls.size(), 1u);

  // This answer belongs to the stored challenge, so it reaches the sender as "cancel" and clears
  // the record.
  kept[1](platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
  EXPECT_EQ(secondSender->answers(), Lines{"cancel"});
  EXPECT_EQ(metadata(*second->currentRequest())->challenge(), nullptr);
  EXPECT_EQ(secondSession.calls.size(), 1u);
}

// The proxy finds the stored challenge through the request's mapping header. If that key leads to
// no record, the session's handler must still be called, or the task would wait forever.
TEST_F(ZPURLSessionDataDelegateProxyTest, ARequestWithoutARecordGetsTheSessionsAnswerOnly) {
  makeSession(ZPURLSessionDataDelegateProxy::initWithDelegate(nullptr));
  auto request = platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString("https://scripted.test/"));
  // Set before the task is created, so that the task's request carries the unknown key.
  request->setValueForHTTPHeaderField("unknown-key", kZPRequestMappingHeader);
  auto t = session->dataTaskWithRequest(request);
  HandlerCalls calls;
  // No sender is needed: without a record there is no stored challenge to answer at its source.
  auto challenge = session_hooks_test::makeChallenge(platform::NSURLAuthenticationMethodHTTPBasic, nullptr);
  proxy->URLSessionTaskDidReceiveChallengeCompletionHandler(*session, t, challenge, calls.handler());
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].first, platform::NSURLSessionAuthChallengePerformDefaultHandling);
  // The failed lookup is logged with the key that was looked for.
  EXPECT_TRUE(platform::SystemLog::captured("Request doesn't have a request mapping for mapping key unknown-key"));
}

// Callers that examine the session's delegate should see the host's abilities and class through
// the proxy, except where the proxy has its own answer.
TEST_F(ZPURLSessionDataDelegateProxyTest, AnswersForTheHostDelegateAndItsClass) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // The class name the proxy is expected to claim in addition to its own.
  d->className = "HostSessionDelegate";
  d->onlyAnswered =
      std::set<std::string>{kSessionChallenge, "URLSession:dataTask:didReceiveResponse:completionHandler:"};
  auto p = ZPURLSessionDataDelegateProxy::initWithDelegate(d);
  auto bare = ZPURLSessionDataDelegateProxy::initWithDelegate(nullptr);
  EXPECT_EQ(p->proxiedDelegate(), d);
  EXPECT_TRUE(p->taskArray().empty());
  EXPECT_FALSE(ZPURLSessionDataDelegateProxy::shouldIOS8BugWorkaroundBeActive());
  struct Case {
    const char* selector;
    // The expected answer of the proxy with the host behind it; withoutHost is that of the proxy
    // built with a null delegate.
    bool withHost;
    bool withoutHost;
  };
  // Three kinds of selector: the session challenge is denied even if the host has it, so
  // challenges arrive through the task operation; the proxy's own operations are answered for with
  // or without a host; the others depend on the host, so didReceiveResponse is true only with one
  // that implements it.
  const Case cases[] = {
      {kSessionChallenge, false, false},  // even though the host answers it
      {kTaskChallenge, true, true},
      {"URLSession:task:didCompleteWithError:", true, true},
      {"URLSession:dataTask:didReceiveData:", true, true},
      {"URLSession:dataTask:didReceiveResponse:completionHandler:", true, false},
      {"URLSession:dataTask:willCacheResponse:completionHandler:", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(p->respondsToSelector(c.selector), c.withHost);
    EXPECT_EQ(bare->respondsToSelector(c.selector), c.withoutHost);
  }
  EXPECT_TRUE(p->isKindOfClass("HostSessionDelegate"));
  EXPECT_TRUE(p->isKindOfClass("ZPURLSessionDataDelegateProxy"));
  EXPECT_FALSE(p->isKindOfClass("SomethingElse"));
  // Without a host there is no second class to claim.
  EXPECT_FALSE(bare->isKindOfClass("HostSessionDelegate"));
}

// One task is brought into each of the four states, and data is handed to the proxy for each. Only
// running and completed tasks' data may reach the host.
TEST_F(ZPURLSessionDataDelegateProxyTest, DataGoesOnOnlyForARunningOrCompletedTask) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  makeSession(ZPURLSessionDataDelegateProxy::initWithDelegate(d));
  // Completed must be reached first, as it needs the main queue to run. Running the queue after
  // the other tasks exist would deliver their messages too and change their states.
  auto completed = task("http://nowhere.test/1");
  completed->cancel();
  ASSERT_TRUE(runMainUntil([&] { return completed->state() == platform::NSURLSessionTaskStateCompleted; }));
  // The main queue delivers the tasks' messages and is not run again: the states stay.
  auto suspended = task("http://nowhere.test/2");
  auto running = task("http://nowhere.test/3");
  // The load's outcome would be delivered on the main queue, which is not run again, so the task
  // stays in the running state.
  running->resume();
  auto cancelling = task("http://nowhere.test/4");
  // Stays in the cancelling state for the same reason: its completion is never delivered.
  cancelling->cancel();

  struct Case {
    std::shared_ptr<platform::URLSessionDataTask> task;
    platform::URLSessionTaskState state;
    std::string bytes;
    bool passed;
  };
  const Case cases[] = {
      {running, platform::NSURLSessionTaskStateRunning, "0", true},
      {suspended, platform::NSURLSessionTaskStateSuspended, "1", false},
      {cancelling, platform::NSURLSessionTaskStateCanceling, "2", false},
      {completed, platform::NSURLSessionTaskStateCompleted, "3", true},
  };
  // Each case sends a different digit, so the text shows which tasks got through and in what
  // order: running and completed give "03".
  std::string expected;
  for (const auto& c : cases) {
    // Confirms that the state really held; otherwise the result would be credited to the wrong
    // state.
    ASSERT_EQ(c.task->state(), c.state);
    proxy->URLSessionDataTaskDidReceiveData(*session, c.task, platform::dataFromString(c.bytes));
    if (c.passed) expected += c.bytes;
  }
  EXPECT_EQ(d->bodyText(), expected);
}

// Through the exchanged factory, with a protocol that hands its challenge on as the library's do.
class ProxiedSessionTest : public testing_support::DeviceTest {
 protected:
  // The hooks go in after the device is set up and come out before it is torn down, so they are in
  // force only while the device exists.
  void SetUp() override {
    DeviceTest::SetUp();
    hooks.emplace();
  }
  void TearDown() override {
    // Must come before the base class's teardown, the reverse of SetUp.
    hooks.reset();
    DeviceTest::TearDown();
  }
  static std::shared_ptr<URLSessionConfiguration> configuration() {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    session_hooks_test::libraryProtocolClasses();
    // The scripted protocol is the one class listed, so it answers the scripted.test loads and
    // supplies the challenge.
    config->setProtocolClasses({session_hooks_test::ScriptedChallengeProtocol::runtimeClass()});
    return config;
  }
  // Optional, so that installing and removing happen at chosen points in SetUp and TearDown and
  // not with the fixture's construction.
  std::optional<session_hooks_test::InstalledHooks> hooks;
};

// Even a session created with no delegate gets a proxy from the exchanged factory. Without it
// nothing would answer the stored challenge, and the inner load would wait.
TEST_F(ProxiedSessionTest, ASessionWithoutADelegateAnswersAStoredChallengeWithDefaultHandling) {
  auto session = URLSession::sessionWithConfiguration(configuration());
  auto delegate = session->delegate();
  ASSERT_NE(delegate, nullptr);
  EXPECT_TRUE(delegate->isKindOfClass("ZPURLSessionDataDelegateProxy"));

  // Guards body, which the completion handler writes and the waiting loop reads, possibly on
  // different threads.
  std::mutex mutex;
  // Empty until the task ends, which keeps "not finished" apart from an empty response body.
  std::optional<std::string> body;
  session
      ->dataTaskWithURL(*platform::URL::URLWithString("https://scripted.test/NSURLAuthenticationMethodHTTPBasic"),
                        [&](std::optional<platform::Data> data, std::shared_ptr<platform::URLResponse>,
                            std::optional<platform::Error>) {
                          std::scoped_lock lock(mutex);
                          // A failed load also sets a value, so the wait ends and the comparison
                          // below shows "no data".
                          body = data ? std::string(data->begin(), data->end()) : "no data";
                        })
      ->resume();
  ASSERT_TRUE(runMainUntil([&] {
    std::scoped_lock lock(mutex);
    return body.has_value();
  }));
  // The scripted protocol returns the answer its sender received as the response body, so this
  // text proves the answer got back to the source.
  EXPECT_EQ(*body, "default");
  EXPECT_EQ(session_hooks_test::ScriptedChallengeProtocol::lastSender()->answers(), Lines{"default"});
}

// A full run through the exchanged factory: the protocol's challenge goes through the proxy to the
// host, the host's answer returns to the protocol, and the resulting response, data and completion
// go on to the host.
TEST_F(ProxiedSessionTest, TheHostsAnswerReachesTheChallengeAtItsSourceAndEveryOtherMessageGoesOn) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  d->onChallenge = [](const std::shared_ptr<URLAuthenticationChallenge>&,
                      const platform::URLSessionChallengeCompletionHandler& h) {
    h(platform::NSURLSessionAuthChallengeUseCredential, credential("carol"));
  };
  auto session = URLSession::sessionWithConfigurationDelegateDelegateQueue(configuration(), d, nullptr);
  // The last part of the URL names the authentication method the protocol will challenge with.
  auto task =
      session->dataTaskWithURL(*platform::URL::URLWithString("https://scripted.test/NSURLAuthenticationMethodNTLM"));
  task->resume();
  ASSERT_TRUE(d->waitUntilDone());
  // The order matters: the challenge comes before the response because the protocol needs the
  // answer to finish. NTLM is heard at session level, since this host answers both operations.
  EXPECT_EQ(d->events(),
            (Lines{"challenge session NSURLAuthenticationMethodNTLM", "response 200", "data", "complete"}));
  EXPECT_EQ(d->bodyText(), "use carol");
  EXPECT_EQ(metadata(*task->currentRequest())->challenge(), nullptr);
  session->finishTasksAndInvalidate();
  // Invalidation is a session message rather than a task message; it too must pass through the
  // proxy to the host.
  ASSERT_TRUE(runMainUntil([&] { return d->invalid(); }));
}

}  // namespace
}  // namespace zephra
