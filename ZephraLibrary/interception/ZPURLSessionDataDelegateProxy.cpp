// The session-delegate proxy: forwarding, challenge routing and answering stored challenges.
#include "interception/ZPURLSessionDataDelegateProxy.h"

#include <algorithm>
#include <array>
#include <string>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"

namespace zephra {

using platform::URLAuthenticationChallenge;
using platform::URLCredential;
using platform::URLSession;
using platform::URLSessionAuthChallengeDisposition;
using platform::URLSessionChallengeCompletionHandler;
using platform::URLSessionDataTask;
using platform::URLSessionTask;

namespace {

// Stands between a URL session and the host's delegate, which may be null, and forwards messages
// in one of two ways. Operations the proxy claims for itself look the host up with answering() and
// skip it when it lacks the selector; the others go through target(), which falls back to a plain
// default delegate. A task challenge is handed to the host with a wrapped handler. When that
// handler is called, the challenge stored in the request's metadata record is taken and answered
// through its sender, and then the session's own handler runs. The mutex guards the task array
// alone.
constexpr const char* kSessionChallenge = "URLSession:didReceiveChallenge:completionHandler:";
constexpr const char* kTaskChallenge = "URLSession:task:didReceiveChallenge:completionHandler:";
constexpr const char* kDidComplete = "URLSession:task:didCompleteWithError:";
constexpr const char* kDidReceiveData = "URLSession:dataTask:didReceiveData:";

// What the proxy's own class implements.
constexpr std::array<std::string_view, 6> kOwnSelectors = {
    kTaskChallenge,
    kDidComplete,
    kDidReceiveData,
    "processZPURLProtocolChallenge:withCredential:onTask:andCompletionHandler:",
    "invokeDidReceiveResponseForSession:task:",
    "initWithDelegate:",
};

// The methods a session asks about at the session level: they concern the connection, not the
// one request.
bool isConnectionLevel(const std::string& method) {
  // An empty method, which is what a null challenge or protection space gives, matches none of
  // these and so takes the task-level route.
  return method == platform::NSURLAuthenticationMethodNTLM || method == platform::NSURLAuthenticationMethodNegotiate ||
         method == platform::NSURLAuthenticationMethodClientCertificate ||
         method == platform::NSURLAuthenticationMethodServerTrust;
}

// One of the sender's optional answers; a sender without it is told to continue without a
// credential, so that the challenge is still answered.
void answerOrContinue(
    platform::URLAuthenticationChallengeSender& sender, const std::shared_ptr<URLAuthenticationChallenge>& challenge,
    std::string_view selector,
    void (platform::URLAuthenticationChallengeSender::*answer)(const std::shared_ptr<URLAuthenticationChallenge>&)) {
  // The selector is only asked about, while the member pointer is what gets called, so a caller
  // must pass two that name the same operation.
  if (sender.respondsToSelector(selector)) {
    (sender.*answer)(challenge);
  } else {
    sender.continueWithoutCredentialForAuthenticationChallenge(challenge);
  }
}

// Turns the host's disposition into the matching call on the challenge's sender. Each listed case
// returns, so only a value outside the four reaches the cancel at the end; a disposition of 7, for
// example, cancels.
void answerAtSource(const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                    URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential) {
  const auto& sender = challenge->sender();
  // Without a sender nobody is waiting at the source, so there is nothing to answer.
  if (!sender) return;
  switch (disposition) {
    case platform::NSURLSessionAuthChallengeUseCredential:
      // The credential is passed along as the host gave it, null included.
      sender->useCredentialForAuthenticationChallenge(credential, challenge);
      return;
    case platform::NSURLSessionAuthChallengePerformDefaultHandling:
      // This answer is optional for a sender, so it goes through the check; use and cancel are
      // called directly.
      answerOrContinue(*sender, challenge, "performDefaultHandlingForAuthenticationChallenge:",
                       &platform::URLAuthenticationChallengeSender::performDefaultHandlingForAuthenticationChallenge);
      return;
    case platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge:
      sender->cancelAuthenticationChallenge(challenge);
      return;
    case platform::NSURLSessionAuthChallengeRejectProtectionSpace:
      answerOrContinue(*sender, challenge, "rejectProtectionSpaceAndContinueWithChallenge:",
                       &platform::URLAuthenticationChallengeSender::rejectProtectionSpaceAndContinueWithChallenge);
      return;
  }
  // No disposition a host may give: the inner load must not wait for an answer that never comes.
  sender->cancelAuthenticationChallenge(challenge);
}

}  // namespace

std::shared_ptr<ZPURLSessionDataDelegateProxy> ZPURLSessionDataDelegateProxy::initWithDelegate(
    std::shared_ptr<platform::URLSessionDataDelegate> delegate) {
  // The proxy has to be owned by a shared_ptr: the challenge operation calls shared_from_this(),
  // which throws for an object without such an owner.
  return std::make_shared<ZPURLSessionDataDelegateProxy>(Private{}, std::move(delegate));
}

ZPURLSessionDataDelegateProxy::ZPURLSessionDataDelegateProxy(Private,
                                                             std::shared_ptr<platform::URLSessionDataDelegate> delegate)
    : proxiedDelegate_(std::move(delegate)) {}

// The order of the checks matters. The session-level challenge is refused before the host is
// asked, because a host that implements it would otherwise draw those challenges past the
// task-level operation.
bool ZPURLSessionDataDelegateProxy::respondsToSelector(std::string_view selector) const {
  // Every challenge of a task then comes to the task-level operation below.
  if (selector == kSessionChallenge) return false;
  // True even when the host lacks the method or there is no host; the operations themselves look
  // again with answering() before they call it.
  if (std::find(kOwnSelectors.begin(), kOwnSelectors.end(), selector) != kOwnSelectors.end()) return true;
  // Since the host's answer is passed on, a session that asks first can use its own default for a
  // message the host does not implement.
  return proxiedDelegate_ && proxiedDelegate_->respondsToSelector(selector);
}

bool ZPURLSessionDataDelegateProxy::isKindOfClass(std::string_view className) const {
  if (className == kClassName) return true;
  // Code that asks about the class of its own delegate still gets the answer it expects with the
  // proxy in between.
  return proxiedDelegate_ && proxiedDelegate_->isKindOfClass(className);
}

platform::URLSessionDataDelegate* ZPURLSessionDataDelegateProxy::answering(std::string_view selector) const {
  // The raw pointer stays good as long as the proxy does, because proxiedDelegate_ is const and
  // holds the host strongly.
  return proxiedDelegate_ && proxiedDelegate_->respondsToSelector(selector) ? proxiedDelegate_.get() : nullptr;
}

platform::URLSessionDataDelegate& ZPURLSessionDataDelegateProxy::target() {
  // Unlike answering(), this does not ask about the selector; it falls back only when there is no
  // host at all.
  return proxiedDelegate_ ? *proxiedDelegate_ : unanswered_;
}

std::vector<std::shared_ptr<URLSessionTask>> ZPURLSessionDataDelegateProxy::taskArray() const {
  std::scoped_lock lock(mutex_);
  // Copied while the lock is held, so the caller can walk the result without it.
  return taskArray_;
}

// ---- Challenges ----

void ZPURLSessionDataDelegateProxy::URLSessionTaskDidReceiveChallengeCompletionHandler(
    URLSession& session, const std::shared_ptr<URLSessionTask>& task,
    const std::shared_ptr<URLAuthenticationChallenge>& challenge,
    URLSessionChallengeCompletionHandler completionHandler) {
  // The conditional yields a temporary shared pointer, and binding it to a const reference keeps
  // it alive to the end of the function.
  const auto& space = challenge ? challenge->protectionSpace() : nullptr;
  const std::string method = space ? space->authenticationMethod() : std::string();
  // The host may answer long after this call returns. The captured pointer keeps the proxy alive
  // until the wrapped handler is gone.
  auto self = shared_from_this();
  // Carries the challenge along, so a late answer is matched with the challenge it was asked for
  // and not with another one stored in the same record since. The argument order changes here: the
  // session's handler goes before the challenge.
  auto wrapping = [self, task, challenge, completionHandler](URLSessionAuthChallengeDisposition disposition,
                                                             std::shared_ptr<URLCredential> credential) {
    self->processZPURLProtocolChallengeWithCredentialOnTaskAndCompletionHandler(disposition, credential, task,
                                                                                completionHandler, challenge);
  };
  // A connection-level challenge is not lost when the host lacks the session-level operation. A
  // server-trust challenge for a host that implements only the task-level one falls through to the
  // next check.
  if (isConnectionLevel(method)) {
    if (auto* host = answering(kSessionChallenge)) {
      host->URLSessionDidReceiveChallengeCompletionHandler(session, challenge, wrapping);
      return;
    }
  }
  if (auto* host = answering(kTaskChallenge)) {
    // The host gets the wrapped handler and not the session's own; handing over completionHandler
    // would leave the stored challenge without an answer.
    host->URLSessionTaskDidReceiveChallengeCompletionHandler(session, task, challenge, wrapping);
    return;
  }
  // Nobody to ask: default handling, at the source as well, so that the inner load goes on.
  wrapping(platform::NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
}

void ZPURLSessionDataDelegateProxy::processZPURLProtocolChallengeWithCredentialOnTaskAndCompletionHandler(
    URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential,
    const std::shared_ptr<URLSessionTask>& task, const URLSessionChallengeCompletionHandler& completionHandler,
    const std::shared_ptr<URLAuthenticationChallenge>& onlyChallenge) {
  // Each step from task to request to record may give null. That only skips the answer at the
  // source; the session's handler is still called.
  auto request = task ? task->currentRequest() : nullptr;
  // Looked up when the answer arrives, not when the challenge came, so it uses the request the
  // task has at that moment. A request with a missing or unknown key gives null.
  auto record = request ? metadata(*request) : nullptr;
  // Taken in one step, so that it is answered once however often the host calls back.
  if (auto stored = record ? record->takeChallenge(onlyChallenge) : nullptr)
    answerAtSource(stored, disposition, credential);
  // Comes after the source has been answered and does not depend on a stored challenge, so a
  // challenge that came from the session itself is completed here too.
  if (completionHandler) completionHandler(disposition, credential);
}

void ZPURLSessionDataDelegateProxy::URLSessionDidReceiveChallengeCompletionHandler(
    URLSession& session, const std::shared_ptr<URLAuthenticationChallenge>& challenge,
    URLSessionChallengeCompletionHandler completionHandler) {
  // respondsToSelector() denies this message, so a session that asks first does not send it. A
  // direct call goes straight to the host and leaves the metadata record alone.
  target().URLSessionDidReceiveChallengeCompletionHandler(session, challenge, std::move(completionHandler));
}

// ---- Completion and data ----

bool ZPURLSessionDataDelegateProxy::invokeDidReceiveResponseForSessionTask(URLSession&,
                                                                           const std::shared_ptr<URLSessionTask>&) {
  return true;
}

void ZPURLSessionDataDelegateProxy::URLSessionTaskDidCompleteWithError(URLSession& session,
                                                                       const std::shared_ptr<URLSessionTask>& task,
                                                                       const std::optional<platform::Error>& error) {
  if (!invokeDidReceiveResponseForSessionTask(session, task)) {
    if (task) task->cancel();
    return;
  }
  // The host is called before the lock is taken. The mutex is not recursive, so a host that reads
  // taskArray() from this callback would otherwise block on its own thread.
  if (auto* host = answering(kDidComplete)) host->URLSessionTaskDidCompleteWithError(session, task, error);
  std::scoped_lock lock(mutex_);
  // Erasing a task that is not in the array changes nothing, so no check is needed first.
  std::erase(taskArray_, task);
}

void ZPURLSessionDataDelegateProxy::URLSessionDataTaskDidReceiveData(
    URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask, const platform::Data& data) {
  if (!invokeDidReceiveResponseForSessionTask(session, dataTask)) {
    if (dataTask) dataTask->cancel();
    return;
  }
  // There is no state to read without a task, so the data is dropped here.
  if (!dataTask) return;
  // Read once, so that both comparisons below judge the same value even if the task changes state
  // meanwhile.
  const auto state = dataTask->state();
  // Completed is let through beside running, so data delivered after the task has finished still
  // reaches the host.
  if (state != platform::NSURLSessionTaskStateRunning && state != platform::NSURLSessionTaskStateCompleted) return;
  if (auto* host = answering(kDidReceiveData)) host->URLSessionDataTaskDidReceiveData(session, dataTask, data);
}

// ---- Everything else goes on unchanged ----

void ZPURLSessionDataDelegateProxy::URLSessionDidBecomeInvalidWithError(URLSession& session,
                                                                        const std::optional<platform::Error>& error) {
  // The host is not asked whether it implements this; one that does not override it runs the
  // default it inherits.
  target().URLSessionDidBecomeInvalidWithError(session, error);
}

void ZPURLSessionDataDelegateProxy::URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
    URLSession& session, const std::shared_ptr<URLSessionTask>& task,
    const std::shared_ptr<platform::HTTPURLResponse>& response, const std::shared_ptr<platform::URLRequest>& request,
    platform::URLSessionRedirectCompletionHandler completionHandler) {
  // The handler is moved on without a wrapper, so the host's choice about the redirect goes to the
  // session directly and the proxy never sees it.
  target().URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(session, task, response, request,
                                                                               std::move(completionHandler));
}

void ZPURLSessionDataDelegateProxy::URLSessionTaskNeedNewBodyStream(
    URLSession& session, const std::shared_ptr<URLSessionTask>& task,
    platform::URLSessionBodyStreamCompletionHandler completionHandler) {
  // With no host, the handler goes to the default delegate, which then decides how the session is
  // answered.
  target().URLSessionTaskNeedNewBodyStream(session, task, std::move(completionHandler));
}

void ZPURLSessionDataDelegateProxy::URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(
    URLSession& session, const std::shared_ptr<URLSessionTask>& task, int64_t bytesSent, int64_t totalBytesSent,
    int64_t totalBytesExpectedToSend) {
  // The three counts share one type, so the compiler would not notice a swap; they must stay in
  // the order sent now, sent in total, expected in total.
  target().URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(session, task, bytesSent, totalBytesSent,
                                                                               totalBytesExpectedToSend);
}

void ZPURLSessionDataDelegateProxy::URLSessionDataTaskDidReceiveResponseCompletionHandler(
    URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask,
    const std::shared_ptr<platform::URLResponse>& response,
    platform::URLSessionResponseCompletionHandler completionHandler) {
  // The proxy does not look at the host's decision on the response. Its own filter on task state
  // applies only to the data that follows.
  target().URLSessionDataTaskDidReceiveResponseCompletionHandler(session, dataTask, response,
                                                                 std::move(completionHandler));
}

void ZPURLSessionDataDelegateProxy::URLSessionDataTaskWillCacheResponseCompletionHandler(
    URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask,
    const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
    platform::URLSessionCacheCompletionHandler completionHandler) {
  // The same response object is passed on, so what gets cached is settled between the host and the
  // session alone.
  target().URLSessionDataTaskWillCacheResponseCompletionHandler(session, dataTask, proposedResponse,
                                                                std::move(completionHandler));
}

}  // namespace zephra
