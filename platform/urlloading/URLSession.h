// URL sessions: tasks that load requests through the loading core (URLLoader.h) and tell a
// delegate about them on an operation queue.
//
// Making sessions and tasks. Five operations of the runtime class "NSURLSession" go through its
// table (platform/runtime/Runtime.h), so an exchange of any of them takes effect for every
// caller: the class-side factory "sessionWithConfiguration:delegate:delegateQueue:" (FactorySig;
// sessionWithConfiguration() without a delegate goes through it too) and the instance-side
// "dataTaskWithRequest:", "dataTaskWithRequest:completionHandler:", "dataTaskWithURL:",
// "dataTaskWithURL:completionHandler:". A task for a URL makes its request through the
// request's own constructor, so the request initializer's entry (URLRequest.h) runs for it.
//
// A session copies its configuration and holds its delegate until it has been invalidated; it
// stays alive until then (or until the device shuts down) even when nobody else holds it.
// Without a delegate queue it makes a serial one of its own. sharedSession() is the device's
// session without a delegate: it decides over the device's registry of protocol classes
// (URLProtocol::registeredClasses(), the class registered last first) and uses the device's
// cookie storage and URL cache. Any other session decides over its configuration's own
// protocol classes, in their order, and never over the registry; a background configuration
// consults no class at all. A class that has its own "canInitWithTask:" is asked that with the
// task, any other "canInitWithRequest:" with the task's current request.
//
// Tasks. A task starts suspended. resume() returns at once: the decision and every start of a
// load run on the device's URL-loading thread. A followed redirect is decided anew (a new
// load, perhaps by another class). state() is 0 running, 1 suspended, 2 canceling, 3
// completed, the last from the moment the delegate (or the completion handler) is told of
// the end. While a task is suspended its delegate hears nothing; what arrives meanwhile is
// kept and delivered, in order, after resume(). The load itself is not paused, so a task
// suspended for long holds what it received in memory. cancel() ends the task with
// NSURLErrorCancelled (-999), also one that was never resumed or is suspended, and one whose
// end has not been told yet: the state is 2 until the delegate has been told, then 3. The
// task's current request starts as its original request with the configuration's cache
// policy and time-out applied, and follows redirects and the protocol class's canonical form.
//
// Delegate messages go to the session's delegate queue, one at a time and in order, and only
// when the delegate's respondsToSelector answers their selector:
//   "URLSession:dataTask:didReceiveResponse:completionHandler:" nothing of the task follows
//       until the handler answers: NSURLSessionResponseAllow goes on, any other disposition
//       cancels the task (there are no download or stream tasks here);
//   "URLSession:dataTask:didReceiveData:";
//   "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:" for a redirect
//       with an HTTP response; the handler's request is followed (changed or not); null
//       declines, and then the redirect response is the task's response, its body the data,
//       and the task completes without error. Unanswered, every redirect is followed, at most
//       URLSession::kMaxRedirects of them;
//   "URLSession:dataTask:willCacheResponse:completionHandler:" when the response may go into the
//       configuration's URL cache; the handler's response is stored, null keeps it out;
//   "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:";
//   "URLSession:task:needNewBodyStream:" when a stream body must be sent again; no stream fails
//       the task with NSURLErrorRequestBodyStreamExhausted;
//   "URLSession:didReceiveChallenge:completionHandler:" for server trust, client certificates,
//       NTLM and Negotiate, when answered; every other challenge, and those when the
//       session-level message is not answered, go to
//   "URLSession:task:didReceiveChallenge:completionHandler:"; with neither, default handling.
//       Dispositions: 0 use the credential, 1 default handling, 2 cancel (the task ends with
//       -999), 3 reject the protection space; anything else cancels the challenge. For a
//       challenge of the built-in loader the answer goes to the challenge's sender. For one a
//       protocol handed on (URLChallengeOriginProtocol) only disposition 2 has an effect, on
//       the task: the protocol's own inner challenge is not answered by the session;
//   "URLSession:task:didCompleteWithError:" last for the task;
//   "URLSession:didBecomeInvalidWithError:" once the session is invalidated and its last task
//       has completed; then the session lets go of its delegate.
// A task made with a completion handler tells its delegate only about challenges, redirects
// and bodies: its response, data and end go to the handler (on the delegate queue), and its
// cacheable response is stored without asking.
// Every completion handler given to a delegate takes its first call only and may be called
// from any thread, later.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"
#include "platform/urlloading/URLSessionConfiguration.h"

