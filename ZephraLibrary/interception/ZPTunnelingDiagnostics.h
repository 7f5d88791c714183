// One tunnelling diagnostic run: the host's handler for one URL, and the order in which the
// run's results reach it.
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
#include <string>

#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/foundation/URL.h"

namespace zephra {

class ZPTunnelingDiagnostics : public std::enable_shared_from_this<ZPTunnelingDiagnostics> {
 public:
  int64_t runID() const { return runID_; }
  const platform::URL& url() const { return url_; }

  // Posts a result to the handler (see the file comment); code 2 (ZPTUNNELDIAG_RUN_COMPLETED)
  // also ends the run through the manager.
  void postResultWithCodeSuccessfulResultDescription(uint64_t code, bool successful,
                                                     const std::string& resultDescription);
  // YES ends the run through the manager; the value is not kept.
  void setReadyToFinish(bool readyToFinish);
  // Calls the handler a last time, without a result.
  void end();

  struct Private {};
  ZPTunnelingDiagnostics(Private, int64_t runID, platform::URL url, ZPTunnelingDiagnosticsResultHandler handler);
  ZPTunnelingDiagnostics(const ZPTunnelingDiagnostics&) = delete;
  ZPTunnelingDiagnostics& operator=(const ZPTunnelingDiagnostics&) = delete;

 private:
  friend class ZPTunnelingDiagnosticsManager;

  // A new run that has queued its code 0 but not handed it over: the caller (the manager,
  // outside its lock) does that with deliverHeld(). Null for an empty handler.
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

  const int64_t runID_;
  const platform::URL url_;
  // Touched only by the thread that delivers (delivering_), so it is called without a lock.
  ZPTunnelingDiagnosticsResultHandler handler_;

  std::mutex queueMutex_;
  std::deque<std::shared_ptr<const ZPTunnelingDiagnosticResult>> queued_;  // null: the last call
  bool delivering_ = true;  // the creator hands code 0 over first
  bool lastCallQueued_ = false;
};

}  // namespace zephra
