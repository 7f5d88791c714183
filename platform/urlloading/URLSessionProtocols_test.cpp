// Sessions and protocol classes: which classes a session asks and in what order, where it
// asks, protocols that load or redirect themselves, and challenges a protocol hands on.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/urlloading/SessionTestSupport.h"
#include "platform/urlloading/URLError.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLSession.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace platform {
namespace {

using testing_support::OriginServer;
using testing_urlloading::RecordingSessionDelegate;
using testing_urlloading::runMainUntil;
using Classes = std::vector<std::shared_ptr<runtime::Class>>;
using Names = std::vector<std::string>;

// What the test protocols saw; reset per test.
struct Seen {
  // Needed because protocol classes write here from the loading thread while the test's own thread
  // reads.
  std::mutex mutex;
  Names asked;                 // class names, in the order asked
  // Latches: one call from a wrong thread sets it, and later correct calls do not clear it.
  bool offLoadingThread = false;
  std::shared_ptr<URLSessionTask> taskAsked;
  // Counts answers that reach the sender Taking put in its challenge; the tests expect it to stay
  // 0.
  int senderCalls = 0;
  int stops = 0;

  void ask(const std::string& name) {
    std::scoped_lock lock(mutex);
    asked.push_back(name);
    if (!URLLoadingThread::current().isCurrentThread()) offLoadingThread = true;
  }
  // Returns a copy, so the caller can compare the list after the lock is released.
  Names names() {
    std::scoped_lock lock(mutex);
    return asked;
  }
};
// A global, because the canInit functions are static and have no fixture to reach.
Seen* gSeen = nullptr;

// Declines every request, after noting that it was asked.
template <int N>
class Declining : public URLProtocol {
 public:
  // Serves both as the runtime class name and as the text recorded in asked, so N = 2 is defined
  // and reported as "SessionDeclining2".
  static std::string name() { return "SessionDeclining" + std::to_string(N); }
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>&) {
    gSeen->ask(name());
    return false;
  }
  // Empty because the class accepts no request and so is given no load to start.
  void startLoading() override {}
  void stopLoading() override {}
};

// Is asked with the task itself, and declines.
class TaskAsking : public URLProtocol {
 public:
  // Records a different text from canInitWithTask, so a session that asked by request instead of
  // by task would break the expected list.
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>&) {
    gSeen->ask("SessionTaskAsking by request");
    return false;
  }
  static bool canInitWithTask(const std::shared_ptr<URLSessionTask>& task) {
    // Must come before the lock below: ask() takes the same mutex, which is not recursive, so
    // calling it with the lock held would deadlock.
    gSeen->ask("SessionTaskAsking");
    std::scoped_lock lock(gSeen->mutex);
    gSeen->taskAsked = task;
    return false;
  }
  void startLoading() override {}
  void stopLoading() override {}
};

// Takes requests for "proto.test": answers "/" itself, redirects "/loop" to itself, and hands
// "/challenge" a challenge of its own.
class Taking : public URLProtocol {
 public:
  // Decides on the host alone, so requests to the origin server under another host are declined,
  // though still recorded.
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>& r) {
    gSeen->ask("SessionTaking");
    return r->url().host() == "proto.test";
  }
  // The path picks one of three outcomes: a redirect, a challenge left open, or a complete
  // response. Each reports through client(), and the first two return before any data is sent.
  void startLoading() override {
    auto c = client();
    const URL& url = request()->url();
    if (url.path() == "/loop") {
      auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(url, 302, "HTTP/1.1", {});
      // The new request has the same URL, so a load that follows it comes back to this branch;
      // only the session's redirect limit ends the chain.
      c->URLProtocolWasRedirectedToRequestRedirectResponse(*this, MutableURLRequest::requestWithURL(url), response);
      return;
    }
    if (url.path() == "/challenge") {
      auto space = std::make_shared<URLProtectionSpace>("proto.test", 80, NSURLProtectionSpaceHTTP, "inner",
                                                        NSURLAuthenticationMethodHTTPBasic);
      // The sender just counts. It neither continues nor fails the load, so a forwarded answer
      // would show up as senderCalls and nothing else.
      auto sender = std::make_shared<ChallengeAnswer>([](URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>) {
        std::scoped_lock lock(gSeen->mutex);
        ++gSeen->senderCalls;
      });
      c->URLProtocolDidReceiveAuthenticationChallenge(
          *this, std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, sender));
      // No response or finish has been reported, so the load stays open until the task is ended
      // from outside.
      return;
    }
    auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(url, 200, "HTTP/1.1", {});
    // Response, data and finish go in this order, and the storage policy keeps the made-up answer
    // out of the URL cache.
    c->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, response, NSURLCacheStorageNotAllowed);
    c->URLProtocolDidLoadData(*this, dataFromString("from the protocol"));
    c->URLProtocolDidFinishLoading(*this);
  }
  void stopLoading() override {
    std::scoped_lock lock(gSeen->mutex);
    ++gSeen->stops;
  }
};

