// A diagnostic run against an origin server on loopback, without a tunnel: the stages it
// reports for a success, an error status, a redirect and a host that does not resolve; the
// request it makes; and that it neither sends nor keeps cookies and lets its session go at the end.
#include "interception/ZPTunnelingDiagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/foundation/Exception.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "testing/ZPTunnelingDiagnosticsTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace zephra {
namespace {

using diagnostics_test::Journal;
using diagnostics_test::SessionSpy;
using Manager = ZPTunnelingDiagnosticsManager;

class ZPTunnelingDiagnosticsTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    origin_ = std::make_unique<testing_support::OriginServer>();
  }
  void TearDown() override {
    DeviceTest::TearDown();
    origin_.reset();
  }

  // Runs a diagnostic for `url` and waits for its last call.
  void run(const platform::URL& url, Journal& journal) {
    ASSERT_NE(Manager::newRunWithURLResultHandler(url, journal.handler()), 0);
    ASSERT_TRUE(journal.waitForEnd(15)) << "the run did not end: " << ::testing::PrintToString(journal.codes());
  }

  std::unique_ptr<testing_support::OriginServer> origin_;
};

TEST_F(ZPTunnelingDiagnosticsTest, ReportsEachStageOfTheRequestInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string> stages;
    std::string status;  // the 400 result's text, when there is one
    bool statusOK;
  };
  const std::vector<Case> cases = {
      {"/echo", {"0", "400", "401", "2", "end"}, "Received HTTP status code 200", true},
      {"/status/404", {"0", "400", "401", "2", "end"}, "Received HTTP status code 404", false},
      {"/status/503", {"0", "400", "401", "2", "end"}, "Received HTTP status code 503", false},
      {"/redirect?status=302&to=/echo", {"0", "1", "400", "401", "2", "end"}, "Received HTTP status code 200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Journal journal;
    run(origin_->url(c.path), journal);
    EXPECT_EQ(journal.stages(), c.stages);
    for (const auto& call : journal.calls()) {
      if (call.last) continue;
      switch (call.code) {
        case ZPTUNNELDIAG_REDIRECTED:
          EXPECT_EQ(call.description, "Redirected by server to new URL " + origin_->origin() + "/echo");
          EXPECT_TRUE(call.successful);
          break;
        case ZPTUNNELDIAG_RESPONSE_STATUS:
          EXPECT_EQ(call.description, c.status);
          EXPECT_EQ(call.successful, c.statusOK);
          break;
        case ZPTUNNELDIAG_DATA_RECEIVED:
          EXPECT_TRUE(std::regex_match(call.description, std::regex("Received [1-9][0-9]* bytes of data"))) << call.description;
          EXPECT_TRUE(call.successful);
          break;
        case ZPTUNNELDIAG_RUN_COMPLETED:
          EXPECT_EQ(call.description, "Session completed normally");
          EXPECT_TRUE(call.successful);
          break;
        default:
          break;
      }
      // Only code 0 comes on the thread that asked; the session's results come on its queue.
      EXPECT_EQ(call.thread == std::this_thread::get_id(), call.code == ZPTUNNELDIAG_RUN_STARTED) << call.code;
    }
  }
}

TEST_F(ZPTunnelingDiagnosticsTest, AFailedRequestCompletesWithItsError) {
  Journal journal;
  run(*platform::URL::URLWithString("http://nowhere.test/"), journal);
  EXPECT_EQ(journal.codes(), (std::vector<std::string>{"0", "2", "end"}));
  EXPECT_FALSE(journal.at(1).successful);
  EXPECT_EQ(journal.at(1).description.rfind("Session completed with error: ", 0), 0u) << journal.at(1).description;
  EXPECT_NE(journal.at(1).description.find("-1003"), std::string::npos) << "the error is named: " << journal.at(1).description;
}

TEST_F(ZPTunnelingDiagnosticsTest, TheRequestIsMarkedKeepsNoCookiesAndTheSessionLetsTheRunGo) {
  auto shared = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  shared->setCookie(platform::HTTPCookie::cookieWithSetCookieString("host=secret", origin_->url("/")));
  SessionSpy spy;
  Journal journal;
  run(origin_->url("/cookie?set=diag%3D1"), journal);
  EXPECT_EQ(journal.stages(), (std::vector<std::string>{"0", "400", "401", "2", "end"}));

  ASSERT_EQ(spy.requests().size(), 1u);
  const auto& request = *spy.requests()[0];
  EXPECT_EQ(request.valueForHTTPHeaderField(kZPTunnelingDiagnosticRunHeader), "1");
  EXPECT_EQ(request.timeoutInterval(), 60.0);
  EXPECT_EQ(request.cachePolicy(), platform::NSURLRequestReloadIgnoringLocalCacheData);

  ASSERT_EQ(spy.sessions().size(), 1u);
  auto made = spy.sessions()[0];
  // The cookie the response set was kept nowhere, and the host's own cookies stay its own.
  ASSERT_TRUE(made.configuration->cookieStorage());
  EXPECT_TRUE(made.configuration->cookieStorage()->cookies().empty());
  ASSERT_EQ(shared->cookies().size(), 1u);
  EXPECT_EQ(shared->cookies()[0]->name(), "host");

  // Invalidated at the end: the session lets go of the run, and takes no task any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!made.delegate.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(made.delegate.expired()) << "the run is still held after its end";
  EXPECT_EQ(made.session->delegate(), nullptr);
  EXPECT_THROW(made.session->dataTaskWithRequest(platform::URLRequest::requestWithURL(origin_->url("/echo"))),
               platform::Exception);
}

}  // namespace
}  // namespace zephra
