// A diagnostic run: its results, queued and handed to the host's handler in order.
#include "interception/ZPTunnelingDiagnostics.h"

#include <algorithm>
#include <array>

#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLSessionConfiguration.h"

namespace zephra {

// Queues the run's results under queueMutex_ and calls the host's handler with that mutex
// released. Manager posts and session callbacks both pass through queueResult(); delivering_ lets
// one thread at a time empty the queue, and lastCallQueued_ closes it. Code 2 goes back to the
// manager, which takes the run out of its table and queues the null entry; handing that over drops
// handler and session. A new run has delivering_ set, so until its creator calls deliverHeld()
// nothing is handed over.
ZPTunnelingDiagnostics::ZPTunnelingDiagnostics(Private, int64_t runID, platform::URL url,
                                               ZPTunnelingDiagnosticsResultHandler handler)
    : runID_(runID), url_(std::move(url)), handler_(std::move(handler)) {}

std::shared_ptr<ZPTunnelingDiagnostics> ZPTunnelingDiagnostics::newRunWithIDURLResultHandler(
    int64_t runID, const platform::URL& url, ZPTunnelingDiagnosticsResultHandler handler) {
  if (!handler) return nullptr;
  auto run = std::make_shared<ZPTunnelingDiagnostics>(Private{}, runID, url, std::move(handler));
  run->queueResult(ZPTUNNELDIAG_RUN_STARTED, true, platform::format("Diagnostic run started. Requesting %@", url));
  return run;
}

void ZPTunnelingDiagnostics::start() {
  auto request = platform::MutableURLRequest::requestWithURLCachePolicyTimeoutInterval(
      url_, platform::NSURLRequestReloadIgnoringLocalCacheData, kRequestTimeoutInterval);
  // Ties the request to its table entry: run 7 sends "7", which the manager's runIDForRequest()
  // reads back as 7.
  request->setValueForHTTPHeaderField(platform::format("%li", static_cast<long>(runID_)),
                                      kZPTunnelingDiagnosticRunHeader);
  request->setHTTPShouldHandleCookies(false);

  auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration->setHTTPCookieAcceptPolicy(platform::NSHTTPCookieAcceptPolicyNever);
  configuration->setHTTPShouldSetCookies(false);
  auto session = platform::URLSession::sessionWithConfigurationDelegateDelegateQueue(configuration,
                                                                                    shared_from_this(), nullptr);
  {
    std::scoped_lock lock(queueMutex_);
    session_ = session;
  }
  session->dataTaskWithRequest(request)->resume();
}

void ZPTunnelingDiagnostics::postResultWithCodeSuccessfulResultDescription(uint64_t code, bool successful,
                                                                           const std::string& resultDescription) {
  // For code 2 this also queues the last call, so the single deliverPending() below hands over
  // both.
  queueResult(code, successful, resultDescription);
  deliverPending();
}

void ZPTunnelingDiagnostics::setReadyToFinish(bool readyToFinish) {
  if (readyToFinish) ZPTunnelingDiagnosticsManager::endRunID(runID_);
}

void ZPTunnelingDiagnostics::end() {
  queueEnd();
  deliverPending();
}

void ZPTunnelingDiagnostics::queueResult(uint64_t code, bool successful, const std::string& resultDescription) {
  {
    std::scoped_lock lock(queueMutex_);
    if (lastCallQueued_) return;
    queued_.push_back(ZPTunnelingDiagnosticResult::resultWithCodeSuccessfulTimestampResultDescription(
        code, successful, platform::Clock::now(), resultDescription));
  }
  // Must stay outside the block above: takeAndEndRun() calls queueEnd(), which locks queueMutex_
  // again, and one thread cannot take a std::mutex twice. It would also reverse the lock order, as
  // the manager takes its own lock first and then queueMutex_.
  if (code == ZPTUNNELDIAG_RUN_COMPLETED) ZPTunnelingDiagnosticsManager::sharedInstance()->takeAndEndRun(runID_);
}

void ZPTunnelingDiagnostics::queueEnd() {
  std::scoped_lock lock(queueMutex_);
  // Keeps the null entry single; a second one would call handler_ after finish() has emptied it.
  if (lastCallQueued_) return;
  lastCallQueued_ = true;
  queued_.push_back(nullptr);
}

void ZPTunnelingDiagnostics::deliverPending() {
  {
    std::scoped_lock lock(queueMutex_);
    // The result is not lost: the delivering thread looks at the queue again before it stops. If
    // it is in the handler with code 100 while 201 is queued, it hands over 201 next. A handler
    // that posts to its own run returns here instead of recursing.
    if (delivering_) return;
    delivering_ = true;
  }
  deliverHeld();
}

void ZPTunnelingDiagnostics::deliverHeld() {
  for (;;) {
    std::shared_ptr<const ZPTunnelingDiagnosticResult> next;
    {
      std::scoped_lock lock(queueMutex_);
      if (queued_.empty()) {
        // Cleared under the same lock as the empty check; otherwise a poster could queue in
        // between, still see delivering_ set and leave its result with nobody to deliver it.
        delivering_ = false;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    handler_(next, runID_);
    // The loop then runs once more, finds the queue empty, as nothing is queued after the null,
    // and gives up delivering_.
    if (!next) finish();
  }
}

void ZPTunnelingDiagnostics::finish() {
  // Nothing follows the last call: the handler and what it holds may go, and the session, which
  // holds the run as its delegate until it is invalidated, lets go of it.
  handler_ = nullptr;
  std::shared_ptr<platform::URLSession> session;
  {
    std::scoped_lock lock(queueMutex_);
    session = std::move(session_);
  }
  // Called with the mutex released, on the pointer moved out above. Tasks still running may
  // finish, and what they report is dropped by queueResult().
  if (session) session->finishTasksAndInvalidate();
}

// ---- The session's delegate ----

bool ZPTunnelingDiagnostics::respondsToSelector(std::string_view selector) const {
  static constexpr std::array<std::string_view, 5> kAnswered = {
      "URLSession:dataTask:didReceiveResponse:completionHandler:",
      "URLSession:dataTask:didReceiveData:",
      "URLSession:dataTask:willCacheResponse:completionHandler:",
      "URLSession:task:didCompleteWithError:",
      "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:",
  };
  return std::find(kAnswered.begin(), kAnswered.end(), selector) != kAnswered.end();
}

void ZPTunnelingDiagnostics::URLSessionDataTaskDidReceiveResponseCompletionHandler(
    platform::URLSession&, const std::shared_ptr<platform::URLSessionDataTask>&,
    const std::shared_ptr<platform::URLResponse>& response, platform::URLSessionResponseCompletionHandler completionHandler) {
  // A response without an HTTP status (another scheme) reads as status 0.
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  const int status = http ? static_cast<int>(http->statusCode()) : 0;
  // Statuses from 400 up count as failures: 302 posts true, 404 posts false, and the 0 of a
  // non-HTTP response posts true.
  postResultWithCodeSuccessfulResultDescription(ZPTUNNELDIAG_RESPONSE_STATUS, status < 400,
                                                platform::format("Received HTTP status code %i", status));
  completionHandler(platform::NSURLSessionResponseAllow);
}

void ZPTunnelingDiagnostics::URLSessionDataTaskDidReceiveData(platform::URLSession&,
                                                              const std::shared_ptr<platform::URLSessionDataTask>&,
                                                              const platform::Data& data) {
  // Posted once per callback with the size of that chunk, not a running total: 1000 and then 500
  // bytes give two results.
  postResultWithCodeSuccessfulResultDescription(
      ZPTUNNELDIAG_DATA_RECEIVED, true,
      platform::format("Received %lu bytes of data", static_cast<unsigned long>(data.size())));
}

void ZPTunnelingDiagnostics::URLSessionDataTaskWillCacheResponseCompletionHandler(
    platform::URLSession&, const std::shared_ptr<platform::URLSessionDataTask>&,
    const std::shared_ptr<platform::CachedURLResponse>&, platform::URLSessionCacheCompletionHandler completionHandler) {
  completionHandler(nullptr);
}

void ZPTunnelingDiagnostics::URLSessionTaskDidCompleteWithError(platform::URLSession&,
                                                                const std::shared_ptr<platform::URLSessionTask>&,
                                                                const std::optional<platform::Error>& error) {
  // Both outcomes post code 2, so a failed request ends the run too and the handler still gets its
  // last call.
  if (error) {
    postResultWithCodeSuccessfulResultDescription(ZPTUNNELDIAG_RUN_COMPLETED, false,
                                                  platform::format("Session completed with error: %@", *error));
  } else {
    postResultWithCodeSuccessfulResultDescription(ZPTUNNELDIAG_RUN_COMPLETED, true, "Session completed normally");
  }
}

void ZPTunnelingDiagnostics::URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
    platform::URLSession&, const std::shared_ptr<platform::URLSessionTask>&, const std::shared_ptr<platform::HTTPURLResponse>&,
    const std::shared_ptr<platform::URLRequest>& request, platform::URLSessionRedirectCompletionHandler completionHandler) {
  postResultWithCodeSuccessfulResultDescription(ZPTUNNELDIAG_REDIRECTED, true,
                                                platform::format("Redirected by server to new URL %@", request->url()));
  // Null here would stop at the redirect; passing the request on means that two hops post code 1
  // twice.
  completionHandler(request);
}

}  // namespace zephra