namespace platform {

class InputStream;
class URLSession;
class URLSessionDataTask;
class URLSessionRegistry;
class URLSessionTask;

enum URLSessionTaskState : int32_t {
  NSURLSessionTaskStateRunning = 0,
  NSURLSessionTaskStateSuspended = 1,
  NSURLSessionTaskStateCanceling = 2,
  NSURLSessionTaskStateCompleted = 3,
};

enum URLSessionResponseDisposition : int32_t {
  NSURLSessionResponseCancel = 0,
  NSURLSessionResponseAllow = 1,
  NSURLSessionResponseBecomeDownload = 2,
  NSURLSessionResponseBecomeStream = 3,
};

using URLSessionChallengeCompletionHandler =
    std::function<void(URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential)>;
using URLSessionResponseCompletionHandler = std::function<void(URLSessionResponseDisposition disposition)>;
using URLSessionRedirectCompletionHandler = std::function<void(std::shared_ptr<URLRequest> request)>;
using URLSessionCacheCompletionHandler = std::function<void(std::shared_ptr<CachedURLResponse> cachedResponse)>;
using URLSessionBodyStreamCompletionHandler = std::function<void(std::shared_ptr<InputStream> bodyStream)>;
// A data task's result: the body (null on failure), the last response, the error.
using URLSessionDataTaskCompletionHandler = std::function<void(
    std::optional<Data> data, std::shared_ptr<URLResponse> response, std::optional<Error> error)>;

// The delegate of a session. The platform's session, task and data delegate protocols are
// one interface here, so that one forwarding object can stand in for any delegate and pass
// every message on. Every operation is optional: the session sends one only when
// respondsToSelector answers its selector. The default bodies are what an unanswered
// operation means, so a forwarder that calls one on a delegate without it still answers.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // Which optional operations this delegate answers. The base answers none.
  virtual bool respondsToSelector(std::string_view selector) const { return false; }
  // Whether the delegate is of the named class (a subclass names its own classes); a
  // forwarding proxy answers for the object behind it.
  virtual bool isKindOfClass(std::string_view className) const { return false; }

