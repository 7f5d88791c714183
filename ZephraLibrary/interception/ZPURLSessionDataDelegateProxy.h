// The delegate every URL session of the host gets in place of its own: it passes every message
// on to the host's delegate unchanged, except that authentication challenges are routed so that
// a challenge one of the library's protocols handed to its client is also answered at its
// source.
//
// Why: a session's completion-handler answer never reaches the sender of a challenge that a
// protocol handed on, so the protocol's inner load would wait for ever. The library's protocols
// therefore keep such a challenge in the request's metadata record before handing it on, and
// the proxy, once the host has answered, answers that stored challenge through its sender with
// the same disposition and empties the record, then calls the session's handler as well.
//
// Routing. The proxy tells the session it does not answer the session-level challenge message,
// so every challenge of a task reaches its task-level operation. There, a server-trust,
// client-certificate, NTLM or Negotiate challenge goes to the host's session-level operation
// when the host answers it; any challenge goes to the host's task-level operation when it answers
// that; otherwise the challenge is answered with default handling, at the session and at its
// source alike (also when the session has no host delegate at all). Only the challenge the proxy
// was given is answered at the source: one record can serve the loads of two tasks.
//
// Threads: the delegate operations run on the session's delegate queue; the handler given to
// the host may be called from any thread, and the stored challenge is answered on that thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/urlloading/URLSession.h"

namespace zephra {

class ZPURLSessionDataDelegateProxy : public platform::URLSessionDataDelegate,
                                      public std::enable_shared_from_this<ZPURLSessionDataDelegateProxy> {
 public:
  static constexpr const char* kClassName = "ZPURLSessionDataDelegateProxy";

  // -initWithDelegate:: a proxy for `delegate` (which may be null) with an empty task array.
  static std::shared_ptr<ZPURLSessionDataDelegateProxy> initWithDelegate(
      std::shared_ptr<platform::URLSessionDataDelegate> delegate);

  // The workaround of the 8.x system line; no supported system is on that line.
  static bool shouldIOS8BugWorkaroundBeActive() { return false; }

  // NO for the session-level challenge message, YES for what the proxy handles itself, and the
  // host delegate's answer (NO without one) for everything else.
  bool respondsToSelector(std::string_view selector) const override;
  // YES for the proxy's own class, otherwise the host delegate's answer.
  bool isKindOfClass(std::string_view className) const override;

  // ---- Handled by the proxy itself ----
  void URLSessionTaskDidReceiveChallengeCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionTask>& task,
      const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
      platform::URLSessionChallengeCompletionHandler completionHandler) override;
  // Passed on when the host answers it; the task then leaves the task array.
  void URLSessionTaskDidCompleteWithError(platform::URLSession& session,
                                          const std::shared_ptr<platform::URLSessionTask>& task,
                                          const std::optional<platform::Error>& error) override;
  // Passed on, when the host answers it, only while the task is running or completed: data that
  // arrives for a suspended or cancelling task is dropped.
  void URLSessionDataTaskDidReceiveData(platform::URLSession& session,
                                        const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
                                        const platform::Data& data) override;

  // Answers the challenge stored in the record of the task's current request through its sender
  // (0 use the credential, 1 default handling, 2 cancel, 3 reject the protection space; any
  // other value cancels it, as the session does with its own challenges), empties the record,
  // and then calls `completionHandler` with the same disposition and credential. With
  // `onlyChallenge`, a stored challenge is answered only when it is that one. A sender that
  // lacks the optional default-handling or reject answer is told to continue without a
  // credential instead.
  void processZPURLProtocolChallengeWithCredentialOnTaskAndCompletionHandler(
      platform::URLSessionAuthChallengeDisposition disposition,
      const std::shared_ptr<platform::URLCredential>& credential, const std::shared_ptr<platform::URLSessionTask>& task,
      const platform::URLSessionChallengeCompletionHandler& completionHandler,
      const std::shared_ptr<platform::URLAuthenticationChallenge>& onlyChallenge = nullptr);

  // Whether the message for the task goes on to the host; always YES off the 8.x line.
  bool invokeDidReceiveResponseForSessionTask(platform::URLSession& session,
                                              const std::shared_ptr<platform::URLSessionTask>& task);

  // ---- Passed on to the host delegate as they are ----
  void URLSessionDidBecomeInvalidWithError(platform::URLSession& session,
                                           const std::optional<platform::Error>& error) override;
  void URLSessionDidReceiveChallengeCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
      platform::URLSessionChallengeCompletionHandler completionHandler) override;
  void URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionTask>& task,
      const std::shared_ptr<platform::HTTPURLResponse>& response, const std::shared_ptr<platform::URLRequest>& request,
      platform::URLSessionRedirectCompletionHandler completionHandler) override;
  void URLSessionTaskNeedNewBodyStream(platform::URLSession& session,
                                       const std::shared_ptr<platform::URLSessionTask>& task,
                                       platform::URLSessionBodyStreamCompletionHandler completionHandler) override;
  void URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionTask>& task, int64_t bytesSent,
      int64_t totalBytesSent, int64_t totalBytesExpectedToSend) override;
  void URLSessionDataTaskDidReceiveResponseCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
      const std::shared_ptr<platform::URLResponse>& response,
      platform::URLSessionResponseCompletionHandler completionHandler) override;
  void URLSessionDataTaskWillCacheResponseCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
      const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
      platform::URLSessionCacheCompletionHandler completionHandler) override;

  // The host's own delegate, held strongly for as long as the session holds the proxy.
  const std::shared_ptr<platform::URLSessionDataDelegate>& proxiedDelegate() const { return proxiedDelegate_; }
  // Tasks the 8.x line recorded; empty on every supported system.
  std::vector<std::shared_ptr<platform::URLSessionTask>> taskArray() const;

  struct Private {};
  ZPURLSessionDataDelegateProxy(Private, std::shared_ptr<platform::URLSessionDataDelegate> delegate);

 private:
  // The host delegate when it answers the selector, else null.
  platform::URLSessionDataDelegate* answering(std::string_view selector) const;
  // What the host delegate, or (without one) the protocol's default, does with a message.
  platform::URLSessionDataDelegate& target();

  const std::shared_ptr<platform::URLSessionDataDelegate> proxiedDelegate_;
  // The protocol's defaults, for messages that reach a proxy without a host delegate.
  platform::URLSessionDataDelegate unanswered_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<platform::URLSessionTask>> taskArray_;
};

}  // namespace zephra
