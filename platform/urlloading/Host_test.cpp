/*
 * Checks how a host resolves names and when its client hears the answer. The fixture fills the
 * device's host table, and its helpers make a host scheduled on the main run loop and then run
 * that loop in short slices until the client has filled a Report. Resolution happens on another
 * thread, but the client runs only while the test runs the main loop, so the tests read reports
 * without a lock. The later tests cover cancelling, private modes, teardown inside the callback,
 * hosts without a client and device shutdown.
 */
#include "platform/urlloading/Host.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/HostTable.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Data;
using platform::Host;
using platform::HostTable;
using platform::RunLoop;
using platform::StreamError;

// What the client saw, taken down inside the callback; calls also shows a missing or repeated
// report.
struct Report {
  int calls = 0;
  StreamError error;
  std::optional<std::vector<Data>> addresses;
  bool onMainThread = false;
  std::string mode;
};

class HostTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    HostTable& t = HostTable::forCurrentDevice();
    // IPv6 is added first and two IPv4 addresses follow, so a result sorted by family or cut to
    // one address per family would be noticed.
    t.addAddress("dual.test", "::1");
    t.addAddress("dual.test", "127.0.0.1");
    t.addAddress("dual.test", "127.0.0.2");
    t.addAddress("v6only.test", "::1");
  }

  // A host for `name`, scheduled on the main run loop in `mode`, whose client fills `report`.
  std::shared_ptr<Host> scheduledHost(const std::string& name, Report& report,
                                      const std::string& mode = RunLoop::kDefaultMode) {
    auto host = Host::createWithName(name);
    // The client keeps a reference to the report, so a test must declare its Report before the
    // host and keep it alive while the loop can still call the client.
    host->setClient([&report](const std::shared_ptr<Host>& h, platform::HostInfoType, const StreamError& e) {
      ++report.calls;
      report.error = e;
      // addressing() takes the host's mutex, so this call would deadlock if the client were called
      // with it held.
      report.addresses = h->addressing();
      report.onMainThread = RunLoop::isMainThread();
      report.mode = RunLoop::main().currentMode();
    });
    host->scheduleWithRunLoop(RunLoop::main(), mode);
    return host;
  }

  // Runs the main loop in `mode` until the report came or `seconds` of real time passed.
  static void runUntilReported(const Report& report, double seconds = 5, const std::string& mode = RunLoop::kDefaultMode) {
    // The deadline uses the steady clock, which no change of the wall clock moves. A missing
    // report ends the wait, and the caller's check of calls then fails.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (report.calls == 0 && std::chrono::steady_clock::now() < end) RunLoop::main().runMode(mode, 0.01);
  }
};

// The family field lies at the same place in sockaddr_in and sockaddr_in6, so the generic sockaddr
// can read it from either.
int familyOf(const Data& sa) { return reinterpret_cast<const sockaddr*>(sa.data())->sa_family; }

TEST_F(HostTest, ANameReportsItsAddressesOnTheScheduledLoop) {
  Report report;
  auto host = scheduledHost("dual.test", report);
  StreamError err;
  ASSERT_TRUE(host->startInfoResolution(platform::HostInfoAddresses, &err));
  // This cannot race with the resolver thread: even a finished answer waits until the main loop
  // runs.
  EXPECT_EQ(report.calls, 0) << "the answer comes on the run loop, not inside start";
  runUntilReported(report);
  ASSERT_EQ(report.calls, 1);
  EXPECT_EQ(report.error.domain, 0);
  EXPECT_TRUE(report.onMainThread);
  EXPECT_EQ(report.mode, RunLoop::kDefaultMode);
  ASSERT_TRUE(report.addresses);
  ASSERT_EQ(report.addresses->size(), 3u);
  EXPECT_EQ(familyOf((*report.addresses)[0]), AF_INET6);
  EXPECT_EQ((*report.addresses)[0].size(), 28u);
  EXPECT_EQ(familyOf((*report.addresses)[1]), AF_INET);
  EXPECT_EQ((*report.addresses)[1].size(), 16u);
  EXPECT_EQ((*report.addresses)[1], platform::HostAddress({AF_INET, "127.0.0.1"}).socketAddress());
  // The loop goes on running after the first report, to give a wrongly repeated one the chance to
  // arrive.
  RunLoop::main().runFor(1);
  EXPECT_EQ(report.calls, 1) << "one answer per resolution";
}

TEST_F(HostTest, AnIPv6OnlyNameAndAnUnknownName) {
  Report v6, unknown;
  auto a = scheduledHost("v6only.test", v6);
  auto b = scheduledHost("nowhere.test", unknown);
  ASSERT_TRUE(a->startInfoResolution(platform::HostInfoAddresses, nullptr));
  ASSERT_TRUE(b->startInfoResolution(platform::HostInfoAddresses, nullptr));
  runUntilReported(v6);
  // Both answers may have come during the first wait; this one then returns at once.
  runUntilReported(unknown);
  ASSERT_EQ(v6.calls, 1);
  ASSERT_TRUE(v6.addresses);
  ASSERT_EQ(v6.addresses->size(), 1u);
  EXPECT_EQ(familyOf(v6.addresses->front()), AF_INET6);
  ASSERT_EQ(unknown.calls, 1);
  EXPECT_EQ(unknown.error.domain, platform::kStreamErrorDomainNetDB);
  EXPECT_EQ(unknown.error.error, EAI_NONAME);
  // A failed resolution leaves addressing() without a value rather than with an empty list.
  EXPECT_FALSE(unknown.addresses);
}

