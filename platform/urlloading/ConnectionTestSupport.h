// Test support for URL-loading tests: a connection delegate that records what it hears, and
// a way to drive the main run loop until a load has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLConnection.h"

namespace platform::testing_urlloading {

// Runs the main run loop until `done` holds or `seconds` of real time have passed.
inline bool runMainUntil(const std::function<bool()>& done, double seconds = 15) {
  // The steady clock keeps the limit right when the wall clock is changed. `done` is tested before
  // the deadline, so a condition that already holds returns true without running the loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Condition and deadline are looked at only between these calls, so a callback that blocks the
    // loop can carry the wait past `seconds`.
    RunLoop::main().runMode(RunLoop::kDefaultMode, 0.02, true);
  }
  return true;
}

// Answers a challenge with the origin servers' Basic credentials ("user", `password`).
inline void answerWithPassword(const std::shared_ptr<URLAuthenticationChallenge>& ch,
                               const std::string& password = "password") {
  // The challenge must have a sender: it is used here without a null test. The credential has no
  // persistence, so it is not stored for later loads.
  ch->sender()->useCredentialForAuthenticationChallenge(
      URLCredential::credentialWithUserPasswordPersistence("user", password, NSURLCredentialPersistenceNone), ch);
}
// A RecordingDelegate::onChallenge that does so.
inline void answerBasic(URLConnection&, const std::shared_ptr<URLAuthenticationChallenge>& ch) { answerWithPassword(ch); }

// Records every message as a line ("response 200", "data 12", "finish", "fail -1001",
// "redirect 302 -> http://...", "send http://..." for the first willSendRequest) and keeps the
// body. Every optional message is answered unless left out of `answers`.
class RecordingDelegate : public URLConnectionDelegate {
 public:
  // Selector names respondsToSelector denies. Empty, the default, means that every selector is
  // claimed, even one this class has never heard of.
  std::set<std::string> notAnswered;
  // Unset, the proposed request goes ahead unchanged. A null returned by the hook is handed on as
  // it is.
  std::function<std::shared_ptr<URLRequest>(URLConnection&, const std::shared_ptr<URLRequest>&,
                                            const std::shared_ptr<URLResponse>&)>
      onWillSend;
  // Once set, the hook has to answer the challenge itself, at once or later through `challenges`,
  // since the default handling is then skipped.
  std::function<void(URLConnection&, const std::shared_ptr<URLAuthenticationChallenge>&)> onChallenge;
  std::function<bool(const std::shared_ptr<URLProtectionSpace>&)> onCanAuthenticate;
  std::function<std::shared_ptr<InputStream>(const std::shared_ptr<URLRequest>&)> onNeedNewBodyStream;
  std::function<std::shared_ptr<CachedURLResponse>(const std::shared_ptr<CachedURLResponse>&)> onWillCache;
  std::function<void(URLConnection&)> onResponse;

  std::vector<std::string> events;
  std::vector<std::shared_ptr<URLAuthenticationChallenge>> challenges;
  std::vector<int64_t> uploadTotals;
  std::shared_ptr<URLResponse> response;
  Data body;
  std::optional<Error> error;
  bool done = false;
  // Lets a test check which threads callbacks arrive on. The cache, can-authenticate, upload
  // progress and new-stream callbacks do not add theirs.
  std::set<std::thread::id> threads;

  // 0 stands both for no response yet and for a response that is not HTTP.
  int status() const {
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response);
    return http ? static_cast<int>(http->statusCode()) : 0;
  }
  std::string bodyText() const { return std::string(body.begin(), body.end()); }

  bool respondsToSelector(std::string_view selector) const override {
    return notAnswered.count(std::string(selector)) == 0;
  }
  std::shared_ptr<URLRequest> connectionWillSendRequestRedirectResponse(
      URLConnection& c, const std::shared_ptr<URLRequest>& request, const std::shared_ptr<URLResponse>& redirect) override {
    threads.insert(std::this_thread::get_id());
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(redirect);
    // The cast yields null for a missing redirect and for a non-HTTP one, so both are logged as
    // "send". A redirect line ends with the new method, as in "redirect 302 -> <url> GET".
    events.push_back(http ? "redirect " + std::to_string(http->statusCode()) + " -> " + request->url().absoluteString() +
                                " " + request->HTTPMethod()
                          : "send " + request->url().absoluteString());
    return onWillSend ? onWillSend(c, request, redirect) : request;
  }
  void connectionDidReceiveResponse(URLConnection& c, const std::shared_ptr<URLResponse>& r) override {
    threads.insert(std::this_thread::get_id());
    // Stored before the event is built because status() reads it. The body starts again with each
    // response, so bodyText() holds only what followed the latest one, while `events` keeps the
    // whole history.
    response = r;
    body.clear();
    events.push_back("response " + std::to_string(status()));
    // Runs last, so the hook already sees the new response, the emptied body and the logged event.
    if (onResponse) onResponse(c);
  }
  void connectionDidReceiveData(URLConnection&, const Data& d) override {
    threads.insert(std::this_thread::get_id());
    body.insert(body.end(), d.begin(), d.end());
    // A run of chunks gives a single "data" event, so expected event lists do not depend on how
    // the network cut the body: chunks of 5 and 7 bytes log one event and leave 12 bytes in
    // `body`.
    if (events.empty() || events.back().rfind("data", 0) != 0) events.push_back("data");
  }
  void connectionDidFinishLoading(URLConnection&) override {
    threads.insert(std::this_thread::get_id());
    events.push_back("finish");
    done = true;
  }
  void connectionDidFailWithError(URLConnection&, const Error& e) override {
    threads.insert(std::this_thread::get_id());
    events.push_back("fail " + std::to_string(e.code));
    error = e;
    // Set on failure as on finish, so a wait on `done` ends either way; `error` tells the two
    // apart.
    done = true;
  }
  std::shared_ptr<CachedURLResponse> connectionWillCacheResponse(URLConnection&,
                                                                 const std::shared_ptr<CachedURLResponse>& p) override {
    events.push_back("cache");
    return onWillCache ? onWillCache(p) : p;
  }
  bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const std::shared_ptr<URLProtectionSpace>& s) override {
    return onCanAuthenticate ? onCanAuthenticate(s) : true;
  }
  void connectionDidReceiveAuthenticationChallenge(URLConnection& c,
                                                   const std::shared_ptr<URLAuthenticationChallenge>& ch) override {
    threads.insert(std::this_thread::get_id());
    events.push_back("challenge " + ch->protectionSpace()->authenticationMethod() + " " +
                     std::to_string(ch->previousFailureCount()));
    challenges.push_back(ch);
    // The challenge is recorded before it is answered, so a hook can already find it in
    // `challenges`. Without a hook, a challenge that has no sender is left unanswered.
    if (onChallenge) {
      onChallenge(c, ch);
    } else if (ch->sender()) {
      ch->sender()->performDefaultHandlingForAuthenticationChallenge(ch);
    }
  }
  void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(URLConnection&, int64_t, int64_t total,
                                                                          int64_t) override {
    // Keeps the running total only; the size of each write and the expected total are dropped.
    uploadTotals.push_back(total);
  }
  std::shared_ptr<InputStream> connectionNeedNewBodyStream(URLConnection&, const std::shared_ptr<URLRequest>& r) override {
    events.push_back("need body stream");
    // Without a hook the reply is null, meaning that there is no new stream to send.
    return onNeedNewBodyStream ? onNeedNewBodyStream(r) : nullptr;
  }
};

}  // namespace platform::testing_urlloading
