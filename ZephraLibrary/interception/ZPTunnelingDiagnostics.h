// One tunnelling diagnostic run: a request for one URL through a session of its own, taking the
// library's own URL-loading path, and the order in which the run's results reach the host.
//
// The request carries the header "X-Norvale-ZP-Tunneling-Diagnostic-Run" with the run id, reloads
// ignoring any cache, times out after 60 s, and neither sends nor stores cookies (the session is
// ephemeral, accepts none and sets none, and the request itself asks for no cookie handling, which
// the tunnelling protocol honours too). Its session is made through the platform's factories, so
// whatever the library puts into sessions applies to it as to a host's. The session reports to
// the run: the response status (400), the data (401), a redirect (1, followed unchanged), nothing
// to cache, and the end (2), which ends the run. When the run has ended its session is
// invalidated, so that it lets go of the run.
//
// Results come from several threads: the thread that asked for the run (code 0), the
// URL-loading threads of the tunnelling protocol (through the manager), the session's delegate
// queue and the thread a name lookup was started on. Each is queued on the run in the order it
// was posted, and whichever poster finds nobody handing results over calls the handler for
// everything queued, one call at a time, with no lock held. The last call (no result) is queued
// once, when the run ends; nothing queued after it reaches the handler, and the handler is let
// go after it.
//
// Runs are made only by ZPTunnelingDiagnosticsManager, which keeps the live ones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/URLSession.h"

namespace zephra {

class ZPTunnelingDiagnostics : public platform::URLSessionDataDelegate,
                               public std::enable_shared_from_this<ZPTunnelingDiagnostics> {
 public:
  // The request's time-out, in seconds.
  static constexpr double kRequestTimeoutInterval = 60.0;

  int64_t runID() const { return runID_; }
  const platform::URL& url() const { return url_; }

  // Makes the session and starts the request.
  void start();

  // Posts a result to the handler (see the file comment); code 2 (ZPTUNNELDIAG_RUN_COMPLETED)
  // also ends the run through the manager.
  void postResultWithCodeSuccessfulResultDescription(uint64_t code, bool successful,
                                                     const std::string& resultDescription);
  // YES ends the run through the manager; the value is not kept.
  void setReadyToFinish(bool readyToFinish);
  // Calls the handler a last time, without a result.
  void end();

  // ---- The session's delegate ----
  bool respondsToSelector(std::string_view selector) const override;
  void URLSessionDataTaskDidReceiveResponseCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
      const std::shared_ptr<platform::URLResponse>& response,
      platform::URLSessionResponseCompletionHandler completionHandler) override;
  void URLSessionDataTaskDidReceiveData(platform::URLSession& session,
                                        const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
                                        const platform::Data& data) override;
  void URLSessionDataTaskWillCacheResponseCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
      const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
      platform::URLSessionCacheCompletionHandler completionHandler) override;
  void URLSessionTaskDidCompleteWithError(platform::URLSession& session,
                                          const std::shared_ptr<platform::URLSessionTask>& task,
                                          const std::optional<platform::Error>& error) override;
  void URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      platform::URLSession& session, const std::shared_ptr<platform::URLSessionTask>& task,
      const std::shared_ptr<platform::HTTPURLResponse>& response, const std::shared_ptr<platform::URLRequest>& request,
      platform::URLSessionRedirectCompletionHandler completionHandler) override;

  struct Private {};
  ZPTunnelingDiagnostics(Private, int64_t runID, platform::URL url, ZPTunnelingDiagnosticsResultHandler handler);
  ZPTunnelingDiagnostics(const ZPTunnelingDiagnostics&) = delete;
  ZPTunnelingDiagnostics& operator=(const ZPTunnelingDiagnostics&) = delete;

 private:
  friend class ZPTunnelingDiagnosticsManager;

  // A new run that has queued its code 0 but not handed it over, and not started: the caller
  // (the manager) enters it in its table, starts it, and hands code 0 over with deliverHeld()
  // once its lock is released. Null for an empty handler.
  static std::shared_ptr<ZPTunnelingDiagnostics> newRunWithIDURLResultHandler(int64_t runID, const platform::URL& url,
                                                                            ZPTunnelingDiagnosticsResultHandler handler);

  // Queue without handing over; the caller calls deliverPending() once it holds no lock. A
  // code-2 result also ends the run through the manager (its lock may be held: it is re-entrant).
  void queueResult(uint64_t code, bool successful, const std::string& resultDescription);
  void queueEnd();
  // Hands everything queued to the handler unless another thread is already doing so.
  void deliverPending();
  // Hands over while this thread is the one that delivers (a new run's creator is).
  void deliverHeld();
  // After the last call: lets go of the handler and invalidates the session.
  void finish();

  const int64_t runID_;
  const platform::URL url_;
  // Touched only by the thread that delivers (delivering_), so it is called without a lock.
  ZPTunnelingDiagnosticsResultHandler handler_;
  std::mutex queueMutex_;
  // Set by start(); invalidated and dropped after the last call.
  std::shared_ptr<platform::URLSession> session_;
  std::deque<std::shared_ptr<const ZPTunnelingDiagnosticResult>> queued_;  // null: the last call
  bool delivering_ = true;  // the creator hands code 0 over first
  bool lastCallQueued_ = false;
};

}  // namespace zephra
