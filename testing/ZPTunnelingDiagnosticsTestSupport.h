// Test support for tunnelling diagnostics: a journal of the calls a diagnostic handler gets,
// safe to fill from any thread, and a spy on the sessions and requests that code hands to the
// platform's session factories.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interception/ZPTunnelingDiagnosticResult.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLSession.h"

namespace zephra::diagnostics_test {

// Copies share one record, and a handler keeps it alive: a run may still call its handler
// after the test that made it has returned (its load fails as the device goes down).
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

  // A handler that records into this journal.
  ZPTunnelingDiagnosticsResultHandler handler() const {
    return [state = state_](const std::shared_ptr<const ZPTunnelingDiagnosticResult>& result, int64_t runID) {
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
      std::scoped_lock lock(state->mutex);
      state->calls.push_back(std::move(call));
      state->changed.notify_all();
    };
  }

  std::size_t size() const {
    std::scoped_lock lock(state_->mutex);
    return state_->calls.size();
  }
  Call at(std::size_t i) const {
    std::scoped_lock lock(state_->mutex);
    return state_->calls.at(i);
  }
  std::vector<Call> calls() const {
    std::scoped_lock lock(state_->mutex);
    return state_->calls;
  }
  // The codes in order, "end" for the last call.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.last ? "end" : std::to_string(c.code));
    return out;
  }
  // The codes with repeats in a row folded into one: data may come in any number of pieces.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (auto& c : codes()) {
      if (out.empty() || out.back() != c) out.push_back(c);
    }
    return out;
  }
  // The results in order as "<code> yes|no <description>", without the codes in `without`.
  std::vector<std::string> results(std::initializer_list<uint64_t> without = {}) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.last || std::find(without.begin(), without.end(), c.code) != without.end()) continue;
      out.push_back(std::to_string(c.code) + (c.successful ? " yes " : " no ") + c.description);
    }
    return out;
  }
  // Waits (real time) for a result with `code`; false when none has come.
  bool waitForCode(uint64_t code, double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::any_of(state_->calls.begin(), state_->calls.end(), [&](const Call& c) { return !c.last && c.code == code; });
    });
  }
  // Forgets what has been recorded so far; what comes later is recorded as before.
  void forget() const {
    std::scoped_lock lock(state_->mutex);
    state_->calls.clear();
  }
  // Waits (real time) for the last call; false when it has not come.
  bool waitForEnd(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [this] { return !state_->calls.empty() && state_->calls.back().last; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records every session made through the session factory, with the configuration and delegate
// it was given, and every request of a data task, by exchanging the two factory entries in the
// runtime's table for recording ones (as a library hook would); the destructor exchanges them
// back. One spy at a time; it changes nothing that passes through it.
class SessionSpy {
 public:
  struct Made {
    std::shared_ptr<platform::URLSession> session;
    std::shared_ptr<platform::URLSessionConfiguration> configuration;
    std::weak_ptr<platform::URLSessionDelegate> delegate;
  };
  struct Records {
    std::mutex mutex;
    std::vector<Made> sessions;
    std::vector<std::shared_ptr<platform::URLRequest>> requests;
  };

  SessionSpy() : records_(std::make_shared<Records>()) {
    using platform::URLSession;
    const auto& cls = URLSession::runtimeClass();
    auto records = records_;
    cls->metaclass()->setMethod<URLSession::FactorySig>(
        kFactory, [records](const std::shared_ptr<platform::URLSessionConfiguration>& configuration,
                            const std::shared_ptr<platform::URLSessionDelegate>& delegate,
                            const std::shared_ptr<platform::OperationQueue>& queue) {
          // After the exchange this selector reaches the platform's own factory.
          auto session = platform::runtime::invoke<URLSession::FactorySig>(
              *URLSession::runtimeClass()->metaclass(), kFactory, configuration, delegate, queue);
          std::scoped_lock lock(records->mutex);
          records->sessions.push_back({session, configuration, delegate});
          return session;
        });
    cls->setMethod<URLSession::DataTaskWithRequestSig>(
        kDataTask, [records](URLSession& self, const std::shared_ptr<platform::URLRequest>& request) {
          {
            std::scoped_lock lock(records->mutex);
            records->requests.push_back(request);
          }
          return platform::runtime::invoke<URLSession::DataTaskWithRequestSig>(*URLSession::runtimeClass(), kDataTask,
                                                                              self, request);
        });
    exchange();
  }
  ~SessionSpy() { exchange(); }
  SessionSpy(const SessionSpy&) = delete;
  SessionSpy& operator=(const SessionSpy&) = delete;

  std::vector<Made> sessions() const {
    std::scoped_lock lock(records_->mutex);
    return records_->sessions;
  }
  std::vector<std::shared_ptr<platform::URLRequest>> requests() const {
    std::scoped_lock lock(records_->mutex);
    return records_->requests;
  }

 private:
  static constexpr const char* kFactory = "spy_sessionWithConfiguration:delegate:delegateQueue:";
  static constexpr const char* kDataTask = "spy_dataTaskWithRequest:";

  static void exchange() {
    const auto& cls = platform::URLSession::runtimeClass();
    if (platform::runtime::exchangeImplementations(*cls->metaclass(), "sessionWithConfiguration:delegate:delegateQueue:",
                                                   kFactory) ||
        platform::runtime::exchangeImplementations(*cls, "dataTaskWithRequest:", kDataTask)) {
      std::abort();
    }
  }

  std::shared_ptr<Records> records_;
};

}  // namespace zephra::diagnostics_test
