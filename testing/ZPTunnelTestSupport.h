// A created core with a tunnelling policy in its store, for the tests of the tunnelling
// protocol and the tunnel scenarios: policy builders (rules, gateways pinned to a certificate
// of the test PKI, header lines, the client identity), the protocol's and the session hooks'
// entries in the core's hooks put back after the fixture resets them (so that a created core
// registers the protocol and exchanges the session operations), a way to make the library
// ready, and diagnostic runs whose requests the protocol reports on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Configurations/ZPTunnelingConfig.h"
#include "ZPLog.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "platform/foundation/SystemLog.h"
#include "schema/Zephra.pb.h"
#include "testing/ZPCheckinTestSupport.h"
#include "testing/ZPTunnelingDiagnosticsTestSupport.h"
#include "testing/net/SilentServer.h"
#include "testing/pki/TestPKI.h"

namespace zephra::tunnel_test {

struct Rule {
  std::string pattern;
  int32_t port = 0;
  std::string service = "intranet";
  int64_t wardenID = 7;
};

struct Warden {
  int64_t id = 7;
  std::string host = "gateway.test";
  int32_t externalPort = 8443;  // never used for the connection
  int32_t protocolVersion = 1;
  std::optional<platform::Data> certificate = testing_support::TestPKI::gateway().der;
};

struct Policy {
  std::vector<Rule> rules;
  std::vector<Warden> wardens;
  std::vector<std::pair<std::string, std::string>> headerLines;
  std::optional<platform::Data> clientCert;
  std::optional<std::string> clientCertPassword;

  std::shared_ptr<const PBZPConfiguration> envelope(const std::string& uuid = "tunnel-1") const {
    auto b = PBZPTunnelingPolicy::builder();
    for (const auto& r : rules) {
      b->addRules(PBZPTunnelingPolicy_PBRule::builder()
                      ->setDomainRegexPattern(r.pattern)
                      .setPort(r.port)
                      .setService(r.service)
                      .setWardenId(r.wardenID)
                      .build());
    }
    for (const auto& w : wardens) {
      auto wb = PBZPTunnelingPolicy_PBWardenInfo::builder();
      wb->setId(w.id).setExternalHostname(w.host).setExternalPort(w.externalPort).setProtocolVersion(w.protocolVersion);
      if (w.certificate) wb->setWardenCert(*w.certificate);
      b->addWardens(wb->build());
    }
    for (const auto& [k, v] : headerLines) {
      b->addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey(k).setHeaderValue(v).build());
    }
    if (clientCert) b->setClientCert(*clientCert);
    if (clientCertPassword) b->setClientCertPassword(*clientCertPassword);
    return checkin_test::envelope(104, uuid, b->build());
  }

  // One rule for "*.corp.test" and "origin.test" (any port) through gateway 7 at gateway.test.
  static Policy standard() {
    Policy p;
    p.rules = {{"*.corp.test"}, {"origin.test"}};
    p.wardens = {Warden{}};
    return p;
  }
};

class TunnelFixture : public checkin_test::CoreFixture {
 protected:
  void SetUp() override {
    // The core fixture empties the core's hooks (and puts the load-time ones back at the end).
    CoreFixture::SetUp();
    installTunnelingCoreSeams();
    installSessionHooksCoreSeams();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
  }
  void TearDown() override {
    CoreFixture::TearDown();
    silent_.reset();
  }

  // Creates the core (which registers the protocol) and stores the policy; `ready` also makes
  // the library ready.
  void startWithPolicy(const Policy& policy, bool ready = true) {
    makeCore();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    importPolicies({policy.envelope()});
    if (ready) makeReady();
  }
  void setPolicy(const Policy& policy, const std::string& uuid) { importPolicies({policy.envelope(uuid)}); }

  void makeReady() {
    core->notifyZephraReadyState();
    drain();
  }

  static bool logged(const std::string& text) { return platform::SystemLog::captured(text); }

  // A live diagnostic run, made with the diagnostics manager, whose handler records into
  // `journal`; a request joins it through joinRun. The run's own request goes to a peer that
  // never answers, so the run stays live for the test; it returns once the run has heard the
  // tunnelling decision on that request (no rule: not tunnelled), with the journal emptied of
  // what the run heard so far, so that it holds only what the test's own requests bring.
  int64_t startRun(diagnostics_test::Journal& journal) {
    if (!silent_) silent_ = std::make_unique<testing_support::SilentServer>();
    const int64_t runID = ZPTunnelingDiagnosticsManager::newRunWithURLResultHandler(silent_->url(), journal.handler());
    if (runID != 0 && !journal.waitForCode(ZPTUNNELDIAG_RULE_MATCH, 10)) {
      ADD_FAILURE() << "the run's own request was never decided";
    }
    journal.forget();
    return runID;
  }
  static void joinRun(platform::MutableURLRequest& request, int64_t runID) {
    request.setValueForHTTPHeaderField(std::to_string(runID), kZPTunnelingDiagnosticRunHeader);
  }

 private:
  std::unique_ptr<testing_support::SilentServer> silent_;
};

}  // namespace zephra::tunnel_test