TEST_F(HostTest, AnUnscheduledCancelledOrReleasedHostReportsNothing) {
  Report unscheduled, cancelled, released;
  auto a = scheduledHost("dual.test", unscheduled);
  auto b = scheduledHost("dual.test", cancelled);
  auto c = scheduledHost("dual.test", released);
  ASSERT_TRUE(a->startInfoResolution(platform::HostInfoAddresses, nullptr));
  ASSERT_TRUE(b->startInfoResolution(platform::HostInfoAddresses, nullptr));
  ASSERT_TRUE(c->startInfoResolution(platform::HostInfoAddresses, nullptr));
  // The main loop has not run since the starts, so no report can have been delivered, however fast
  // the resolver was. Each host is silenced in its own way: the first has no schedule to serve it,
  // the second has dropped its answer, and the third is reachable only through weak references.
  a->unscheduleFromRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  b->cancelInfoResolution(platform::HostInfoAddresses);
  // The weak pointer shows that neither the queued work nor a posted report keeps the host alive.
  std::weak_ptr<Host> gone = c;
  c.reset();
  // The resolver thread may hold the host for a moment while it hands its answer over.
  for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gone.expired());
  // Long enough for the resolver to have answered all three.
  for (int i = 0; i < 30; ++i) RunLoop::main().runMode(RunLoop::kDefaultMode, 0.01);
  EXPECT_EQ(unscheduled.calls, 0);
  EXPECT_EQ(cancelled.calls, 0);
  EXPECT_EQ(released.calls, 0);
  // The unscheduled one still holds its answer for when it is scheduled again.
  a->scheduleWithRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  // No new resolution is started: scheduling the host again posts the answer it kept.
  runUntilReported(unscheduled);
  EXPECT_EQ(unscheduled.calls, 1);
}

TEST_F(HostTest, APrivateModeGetsTheAnswerOnlyWhenThatModeRuns) {
  Report report;
  auto host = scheduledHost("dual.test", report, "com.example.synchronous");
  ASSERT_TRUE(host->startInfoResolution(platform::HostInfoAddresses, nullptr));
  // The 0.3 seconds give the resolver time to answer while the wrong mode runs; the report must
  // stay waiting, not be lost.
  runUntilReported(report, 0.3, RunLoop::kDefaultMode);
  EXPECT_EQ(report.calls, 0);
  runUntilReported(report, 5, "com.example.synchronous");
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.mode, "com.example.synchronous");
}

TEST_F(HostTest, TheClientMayTearTheHostDownInsideItsCallback) {
  auto host = Host::createWithName("dual.test");
  std::weak_ptr<Host> weak = host;
  int calls = 0;
  host->setClient([&](const std::shared_ptr<Host>& h, platform::HostInfoType, const StreamError&) {
    ++calls;
    // This replaces the stored client while it is running, which works because report() calls a
    // copy.
    h->setClient(nullptr);
    h->unscheduleFromRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    // This drops the test's own reference; the one that the posted report took keeps the host
    // alive until the callback returns.
    host.reset();
  });
  host->scheduleWithRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  ASSERT_TRUE(host->startInfoResolution(platform::HostInfoAddresses, nullptr));
  for (int i = 0; i < 500 && calls == 0; ++i) RunLoop::main().runMode(RunLoop::kDefaultMode, 0.01);
  EXPECT_EQ(calls, 1);
  // The resolver thread lets go of its own reference just after it posts the answer.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
}

TEST_F(HostTest, WithoutAClientTheResolutionIsDoneAtOnce) {
  auto host = Host::createWithName("v6only.test");
  StreamError err;
  // No run loop is scheduled or run here, so the addresses can only have been stored before the
  // call returned.
  ASSERT_TRUE(host->startInfoResolution(platform::HostInfoAddresses, &err));
  ASSERT_TRUE(host->addressing());
  EXPECT_EQ(host->addressing()->size(), 1u);
  auto unknown = Host::createWithName("nowhere.test");
  EXPECT_FALSE(unknown->startInfoResolution(platform::HostInfoAddresses, &err));
  EXPECT_EQ(err.domain, platform::kStreamErrorDomainNetDB);
  EXPECT_EQ(Host::createWithName(""), nullptr);
  // Another type is refused before the name is looked at, although this host has just resolved its
  // addresses.
  EXPECT_FALSE(host->startInfoResolution(platform::HostInfoNames, &err));
}

TEST_F(HostTest, AfterDeviceShutdownNoResolutionStarts) {
  Report report;
  auto host = scheduledHost("dual.test", report);
  ASSERT_TRUE(host->startInfoResolution(platform::HostInfoAddresses, nullptr));
  // Waiting for the first answer ends that resolution, so the refusal below cannot come from one
  // still under way. It also means the resolver thread had been started before the shutdown.
  runUntilReported(report);
  ASSERT_EQ(report.calls, 1);
  platform::device::Device::current().shutdown();  // joins the resolver thread
  StreamError err;
  // The host still has its client, so this start goes to the resolver, which takes no more work.
  EXPECT_FALSE(host->startInfoResolution(platform::HostInfoAddresses, &err));
  EXPECT_EQ(err.domain, platform::kStreamErrorDomainPOSIX);
}

}  // namespace