  // "URLSession:didBecomeInvalidWithError:"
  virtual void URLSessionDidBecomeInvalidWithError(URLSession& session, const std::optional<Error>& error) {}
  // "URLSession:didReceiveChallenge:completionHandler:"
  virtual void URLSessionDidReceiveChallengeCompletionHandler(
      URLSession& session, const std::shared_ptr<URLAuthenticationChallenge>& challenge,
      URLSessionChallengeCompletionHandler completionHandler) {
    completionHandler(NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
  }

  // "URLSession:task:didReceiveChallenge:completionHandler:"
  virtual void URLSessionTaskDidReceiveChallengeCompletionHandler(
      URLSession& session, const std::shared_ptr<URLSessionTask>& task,
      const std::shared_ptr<URLAuthenticationChallenge>& challenge,
      URLSessionChallengeCompletionHandler completionHandler) {
    completionHandler(NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
  }
  // "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"
  virtual void URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      URLSession& session, const std::shared_ptr<URLSessionTask>& task, const std::shared_ptr<HTTPURLResponse>& response,
      const std::shared_ptr<URLRequest>& request, URLSessionRedirectCompletionHandler completionHandler) {
    completionHandler(request);
  }
  // "URLSession:task:needNewBodyStream:"
  virtual void URLSessionTaskNeedNewBodyStream(URLSession& session, const std::shared_ptr<URLSessionTask>& task,
                                               URLSessionBodyStreamCompletionHandler completionHandler) {
    completionHandler(nullptr);
  }
  // "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"
  virtual void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(
      URLSession& session, const std::shared_ptr<URLSessionTask>& task, int64_t bytesSent, int64_t totalBytesSent,
      int64_t totalBytesExpectedToSend) {}
  // "URLSession:task:didCompleteWithError:"
  virtual void URLSessionTaskDidCompleteWithError(URLSession& session, const std::shared_ptr<URLSessionTask>& task,
                                                  const std::optional<Error>& error) {}

  // "URLSession:dataTask:didReceiveResponse:completionHandler:"
  virtual void URLSessionDataTaskDidReceiveResponseCompletionHandler(
      URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask,
      const std::shared_ptr<URLResponse>& response, URLSessionResponseCompletionHandler completionHandler) {
    completionHandler(NSURLSessionResponseAllow);
  }
  // "URLSession:dataTask:didReceiveData:"
  virtual void URLSessionDataTaskDidReceiveData(URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask,
                                                const Data& data) {}
  // "URLSession:dataTask:willCacheResponse:completionHandler:"
  virtual void URLSessionDataTaskWillCacheResponseCompletionHandler(
      URLSession& session, const std::shared_ptr<URLSessionDataTask>& dataTask,
      const std::shared_ptr<CachedURLResponse>& proposedResponse, URLSessionCacheCompletionHandler completionHandler) {
    completionHandler(proposedResponse);
  }
};

// The platform names its three delegate protocols; here they are the one interface above.
using URLSessionTaskDelegate = URLSessionDelegate;
using URLSessionDataDelegate = URLSessionDelegate;

class URLSessionTask : public URLLoaderClient, public std::enable_shared_from_this<URLSessionTask> {
 public:
  // Unique within its session, counting from 1.
  uint64_t taskIdentifier() const { return identifier_; }
  std::shared_ptr<URLRequest> originalRequest() const;
  std::shared_ptr<URLRequest> currentRequest() const;
  // The last response the delegate (or the completion handler) was given; null before.
  std::shared_ptr<URLResponse> response() const;
  // Set once the task has completed with an error.
  std::optional<Error> error() const;
  URLSessionTaskState state() const;

  void resume();
  void suspend();
  void cancel();

  std::string description() const;

  // ---- URLLoaderClient (called by the loading core) ----
  void loaderWasRedirected(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                           const std::shared_ptr<URLResponse>& redirectResponse, const Data& redirectBody) override;
  void loaderDidReceiveResponse(URLLoader& loader, const std::shared_ptr<URLResponse>& response,
                                URLCacheStoragePolicy policy) override;
  void loaderDidLoadData(URLLoader& loader, const Data& data) override;
  void loaderDidFinishLoading(URLLoader& loader, const std::shared_ptr<CachedURLResponse>& proposed) override;
  void loaderDidFailWithError(URLLoader& loader, const Error& error) override;
  void loaderDidReceiveAuthenticationChallenge(URLLoader& loader,
                                               const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                               URLChallengeOrigin origin) override;
  void loaderDidSendBodyData(URLLoader& loader, int64_t bytesWritten, int64_t totalBytesWritten,
                             int64_t totalBytesExpectedToWrite) override;
  void loaderNeedNewBodyStream(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                               std::function<void(std::shared_ptr<InputStream>)> reply) override;

  ~URLSessionTask() override;

 protected:
  URLSessionTask(const std::shared_ptr<URLSession>& session, uint64_t identifier, std::shared_ptr<URLRequest> request,
                 URLSessionDataTaskCompletionHandler completionHandler);

 private:
  friend class URLSession;
  using Message = std::function<void()>;

  // Every task here is a data task.
  std::shared_ptr<URLSessionDataTask> dataTask();
  std::shared_ptr<URLSession> session() const;
  std::shared_ptr<URLSessionDelegate> delegate() const;
  bool delegateResponds(std::string_view selector) const;

