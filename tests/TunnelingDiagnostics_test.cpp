// Tunnelling diagnostics from the host's side: the facade starts a run through the core's hook,
// and the host's handler receives every result with the run id.
#include <gtest/gtest.h>

#include "ZPCoreSeams.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/foundation/SystemLog.h"
#include "testing/ZPTunnelingDiagnosticsTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/SilentServer.h"

namespace {

using namespace zephra;
using diagnostics_test::Journal;

class Host : public ZephraDelegate {
 public:
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

class TunnelingDiagnosticsTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    savedSeams_ = ZPCoreSeams::current();
    ZPCoreSeams::reset();
    ZPTunnelingDiagnosticsManager::installCoreSeams();
  }
  void TearDown() override {
    if (auto z = Zephra::sharedInstance()) z->stop();
    drain();
    DeviceTest::TearDown();
    ZPCoreSeams::install(savedSeams_);
  }

  ZPCoreSeams savedSeams_;
};

TEST_F(TunnelingDiagnosticsTest, TheFacadeStartsARunWhoseHandlerGetsTheRunIDAndLogsARunThatCannotStart) {
  testing_support::SilentServer silent;
  Zephra::initWithDelegate(std::make_shared<Host>());
  auto facade = Zephra::sharedInstance();
  ASSERT_TRUE(facade);

  Journal journal;
  EXPECT_EQ(facade->diagnoseTunnelingForURLResultHandler(silent.url("/page"), journal.handler()), 1);
  ASSERT_GE(journal.size(), 1u);
  EXPECT_EQ(journal.at(0).code, ZPTUNNELDIAG_RUN_STARTED);
  EXPECT_EQ(journal.at(0).runID, 1);
  EXPECT_EQ(journal.at(0).description, "Diagnostic run started. Requesting http://silent.test/page");

  platform::SystemLog::clearCapture();
  EXPECT_EQ(facade->diagnoseTunnelingForURLResultHandler(silent.url(), nullptr), 0);
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Error] Failed to create tunneling diagnostic run."));
}

}  // namespace
