// PKCS#12 import: identities out of sound containers, errSecDecode for everything else,
// including containers that ask for more work than an import may spend.
#include "platform/security/PKCS12.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"

namespace platform::security {
namespace {

using testing_support::HugeIterationsIn;
using testing_support::TestIdentity;
using testing_support::TestPKI;

class Pkcs12Test : public testing_support::DeviceTest {};

struct ImportCase {
  std::string name;
  // Called only once the loop reaches the case, so the container is fetched under that case's
  // trace name.
  std::function<const TestIdentity&()> identity;
  // For the cases that should open: the result of evaluating the item's trust with the
  // device CA as anchor.
  std::optional<TrustResultType> trusted;
};

TEST_F(Pkcs12Test, ContainersOpenToTheirIdentityOrGiveDecodeError) {
  // The inner lambda spells out its reference return type. Without it the lambda would return a
  // copy, and the reference handed on by the std::function would point to a temporary that is
  // already gone.
  auto huge = [](HugeIterationsIn where) {
    return [where]() -> const TestIdentity& { return TestPKI::hugeIterationIdentity(where); };
  };
  const std::vector<ImportCase> cases = {
      {"good", &TestPKI::deviceIdentity, kSecTrustResultUnspecified},
      {"empty pass phrase that is right", &TestPKI::emptyPassphraseIdentity, kSecTrustResultUnspecified},
      {"older format", &TestPKI::legacyFormatIdentity, kSecTrustResultUnspecified},
      {"expired certificate", &TestPKI::expiredDeviceIdentity, kSecTrustResultRecoverableTrustFailure},
      {"wrong pass phrase", &TestPKI::wrongPassphraseIdentity, std::nullopt},
      {"truncated", &TestPKI::truncatedIdentity, std::nullopt},
      {"huge iteration count in the integrity check", huge(HugeIterationsIn::Mac), std::nullopt},
      {"huge iteration count in the certificate safe", huge(HugeIterationsIn::CertificateSafe), std::nullopt},
      {"huge iteration count in the key", huge(HugeIterationsIn::KeyBag), std::nullopt},
      {"over 64 KiB", &TestPKI::oversizedIdentity, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestIdentity& id = c.identity();
    // Starting with one default item gives the later checks their force: a failed import that left
    // the vector alone would show size 1 instead of empty, and a good one that appended would show
    // 2 instead of 1.
    std::vector<Pkcs12Item> items(1);  // replaced on every path
    OSStatus status = pkcs12Import(id.pkcs12, id.passphrase, items);
    if (!c.trusted) {
      EXPECT_EQ(status, errSecDecode);
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_EQ(status, errSecSuccess);
    ASSERT_EQ(items.size(), 1u);
    const Pkcs12Item& item = items[0];
    ASSERT_TRUE(item.identity);
    EXPECT_EQ(item.identity->certificate()->data(), id.leaf.der);
    EXPECT_EQ(EVP_PKEY_eq(item.identity->privateKey(), id.leaf.key.get()), 1);
    // The two chains differ by the leaf: the item's chain has the leaf and then the device CA, so
    // 2, while the identity's own chain leaves the leaf out and has the CA alone, so 1.
    ASSERT_EQ(item.chain.size(), 2u);
    EXPECT_EQ(item.chain[0]->data(), id.leaf.der);
    EXPECT_EQ(item.chain[1]->data(), TestPKI::deviceCA().der);
    ASSERT_EQ(item.identity->chain().size(), 1u);
    EXPECT_EQ(item.identity->chain()[0]->data(), TestPKI::deviceCA().der);
    ASSERT_TRUE(item.trust);
    // The imported trust starts with the device store's anchors, so the CA is made its sole anchor
    // here. The expired certificate shows why import and trust are checked apart: its container
    // opens with errSecSuccess, and only this evaluation turns it down.
    item.trust->setAnchorCertificates({TestPKI::deviceCA().certificate()});
    EXPECT_EQ(item.trust->evaluate(), *c.trusted);
  }
}

TEST_F(Pkcs12Test, BytesThatAreNoContainerAndPassPhrasesThatDoNotFit) {
  const auto& good = TestPKI::deviceIdentity();
  // A copy of the good container with one zero byte after its end, so the refusal must come from
  // the leftover byte and not from the contents.
  Data trailing = good.pkcs12;
  trailing.push_back(0);
  // In the last case std::string(1, '\0') appends a real NUL; a plain "\0" literal would append
  // nothing. An import that read the pass phrase as a C string would stop at the NUL and wrongly
  // open the container.
  const std::vector<std::tuple<std::string, Data, std::string>> cases = {
      {"empty", {}, good.passphrase},
      {"a certificate", TestPKI::root().der, good.passphrase},
      {"text", dataFromString("MIIK not even base64 decoded"), good.passphrase},
      {"trailing byte", trailing, good.passphrase},
      {"empty pass phrase for a container that has one", good.pkcs12, ""},
      {"pass phrase for a container made with none", TestPKI::emptyPassphraseIdentity().pkcs12, good.passphrase},
      {"pass phrase with a NUL after the right one", good.pkcs12, good.passphrase + std::string(1, '\0')},
  };
  for (const auto& [name, bytes, passphrase] : cases) {
    std::vector<Pkcs12Item> items;
    EXPECT_EQ(pkcs12Import(bytes, passphrase, items), errSecDecode) << name;
    EXPECT_TRUE(items.empty()) << name;
  }
}

TEST_F(Pkcs12Test, KeyOnlyAndPlainContainersAndSeveralIdentities) {
  const auto& leaf = TestPKI::deviceIdentity().leaf;
  testing_support::Pkcs12Layout layout;
  layout.passphrase = "pass phrase";
  layout.leaf = &leaf;
  layout.macIterations = 0;  // no integrity check: the key's encryption alone holds the pass phrase
  // Both key bags go with the one leaf, and items are made per key, so two items with the same
  // certificate are expected.
  layout.keyBags = 2;
  std::vector<Pkcs12Item> items;
  ASSERT_EQ(pkcs12Import(testing_support::makePkcs12(layout), "pass phrase", items), errSecSuccess);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.identity->certificate()->data(), leaf.der);
    EXPECT_EQ(item.chain.size(), 1u);  // the issuer was not in the container
  }
  // With no integrity check to fail first, the wrong pass phrase has to be caught when the keys
  // are decrypted. The vector still holds the two items of the earlier import at this call.
  EXPECT_EQ(pkcs12Import(testing_support::makePkcs12(layout), "other", items), errSecDecode);
}

TEST_F(Pkcs12Test, KeyDerivationsTogetherAreBounded) {
  // Each derivation is within the bound for one, but together they ask for more than an
  // import spends: the integrity check, the certificate safe and three keys at 2^20 each.
  testing_support::Pkcs12Layout layout;
  layout.passphrase = "pass phrase";
  layout.leaf = &TestPKI::deviceIdentity().leaf;
  // 1 << 20 is exactly the bound for one derivation and so is allowed by itself. The sum is 5 *
  // 1048576 = 5242880, over the total of 4194304; with two keys it would be 4 * 1048576, exactly
  // at the total, so the third key tips it over.
  layout.macIterations = 1 << 20;
  layout.certificateSafeIterations = 1 << 20;
  layout.keyIterations = 1 << 20;
  layout.keyBags = 3;
  Data container = testing_support::makePkcs12(layout);
  std::vector<Pkcs12Item> items;
  // The pass phrase is the right one, which leaves the iteration total as the reason for the
  // refusal.
  EXPECT_EQ(pkcs12Import(container, layout.passphrase, items), errSecDecode);
  EXPECT_TRUE(items.empty());
}

}  // namespace
}  // namespace platform::security
