// Test support for tunnelling diagnostics: a journal of the calls a diagnostic handler gets,
// safe to fill from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interception/ZPTunnelingDiagnosticResult.h"

namespace zephra::diagnostics_test {

class Journal {
 public:
  struct Call {
    bool last = false;  // the call without a result
    uint64_t code = 0;
    bool successful = false;
    double timestamp = 0;
    std::string description;
    int64_t runID = 0;
    std::thread::id thread;
  };

  // A handler that records into this journal; the journal must outlive the run.
  ZPTunnelingDiagnosticsResultHandler handler() {
    return [this](const std::shared_ptr<const ZPTunnelingDiagnosticResult>& result, int64_t runID) {
      Call call;
      call.last = !result;
      if (result) {
        call.code = result->resultCode();
        call.successful = result->isSuccessful();
        call.timestamp = result->timestamp();
        call.description = result->resultDescription();
      }
      call.runID = runID;
      call.thread = std::this_thread::get_id();
      std::scoped_lock lock(mutex_);
      calls_.push_back(std::move(call));
      changed_.notify_all();
    };
  }

  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return calls_.size();
  }
  Call at(std::size_t i) const {
    std::scoped_lock lock(mutex_);
    return calls_.at(i);
  }
  std::vector<Call> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }
  // The codes in order, "end" for the last call.
  std::vector<std::string> codes() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.last ? "end" : std::to_string(c.code));
    return out;
  }
  // Waits (real time) for the last call; false when it has not come.
  bool waitForEnd(double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return !calls_.empty() && calls_.back().last; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

}  // namespace zephra::diagnostics_test
