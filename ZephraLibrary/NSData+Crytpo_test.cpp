// The data category's digests, HMACs, legacy form and the AES-256-GCM bundle.
#include "NSData+Crytpo.h"

#include <gtest/gtest.h>

#include <string>

#include "NSData+Hex.h"
#include "ZPCrypto.h"

namespace zephra {
namespace {

// Checks digests, HMACs and the ECB form against published vectors, and the GCM bundle by its
// layout, its round trips and its refusals. Vectors are written as hex text and turned into bytes
// by one helper, while results are turned back into hex so that a mismatch prints readably. The
// bundle tests share one fixed key; since each sealing draws a new IV, they compare opened
// plaintext, sizes or inequality and never a fixed bundle.
Data hex(std::string_view s) {
  Data out;
  // Reads two digits at a time and ignores a lone last one, so vectors need an even number of
  // digits. A pair that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
Data str(std::string_view s) { return Data(s.begin(), s.end()); }
// The hex dump gives nothing for empty data, so a failed digest shows up as "" and fails its
// comparison instead of throwing.
std::string hexOf(const Data& d) { return nvzpHex(d).value_or(""); }

TEST(NSDataCryptoTest, DigestsAndHmacsMatchPublishedVectors) {
  const Data abc = str("abc");
  EXPECT_EQ(hexOf(nvzpMd5Data(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexOf(nvzpSha1Data(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexOf(nvzpSha224Data(abc)), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(hexOf(nvzpSha256Data(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(nvzpSha384Data(abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hexOf(nvzpSha512Data(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

  const Data key = str("Jefe");
  const Data msg = str("what do ya want for nothing?");
  EXPECT_EQ(hexOf(nvzpHmacMd5DataWithKey(msg, key)), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hexOf(nvzpHmacSha1DataWithKey(msg, key)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hexOf(nvzpHmacSha224DataWithKey(msg, key)),
            "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44");
  EXPECT_EQ(hexOf(nvzpHmacSha256DataWithKey(msg, key)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexOf(nvzpHmacSha384DataWithKey(msg, key)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
            "8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hexOf(nvzpHmacSha512DataWithKey(msg, key)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // Goes through the placeholder byte in the HMAC helper. A failure there would give empty data,
  // so the size alone tells success from failure.
  EXPECT_EQ(nvzpHmacSha256DataWithKey(Data(), Data()).size(), 32u) << "empty key and data";
}

// NIST SP 800-38A F.1.5 (ECB-AES256) and F.1.2 (ECB-AES128 decryption).
TEST(NSDataCryptoTest, LegacyFormIsEcbWithPkcs7AndAnyKeyLength) {
  const Data key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Data plaintext = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  auto sealed = nvzpAesEncryptWithKey(plaintext, key);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 80u) << "a whole block of padding follows 64 bytes";
  // Only the first four blocks are in the published vector; the fifth is the encrypted padding, 16
  // bytes of value 16.
  EXPECT_EQ(hexOf(Data(sealed->begin(), sealed->begin() + 64)),
            "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
            "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");
  EXPECT_EQ(nvzpAesDecryptWithKey(*sealed, key), plaintext);

  // Short keys are zero-padded, long ones cut after 32 bytes.
  const Data shortKey = str("abc");
  // Does by hand what the helper does with a short key: "abc" followed by 29 zero bytes. Equal
  // ciphertexts below then prove equal effective keys, because ECB uses no IV and gives the same
  // output for the same input.
  Data padded = shortKey;
  padded.resize(32, 0);
  Data longKey = key;
  // Bytes 33 to 35 of the key must have no influence.
  longKey.insert(longKey.end(), {1, 2, 3});
  const Data message = str("legacy store contents");
  EXPECT_EQ(nvzpAesEncryptWithKey(message, shortKey), nvzpAesEncryptWithKey(message, padded));
  EXPECT_EQ(nvzpAesEncryptWithKey(message, longKey), nvzpAesEncryptWithKey(message, key));
  EXPECT_EQ(nvzpAesDecryptWithKey(*nvzpAesEncryptWithKey(message, shortKey), padded), message);
  // An empty message becomes a single block that is all padding.
  EXPECT_EQ(nvzpAesEncryptWithKey(Data(), key)->size(), 16u);
  // The optional has to hold empty data here; an empty optional would mean that opening failed.
  EXPECT_EQ(nvzpAesDecryptWithKey(*nvzpAesEncryptWithKey(Data(), key), key), Data());

  // Bad padding (here: the wrong key) and a length that is no whole block are refused.
  EXPECT_FALSE(nvzpAesDecryptWithKey(*sealed, shortKey).has_value() &&
               nvzpAesDecryptWithKey(*sealed, shortKey) == plaintext);
  // One whole block and one byte over, so the final step fails whatever the key is.
  EXPECT_FALSE(nvzpAesDecryptWithKey(Data(17, 1), key));

  const Data key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Data c128 = hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
  EXPECT_EQ(hexOf(*nvzpAesDecryptWithKey128(c128, key128)),
            "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The 16 added bytes are not zero, so the results would differ if they reached the cipher.
  Data key128Long = key128;
  key128Long.resize(32, 0x55);
  EXPECT_EQ(nvzpAesDecryptWithKey128(c128, key128Long), nvzpAesDecryptWithKey128(c128, key128));
  // 20 bytes are one block and 4 bytes over, and with padding off nothing can complete the second
  // block.
  EXPECT_FALSE(nvzpAesDecryptWithKey128(Data(20, 0), key128)) << "no padding: whole blocks only";
}

// Holds the 32-byte key of the bundle tests; it is const, so the tests derive wrong keys from
// copies.
class Aes256gcmBundleTest : public ::testing::Test {
 protected:
  const Data key_ = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
};

TEST_F(Aes256gcmBundleTest, SizesAndRoundTrips) {
  // 15, 16 and 17 lie around the edge of an AES block, and 1 is the shortest plaintext the bundle
  // takes.
  for (std::size_t n : {1u, 15u, 16u, 17u, 4096u, 16385u, 100000u}) {
    Data plaintext(n);
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so neighbouring
    // blocks differ and a swap of two would show.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    auto bundle = nvzpAes256gcmEncryptBundleWithKey(plaintext, key_);
    ASSERT_TRUE(bundle) << n;
    EXPECT_EQ(bundle->size(), n + 48);
    EXPECT_EQ(nvzpAes256gcmDecryptBundleWithKey(*bundle, key_), plaintext) << n;
    // The layout, read with the plain primitive: IV, tag, then the ciphertext.
    Data opened(n);
    // The offsets 32 and 48 are written as numbers on purpose of the check: if the header's
    // constants changed, sealing and opening would still agree with each other, but this call
    // would fail.
    EXPECT_EQ(aes256GcmDecrypt(bundle->data(), 32, key_.data(), bundle->data() + 48, static_cast<std::int32_t>(n),
                               opened.data(), nullptr, bundle->data() + 32, 16),
              1)
        << n;
    EXPECT_EQ(opened, plaintext) << n;
  }
}

TEST_F(Aes256gcmBundleTest, Refusals) {
  const Data one = {0x42};
  auto bundle = nvzpAes256gcmEncryptBundleWithKey(one, key_);
  ASSERT_TRUE(bundle);
  Data k31(key_.begin(), key_.begin() + 31);
  Data k33 = key_;
  k33.push_back(0);
  // 10 bytes of plaintext make a bundle of 58. With one byte gone, 57 remain, still above the
  // minimum of 49, so the refusal has to come from the tag and not from the length check.
  Data truncated = *nvzpAes256gcmEncryptBundleWithKey(Data(10, 1), key_);
  truncated.pop_back();
  struct Case {
    const char* what;
    bool refused;
  };
  // The calls run while the table is built, and the loop below only reports them by name. The
  // one-byte plaintext makes a 49-byte bundle, so its first 48 bytes are the header without
  // ciphertext. The "other key" has the right length, which leaves its refusal to the tag.
  const Case cases[] = {
      {"seal empty", !nvzpAes256gcmEncryptBundleWithKey(Data(), key_)},
      {"seal 31-byte key", !nvzpAes256gcmEncryptBundleWithKey(one, k31)},
      {"seal 33-byte key", !nvzpAes256gcmEncryptBundleWithKey(one, k33)},
      {"seal empty key", !nvzpAes256gcmEncryptBundleWithKey(one, Data())},
      {"open 48 bytes", !nvzpAes256gcmDecryptBundleWithKey(Data(bundle->begin(), bundle->begin() + 48), key_)},
      {"open empty", !nvzpAes256gcmDecryptBundleWithKey(Data(), key_)},
      {"open 31-byte key", !nvzpAes256gcmDecryptBundleWithKey(*bundle, k31)},
      {"open 33-byte key", !nvzpAes256gcmDecryptBundleWithKey(*bundle, k33)},
      {"open other key", !nvzpAes256gcmDecryptBundleWithKey(*bundle, Data(32, 0x11))},
      {"open truncated", !nvzpAes256gcmDecryptBundleWithKey(truncated, key_)},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.refused) << c.what;
}

TEST_F(Aes256gcmBundleTest, EveryFlippedBitIsRefused) {
  const Data plaintext = str("policy blob");
  // 11 bytes of plaintext give a bundle of 59, so the loop below makes 472 attempts.
  auto bundle = nvzpAes256gcmEncryptBundleWithKey(plaintext, key_);
  ASSERT_TRUE(bundle);
  int accepted = 0;
  for (std::size_t bit = 0; bit < bundle->size() * 8; ++bit) {
    // A new copy each time, so that exactly one bit differs from the sealed bundle.
    Data tampered = *bundle;
    // Bit 260, for example, is bit 4 of byte 32, the first byte of the tag.
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    // IV bits count as well: GCM hashes an IV that is not 12 bytes long into its starting counter,
    // so a change in any of the 32 bytes alters the expected tag.
    if (nvzpAes256gcmDecryptBundleWithKey(tampered, key_)) {
      ++accepted;
      ADD_FAILURE() << "bit " << bit << " (" << (bit / 8 < 32 ? "IV" : bit / 8 < 48 ? "tag" : "ciphertext")
                    << ") flipped and still opened";
    }
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(Aes256gcmBundleTest, TwoSealsDifferInTheirIv) {
  const Data plaintext = str("same plaintext");
  auto a = nvzpAes256gcmEncryptBundleWithKey(plaintext, key_);
  auto b = nvzpAes256gcmEncryptBundleWithKey(plaintext, key_);
  ASSERT_TRUE(a && b);
  // The first 32 bytes are the IV. Two equal random draws of that length are too unlikely to make
  // this test unstable.
  EXPECT_NE(Data(a->begin(), a->begin() + 32), Data(b->begin(), b->begin() + 32));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zephra
