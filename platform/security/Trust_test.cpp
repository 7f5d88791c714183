// Trust evaluation: results and evaluated chains for pinned, issued, foreign, expired and
// damaged certificates, host names, anchors and the device trust store.
#include "platform/security/Trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/security/DeviceTrustStore.h"
#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"

namespace platform::security {
namespace {

using testing_support::TestCertificate;
using testing_support::TestPKI;
using Certificates = std::vector<CertificateRef>;

// The certificate with one bit of its signature flipped; it still parses.
CertificateRef withBrokenSignature(const TestCertificate& item) {
  Data der = item.der;
  // The signature is the last field of an X.509 certificate, so the fourth byte from the end lies
  // inside its value and the tags and lengths that parsing needs stay intact.
  der[der.size() - 4] ^= 0x01;
  auto cert = Certificate::createWithData(der);
  EXPECT_TRUE(cert);
  return cert;
}

std::vector<std::string> subjects(Trust& trust) {
  std::vector<std::string> out;
  // The first certificateCount() evaluates the trust if that is still due; later calls read the
  // stored chain.
  for (std::size_t i = 0; i < trust.certificateCount(); ++i) out.push_back(trust.certificateAtIndex(i)->subjectSummary());
  // The index equal to the count is the first one past the end and must give null.
  EXPECT_FALSE(trust.certificateAtIndex(trust.certificateCount()));
  return out;
}

class TrustTest : public testing_support::DeviceTest {};

// One row of the table: what is presented, the policy, how the anchors are set up, and the
// outcome. The functions are called when the row runs, so each row gets its own trust, policy and
// lists.
struct TrustCase {
  std::string name;
  std::function<Certificates()> presented;
  std::function<PolicyRef()> policy;
  std::function<Certificates()> anchors;  // null: anchors not set
  // Without a value setAnchorCertificatesOnly is not called, which leaves whatever
  // setAnchorCertificates did in force.
  std::optional<bool> anchorsOnly;
  bool rootInDeviceStore;
  TrustResultType result;
  std::vector<std::string> chain;  // subjects leaf to anchor; checked for successes
};

TEST_F(TrustTest, ResultsAndChainsFollowAnchorsPolicyAndCertificates) {
  auto basic = [] { return Policy::basicX509(); };
  // The inner lambda captures the host by value, since the parameter is gone by the time the
  // policy is made.
  auto server = [](std::string host) { return [host] { return Policy::ssl(true, host); }; };
  // Takes the address of a TestPKI accessor and defers the call, giving a list of that one
  // certificate.
  auto one = [](const TestCertificate& (*item)()) { return [item] { return Certificates{item().certificate()}; }; };
  auto pin = [] { return Certificates{TestPKI::gateway().certificate()}; };
  auto root = [] { return Certificates{TestPKI::root().certificate()}; };
  auto origin = [] { return Certificates{TestPKI::origin().certificate()}; };
  auto deviceLeaf = [] { return Certificates{TestPKI::deviceIdentity().leaf.certificate()}; };
  auto deviceCA = [] { return Certificates{TestPKI::deviceCA().certificate()}; };
  const std::string gw = "Zephra Test Gateway", rt = "Zephra Test Root";

  // The last two rows differ only in anchorsOnly. Both set the gateway as anchor while the root
  // sits in the device store: left unset, the store is passed over and the origin fails (5); with
  // false the store is added and the origin is trusted (4). The leaf sent alone shows that a chain
  // can be completed from the anchors, as its issuer is not presented.
  const std::vector<TrustCase> cases = {
      {"pin alone", pin, basic, pin, true, false, kSecTrustResultUnspecified, {gw}},
      {"leaf and pin", [] { return Certificates{TestPKI::gatewayIssuedLeaf().certificate(), TestPKI::gateway().certificate()}; },
       basic, pin, true, false, kSecTrustResultUnspecified, {"gateway.test", gw}},
      {"leaf issued by the pin, sent alone", one(&TestPKI::gatewayIssuedLeaf), basic, pin, true, false,
       kSecTrustResultUnspecified, {"gateway.test", gw}},
      {"another certificate", one(&TestPKI::unrelated), basic, pin, true, false,
       kSecTrustResultRecoverableTrustFailure, {}},
      {"expired pin alone", one(&TestPKI::expiredGateway), basic, one(&TestPKI::expiredGateway), true, false,
       kSecTrustResultRecoverableTrustFailure, {}},
      {"expired copy of the pin", one(&TestPKI::expiredGateway), basic, pin, true, false,
       kSecTrustResultRecoverableTrustFailure, {}},
      {"host matches", origin, server("origin.test"), root, true, false, kSecTrustResultUnspecified, {"origin.test", rt}},
      {"host differs", origin, server("other.test"), root, true, false, kSecTrustResultRecoverableTrustFailure, {}},
      {"host is empty", origin, server(""), root, true, false, kSecTrustResultRecoverableTrustFailure, {}},
      {"client certificate under the server policy", deviceLeaf, [] { return Policy::ssl(true, std::nullopt); },
       deviceCA, true, false, kSecTrustResultRecoverableTrustFailure, {}},
      {"client certificate under the client policy", deviceLeaf, [] { return Policy::ssl(false, std::nullopt); },
       deviceCA, true, false, kSecTrustResultUnspecified, {"device-1", "Zephra Test Device CA"}},
      {"broken signature on a leaf", [] { return Certificates{withBrokenSignature(TestPKI::origin())}; }, basic, root,
       true, false, kSecTrustResultFatalTrustFailure, {}},
      {"broken signature on the pin itself", [] { return Certificates{withBrokenSignature(TestPKI::gateway())}; }, basic,
       [] { return Certificates{withBrokenSignature(TestPKI::gateway())}; }, true, false,
       kSecTrustResultFatalTrustFailure, {}},
      {"no certificates", [] { return Certificates{}; }, basic, pin, true, false, kSecTrustResultInvalid, {}},
      {"device store, no anchors set", origin, server("origin.test"), nullptr, std::nullopt, true,
       kSecTrustResultUnspecified, {"origin.test", rt}},
      {"empty device store, no anchors set", origin, server("origin.test"), nullptr, std::nullopt, false,
       kSecTrustResultRecoverableTrustFailure, {}},
      {"anchors only passes the device store over", origin, server("origin.test"), pin, std::nullopt, true,
       kSecTrustResultRecoverableTrustFailure, {}},
      {"anchors and the device store", origin, server("origin.test"), pin, false, true, kSecTrustResultUnspecified,
       {"origin.test", rt}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& store = DeviceTrustStore::current();
    // The device store lasts across the rows of this test, so each row puts the root in or takes
    // it out explicitly and does not depend on the row before.
    if (c.rootInDeviceStore) {
      store.add(TestPKI::root().certificate());
    } else {
      store.remove(*TestPKI::root().certificate());
    }
    auto trust = Trust::create(c.presented(), c.policy());
    ASSERT_TRUE(trust);
    if (c.anchors) {
      ASSERT_EQ(trust->setAnchorCertificates(c.anchors()), errSecSuccess);
    }
    // Has to follow setAnchorCertificates, which itself sets the flag to true. In the other order
    // a false would be overwritten, and the row that combines anchors with the device store would
    // fail.
    if (c.anchorsOnly) trust->setAnchorCertificatesOnly(*c.anchorsOnly);
    // Turned off for each row; the evaluation does not read the flag, so the expected results do
    // not hang on it.
    trust->setNetworkFetchAllowed(false);
    EXPECT_EQ(trust->evaluate(), c.result) << trust->failureReason();
    // The chain is compared for successes alone, because a failed evaluation may leave a partial
    // one. The reason must be empty on success and filled in otherwise.
    if (c.result == kSecTrustResultUnspecified) {
      EXPECT_EQ(subjects(*trust), c.chain);
      EXPECT_EQ(trust->failureReason(), "");
    } else {
      EXPECT_NE(trust->failureReason(), "");
    }
  }
}

TEST_F(TrustTest, EvaluationTimeIsThePlatformClock) {
  auto trust = Trust::create({TestPKI::gateway().certificate()}, Policy::basicX509());
  ASSERT_TRUE(trust);
  trust->setAnchorCertificates({TestPKI::gateway().certificate()});
  // evaluate() is called explicitly after each clock change, because moving the clock does not
  // mark the trust as changed and the chain getters would go on using the old result.
  EXPECT_EQ(trust->evaluate(), kSecTrustResultUnspecified);
  Clock::setWallTime(2208988800.0 + 1);  // just past the end of its validity
  EXPECT_EQ(trust->evaluate(), kSecTrustResultRecoverableTrustFailure);
  Clock::setWallTime(1577836800.0 - 1);  // just before its start
  EXPECT_EQ(trust->evaluate(), kSecTrustResultRecoverableTrustFailure);
  // Back inside the validity the same trust succeeds again, so neither earlier failure has stuck
  // to it.
  Clock::setWallTime(1577836800.0 + 1);
  EXPECT_EQ(trust->evaluate(), kSecTrustResultUnspecified);
}

TEST_F(TrustTest, ChainIsReadAfterAnImplicitEvaluationAndFollowsChangedAnchors) {
  auto trust = Trust::create({TestPKI::gatewayIssuedLeaf().certificate()}, Policy::basicX509());
  ASSERT_TRUE(trust);
  trust->setAnchorCertificates({TestPKI::gateway().certificate()});
  // There is no evaluate() before this: the count itself triggers it. The chain has 2 certificates
  // although one was presented, the second being the anchor found in the store.
  ASSERT_EQ(trust->certificateCount(), 2u);
  EXPECT_EQ(trust->certificateAtIndex(0)->data(), TestPKI::gatewayIssuedLeaf().der);
  EXPECT_EQ(trust->certificateAtIndex(1)->data(), TestPKI::gateway().der);
  // Anchoring the leaf itself makes it the whole chain.
  trust->setAnchorCertificates({TestPKI::gatewayIssuedLeaf().certificate()});
  // The setter marked the old result as out of date, so the count drops from 2 to 1. The leaf is
  // now in the store, and building the chain stops at the first certificate found there.
  EXPECT_EQ(trust->certificateCount(), 1u);
  // The rejected list must leave the earlier single anchor in place, which the next line checks.
  EXPECT_EQ(trust->setAnchorCertificates({nullptr}), errSecParam);
  EXPECT_EQ(trust->anchorCertificates().size(), 1u);
  EXPECT_FALSE(Trust::create({nullptr}, Policy::basicX509()));
  EXPECT_FALSE(Trust::create({TestPKI::gateway().certificate()}, nullptr));
}

TEST_F(TrustTest, OneTrustEvaluatedFromSeveralThreads) {
  auto trust = Trust::create({TestPKI::origin().certificate()}, Policy::ssl(true, "origin.test"));
  ASSERT_TRUE(trust);
  trust->setAnchorCertificates({TestPKI::root().certificate()});
  std::vector<std::thread> threads;
  // Atomic because four threads add to it. They count successes instead of asserting, and the
  // total is checked after the join.
  std::atomic<int> trusted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // The lock is dropped between the two calls, so another thread's evaluation may run in
        // between. It gives the same two certificates, and since the chain is cleared and rebuilt
        // under the lock, a count of 0 should never be seen.
        if (trust->evaluate() == kSecTrustResultUnspecified && trust->certificateCount() == 2) ++trusted;
      }
    });
  }
  // The threads use trust and trusted by reference, so they must finish before the total is read
  // and before those locals go away.
  for (auto& th : threads) th.join();
  // 4 threads times 20 rounds is 80; one wrong result or one half-built chain would make it less.
  EXPECT_EQ(trusted.load(), 80);
}

