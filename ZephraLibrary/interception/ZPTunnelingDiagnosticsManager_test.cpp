// The diagnostics manager: run ids and code 0, the run-id header, posting and ending, and the
// handler's calls: in order, one at a time, the last call last, and never under the manager's
// lock (a handler that waits for the main thread does not stall it).
#include "interception/ZPTunnelingDiagnosticsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "testing/ZPTunnelingDiagnosticsTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/SilentServer.h"

namespace zephra {
namespace {

using diagnostics_test::Journal;
using platform::URL;
using Manager = ZPTunnelingDiagnosticsManager;

class ZPTunnelingDiagnosticsManagerTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    silent_ = std::make_unique<testing_support::SilentServer>();
  }
  void TearDown() override {
    DeviceTest::TearDown();
    silent_.reset();
  }

  // A run whose request is answered by nobody, so it stays live for the whole test.
  int64_t liveRun(Journal& journal) { return Manager::newRunWithURLResultHandler(silent_->url(), journal.handler()); }

  static std::shared_ptr<platform::MutableURLRequest> requestWithHeader(std::optional<std::string> value,
                                                                        const std::string& name = kZPTunnelingDiagnosticRunHeader) {
    auto request = platform::MutableURLRequest::requestWithURL(*URL::URLWithString("https://origin.test/"));
    if (value) request->setValueForHTTPHeaderField(*value, name);
    return request;
  }

  std::unique_ptr<testing_support::SilentServer> silent_;
};

TEST_F(ZPTunnelingDiagnosticsManagerTest, RunIDsCountFromOneAndCodeZeroArrivesOnTheCallerBeforeTheIDIsReturned) {
  Journal first, second, third;
  const double startedAt = platform::Clock::now();
  EXPECT_EQ(liveRun(first), 1);
  // Code 0 has been handed over, on this thread, by the time the id comes back.
  ASSERT_EQ(first.size(), 1u);
  auto call = first.at(0);
  EXPECT_EQ(call.code, ZPTUNNELDIAG_RUN_STARTED);
  EXPECT_EQ(call.runID, 1);
  EXPECT_TRUE(call.successful);
  EXPECT_EQ(call.description, "Diagnostic run started. Requesting " + silent_->url().absoluteString());
  EXPECT_EQ(call.timestamp, startedAt);
  EXPECT_EQ(call.thread, std::this_thread::get_id());

  EXPECT_EQ(liveRun(second), 2);
  EXPECT_EQ(second.at(0).runID, 2);
  // A run that cannot be made (no handler) answers 0 and uses its id up all the same.
  EXPECT_EQ(Manager::newRunWithURLResultHandler(silent_->url(), nullptr), 0);
  EXPECT_EQ(liveRun(third), 4);
}

TEST_F(ZPTunnelingDiagnosticsManagerTest, RunIDForRequestAnswersOnlyALiveRunNamedByTheHeader) {
  Journal one, two;
  ASSERT_EQ(liveRun(one), 1);
  ASSERT_EQ(liveRun(two), 2);
  Manager::endRunID(2);

  struct Case {
    std::optional<std::string> value;
    int64_t expected;
    std::string name = kZPTunnelingDiagnosticRunHeader;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"1", 1},                            // live
      {"2", 0},                            // ended
      {"3", 0},                            // never made
      {"-1", 0},
      {"1abc", 1},                         // the number at the head counts, as integers are read from text
      {"+1", 1},
      {"99999999999999999999999", 0},      // out of range reads as the largest integer, no run
      {"1", 0, "x-norvale-zp-tunneling-diagnostic-run"},  // only the field named exactly so
  };
  for (const auto& c : cases) {
    auto request = requestWithHeader(c.value, c.name);
    EXPECT_EQ(Manager::runIDForRequest(*request), c.expected)
        << (c.value ? "\"" + *c.value + "\"" : std::string("no header")) << " in " << c.name;
  }
}

TEST_F(ZPTunnelingDiagnosticsManagerTest, PostsReachOnlyLiveRunsAndCodeTwoEndsTheRunWithOneLastCall) {
  Journal one, two;
  ASSERT_EQ(liveRun(one), 1);
  ASSERT_EQ(liveRun(two), 2);

  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_RULE_MATCH, true, "to nobody", 0);
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_RULE_MATCH, true, "to nobody", 7);
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_WARDEN_DNS, false,
                                                                   "DNS resolution of the Warden gw.test failed", 1);
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_RUN_COMPLETED, true,
                                                                   "Session completed normally", 1);
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_DATA_RECEIVED, true, "too late", 1);
  Manager::endRunID(1);  // ended already: no second last call

  EXPECT_EQ(one.codes(), (std::vector<std::string>{"0", "300", "2", "end"}));
  EXPECT_EQ(one.at(1).description, "DNS resolution of the Warden gw.test failed");
  EXPECT_FALSE(one.at(1).successful);
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one.at(i).runID, 1);
  EXPECT_EQ(Manager::runIDForRequest(*requestWithHeader("1")), 0);
  EXPECT_EQ(two.codes(), (std::vector<std::string>{"0"})) << "posts to one run reach no other";

  Manager::endRunID(2);
  EXPECT_EQ(two.codes(), (std::vector<std::string>{"0", "end"}));
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_RULE_MATCH, true, "late", 2);
  EXPECT_EQ(two.size(), 2u);
}