  // Queues a message of `loader`'s load for the delegate queue; dropped when that load is no
  // longer the task's or the task is ending. `ends` marks the load's last message.
  void enqueue(URLLoader* loader, Message message, bool ends = false);
  // Puts follow-up messages first, in their order, and lets the delivery go on.
  void continueWith(std::vector<Message> messages);
  void continueDelivery();
  void schedulePumpLocked();
  void pump();
  // Stops delivery until continueDelivery() or continueWith() (a delegate's answer is awaited).
  void awaitAnswer();
  bool endingLocked() const { return canceling_ || completed_; }
  URLSessionTaskState stateLocked() const;
  // Drops what is still to be told and queues the end with `error`; returns the load to cancel.
  std::shared_ptr<URLLoader> endNowLocked(const Error& error);

  void decideAndLoad(const std::shared_ptr<URLRequest>& request);
  void startResourceTimer();
  void failFromLoadingSide(const Error& error);

  // Run on the delegate queue, one at a time.
  void deliverResponse(const std::shared_ptr<URLResponse>& response);
  void deliverData(const Data& data);
  void deliverRedirect(const std::shared_ptr<URLRequest>& request, const std::shared_ptr<URLResponse>& redirectResponse,
                       const Data& body);
  void followRedirect(std::shared_ptr<URLRequest> next, const std::shared_ptr<URLResponse>& redirectResponse,
                      const Data& body);
  void deliverFinish(const std::shared_ptr<CachedURLResponse>& proposed, const std::shared_ptr<URLCache>& cache);
  void deliverChallenge(const std::shared_ptr<URLAuthenticationChallenge>& challenge, URLChallengeOrigin origin);
  void complete(const std::optional<Error>& error);

  // The device is shutting down: drop every reference without telling anyone. True when a
  // load was cancelled.
  bool tearDown();

  const uint64_t identifier_;
  const std::weak_ptr<URLSession> session_;
  const std::shared_ptr<OperationQueue> delegateQueue_;
  const double resourceTimeout_;
  const bool hasCompletionHandler_;

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<URLRequest> originalRequest_;
  std::shared_ptr<URLRequest> currentRequest_;
  std::shared_ptr<URLResponse> response_;
  std::optional<Error> error_;
  URLSessionDataTaskCompletionHandler completionHandler_;
  Data body_;  // for the completion handler
  bool resumed_ = false;
  bool suspended_ = true;
  bool canceling_ = false;
  bool loadEnded_ = false;
  bool completed_ = false;
  int redirects_ = 0;
  std::shared_ptr<URLLoader> loader_;
  bool timerStarted_ = false;
  // Keeps the session alive from resume() to the end.
  std::shared_ptr<URLSession> keepSession_;

  std::deque<Message> outbox_;
  bool pumpScheduled_ = false;
  bool awaiting_ = false;
};

class URLSessionDataTask : public URLSessionTask {
 public:
  struct Private {};
  URLSessionDataTask(Private, const std::shared_ptr<URLSession>& session, uint64_t identifier,
                     std::shared_ptr<URLRequest> request, URLSessionDataTaskCompletionHandler completionHandler)
      : URLSessionTask(session, identifier, std::move(request), std::move(completionHandler)) {}
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  using FactorySig = std::shared_ptr<URLSession>(const std::shared_ptr<URLSessionConfiguration>& configuration,
                                                 const std::shared_ptr<URLSessionDelegate>& delegate,
                                                 const std::shared_ptr<OperationQueue>& delegateQueue);
  using DataTaskWithRequestSig = std::shared_ptr<URLSessionDataTask>(URLSession& self,
                                                                     const std::shared_ptr<URLRequest>& request);
  using DataTaskWithRequestCompletionHandlerSig = std::shared_ptr<URLSessionDataTask>(
      URLSession& self, const std::shared_ptr<URLRequest>& request, const URLSessionDataTaskCompletionHandler& handler);
  using DataTaskWithURLSig = std::shared_ptr<URLSessionDataTask>(URLSession& self, const URL& url);
  using DataTaskWithURLCompletionHandlerSig = std::shared_ptr<URLSessionDataTask>(
      URLSession& self, const URL& url, const URLSessionDataTaskCompletionHandler& handler);

