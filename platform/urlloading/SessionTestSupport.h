// Test support for URL sessions: a session delegate that records what it hears, on whichever
// queue it hears it, and lets a test answer each message its own way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/OperationQueue.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "platform/urlloading/URLSession.h"

namespace platform::testing_urlloading {

// Records every message as a line ("response 200", "data", "redirect 302 -> <url>",
// "challenge task <method>", "challenge session <method>", "cache", "need body stream",
// "complete" or "complete <code>", "invalid") and keeps the body. Answers every optional
// message unless its selector is in `notAnswered` (or, when `onlyAnswered` is set, unless it is
// in there). The on... hooks answer instead of the defaults; they run on the delegate queue.
class RecordingSessionDelegate : public URLSessionDelegate {
 public:
  // Consulted only while onlyAnswered holds no set. Like the other public fields it is not guarded
  // by mutex_, so a test sets it before messages can arrive on another thread.
  std::set<std::string> notAnswered;
  // Once set, this replaces notAnswered altogether. A set that is present but empty turns every
  // selector down, while no set at all falls back to notAnswered.
  std::optional<std::set<std::string>> onlyAnswered;
  std::string className = "RecordingSessionDelegate";

  // A hook takes over the whole answer: the default is skipped, so the hook itself has to call the
  // handler. The handler is passed by reference to a parameter of the calling method, so a hook
  // that answers later must keep a copy.
  std::function<void(const std::shared_ptr<URLAuthenticationChallenge>&, const URLSessionChallengeCompletionHandler&)>
      onChallenge;
  std::function<void(const std::shared_ptr<URLRequest>&, const URLSessionRedirectCompletionHandler&)> onRedirect;
  std::function<void(URLSessionDataTask&, const URLSessionResponseCompletionHandler&)> onResponse;
  std::function<void(const std::shared_ptr<CachedURLResponse>&, const URLSessionCacheCompletionHandler&)> onWillCache;
  std::function<void(const URLSessionBodyStreamCompletionHandler&)> onNeedNewBodyStream;

  // The view is turned into a string because a plain std::set<std::string> can only be searched
  // with its own key type.
  bool respondsToSelector(std::string_view selector) const override {
    std::string s(selector);
    if (onlyAnswered) return onlyAnswered->count(s) != 0;
    return notAnswered.count(s) == 0;
  }
  bool isKindOfClass(std::string_view name) const override { return name == className; }