// The local static defines the runtime class once per process; later tests get the same object
// instead of defining the name a second time.
const std::shared_ptr<runtime::Class>& declining1() {
  static const auto cls = URLProtocol::defineClass<Declining<1>>(Declining<1>::name());
  return cls;
}
const std::shared_ptr<runtime::Class>& declining2() {
  static const auto cls = URLProtocol::defineClass<Declining<2>>(Declining<2>::name());
  return cls;
}
const std::shared_ptr<runtime::Class>& registered() {
  static const auto cls = URLProtocol::defineClass<Declining<3>>(Declining<3>::name());
  return cls;
}
const std::shared_ptr<runtime::Class>& taskAsking() {
  static const auto cls = URLProtocol::defineClass<TaskAsking>("SessionTaskAsking");
  return cls;
}
const std::shared_ptr<runtime::Class>& taking() {
  static const auto cls = URLProtocol::defineClass<Taking>("SessionTaking");
  return cls;
}

class URLSessionProtocolsTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Made before the server and the registration, because a class that is asked dereferences
    // gSeen without a null check.
    gSeen = new Seen();
    server_ = std::make_unique<OriginServer>();
    URLProtocol::registerClass(registered());
  }
  void TearDown() override {
    server_.reset();
    DeviceTest::TearDown();
    // Freed last, after the server and the device are torn down, so that a late stopLoading()
    // during the teardown still finds it.
    delete gSeen;
    gSeen = nullptr;
  }

  std::shared_ptr<URLSessionConfiguration> configWith(const Classes& classes) {
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config->setProtocolClasses(classes);
    return config;
  }
  std::unique_ptr<OriginServer> server_;
};

TEST_F(URLSessionProtocolsTest, ACustomSessionAsksItsOwnClassesInOrderOnTheLoadingThread) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  // The list is out of numeric order on purpose of the check: 2, task, 1 can match only if the
  // session follows the list. The class SetUp registered is absent from the expected names, so the
  // registry is not asked.
  auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(
      configWith({declining2(), taskAsking(), declining1()}), d, nullptr);
  auto task = s->dataTaskWithRequest(MutableURLRequest::requestWithURL(server_->url("/echo")));
  task->resume();
  ASSERT_TRUE(d->waitUntilDone());
  EXPECT_EQ(gSeen->names(), (Names{"SessionDeclining2", "SessionTaskAsking", "SessionDeclining1"}));
  EXPECT_FALSE(gSeen->offLoadingThread);
  EXPECT_EQ(gSeen->taskAsked, task);
  EXPECT_EQ(d->status(), 200) << "declined by every class: the built-in loader";
}

TEST_F(URLSessionProtocolsTest, TheSharedSessionAsksTheRegistry) {
  URLProtocol::registerClass(declining1());  // asked before the one SetUp registered
  // Shared with the completion handler by value, so the flag outlives this function if the wait
  // fails and the handler runs late.
  auto done = std::make_shared<std::atomic<bool>>(false);
  URLSession::sharedSession()
      ->dataTaskWithURL(server_->url("/echo"),
                        [done](std::optional<Data>, std::shared_ptr<URLResponse>, std::optional<Error>) { *done = true; })
      ->resume();
  ASSERT_TRUE(runMainUntil([&] { return done->load(); }));
  // The latest registration is asked first: 3 was registered in SetUp and 1 here, which gives 1,
  // then 3.
  EXPECT_EQ(gSeen->names(), (Names{"SessionDeclining1", "SessionDeclining3"}));
  EXPECT_FALSE(gSeen->offLoadingThread);
}

TEST_F(URLSessionProtocolsTest, ABackgroundConfigurationConsultsNoClass) {
  auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.example.background");
  // Both classes record their name as soon as they are asked, whatever they decide, so an empty
  // list below shows that neither was consulted.
  config->setProtocolClasses({taking(), declining1()});
  EXPECT_EQ(config->identifier(), "com.example.background");
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(config, d, nullptr);
  s->dataTaskWithRequest(MutableURLRequest::requestWithURL(server_->url("/echo")))->resume();
  ASSERT_TRUE(d->waitUntilDone());
  EXPECT_EQ(d->status(), 200);
  EXPECT_TRUE(gSeen->names().empty());
}