TEST_F(TrustTest, DefaultServerTrustHandlingUsesTheDeviceStoreAndTheHost) {
  const Certificates origin = {TestPKI::origin().certificate()};
  // The device store has no root yet, so the right host name alone is not enough.
  EXPECT_FALSE(performDefaultServerTrustHandling(origin, "origin.test"));
  DeviceTrustStore::current().add(TestPKI::root().certificate());
  // Added a second time on purpose: the store must still list the root once.
  DeviceTrustStore::current().add(TestPKI::root().certificate());
  EXPECT_EQ(DeviceTrustStore::current().anchors().size(), 1u);
  EXPECT_TRUE(performDefaultServerTrustHandling(origin, "origin.test"));
  EXPECT_FALSE(performDefaultServerTrustHandling(origin, "other.test"));
  EXPECT_FALSE(performDefaultServerTrustHandling({TestPKI::unrelated().certificate()}, "unrelated.test"));
  EXPECT_FALSE(performDefaultServerTrustHandling({}, "origin.test"));

  // A fresh device has none of the roots the last one was given.
  device::Device::reset(root_ / "next", kMainBundleId);
  EXPECT_TRUE(DeviceTrustStore::current().anchors().empty());
  // The same certificates and host were trusted before the reset, so the changed answer comes from
  // the store, which is looked up at each call.
  EXPECT_FALSE(performDefaultServerTrustHandling(origin, "origin.test"));
}

}  // namespace
}  // namespace platform::security
