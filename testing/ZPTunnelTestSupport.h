// A created core with a tunnelling policy in its store, for the tests of the tunnelling
// protocol and the tunnel scenarios: policy builders (rules, gateways pinned to a certificate
// of the test PKI, header lines, the client identity), the protocol's hooks put back in place
// after the fixture resets the core's hooks, and a way to make the library ready.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Configurations/ZPTunnelingConfig.h"
#include "ZPLog.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "platform/foundation/SystemLog.h"
#include "schema/Zephra.pb.h"
#include "testing/ZPCheckinTestSupport.h"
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
    // The core fixture resets the core's hooks; the ones the library filled at load time come
    // back when the test ends, so that later tests find them.
    loadTimeSeams_ = ZPCoreSeams::current();
    CoreFixture::SetUp();
    installTunnelingCoreSeams();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
  }
  void TearDown() override {
    CoreFixture::TearDown();
    ZPCoreSeams::install(loadTimeSeams_);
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

 private:
  ZPCoreSeams loadTimeSeams_;
};

}  // namespace zephra::tunnel_test
