// A diagnostic run: its results, queued and handed to the host's handler in order.
#include "interception/ZPTunnelingDiagnostics.h"

#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"

namespace zephra {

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

void ZPTunnelingDiagnostics::postResultWithCodeSuccessfulResultDescription(uint64_t code, bool successful,
                                                                           const std::string& resultDescription) {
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
  if (code == ZPTUNNELDIAG_RUN_COMPLETED) ZPTunnelingDiagnosticsManager::sharedInstance()->takeAndEndRun(runID_);
}

void ZPTunnelingDiagnostics::queueEnd() {
  std::scoped_lock lock(queueMutex_);
  if (lastCallQueued_) return;
  lastCallQueued_ = true;
  queued_.push_back(nullptr);
}

void ZPTunnelingDiagnostics::deliverPending() {
  {
    std::scoped_lock lock(queueMutex_);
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
        delivering_ = false;
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    handler_(next, runID_);
    if (!next) handler_ = nullptr;  // the last call: nothing follows, and what it holds may go
  }
}

}  // namespace zephra
