// Known-answer tests of the primitives against published vectors, and the P-256 exchange.
#include "ZPCrypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NSData+Hex.h"

namespace zephra {
namespace {

// Skips anything that is not a hex digit, so a vector may contain spaces or be pasted together
// from several literals. Digits are taken in pairs, high nibble first: "0a ff" gives the two bytes
// 0x0a and 0xff.
Data hex(std::string_view s) {
  Data out;
  std::string digits;
  // The cast matters because isxdigit is undefined for a negative char.
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  // The bound i + 1 drops an unpaired last digit: "0a1" yields just 0x0a.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
// Takes a view, so a plain literal ends at its first zero byte. Text with an embedded zero needs a
// string_view with an explicit length.
Data str(std::string_view s) { return Data(s.begin(), s.end()); }
// If nvzpHex yields no value this becomes an empty string, so the comparison with a non-empty
// expected text fails instead of throwing.
std::string hexOf(const Data& d) { return nvzpHex(d).value_or(""); }
std::int32_t len(const Data& d) { return static_cast<std::int32_t>(d.size()); }

// The length of the expected text sets the derived key length, so one loop covers a 20-byte key
// (one SHA-1 output), a 25-byte key that needs a second PBKDF2 block, and a 16-byte key cut from
// the first block.
TEST(ZPCryptoTest, Pbkdf2HmacSha1MatchesRfc6070) {
  struct Case {
    Data password, salt;
    int iterations;
    const char* expected;
  };
  // The last case passes lengths 9 and 5 explicitly. Without them both strings would stop at the
  // embedded zero, and the test would no longer show that the primitive honours its lengths.
  const Case cases[] = {
      {str("password"), str("salt"), 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {str("password"), str("salt"), 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {str("password"), str("salt"), 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {str("passwordPASSWORDpassword"), str("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {str(std::string_view("pass\0word", 9)), str(std::string_view("sa\0lt", 5)), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    // Two hex digits per byte: 40 digits ask for 20 bytes.
    Data out(std::string_view(c.expected).size() / 2);
    ASSERT_EQ(pbkdf2HmacSha1(c.password.data(), len(c.password), c.salt.data(), len(c.salt),
                             c.iterations, len(out), out.data()),
              1);
    EXPECT_EQ(hexOf(out), c.expected) << c.iterations;
  }
  // The two calls below each carry one bad argument of interest: first a zero iteration count with
  // a valid buffer, then a valid count with no buffer.
  Data out(20);
  EXPECT_EQ(pbkdf2HmacSha1(nullptr, 0, nullptr, 0, 0, 20, out.data()), 0) << "zero iterations";
  EXPECT_EQ(pbkdf2HmacSha1(nullptr, 0, nullptr, 0, 1, 20, nullptr), 0) << "no out buffer";
}

TEST(ZPCryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    Data key, data;
    const char* expected;
  };
  // Bytes 0x01 to 0x19 in order.
  Data key25;
  for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<std::uint8_t>(i));
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC hashes them first; the shorter ones
  // are zero-padded instead. The first four rows have distinct keys, which the threaded part below
  // relies on.
  const Case cases[] = {
      {Data(20, 0x0b), str("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Data(20, 0xaa), Data(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, Data(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Data(131, 0xaa), str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Data(131, 0xaa),
       str("This is a test using a larger than block-size key and a larger than block-size data."
           " The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    Data out(32);
    ASSERT_EQ(hmacSha256(c.key.data(), len(c.key), c.data.data(), len(c.data), out.data()), 1);
    EXPECT_EQ(hexOf(out), c.expected);
  }
  // Every call starts from one shared unkeyed context; calls on several threads at once, each
  // with its own key, must not see each other's.
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes its own element, so no lock is needed, and the main
  // thread reads them after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes t while earlier threads are still
    // running. The rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Thread t repeats row t, so a key leaking from another thread would give a digest that
      // differs from the expected one.
      const Case& c = cases[t];
      for (int i = 0; i < 200; ++i) {
        Data out(32);
        if (hmacSha256(c.key.data(), len(c.key), c.data.data(), len(c.data), out.data()) != 1 ||
            hexOf(out) != c.expected)
          ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  Data out(32);
  EXPECT_EQ(hmacSha256(nullptr, 0, nullptr, 0, out.data()), 1) << "empty key and message are valid";
  // A null key is accepted with length 0 but refused once the length says there are bytes to read.
  // The next line checks the out pointer in the same way.
  EXPECT_EQ(hmacSha256(nullptr, 4, nullptr, 0, out.data()), 0);
  EXPECT_EQ(hmacSha256(nullptr, 0, nullptr, 0, nullptr), 0);
}

// The published AES-256 GCM test cases that carry no associated data.
TEST(ZPCryptoTest, Aes256GcmMatchesPublishedGcmVectors) {
  struct Case {
    Data key, iv, plaintext;
    const char* ciphertext;
    const char* tag;
  };
  // A 32-byte key made of the same 16 bytes twice.
  const Data k15 = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Case cases[] = {
      {Data(32, 0), Data(12, 0), Data(), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {Data(32, 0), Data(12, 0), Data(16, 0), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, hex("cafebabefacedbaddecaf888"),
       hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // Each row is sealed and compared with the published values, then opened again, then opened with
  // a damaged tag.
  for (const auto& c : cases) {
    // The first row has an empty plaintext, so this buffer is empty too and the tag is the real
    // result being checked.
    Data out(c.plaintext.size());
    Data tag(16);
    // Starts at -1 so that a call that succeeds without setting it is noticed, even in the empty
    // row where 0 is expected.
    std::int32_t written = -1;
    ASSERT_EQ(aes256GcmEncrypt(c.iv.data(), len(c.iv), c.key.data(), c.plaintext.data(),
                               len(c.plaintext), out.data(), &written, tag.data(), 16),
              1);
    EXPECT_EQ(written, len(c.plaintext));
    EXPECT_EQ(hexOf(out), c.ciphertext);
    EXPECT_EQ(hexOf(tag), c.tag);

    Data back(out.size());
    ASSERT_EQ(aes256GcmDecrypt(c.iv.data(), len(c.iv), c.key.data(), out.data(), len(out),
                               back.data(), &written, tag.data(), 16),
              1);
    EXPECT_EQ(back, c.plaintext);
    // Flips one bit of the tag and leaves key, IV and ciphertext as they were, so the refusal can
    // come from nothing but the tag check. The null out-count also exercises the optional
    // parameter.
    tag[15] ^= 1;
    EXPECT_EQ(aes256GcmDecrypt(c.iv.data(), len(c.iv), c.key.data(), out.data(), len(out),
                               back.data(), nullptr, tag.data(), 16),
              0);
  }
}

// A reference for IVs that are not 96 bits: the initial counter block is GHASH of the padded
// IV and its bit length (GCM standard, section 7.1), computed here bit by bit.
using Block = std::array<std::uint8_t, 16>;

// Multiplies in GF(2^128) with GCM's reflected bit order, where the top bit of byte 0 is the
// coefficient of x^0. At step i, v holds y times x^i, and it is XORed into z when bit i of x is
// set.
Block gfMultiply(const Block& x, const Block& y) {
  Block z{};
  Block v = y;
  for (int i = 0; i < 128; ++i) {
    // Bit 0 is the top bit of byte 0. For i = 9 this reads byte 1 shifted right by 6, its second
    // bit from the top.
    if ((x[i / 8] >> (7 - i % 8)) & 1)
      for (int j = 0; j < 16; ++j) z[j] ^= v[j];
    // Saved before the shift, which pushes this bit out. It is the x^127 coefficient and decides
    // whether the product must be reduced.
    bool lsb = v[15] & 1;
    // Runs from the last byte down so that v[j - 1] is still unshifted when its low bit is carried
    // into v[j].
    for (int j = 15; j > 0; --j) v[j] = static_cast<std::uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
    v[0] >>= 1;
    // Reduction by x^128 + x^7 + x^2 + x + 1: in this bit order 0xe1, binary 11100001, stands for
    // 1, x, x^2 and x^7.
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

// Folds the input in block by block: XOR into the running value, then multiply by the hash key.
// Empty input gives the zero block.
Block ghash(const Block& h, const Data& bytes) {
  Block y{};
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    // A short last block leaves the remaining bytes of y untouched, which equals padding it with
    // zeros.
    for (std::size_t j = 0; j < 16 && off + j < bytes.size(); ++j) y[j] ^= bytes[off + j];
    y = gfMultiply(y, h);
  }
  return y;
}

// Two 64-bit big-endian bit counts side by side. For cBits = 256, byte 14 becomes 1 and byte 15
// stays 0.
Data lengthsBlock(std::uint64_t aBits, std::uint64_t cBits) {
  Data b(16);
  for (int i = 0; i < 8; ++i) {
    b[7 - i] = static_cast<std::uint8_t>(aBits >> (8 * i));
    b[15 - i] = static_cast<std::uint8_t>(cBits >> (8 * i));
  }
  return b;
}

// Encrypts exactly one block with raw AES. The update call already delivers all 16 bytes, so no
// final call is made.
Block aesBlock(const Data& key, const Block& in) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Recomputes ciphertext and tag from the GCM definition, using AES on single blocks and the
// bitwise GHASH above, and compares them with the primitive's output. The steps depend on each
// other in order: hash key, initial counter block, key stream, then tag.
TEST(ZPCryptoTest, Aes256GcmWithA32ByteIvFollowsTheGhashCounterDerivation) {
  const Data key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Data iv;
  for (int i = 0; i < 32; ++i) iv.push_back(static_cast<std::uint8_t>(0xa0 + i));
  // 37 bytes make two full blocks and a tail of 5, so both the key stream cut and the tag padding
  // are exercised.
  const Data plaintext = str("thirty-seven bytes of sealed payload.");

  Data out(plaintext.size());
  Data tag(16);
  ASSERT_EQ(aes256GcmEncrypt(iv.data(), 32, key.data(), plaintext.data(), len(plaintext),
                             out.data(), nullptr, tag.data(), 16),
            1);

  // The hash key is the encryption of the zero block.
  const Block h = aesBlock(key, Block{});
  Data j0Input = iv;  // 32 bytes: already a whole number of blocks
  // For the IV derivation the first half is zero and the second holds the IV's bit length, 256.
  // GHASH therefore runs over three blocks: two of IV and this one.
  Data lengths = lengthsBlock(0, iv.size() * 8);
  j0Input.insert(j0Input.end(), lengths.begin(), lengths.end());
  const Block j0 = ghash(h, j0Input);

  Data expected;
  // The counter is incremented before use, so the first plaintext block is encrypted with j0 + 1.
  // The value j0 itself is kept for masking the tag.
  Block counter = j0;
  for (std::size_t off = 0; off < plaintext.size(); off += 16) {
    // Increments the last four bytes as a big-endian number. The carry goes on only while a byte
    // wraps to zero: ..00 ff becomes ..01 00. It never reaches byte 11, as GCM counts modulo 2^32.
    for (int j = 15; j >= 12; --j)
      if (++counter[j] != 0) break;
    Block ks = aesBlock(key, counter);
    // The last key stream block is cut to the text that is left, here 5 bytes.
    for (std::size_t j = 0; j < 16 && off + j < plaintext.size(); ++j)
      expected.push_back(plaintext[off + j] ^ ks[j]);
  }
  EXPECT_EQ(hexOf(out), hexOf(expected));

  Data tagInput = out;
  // Rounds up to whole blocks with zeros: 37 becomes (37 + 15) / 16 * 16 = 48.
  tagInput.resize((out.size() + 15) / 16 * 16, 0);
  // Uses the size of out, not of the padded copy: the tag covers the true length, 37 * 8 = 296
  // bits.
  lengths = lengthsBlock(0, out.size() * 8);
  tagInput.insert(tagInput.end(), lengths.begin(), lengths.end());
  Block s = ghash(h, tagInput);
  // The tag is the GHASH result XORed with the encryption of j0.
  Block ek = aesBlock(key, j0);
  Data expectedTag(16);
  for (int j = 0; j < 16; ++j) expectedTag[j] = s[j] ^ ek[j];
  EXPECT_EQ(hexOf(tag), hexOf(expectedTag));
}

// The appending forms grow their output a slice at a time; whatever the length, the bytes must be
// those of the one-shot form, with the plaintext back and the tag checked.
TEST(ZPCryptoTest, Aes256GcmAppendingMatchesTheOneShotFormAcrossSlices) {
  const Data key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Data iv(32, 0x5c);
  // Four bytes already in the buffer, to show that the output is added behind existing content.
  const Data prefix = str("kept");
  // Covers empty input, one byte, the lengths just below, at and above 16384, and two longer ones,
  // 49157 and 200000, that are not multiples of it.
  for (std::int32_t n : {0, 1, 16383, 16384, 16385, 3 * 16384 + 5, 200000}) {
    Data plaintext(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);
    Data once(plaintext.size()), onceTag(16);
    ASSERT_EQ(aes256GcmEncrypt(iv.data(), 32, key.data(), plaintext.data(), n, once.data(), nullptr,
                               onceTag.data(), 16),
              1)
        << n;

    Data sealed = prefix, tag(16);
    ASSERT_EQ(aes256GcmEncryptAppending(iv.data(), 32, key.data(), plaintext.data(), n, sealed, tag.data(), 16), 1)
        << n;
    ASSERT_EQ(sealed.size(), prefix.size() + plaintext.size()) << n;
    // The 4 here and below is the length of the prefix.
    EXPECT_EQ(Data(sealed.begin(), sealed.begin() + 4), prefix) << n;
    EXPECT_EQ(Data(sealed.begin() + 4, sealed.end()), once) << n;
    EXPECT_EQ(tag, onceTag) << n;

    Data opened;
    EXPECT_EQ(aes256GcmDecryptAppending(iv.data(), 32, key.data(), once.data(), n, opened, tag.data(), 16), 1) << n;
    EXPECT_EQ(opened, plaintext) << n;
    // The output of the refused call is not examined, because a failed call may already have
    // appended some of it.
    tag[15] ^= 1;
    Data refused;
    EXPECT_EQ(aes256GcmDecryptAppending(iv.data(), 32, key.data(), once.data(), n, refused, tag.data(), 16), 0) << n;
  }
  Data out;
  // The array holds 16 bytes while the last call below claims 17. GCM tags are at most 16 bytes
  // long, so that length has to be refused before the tag is read.
  const std::uint8_t tag[16] = {};
  EXPECT_EQ(aes256GcmDecryptAppending(nullptr, 32, key.data(), iv.data(), 4, out, tag, 16), 0);
  EXPECT_EQ(aes256GcmDecryptAppending(iv.data(), 32, key.data(), nullptr, 4, out, tag, 16), 0);
  EXPECT_EQ(aes256GcmDecryptAppending(iv.data(), 32, key.data(), iv.data(), 4, out, tag, 17), 0);
}

TEST(ZPCryptoTest, Aes256CbcMatchesSp80038aAndChecksItsArguments) {
  const Data key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Data iv = hex("000102030405060708090a0b0c0d0e0f");
  const Data plaintext = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const char* expected =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  Data out(plaintext.size());
  std::int32_t written = 0;
  ASSERT_EQ(aes256CbcEncrypt(iv.data(), 16, key.data(), plaintext.data(), len(plaintext),
                             out.data(), &written),
            1);
  // Equal to the input length: with padding, four full blocks would have grown to 80 bytes.
  EXPECT_EQ(written, 64);
  EXPECT_EQ(hexOf(out), expected);
  Data back(out.size());
  ASSERT_EQ(aes256CbcDecrypt(iv.data(), 16, key.data(), out.data(), len(out), back.data(), &written), 1);
  EXPECT_EQ(back, plaintext);

  // Each of the four calls breaks one rule: an IV length of 12 or 32, or a data length of 63 or
  // 17. The 32 is more than the IV buffer holds, so it must be rejected before the IV is read.
  EXPECT_EQ(aes256CbcEncrypt(iv.data(), 12, key.data(), plaintext.data(), 64, out.data(), nullptr), 0);
  EXPECT_EQ(aes256CbcEncrypt(iv.data(), 16, key.data(), plaintext.data(), 63, out.data(), nullptr), 0);
  EXPECT_EQ(aes256CbcDecrypt(iv.data(), 32, key.data(), out.data(), 64, back.data(), nullptr), 0);
  EXPECT_EQ(aes256CbcDecrypt(iv.data(), 16, key.data(), out.data(), 17, back.data(), nullptr), 0);
}

TEST(ZPCryptoTest, RandomBytesFillsAndDiffers) {
  Data a(32), b(32);
  ASSERT_EQ(randomBytes(a.data(), 32), 1);
  ASSERT_EQ(randomBytes(b.data(), 32), 1);
  // Two independent 32-byte draws agree with probability 2^-256, so equality would mean a broken
  // generator or an unfilled buffer.
  EXPECT_NE(a, b);
  EXPECT_EQ(randomBytes(nullptr, 4), 0);
  EXPECT_EQ(randomBytes(a.data(), -1), 0);
}

// IV bytes come from a per-thread pool; drawn many at a time, across refills, on several
// threads, they never repeat.
TEST(ZPCryptoTest, NonceBytesNeverRepeatAcrossRefillsAndThreads) {
  // ASSERT_EQ needs a function returning void, which this lambda is. A failure leaves the lambda
  // and marks the test as failed but does not stop the caller, so the totals below are taken from
  // the lists and not assumed.
  auto draw = [](std::size_t count, std::vector<Data>& out) {
    for (std::size_t i = 0; i < count; ++i) {
      Data iv(32);
      ASSERT_EQ(randomNonceBytes(iv.data(), 32), 1);
      out.push_back(std::move(iv));
    }
  };
  std::vector<Data> here, there[3];
  draw(1000, here);  // several refills of the pool
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the lists need no lock. Capturing list by reference binds
  // to the array element, which outlives the loop step.
  for (auto& list : there) threads.emplace_back([&draw, &list] { draw(300, list); });
  for (auto& t : threads) t.join();
  // A set keeps one copy of equal values, so a single repeated IV makes its size smaller than
  // total, which is 1000 + 3 * 300 = 1900 when all draws succeed.
  std::set<Data> seen(here.begin(), here.end());
  std::size_t total = here.size();
  for (const auto& list : there) {
    seen.insert(list.begin(), list.end());
    total += list.size();
  }
  EXPECT_EQ(seen.size(), total);
  // An all-zero IV would point to a buffer that was reported as filled but never written.
  EXPECT_EQ(seen.count(Data(32, 0)), 0u);

  Data big(5000);
  EXPECT_EQ(randomNonceBytes(big.data(), 5000), 1) << "larger than the pool: drawn directly";
  EXPECT_NE(big, Data(5000, 0));
  // Null is refused when bytes are requested, and accepted for length 0, where there is nothing to
  // write.
  EXPECT_EQ(randomNonceBytes(nullptr, 4), 0);
  EXPECT_EQ(randomNonceBytes(big.data(), -1), 0);
  EXPECT_EQ(randomNonceBytes(nullptr, 0), 1);
}

// A forked child must not hand out the bytes its parent's pool still holds.
TEST(ZPCryptoTest, NonceBytesOfAForkedChildDifferFromTheParents) {
  // This draw must come before the fork. With an empty pool the child would have nothing to
  // inherit and the test would prove nothing.
  Data warm(32);
  ASSERT_EQ(randomNonceBytes(warm.data(), 32), 1);  // the pool now holds bytes for later draws
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child avoids test assertions and reports through its exit status and the pipe. It leaves
  // with _exit so that it does not run the parent's exit handlers or flush its copied output
  // buffers.
  if (child == 0) {
    std::uint8_t iv[32] = {};
    const bool ok = randomNonceBytes(iv, 32) == 1 && ::write(fds[1], iv, 32) == 32;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Data fromChild(32);
  ssize_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated. The parent has closed its own
  // write end, so a child that dies early produces end of file here instead of a hang.
  while (got < 32) {
    const ssize_t r = ::read(fds[0], fromChild.data() + got, 32 - static_cast<std::size_t>(got));
    if (r <= 0) break;
    got += r;
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child and checks its status before comparing, so a failed draw in the child is not
  // mistaken for a different IV.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 32);
  // The parent's first draw after the fork. Had the child kept its copy of the pool, both would
  // have started at the same position and received the same bytes.
  Data inParent(32);
  ASSERT_EQ(randomNonceBytes(inParent.data(), 32), 1);
  EXPECT_NE(fromChild, inParent);
}

// --- P-256 ---

struct EcGroup {
  // Owned by the object and freed in its destructor. A copy would free the same group twice, so
  // use it as a local and do not pass it by value.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  ~EcGroup() { EC_GROUP_free(g); }
};

// Computes the public point for a private scalar independently of the library: BN_mpi2bn decodes
// the MPI form and EC_POINT_mul, given no second point, multiplies the generator.
Data pointFromScalar(const Data& mpi, point_conversion_form_t form) {
  EcGroup group;
  BIGNUM* d = BN_mpi2bn(mpi.data(), len(mpi), nullptr);
  EC_POINT* p = EC_POINT_new(group.g);
  EC_POINT_mul(group.g, p, d, nullptr, nullptr, nullptr);
  // The first call, with no buffer, returns the encoded size; the second writes into a buffer of
  // that size.
  Data out(EC_POINT_point2oct(group.g, p, form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group.g, p, form, out.data(), out.size(), nullptr);
  EC_POINT_free(p);
  BN_clear_free(d);
  return out;
}

// Decodes a point in either form and writes it in the requested one. Decoding a compressed point
// recovers y from x and the parity in the first byte, so 33 bytes can become 65.
Data reencode(const Data& point, point_conversion_form_t form) {
  EcGroup group;
  EC_POINT* p = EC_POINT_new(group.g);
  EXPECT_EQ(EC_POINT_oct2point(group.g, p, point.data(), point.size(), nullptr), 1);
  Data out(EC_POINT_point2oct(group.g, p, form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group.g, p, form, out.data(), out.size(), nullptr);
  EC_POINT_free(p);
  return out;
}

// BN_hex2bn needs a terminated string, which a string_view does not promise, hence the copy. As
// with points, a null buffer asks for the size first. A 32-byte scalar starting with C8 has its
// top bit set and takes 4 + 1 + 32 = 37 bytes.
Data mpiOf(std::string_view hexScalar) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, std::string(hexScalar).c_str());
  Data out(static_cast<std::size_t>(BN_bn2mpi(b, nullptr)));
  BN_bn2mpi(b, out.data());
  BN_clear_free(b);
  return out;
}

TEST(ZPCryptoTest, P256KeyPairsHaveCompressedPublicAndMpiPrivateKeys) {
  std::set<std::size_t> privateLengths;
  // Scalars with the top bit set need a leading zero byte (37 bytes); most others take 36, and
  // one in 256 is shorter still. Draw until both common lengths have been seen.
  for (int i = 0; i < 400 && !(privateLengths.count(36) && privateLengths.count(37)); ++i) {
    Data pub, priv;
    ASSERT_EQ(ecP256GenerateKeyPair(&pub, &priv), 1);
    ASSERT_EQ(pub.size(), 33u);
    EXPECT_TRUE(pub[0] == 0x02 || pub[0] == 0x03);
    // The shortest form is the 4-byte length and one magnitude byte; the longest is the length, a
    // leading zero and 32 bytes.
    ASSERT_GE(priv.size(), 5u);
    ASSERT_LE(priv.size(), 37u);
    // The first byte is widened to unsigned before the shift by 24, since shifting a promoted int
    // that far could reach its sign bit.
    const std::uint32_t declared = (std::uint32_t{priv[0]} << 24) | (priv[1] << 16) | (priv[2] << 8) | priv[3];
    EXPECT_EQ(declared, priv.size() - 4);
    // A leading zero byte appears exactly when the magnitude's top bit is set.
    if (priv.size() > 5 && priv[4] == 0) EXPECT_NE(priv[5] & 0x80, 0);
    else EXPECT_EQ(priv[4] & 0x80, 0);
    // The private scalar round-trips: it yields the public key handed out with it.
    EXPECT_EQ(pointFromScalar(priv, POINT_CONVERSION_COMPRESSED), pub);
    privateLengths.insert(priv.size());
  }
  EXPECT_TRUE(privateLengths.count(36) && privateLengths.count(37)) << "both MPI lengths seen";

  Data pub, priv;
  EXPECT_EQ(ecP256GenerateKeyPair(nullptr, &priv), 0);
  EXPECT_EQ(ecP256GenerateKeyPair(&pub, nullptr), 0);
}

// Both sides reach the same point because a * (b * G) equals b * (a * G). Repeating the exchange
// with uncompressed peer keys shows that the encoding has no influence on the secret.
TEST(ZPCryptoTest, EcdhIsSymmetricForBothPointForms) {
  Data pubA, privA, pubB, privB;
  ASSERT_EQ(ecP256GenerateKeyPair(&pubA, &privA), 1);
  ASSERT_EQ(ecP256GenerateKeyPair(&pubB, &privB), 1);
  Data ab, ba, abLong, baLong;
  ASSERT_EQ(ecP256SharedSecret(pubB.data(), len(pubB), privA.data(), len(privA), &ab), 1);
  ASSERT_EQ(ecP256SharedSecret(pubA.data(), len(pubA), privB.data(), len(privB), &ba), 1);
  const Data longA = reencode(pubA, POINT_CONVERSION_UNCOMPRESSED);
  const Data longB = reencode(pubB, POINT_CONVERSION_UNCOMPRESSED);
  // One form byte, then 32 bytes each of x and y.
  ASSERT_EQ(longA.size(), 65u);
  ASSERT_EQ(ecP256SharedSecret(longB.data(), len(longB), privA.data(), len(privA), &abLong), 1);
  ASSERT_EQ(ecP256SharedSecret(longA.data(), len(longA), privB.data(), len(privB), &baLong), 1);
  EXPECT_EQ(ab.size(), 32u);
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab, abLong);
  EXPECT_EQ(ab, baLong);
}

// RFC 5903, section 8.1: the 256-bit random ECP group.
TEST(ZPCryptoTest, EcdhMatchesRfc5903) {
  const Data i = mpiOf("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
  const Data gr = hex(
      "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
      "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  Data secret;
  ASSERT_EQ(ecP256SharedSecret(gr.data(), len(gr), i.data(), len(i), &secret), 1);
  EXPECT_EQ(hexOf(secret), "d683aa5c5e0206d4840bc4518a2b15ae456b0590391c4265bf54db0984513246");
  const Data grShort = reencode(gr, POINT_CONVERSION_COMPRESSED);
  // Reuses the filled secret on purpose: appending instead of replacing would make the text below
  // twice as long.
  ASSERT_EQ(ecP256SharedSecret(grShort.data(), len(grShort), i.data(), len(i), &secret), 1);
  EXPECT_EQ(hexOf(secret), "d683aa5c5e0206d4840bc4518a2b15ae456b0590391c4265bf54db0984513246");
}

// Takes one valid key pair and spoils a single input at a time, so each refusal can be traced to
// that input.
TEST(ZPCryptoTest, EcdhRefusesBadInput) {
  Data pub, priv;
  ASSERT_EQ(ecP256GenerateKeyPair(&pub, &priv), 1);
  Data secret;
  Data offCurve = pub;
  offCurve[0] = 0x04;  // claims an uncompressed point but holds 32 bytes of x only
  Data badX = reencode(pub, POINT_CONVERSION_UNCOMPRESSED);
  // Index 64 is the last byte of y, after the form byte and 32 bytes of x.
  badX[64] ^= 0x01;  // y no longer matches x
  // Zero and the group order n lie just outside the valid range [1, n-1], one at each end.
  const Data zero = mpiOf("0");
  const Data order = mpiOf("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  Data negative = priv;
  // Byte 4 is the first after the length. A generated key has its top bit clear, so setting it
  // keeps the magnitude and makes the number negative.
  negative[4] |= 0x80;  // the MPI sign bit

  EXPECT_EQ(ecP256SharedSecret(nullptr, 33, priv.data(), len(priv), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, nullptr, len(priv), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, priv.data(), len(priv), nullptr), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 0, priv.data(), len(priv), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, priv.data(), 0, &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(offCurve.data(), len(offCurve), priv.data(), len(priv), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(badX.data(), len(badX), priv.data(), len(priv), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, zero.data(), len(zero), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, order.data(), len(order), &secret), 0);
  EXPECT_EQ(ecP256SharedSecret(pub.data(), 33, negative.data(), len(negative), &secret), 0);
  EXPECT_TRUE(secret.empty()) << "a refusal leaves the out value alone";
}

}  // namespace
}  // namespace zephra
