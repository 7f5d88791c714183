// Digests, HMACs, the legacy ECB form and the AES-256-GCM bundle over byte buffers.
#include "NSData+Crytpo.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ZPCrypto.h"

namespace zephra {
namespace {

// Wraps OpenSSL's one-shot digests and MACs, and two ways of sealing a buffer. The public digest,
// HMAC and ECB functions only choose an algorithm and pass it to a shared helper. The GCM pair
// lays out and takes apart the bundle itself and leaves the cipher work to the primitives of
// ZPCrypto. No state is kept between calls. This limit keeps lengths within the signed 32-bit
// counts those interfaces take.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Sizes the buffer from the algorithm and trims it to what was written. A failure in OpenSSL gives
// empty data, which no successful digest does.
Data digest(const Data& data, const EVP_MD* md) {
  Data out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

Data hmac(const Data& data, const Data& key, const char* digestName) {
  // An empty buffer may have a null data pointer, and OpenSSL takes a null key as no key being
  // set. This byte gives it a valid address to go with the length 0.
  static const unsigned char empty = 0;
  std::size_t produced = 0;
  Data out(EVP_MAX_MD_SIZE);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digestName, nullptr,
                key.empty() ? &empty : key.data(), key.size(),
                data.empty() ? &empty : data.data(), data.size(), out.data(), out.size(),
                &produced) == nullptr)
    return {};
  out.resize(produced);
  return out;
}

// Frees the context on every return from the helper below, and its key schedule with it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One-shot AES-ECB with the key zero-padded or cut to the cipher's key size. The padded key
// copy is wiped on every path.
std::optional<Data> ecb(const Data& data, const Data& key, const EVP_CIPHER* cipher,
                        bool encrypt, bool padding) {
  // Room for one more block, so that the output total still fits an int.
  if (data.size() > kMaxLength - 16) return std::nullopt;
  // Starts as zeros, which is what pads a short key: 3 key bytes for AES-256 are followed by 29
  // zeros.
  std::array<std::uint8_t, 32> keyBuffer{};
  const std::size_t keySize = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
  std::copy_n(key.begin(), std::min(key.size(), keySize), keyBuffer.begin());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keyBuffer.data(), nullptr,
                                     encrypt ? 1 : 0) == 1;
  // The context has its own key schedule by now, so the copy can go before the outcome of the init
  // is looked at.
  platform::secureWipe(keyBuffer.data(), keyBuffer.size());
  if (!ok) return std::nullopt;
  // With padding off, the final call fails unless the input was a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  Data out(data.size() + 16);
  int n = 0;
  int total = 0;
  if (!data.empty()) {
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
      platform::secureWipe(out);
      return std::nullopt;
    }
    total = n;
  }
  // Sealing 64 bytes with padding gives 64 from the update and 16 here, 80 in all. Opening those
  // 80 gives 64 from the update, which holds back the last block; this call then checks the
  // padding and adds nothing.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &n) != 1) {
    // When opening, the buffer may already hold decrypted blocks.
    platform::secureWipe(out);
    return std::nullopt;
  }
  total += n;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace

Data nvzpMd5Data(const Data& data) { return digest(data, EVP_md5()); }
Data nvzpSha1Data(const Data& data) { return digest(data, EVP_sha1()); }
Data nvzpSha224Data(const Data& data) { return digest(data, EVP_sha224()); }
Data nvzpSha256Data(const Data& data) { return digest(data, EVP_sha256()); }
Data nvzpSha384Data(const Data& data) { return digest(data, EVP_sha384()); }
Data nvzpSha512Data(const Data& data) { return digest(data, EVP_sha512()); }