  // The most redirects one task follows before it fails with NSURLErrorHTTPTooManyRedirects.
  static constexpr int kMaxRedirects = 16;

  // The runtime class "NSURLSession", which holds the operations above.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // The device's shared session (see the file comment). Invalidating it does nothing.
  static std::shared_ptr<URLSession> sharedSession();
  // Runs the (possibly exchanged) factory entry. A null configuration makes no session.
  static std::shared_ptr<URLSession> sessionWithConfigurationDelegateDelegateQueue(
      const std::shared_ptr<URLSessionConfiguration>& configuration, const std::shared_ptr<URLSessionDelegate>& delegate,
      const std::shared_ptr<OperationQueue>& delegateQueue);
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const std::shared_ptr<URLSessionConfiguration>& configuration) {
    return sessionWithConfigurationDelegateDelegateQueue(configuration, nullptr, nullptr);
  }

  // New suspended tasks, through the table. Null for a null request. Raises
  // "NSGenericException" once the session has been invalidated.
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const std::shared_ptr<URLRequest>& request);
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const std::shared_ptr<URLRequest>& request,
                                                          const URLSessionDataTaskCompletionHandler& completionHandler);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url,
                                                      const URLSessionDataTaskCompletionHandler& completionHandler);

  // No new tasks; the delegate hears "URLSession:didBecomeInvalidWithError:" once the tasks
  // there are have completed (a task that was made and never resumed counts until it is
  // resumed and completes, or is cancelled), and is let go after it.
  void finishTasksAndInvalidate();
  // The same, with every task cancelled first.
  void invalidateAndCancel();

  // A copy: changing it does not change the session.
  std::shared_ptr<URLSessionConfiguration> configuration() const;
  // Null once the session has been invalidated.
  std::shared_ptr<URLSessionDelegate> delegate() const;
  const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }

  struct Private {};
  URLSession(Private, std::shared_ptr<URLSessionConfiguration> configuration, std::shared_ptr<URLSessionDelegate> delegate,
             std::shared_ptr<OperationQueue> delegateQueue, bool shared);
  ~URLSession();

 private:
  friend class URLSessionTask;
  friend class URLSessionRegistry;

  // The platform's bodies of the table's entries.
  static std::shared_ptr<URLSession> make(const std::shared_ptr<URLSessionConfiguration>& configuration,
                                          const std::shared_ptr<URLSessionDelegate>& delegate,
                                          const std::shared_ptr<OperationQueue>& delegateQueue, bool shared);
  std::shared_ptr<URLSessionDataTask> makeTask(const std::shared_ptr<URLRequest>& request,
                                               URLSessionDataTaskCompletionHandler completionHandler);

  // The classes a load of `task` is decided over, in order.
  std::vector<std::shared_ptr<runtime::Class>> protocolClassesForDecision() const;
  URLLoaderConfiguration loaderConfiguration() const;
  void taskDidComplete(const std::shared_ptr<URLSessionTask>& task);
  void invalidate(bool cancelTasks);
  void becomeInvalidLocked();
  // The device is shutting down: cancel every load and let go of everything, silently. True
  // when a load was cancelled.
  bool tearDown();

  // The session's own copy; never handed out, so it needs no lock.
  const std::shared_ptr<URLSessionConfiguration> configuration_;
  const std::shared_ptr<OperationQueue> delegateQueue_;
  const bool shared_;

  mutable std::mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  uint64_t nextTaskIdentifier_ = 1;
  // Tasks from their making to their completion.
  std::set<std::shared_ptr<URLSessionTask>> tasks_;
  // The device's list that keeps the session alive until it has been invalidated (device
  // services live as long as the process).
  URLSessionRegistry* registry_ = nullptr;
  bool invalidating_ = false;
  bool invalidated_ = false;
};

}  // namespace platform
