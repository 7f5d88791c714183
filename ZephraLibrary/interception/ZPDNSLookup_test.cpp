// Name lookups for the diagnostics: the first IPv4 address of a name in the device's host
// table, nothing for an empty, unknown or IPv6-only name, and the answer on the run loop of
// the thread that asked, in the default mode.
#include "interception/ZPDNSLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/urlloading/HostTable.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::RunLoop;

// These tests run name lookups against a host table seeded in SetUp and record what each
// completion handler saw in an Answer. The table-driven test starts its lookups together, then
// turns the main run loop itself until every case has answered. The empty-name test turns no loop,
// and the loader test blocks the main thread, so each shows by which route its answer came.
class ZPDNSLookupTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    auto& table = platform::HostTable::forCurrentDevice();
    table.addAddress("v6only.test", "::1");
    table.addAddress("mixed.test", "::1");
    table.addAddress("mixed.test", "127.0.0.7");
    table.addAddress("mixed.test", "127.0.0.8");
  }
};

struct Answer {
  // A count rather than a flag, so that a second answer shows up as 2.
  int calls = 0;
  std::optional<std::string> address;
  bool onMain = false;
  std::string mode;
};

TEST_F(ZPDNSLookupTest, AnswersWithTheFirstIPv4AddressOrNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"mixed.test", "127.0.0.7"},  // after an IPv6 address
      {"MIXED.test", "127.0.0.7"},
      {"v6only.test", std::nullopt},
      {"nowhere.test", std::nullopt},
      {"127.0.0.9", "127.0.0.9"},
  };
  std::vector<Answer> answers(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The vector has its full size before the first lookup, so the reference stays good for late
    // answers; the index is copied because the loop variable moves on.
    ZPDNSLookup::lookUpHostnameCompletionHandler(cases[i].name, [&answers, i](const std::optional<std::string>& a) {
      ++answers[i].calls;
      answers[i].address = a;
      answers[i].onMain = RunLoop::isMainThread();
      answers[i].mode = RunLoop::main().currentMode();
    });
    EXPECT_EQ(answers[i].calls, 0) << "the answer comes on the run loop, not inside the call";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Unanswered cases end the wait at the deadline, and the count check below then fails by name
  // instead of hanging.
  auto allAnswered = [&] {
    for (const auto& a : answers) if (a.calls == 0) return false;
    return true;
  };
  while (!allAnswered() && std::chrono::steady_clock::now() < deadline) RunLoop::main().runMode(RunLoop::kDefaultMode, 0.01);
  for (int i = 0; i < 20; ++i) RunLoop::main().runMode(RunLoop::kDefaultMode, 0.01);  // no second answer follows
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].calls, 1);
    EXPECT_EQ(answers[i].address, cases[i].expected);
    EXPECT_TRUE(answers[i].onMain);
    EXPECT_EQ(answers[i].mode, RunLoop::kDefaultMode);
  }
}

TEST_F(ZPDNSLookupTest, AnEmptyNameAnswersNothingAtOnce) {
  Answer answer;
  ZPDNSLookup::lookUpHostnameCompletionHandler("", [&](const std::optional<std::string>& a) {
    ++answer.calls;
    answer.address = a;
  });
  // No run loop has been turned since the call, so a count of 1 proves the handler ran inside it.
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.address, std::nullopt);
}

TEST_F(ZPDNSLookupTest, ALookupStartedOnALoaderThreadAnswersThere) {
  platform::RunLoopThread loader("lookup loader");
  std::promise<std::pair<std::optional<std::string>, std::thread::id>> answered;
  loader.runLoop()->perform(
      [&] {
        ZPDNSLookup::lookUpHostnameCompletionHandler("mixed.test", [&](const std::optional<std::string>& a) {
          answered.set_value({a, std::this_thread::get_id()});
        });
      },
      RunLoop::kDefaultMode);
  auto future = answered.get_future();
  // The main thread only blocks here and its run loop stays still, so the answer has to arrive
  // through the loader's loop.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [address, thread] = future.get();
  EXPECT_EQ(address, "127.0.0.7");
  EXPECT_EQ(thread, loader.id());
  loader.stop();
}

}  // namespace
}  // namespace zephra