TEST_F(URLSessionProtocolsTest, AProtocolLoadsAndRedirectsForATask) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  auto own = URLSession::sessionWithConfigurationDelegateDelegateQueue(configWith({taking()}), d, nullptr);
  own->dataTaskWithURL(*URL::URLWithString("http://proto.test/"))->resume();
  ASSERT_TRUE(d->waitUntilDone());
  EXPECT_EQ(d->bodyText(), "from the protocol");

  // Every redirect is a new load with a new decision, up to the limit.
  auto looping = std::make_shared<RecordingSessionDelegate>();
  // The delegate does not answer the redirect callback, so the session follows each redirect
  // without a decision from it.
  looping->notAnswered = {"URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"};
  auto loops = URLSession::sessionWithConfigurationDelegateDelegateQueue(configWith({taking()}), looping, nullptr);
  // The first load above already added to the shared list, so only the growth from here on belongs
  // to the loop.
  int asked = static_cast<int>(gSeen->names().size());
  loops->dataTaskWithURL(*URL::URLWithString("http://proto.test/loop"))->resume();
  ASSERT_TRUE(looping->waitUntilDone());
  EXPECT_EQ(looping->events().back(), "complete " + std::to_string(NSURLErrorHTTPTooManyRedirects));
  // The first load is asked about once and each followed redirect once more: a limit of 3 would
  // give 4. The redirect after that fails the task without another question.
  EXPECT_EQ(static_cast<int>(gSeen->names().size()) - asked, URLSession::kMaxRedirects + 1);
}

// The session delivers a protocol's challenge like any other, but its answer does not reach the
// protocol's own sender; a cancel still ends the task, and with it the protocol's load.
TEST_F(URLSessionProtocolsTest, AChallengeAProtocolHandsOnIsNotAnsweredAtItsSource) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  std::mutex mutex;
  std::vector<URLSessionChallengeCompletionHandler> handlers;
  // Keeps the handler instead of calling it, so the test can answer later and try a second answer
  // on the same handler.
  d->onChallenge = [&](const std::shared_ptr<URLAuthenticationChallenge>&, const URLSessionChallengeCompletionHandler& h) {
    std::scoped_lock lock(mutex);
    handlers.push_back(h);
  };
  auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(configWith({taking()}), d, nullptr);
  auto task = s->dataTaskWithURL(*URL::URLWithString("http://proto.test/challenge"));
  task->resume();
  ASSERT_TRUE(runMainUntil([&] {
    std::scoped_lock lock(mutex);
    return !handlers.empty();
  }));
  EXPECT_EQ(d->events(), (Names{"challenge task NSURLAuthenticationMethodHTTPBasic"}));
  auto handler = handlers[0];
  handler(NSURLSessionAuthChallengeUseCredential,
          URLCredential::credentialWithUserPasswordPersistence("u", "p", NSURLCredentialPersistenceNone));
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
  // forwarded answer time to reach the sender.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::scoped_lock lock(gSeen->mutex);
    EXPECT_EQ(gSeen->senderCalls, 0);
  }
  // The credential neither finished nor failed the task, as Taking is still waiting with its load
  // open.
  EXPECT_EQ(task->state(), NSURLSessionTaskStateRunning);

  // Once-only: the first answer was taken, so this one does nothing either.
  handler(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(task->state(), NSURLSessionTaskStateRunning);
  task->cancel();
  ASSERT_TRUE(d->waitUntilDone());
  // Polled apart from the task's completion, because stopLoading() may run after the delegate has
  // been told of the end.
  ASSERT_TRUE(runMainUntil([&] {
    std::scoped_lock lock(gSeen->mutex);
    return gSeen->stops == 1;
  }));
  EXPECT_EQ(gSeen->senderCalls, 0);
}

// Here the cancel is the first answer, given inside the callback, so it takes effect, unlike the
// second answer in the test above.
TEST_F(URLSessionProtocolsTest, CancellingAProtocolsChallengeEndsTheTask) {
  auto d = std::make_shared<RecordingSessionDelegate>();
  d->onChallenge = [](const std::shared_ptr<URLAuthenticationChallenge>&, const URLSessionChallengeCompletionHandler& h) {
    h(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
  };
  auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(configWith({taking()}), d, nullptr);
  s->dataTaskWithURL(*URL::URLWithString("http://proto.test/challenge"))->resume();
  ASSERT_TRUE(d->waitUntilDone());
  // -999 is NSURLErrorCancelled, so the refused challenge is reported as a cancelled task.
  EXPECT_EQ(d->events().back(), "complete -999");
  ASSERT_TRUE(runMainUntil([&] {
    std::scoped_lock lock(gSeen->mutex);
    return gSeen->stops == 1;
  }));
  std::scoped_lock lock(gSeen->mutex);
  // Even the cancel that ended the task goes past the protocol's sender; the protocol learns of it
  // through stopLoading().
  EXPECT_EQ(gSeen->senderCalls, 0);
}

}  // namespace
}  // namespace platform