Data nvzpHmacMd5DataWithKey(const Data& data, const Data& key) { return hmac(data, key, "MD5"); }
Data nvzpHmacSha1DataWithKey(const Data& data, const Data& key) { return hmac(data, key, "SHA1"); }
Data nvzpHmacSha224DataWithKey(const Data& data, const Data& key) {
  return hmac(data, key, "SHA224");
}
Data nvzpHmacSha256DataWithKey(const Data& data, const Data& key) {
  return hmac(data, key, "SHA256");
}
Data nvzpHmacSha384DataWithKey(const Data& data, const Data& key) {
  return hmac(data, key, "SHA384");
}
Data nvzpHmacSha512DataWithKey(const Data& data, const Data& key) {
  return hmac(data, key, "SHA512");
}

std::optional<Data> nvzpAesEncryptWithKey(const Data& data, const Data& key) {
  return ecb(data, key, EVP_aes_256_ecb(), true, true);
}

std::optional<Data> nvzpAesDecryptWithKey(const Data& data, const Data& key) {
  return ecb(data, key, EVP_aes_256_ecb(), false, true);
}

// With padding off nothing is stripped: the result is as long as the input, and any trailing
// filler is left to the caller.
std::optional<Data> nvzpAesDecryptWithKey128(const Data& data, const Data& key) {
  return ecb(data, key, EVP_aes_128_ecb(), false, false);
}

std::optional<Data> nvzpAes256gcmEncryptBundleWithKey(const Data& data, const Data& key) {
  if (key.size() != kAes256gcmBundleKeyLength || data.empty()) return std::nullopt;
  // The bundle is 48 bytes longer than the data and has to stay within the length the opening
  // function accepts.
  if (data.size() > kMaxLength - kAes256gcmBundleOverhead) return std::nullopt;
  Data bundle;
  // The IV pointer passed below points into this same buffer while ciphertext is appended to it.
  // Reserving the full size first keeps that pointer valid, since the appending then needs no
  // reallocation.
  bundle.reserve(data.size() + kAes256gcmBundleOverhead);
  bundle.resize(kAes256gcmBundleOverhead);
  std::uint8_t tag[kAes256gcmBundleTagLength];
  // The IV is public and only has to be fresh, so it comes from the pooled source.
  if (randomNonceBytes(bundle.data(), static_cast<std::int32_t>(kAes256gcmBundleIVLength)) != 1 ||
      aes256GcmEncryptAppending(bundle.data(), static_cast<std::int32_t>(kAes256gcmBundleIVLength),
                                key.data(), data.data(), static_cast<std::int32_t>(data.size()),
                                bundle, tag, static_cast<std::int32_t>(sizeof(tag))) != 1)
    return std::nullopt;
  // The tag is known only after the last ciphertext byte, so it is put into its gap, bytes 32 to
  // 47, afterwards.
  std::copy_n(tag, sizeof(tag), bundle.begin() + kAes256gcmBundleIVLength);
  return bundle;
}

std::optional<Data> nvzpAes256gcmDecryptBundleWithKey(const Data& data, const Data& key) {
  // A bundle of exactly 48 bytes has no ciphertext and is refused, matching the sealing side,
  // which takes no empty plaintext.
  if (key.size() != kAes256gcmBundleKeyLength || data.size() <= kAes256gcmBundleOverhead)
    return std::nullopt;
  if (data.size() > kMaxLength) return std::nullopt;
  const std::uint8_t* iv = data.data();
  // The tag starts at byte 32 and the ciphertext at byte 48, so a 49-byte bundle holds one byte of
  // ciphertext.
  const std::uint8_t* tag = iv + kAes256gcmBundleIVLength;
  const std::uint8_t* ciphertext = tag + kAes256gcmBundleTagLength;
  Data plaintext;
  if (aes256GcmDecryptAppending(iv, static_cast<std::int32_t>(kAes256gcmBundleIVLength), key.data(),
                                ciphertext, static_cast<std::int32_t>(data.size() - kAes256gcmBundleOverhead),
                                plaintext, tag, static_cast<std::int32_t>(kAes256gcmBundleTagLength)) != 1) {
    // What came out before the tag failed must not leave this function.
    platform::secureWipe(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace zephra