TEST_F(ZPTunnelingDiagnosticsManagerTest, AHandlerThatWaitsForTheMainThreadDoesNotStallIt) {
  // The handler, called on a loader thread, hands work to the main thread and waits for it.
  // Meanwhile the main thread decides requests (the manager's lock) and posts to the same run.
  struct Shared {
    std::atomic<bool> handlerWaiting{false};
    std::atomic<bool> mainAnswered{false};
    std::atomic<bool> waitTimedOut{false};
  };
  auto shared = std::make_shared<Shared>();
  Journal journal;
  const int64_t id = Manager::newRunWithURLResultHandler(
      silent_->url(), [shared, record = journal.handler()](const std::shared_ptr<const ZPTunnelingDiagnosticResult>& result,
                                                           int64_t runID) {
        record(result, runID);
        if (!result || result->resultCode() != ZPTUNNELDIAG_RULE_MATCH) return;
        auto answered = std::make_shared<platform::dispatch::Semaphore>();
        platform::dispatch::mainAsync([shared, answered] {
          shared->mainAnswered = true;
          answered->signal();
        });
        shared->handlerWaiting = true;
        if (!answered->wait(5)) shared->waitTimedOut = true;
      });
  ASSERT_EQ(id, 1);

  std::thread loader([&] {
    Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_RULE_MATCH, true, "matched", id);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!shared->handlerWaiting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(shared->handlerWaiting);

  // What the main thread does while the handler waits for it; none of it may wait for the handler.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Manager::runIDForRequest(*requestWithHeader("1")), 1);
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_SERVER_TRUST, true, "from main", id);
  Journal other;
  EXPECT_EQ(liveRun(other), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  while (!shared->mainAnswered && std::chrono::steady_clock::now() < deadline) {
    platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, 0.01);
  }
  loader.join();
  EXPECT_TRUE(shared->mainAnswered);
  EXPECT_FALSE(shared->waitTimedOut);
  // The main thread's post waited its turn: it reached the handler after the loader's, on the
  // loader's thread, once the handler had returned.
  EXPECT_EQ(journal.codes(), (std::vector<std::string>{"0", "100", "201"}));
  EXPECT_NE(journal.at(2).thread, std::this_thread::get_id());
}

TEST_F(ZPTunnelingDiagnosticsManagerTest, PostsFromManyThreadsArriveOneAtATimeInEachPostersOrderAndTheLastCallLast) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 50;
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  auto shared = std::make_shared<Shared>();
  Journal journal;
  const int64_t id = Manager::newRunWithURLResultHandler(
      silent_->url(), [shared, record = journal.handler()](const std::shared_ptr<const ZPTunnelingDiagnosticResult>& result,
                                                           int64_t runID) {
        if (shared->inside.fetch_add(1) != 0) shared->overlapped = true;
        record(result, runID);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        shared->inside.fetch_sub(1);
      });
  ASSERT_EQ(id, 1);

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, id] {
      for (int i = 0; i < kPosts; ++i) {
        Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
            ZPTUNNELDIAG_DATA_RECEIVED, true, std::to_string(t) + ":" + std::to_string(i), id);
      }
    });
  }
  for (auto& p : posters) p.join();
  std::thread ender([id] { Manager::endRunID(id); });
  ender.join();
  Manager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(ZPTUNNELDIAG_DATA_RECEIVED, true, "after", id);

  // Whoever delivers goes on until nothing is queued, so once every poster has returned every
  // call has been made.
  ASSERT_TRUE(journal.waitForEnd(0));
  EXPECT_FALSE(shared->overlapped);
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(2 + kThreads * kPosts));
  EXPECT_EQ(journal.at(0).code, ZPTUNNELDIAG_RUN_STARTED);
  EXPECT_TRUE(journal.at(journal.size() - 1).last);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i + 1 < journal.size(); ++i) {
    const auto& d = journal.at(i).description;
    const int t = std::stoi(d.substr(0, d.find(':')));
    EXPECT_EQ(std::stoi(d.substr(d.find(':') + 1)), next[t]++) << "posts of thread " << t << " out of order";
  }
}

}  // namespace
}  // namespace zephra