  // The line is recorded before the flag is set, so a test that sees invalid() return true also
  // finds "invalid" in events(). record() takes mutex_ itself and the mutex is not recursive, so
  // it has to run before the lock here.
  void URLSessionDidBecomeInvalidWithError(URLSession&, const std::optional<Error>&) override {
    record("invalid");
    std::scoped_lock lock(mutex_);
    invalid_ = true;
  }
  void URLSessionDidReceiveChallengeCompletionHandler(URLSession&, const std::shared_ptr<URLAuthenticationChallenge>& ch,
                                                      URLSessionChallengeCompletionHandler handler) override {
    challenge("session", ch, handler);
  }
  void URLSessionTaskDidReceiveChallengeCompletionHandler(URLSession&, const std::shared_ptr<URLSessionTask>&,
                                                          const std::shared_ptr<URLAuthenticationChallenge>& ch,
                                                          URLSessionChallengeCompletionHandler handler) override {
    challenge("task", ch, handler);
  }
  void URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      URLSession&, const std::shared_ptr<URLSessionTask>&, const std::shared_ptr<HTTPURLResponse>& response,
      const std::shared_ptr<URLRequest>& request, URLSessionRedirectCompletionHandler handler) override {
    // Recorded before the answer is given, so this line precedes whatever messages the answer sets
    // off.
    record("redirect " + std::to_string(response->statusCode()) + " -> " + request->url().absoluteString());
    if (onRedirect) {
      onRedirect(request, handler);
    } else {
      // Handing back the proposed request unchanged follows the redirect.
      handler(request);
    }
  }
  void URLSessionTaskNeedNewBodyStream(URLSession&, const std::shared_ptr<URLSessionTask>&,
                                       URLSessionBodyStreamCompletionHandler handler) override {
    record("need body stream");
    if (onNeedNewBodyStream) {
      onNeedNewBodyStream(handler);
    } else {
      handler(nullptr);
    }
  }
  // Keeps the running total and not the size of each piece: sends of 100 and then 50 bytes leave
  // {100, 150}. No event line is written, so the number of progress messages does not affect a
  // test's expected events.
  void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(URLSession&, const std::shared_ptr<URLSessionTask>&,
                                                                         int64_t, int64_t total, int64_t) override {
    noteQueue();
    std::scoped_lock lock(mutex_);
    sentTotals_.push_back(total);
  }
  void URLSessionTaskDidCompleteWithError(URLSession&, const std::shared_ptr<URLSessionTask>& task,
                                          const std::optional<Error>& error) override {
    record(error ? "complete " + std::to_string(error->code) : std::string("complete"));
    // The error, the task state and done_ change under one lock, after the event line is in.
    // Whoever sees done() return true can therefore read all the results of the completion.
    std::scoped_lock lock(mutex_);
    error_ = error;
    // Sampled during the message, so a test can check which state the task reported at that moment
    // and not some later one.
    stateAtCompletion_ = task->state();
    done_ = true;
  }
  void URLSessionDataTaskDidReceiveResponseCompletionHandler(URLSession&, const std::shared_ptr<URLSessionDataTask>& task,
                                                             const std::shared_ptr<URLResponse>& response,
                                                             URLSessionResponseCompletionHandler handler) override {
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response);
    {
      // Each response starts a new body, so body() holds only the data since the latest response.
      // The block ends before record(), which needs the same mutex.
      std::scoped_lock lock(mutex_);
      response_ = response;
      body_.clear();
    }
    // A response that is not HTTP is recorded as "response 0".
    record("response " + std::to_string(http ? http->statusCode() : 0));
    // No lock is held while a hook or handler runs, so either may call events(), body() and the
    // other getters without deadlock.
    if (onResponse) {
      onResponse(*task, handler);
    } else {
      handler(NSURLSessionResponseAllow);
    }
  }
  void URLSessionDataTaskDidReceiveData(URLSession&, const std::shared_ptr<URLSessionDataTask>&, const Data& data) override {
    noteQueue();
    std::scoped_lock lock(mutex_);
    body_.insert(body_.end(), data.begin(), data.end());
    // Successive pieces share one line, so the way the bytes were split does not show: "ab" then
    // "cd" gives a single "data" and the body "abcd". Data after some other event adds a new line.
    // The test and the push need one lock, which is why record() is not used.
    if (events_.empty() || events_.back() != "data") events_.push_back("data");
  }
  void URLSessionDataTaskWillCacheResponseCompletionHandler(URLSession&, const std::shared_ptr<URLSessionDataTask>&,
                                                            const std::shared_ptr<CachedURLResponse>& proposed,
                                                            URLSessionCacheCompletionHandler handler) override {
    record("cache");
    if (onWillCache) {
      onWillCache(proposed, handler);
    } else {
      handler(proposed);
    }
  }

  // ---- What was heard (any thread may ask) ----
  std::vector<std::string> events() const {
    // The getters return copies made under the lock, so a test can walk through the result while
    // further messages arrive.
    std::scoped_lock lock(mutex_);
    return events_;
  }
  std::string bodyText() const {
    std::scoped_lock lock(mutex_);
    return std::string(body_.begin(), body_.end());
  }
  Data body() const {
    std::scoped_lock lock(mutex_);
    return body_;
  }
  // Gives 0 before any response has arrived as well as for one that is not HTTP.
  int status() const {
    std::scoped_lock lock(mutex_);
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response_);
    return http ? static_cast<int>(http->statusCode()) : 0;
  }
  std::optional<Error> error() const {
    std::scoped_lock lock(mutex_);
    return error_;
  }
  bool done() const {
    std::scoped_lock lock(mutex_);
    return done_;
  }
  bool invalid() const {
    std::scoped_lock lock(mutex_);
    return invalid_;
  }
  std::optional<URLSessionTaskState> stateAtCompletion() const {
    std::scoped_lock lock(mutex_);
    return stateAtCompletion_;
  }
  std::vector<int64_t> sentTotals() const {
    std::scoped_lock lock(mutex_);
    return sentTotals_;
  }
  std::vector<std::shared_ptr<URLAuthenticationChallenge>> challenges() const {
    std::scoped_lock lock(mutex_);
    return challenges_;
  }
  // The queues the messages ran on (null: not on an operation queue).
  std::set<OperationQueue*> queues() const {
    std::scoped_lock lock(mutex_);
    return queues_;
  }

  // Drives the main run loop (a session may deliver there) until the task has completed.
  bool waitUntilDone(double seconds = 15) const {
    // The condition goes through done(), so each check takes the lock and sees a completion
    // delivered on another thread.
    return runMainUntil([this] { return done(); }, seconds);
  }

 private:
  void noteQueue() {
    std::scoped_lock lock(mutex_);
    // Stored as a bare pointer, for comparing identity only: the set does not keep a queue alive.
    queues_.insert(OperationQueue::currentQueue().get());
  }
  // Callers must not hold mutex_. It is taken twice in a row here, first inside noteQueue() and
  // then for the event.
  void record(std::string event) {
    noteQueue();
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Both challenge messages end here and differ only in the level word, as in "challenge task
  // NSURLAuthenticationMethodHTTPBasic". The challenge is stored before it is answered, so a hook
  // already finds it in challenges().
  void challenge(const std::string& level, const std::shared_ptr<URLAuthenticationChallenge>& ch,
                 const URLSessionChallengeCompletionHandler& handler) {
    record("challenge " + level + " " + ch->protectionSpace()->authenticationMethod());
    {
      std::scoped_lock lock(mutex_);
      challenges_.push_back(ch);
    }
    if (onChallenge) {
      onChallenge(ch, handler);
    } else {
      handler(NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
    }
  }

  // Guards the fields below, but not the public settings and hooks. It is mutable so that the
  // const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  Data body_;
  std::shared_ptr<URLResponse> response_;
  std::optional<Error> error_;
  std::optional<URLSessionTaskState> stateAtCompletion_;
  std::vector<int64_t> sentTotals_;
  std::vector<std::shared_ptr<URLAuthenticationChallenge>> challenges_;
  std::set<OperationQueue*> queues_;
  bool done_ = false;
  bool invalid_ = false;
};

}  // namespace platform::testing_urlloading
