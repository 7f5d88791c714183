// The table of live tunnelling diagnostic runs: it hands out run ids, finds the run a request
// belongs to, takes the results that the URL-loading protocols post to a run, and ends runs.
//
// Run ids count up from 1 for the life of the process (one simulated device) and are never
// reused. A request belongs to a run through the header "X-Norvale-ZP-Tunneling-Diagnostic-Run",
// which carries the run id in decimal; a request that belongs to no live run gets run id 0, and
// every post to run id 0, or to a run that has ended, is dropped. So a protocol posts freely:
// only the requests of a diagnostic run are ever reported.
//
// Threads: every operation may be called from any thread. One re-entrant lock guards the
// counter and the table, and orders the posts that go through the manager and the end. The
// host's handler is never called while that lock is held (a handler that waits for the main
// thread would otherwise stall every decision that the main thread makes): a post queues its
// result on the run under the lock, and the run calls the handler after the lock is released,
// one result at a time and in the order the results were queued, the last call (without a
// result) after all others. A post may therefore return before its result has reached the
// handler, when another thread is busy handing the run's earlier results over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/URLRequest.h"

namespace zephra {

class ZPTunnelingDiagnostics;

// The request header that marks a request of a diagnostic run.
inline constexpr const char* kZPTunnelingDiagnosticRunHeader = "X-Norvale-ZP-Tunneling-Diagnostic-Run";

class ZPTunnelingDiagnosticsManager {
 public:
  static std::shared_ptr<ZPTunnelingDiagnosticsManager> sharedInstance();

  // Starts a run for `url`; its id, or 0 when no run could be made (an empty handler). The id is
  // used up either way. The handler has received code 0 (ZPTUNNELDIAG_RUN_STARTED), on this
  // thread, by the time this returns.
  static int64_t newRunWithURLResultHandler(const platform::URL& url, ZPTunnelingDiagnosticsResultHandler handler);

  // The live run the request belongs to, or 0. The header's value is read as an integer the
  // way the platform reads one from text: leading blanks and a sign are taken, reading stops
  // at the first character that is not a digit, and text without a number reads as 0.
  static int64_t runIDForRequest(const platform::URLRequest& request);

  // Posts one result to a live run; nothing for run id 0 or a run that has ended. A result
  // with code 2 (ZPTUNNELDIAG_RUN_COMPLETED) also ends the run.
  static void postResultWithCodeSuccessfulResultDescriptionToRunWithID(uint64_t code, bool successful,
                                                                       const std::string& resultDescription,
                                                                       int64_t runID);

  // Ends a live run: its handler gets one last call without a result, and the run's requests
  // and posts reach it no more. Nothing for an id that is not live.
  static void endRunID(int64_t runID);

  // Fills the core's hook diagnoseTunnelingForURLResultHandler with newRunWithURLResultHandler.
  // Runs when the library is linked; tests that reset the core's hooks call it to put it back.
  static void installCoreSeams();

  ZPTunnelingDiagnosticsManager(const ZPTunnelingDiagnosticsManager&) = delete;
  ZPTunnelingDiagnosticsManager& operator=(const ZPTunnelingDiagnosticsManager&) = delete;

 private:
  friend class ZPTunnelingDiagnostics;
  ZPTunnelingDiagnosticsManager() = default;

  // Takes the run out of the table and queues its last call; the caller hands the calls over
  // once no lock is held. Null when the id is not live.
  std::shared_ptr<ZPTunnelingDiagnostics> takeAndEndRun(int64_t runID);

  std::recursive_mutex mutex_;
  int64_t currentRun_ = 0;
  std::map<int64_t, std::shared_ptr<ZPTunnelingDiagnostics>> runs_;
};

}  // namespace zephra
