// Certificates from DER and identities of a certificate and its key.
#include "platform/security/Certificate.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>

#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"

namespace platform::security {
namespace {

using testing_support::TestPKI;

// Runs the certificate and identity factories on TestPKI material, which offers the same
// certificate as DER, as an OpenSSL object and with its key, so a result can be compared with a
// form it was not made from. Accepted input is compared by bytes and text, and rejected input has
// to give null. The fixture adds nothing to DeviceTest but a suite name.
class CertificateTest : public testing_support::DeviceTest {};

TEST_F(CertificateTest, DerRoundTripsAndNamesTheSubject) {
  const auto& origin = TestPKI::origin();
  auto cert = Certificate::createWithData(origin.der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->data(), origin.der);
  EXPECT_EQ(X509_cmp(cert->x509(), origin.x509.get()), 0);
  EXPECT_EQ(cert->subjectSummary(), "origin.test");
  EXPECT_EQ(cert->description(), "<cert s: origin.test i: Zephra Test Root>");

  // Wrapping the transport's object gives the same certificate.
  auto wrapped = Certificate::createWithX509(origin.x509.get());
  ASSERT_TRUE(wrapped);
  // One side was made from bytes and the other from the OpenSSL object; they are equal because
  // both hold the same DER.
  EXPECT_EQ(*wrapped, *cert);
  EXPECT_FALSE(*wrapped == *TestPKI::root().certificate());
}

TEST_F(CertificateTest, BytesThatAreNotTheDerOfACertificateGiveNothing) {
  const Data der = TestPKI::root().der;
  Data trailing = der;
  trailing.push_back(0);
  Data truncated(der.begin(), der.end() - 1);
  // The same certificate with its outer length written in one more byte than it needs: a
  // valid BER encoding, but not DER.
  ASSERT_EQ(der[0], 0x30);
  ASSERT_EQ(der[1], 0x82);
  Data longLength = {0x30, 0x83, 0x00};
  longLength.insert(longLength.end(), der.begin() + 2, der.end());

  const std::vector<std::pair<std::string, Data>> cases = {
      {"empty", {}},
      {"text", dataFromString("not a certificate")},
      {"PEM", dataFromString(TestPKI::root().certificatePem)},
      {"trailing byte", trailing},
      {"truncated", truncated},
      {"non-minimal length", longLength},
      {"PKCS#12", TestPKI::deviceIdentity().pkcs12},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(Certificate::createWithData(bytes)) << name;
  }
  EXPECT_FALSE(Certificate::createWithX509(nullptr));
}

TEST_F(CertificateTest, IdentityNeedsTheCertificatesOwnKeyAndNeverShowsIt) {
  const auto& leaf = TestPKI::deviceIdentity().leaf;
  auto identity = Identity::create(leaf.certificate(), leaf.key.get(), {TestPKI::deviceCA().certificate()});
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate()->data(), leaf.der);
  // The same pointer comes back because the identity shares the key by reference count instead of
  // copying it.
  EXPECT_EQ(identity->privateKey(), leaf.key.get());
  ASSERT_EQ(identity->chain().size(), 1u);
  EXPECT_EQ(identity->chain()[0]->data(), TestPKI::deviceCA().der);

  const std::string description = identity->description();
  EXPECT_NE(description.find("device-1"), std::string::npos) << description;
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(leaf.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  // The private number is looked for in both hexadecimal and decimal, since a leak could take
  // either form. Each string is allocated by OpenSSL and freed within the loop.
  for (char* text : {BN_bn2hex(priv), BN_bn2dec(priv)}) {
    EXPECT_EQ(description.find(text), std::string::npos) << description;
    OPENSSL_free(text);
  }
  BN_clear_free(priv);
  EXPECT_EQ(description.find("PRIVATE KEY"), std::string::npos) << description;

  // The root's key is valid in itself but belongs to another certificate, so only the match
  // between key and certificate can refuse it.
  EXPECT_FALSE(Identity::create(leaf.certificate(), TestPKI::root().key.get()));
  EXPECT_FALSE(Identity::create(nullptr, leaf.key.get()));
}

}  // namespace
}  // namespace platform::security
