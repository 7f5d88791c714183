// The diagnostics manager: run ids, the table of live runs, posting and ending.
#include "interception/ZPTunnelingDiagnosticsManager.h"

#include <cctype>
#include <limits>

#include "ZPCoreSeams.h"
#include "interception/ZPTunnelingDiagnostics.h"
#include "platform/device/Device.h"

namespace zephra {

namespace {

// The integer at the head of `text`, as the platform reads one: leading blanks, an optional
// sign, then digits up to the first other character; no digits read as 0, and a number out of
// range as the nearest limit.
int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (kLimit - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

std::shared_ptr<ZPTunnelingDiagnosticsManager> ZPTunnelingDiagnosticsManager::sharedInstance() {
  return platform::device::Device::current().shared<ZPTunnelingDiagnosticsManager>(
      [] { return std::shared_ptr<ZPTunnelingDiagnosticsManager>(new ZPTunnelingDiagnosticsManager()); });
}

int64_t ZPTunnelingDiagnosticsManager::newRunWithURLResultHandler(const platform::URL& url,
                                                                  ZPTunnelingDiagnosticsResultHandler handler) {
  auto self = sharedInstance();
  std::shared_ptr<ZPTunnelingDiagnostics> run;
  int64_t runID;
  {
    std::scoped_lock lock(self->mutex_);
    runID = ++self->currentRun_;
    run = ZPTunnelingDiagnostics::newRunWithIDURLResultHandler(runID, url, std::move(handler));
    if (!run) return 0;
    // Entered before its request starts, so that every result of the request finds it.
    self->runs_.emplace(runID, run);
    run->start();
  }
  run->deliverHeld();
  return runID;
}

int64_t ZPTunnelingDiagnosticsManager::runIDForRequest(const platform::URLRequest& request) {
  // The field named exactly so; the library writes it with this spelling.
  const std::string* value = nullptr;
  for (const auto& [name, fieldValue] : request.allHTTPHeaderFields()) {
    if (name == kZPTunnelingDiagnosticRunHeader) value = &fieldValue;
  }
  if (!value) return 0;
  const int64_t runID = leadingInteger(*value);
  if (runID == 0) return 0;
  auto self = sharedInstance();
  std::scoped_lock lock(self->mutex_);
  return self->runs_.contains(runID) ? runID : 0;
}

void ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
    uint64_t code, bool successful, const std::string& resultDescription, int64_t runID) {
  if (runID == 0) return;
  auto self = sharedInstance();
  std::shared_ptr<ZPTunnelingDiagnostics> run;
  {
    std::scoped_lock lock(self->mutex_);
    auto it = self->runs_.find(runID);
    if (it == self->runs_.end()) return;
    run = it->second;
    run->queueResult(code, successful, resultDescription);
  }
  run->deliverPending();
}

void ZPTunnelingDiagnosticsManager::endRunID(int64_t runID) {
  if (auto run = sharedInstance()->takeAndEndRun(runID)) run->deliverPending();
}

std::shared_ptr<ZPTunnelingDiagnostics> ZPTunnelingDiagnosticsManager::takeAndEndRun(int64_t runID) {
  std::scoped_lock lock(mutex_);
  auto it = runs_.find(runID);
  if (it == runs_.end()) return nullptr;
  auto run = std::move(it->second);
  run->queueEnd();
  runs_.erase(it);
  return run;
}

void ZPTunnelingDiagnosticsManager::installCoreSeams() {
  ZPCoreSeams::update([](ZPCoreSeams& s) { s.diagnoseTunnelingForURLResultHandler = &newRunWithURLResultHandler; });
}

}  // namespace zephra
