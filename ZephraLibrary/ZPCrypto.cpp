// The cryptographic primitives over OpenSSL 3's EVP layer. OpenSSL 3 needs no locking
// callbacks or start-up calls for use from several threads. Nothing here keeps key material;
// the only state is the ciphers fetched once and the per-thread pools of IV bytes.
#include "ZPCrypto.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace zephra {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;

// Fetched once: fetching an algorithm is a provider lookup that costs more than a short MAC,
// and initialising a context with one of the EVP_aes_* ciphers repeats that lookup every time.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}
const EVP_CIPHER* cbcCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

// ---- IV bytes ----

// One call into the generator costs about as much as a few kilobytes of its output, so IVs
// are handed out of a per-thread pool filled a block at a time. Bytes handed out are never
// handed out again: the pool only moves forward, and a forked child, which would otherwise
// share the parent's remaining bytes, starts with an empty pool.
std::atomic<std::uint64_t> gForkGeneration{0};

void startChildWithEmptyPools() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

class NoncePool {
 public:
  static constexpr std::size_t kSize = 4096;

  ~NoncePool() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }

  bool take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = kSize;
    }
    if (kSize - used_ < n) {
      if (RAND_bytes(bytes_, static_cast<int>(kSize)) != 1) {
        used_ = kSize;
        return false;
      }
      used_ = 0;
    }
    std::memcpy(out, bytes_ + used_, n);
    used_ += n;
    return true;
  }

 private:
  std::uint8_t bytes_[kSize];
  std::size_t used_ = kSize;
  std::uint64_t generation_ = 0;
};

NoncePool* noncePool() {
  // Without the fork hook a pool could repeat itself in a child, so there is then no pool.
  static const bool forkHooked = pthread_atfork(nullptr, nullptr, startChildWithEmptyPools) == 0;
  if (!forkHooked) return nullptr;
  thread_local std::unique_ptr<NoncePool> pool;
  if (!pool) pool.reset(new (std::nothrow) NoncePool);
  return pool.get();
}

// ---- AES-256-GCM ----

bool gcmArgumentsOk(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                    const std::uint8_t* tag, std::int32_t tagLength, std::int32_t length,
                    const std::uint8_t* in) {
  return iv != nullptr && ivLength >= 1 && key != nullptr && tag != nullptr && tagLength >= 1 &&
         tagLength <= 16 && length >= 0 && (length == 0 || in != nullptr);
}

// A context keyed for one message, its IV installed; for decryption the expected tag first.
// The internal forms take the tag as writable, as OpenSSL does; decryption only reads it.
CipherCtx gcmStart(bool encrypt, const std::uint8_t* iv, std::int32_t ivLength,
                   const std::uint8_t* key, std::uint8_t* tag, std::int32_t tagLength) {
  const EVP_CIPHER* cipher = gcmCipher();
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1) return nullptr;
  // OpenSSL only reads the tag at the final step, but it must be installed before it.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1)
    return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1)
    return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, enc) != 1) return nullptr;
  return ctx;
}

// The end of a message: encryption reads the tag out, decryption verifies it. GCM's final
// step writes no bytes; `written` grows by what it reports all the same.
bool gcmFinish(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* tag, std::int32_t tagLength,
               std::int32_t* written) {
  std::uint8_t rest[16];
  int n = 0;
  if (EVP_CipherFinal_ex(ctx, rest, &n) != 1) return false;
  if (written != nullptr) *written += n;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag) == 1;
}

int gcm(bool encrypt, const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
        const std::uint8_t* in, std::int32_t length, std::uint8_t* out, std::int32_t* written,
        std::uint8_t* tag, std::int32_t tagLength) {
  if (!gcmArgumentsOk(iv, ivLength, key, tag, tagLength, length, in) ||
      (length > 0 && out == nullptr))
    return 0;
  CipherCtx ctx = gcmStart(encrypt, iv, ivLength, key, tag, tagLength);
  if (!ctx) return 0;
  int n = 0;
  if (length > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, length) != 1) return 0;
  std::int32_t total = n;
  if (!gcmFinish(ctx.get(), encrypt, tag, tagLength, &total)) return 0;
  if (written != nullptr) *written = total;
  return 1;
}

// A slice fits the first-level cache, so growing the buffer by one (which zero-fills it) just
// before the cipher overwrites it costs little, where zero-filling a large output whole first
// cost a tenth of the cipher's own time.
constexpr std::int32_t kGcmSlice = 16 * 1024;

int gcmAppending(bool encrypt, const std::uint8_t* iv, std::int32_t ivLength,
                 const std::uint8_t* key, const std::uint8_t* in, std::int32_t length, Data& out,
                 std::uint8_t* tag, std::int32_t tagLength) {
  if (!gcmArgumentsOk(iv, ivLength, key, tag, tagLength, length, in)) return 0;
  CipherCtx ctx = gcmStart(encrypt, iv, ivLength, key, tag, tagLength);
  if (!ctx) return 0;
  out.reserve(out.size() + static_cast<std::size_t>(length));
  for (std::int32_t done = 0; done < length;) {
    const std::int32_t n = std::min(kGcmSlice, length - done);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    int w = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + at, &w, in + done, n) != 1 || w != n) return 0;
    done += n;
  }
  return gcmFinish(ctx.get(), encrypt, tag, tagLength, nullptr) ? 1 : 0;
}

// An empty key or message may come with a null pointer; OpenSSL wants a valid one.
const unsigned char* nonNull(const std::uint8_t* p) {
  static const unsigned char empty = 0;
  return p != nullptr ? p : &empty;
}

int cbc(bool encrypt, const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
        const std::uint8_t* in, std::int32_t length, std::uint8_t* out, std::int32_t* written) {
  if (iv == nullptr || key == nullptr || length < 0 || (length > 0 && (in == nullptr || out == nullptr)))
    return 0;
  if (length % 16 != 0) return 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  const EVP_CIPHER* cipher = cbcCipher();
  if (cipher == nullptr ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return 0;
  if (EVP_CIPHER_CTX_get_iv_length(ctx.get()) != ivLength) return 0;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1) return 0;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  int total = 0;
  if (length > 0) {
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, length) != 1) return 0;
    total = n;
  }
  if (EVP_CipherFinal_ex(ctx.get(), out + total, &n) != 1) return 0;
  total += n;
  if (written != nullptr) *written = total;
  return 1;
}

// A key object on P-256 from OSSL parameters (a public point, a private scalar, or both).
Pkey ecKeyFromParams(OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1) return nullptr;
  return Pkey(key);
}

}  // namespace

int randomBytes(std::uint8_t* out, std::int32_t length) {
  if (length < 0 || (length > 0 && out == nullptr)) return 0;
  if (length == 0) return 1;
  return RAND_bytes(out, length) == 1 ? 1 : 0;
}

int pbkdf2HmacSha1(const std::uint8_t* password, std::int32_t passwordLength,
                   const std::uint8_t* salt, std::int32_t saltLength, std::int32_t iterations,
                   std::int32_t keyLength, std::uint8_t* out) {
  if (passwordLength < 0 || saltLength < 0 || iterations < 1 || keyLength < 1 || out == nullptr)
    return 0;
  if ((passwordLength > 0 && password == nullptr) || (saltLength > 0 && salt == nullptr)) return 0;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), passwordLength,
                           nonNull(salt), saltLength, iterations, EVP_sha1(), keyLength,
                           out) == 1
             ? 1
             : 0;
}

int randomNonceBytes(std::uint8_t* out, std::int32_t length) {
  if (length < 0 || (length > 0 && out == nullptr)) return 0;
  if (length == 0) return 1;
  // Anything larger than an IV or two is cheap enough to draw directly.
  NoncePool* pool = static_cast<std::size_t>(length) <= NoncePool::kSize / 8 ? noncePool() : nullptr;
  if (pool == nullptr) return RAND_bytes(out, length) == 1 ? 1 : 0;
  return pool->take(out, static_cast<std::size_t>(length)) ? 1 : 0;
}

int aes256GcmEncrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* plaintext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, std::uint8_t* tag, std::int32_t tagLength) {
  return gcm(true, iv, ivLength, key, plaintext, length, out, written, tag, tagLength);
}

int aes256GcmDecrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* ciphertext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, const std::uint8_t* tag, std::int32_t tagLength) {
  return gcm(false, iv, ivLength, key, ciphertext, length, out, written,
             const_cast<std::uint8_t*>(tag), tagLength);
}

int aes256GcmEncryptAppending(const std::uint8_t* iv, std::int32_t ivLength,
                              const std::uint8_t* key, const std::uint8_t* plaintext,
                              std::int32_t length, Data& out, std::uint8_t* tag,
                              std::int32_t tagLength) {
  return gcmAppending(true, iv, ivLength, key, plaintext, length, out, tag, tagLength);
}

int aes256GcmDecryptAppending(const std::uint8_t* iv, std::int32_t ivLength,
                              const std::uint8_t* key, const std::uint8_t* ciphertext,
                              std::int32_t length, Data& out, const std::uint8_t* tag,
                              std::int32_t tagLength) {
  return gcmAppending(false, iv, ivLength, key, ciphertext, length, out,
                      const_cast<std::uint8_t*>(tag), tagLength);
}

int hmacSha256(const std::uint8_t* key, std::int32_t keyLength, const std::uint8_t* data,
               std::int32_t length, std::uint8_t* out) {
  if (out == nullptr || keyLength < 0 || length < 0) return 0;
  if ((keyLength > 0 && key == nullptr) || (length > 0 && data == nullptr)) return 0;
  // Each call copies a context that has its digest but no key yet: setting the digest by name
  // looks it up again, and a context kept keyed between calls would keep the key.
  static EVP_MAC_CTX* const unkeyed = [] {
    EVP_MAC* mac = hmacAlgorithm();
    EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  if (unkeyed == nullptr) return 0;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(unkeyed));
  if (!ctx) return 0;
  if (EVP_MAC_init(ctx.get(), nonNull(key), static_cast<std::size_t>(keyLength), nullptr) != 1)
    return 0;
  if (EVP_MAC_update(ctx.get(), nonNull(data), static_cast<std::size_t>(length)) != 1) return 0;
  std::size_t produced = 0;
  if (EVP_MAC_final(ctx.get(), out, &produced, 32) != 1) return 0;
  return produced == 32 ? 1 : 0;
}

int aes256CbcEncrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* plaintext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written) {
  return cbc(true, iv, ivLength, key, plaintext, length, out, written);
}

int aes256CbcDecrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* ciphertext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written) {
  return cbc(false, iv, ivLength, key, ciphertext, length, out, written);
}

int ecP256GenerateKeyPair(Data* publicKey, Data* privateKey) {
  if (publicKey == nullptr || privateKey == nullptr) return 0;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return 0;
  char curve[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return 0;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return 0;
  Pkey key(raw);
  // The encoded public key follows the key's own point format, not the generator's.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "compressed") != 1)
    return 0;

  std::size_t pubLength = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                      &pubLength) != 1 ||
      pubLength == 0)
    return 0;
  Data pub(pubLength);
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                      pub.size(), &pubLength) != 1)
    return 0;
  pub.resize(pubLength);
  if (pub.size() != 33 || (pub[0] != 0x02 && pub[0] != 0x03)) return 0;

  BIGNUM* scalarRaw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalarRaw) != 1) return 0;
  Bignum scalar(scalarRaw);
  int mpiLength = BN_bn2mpi(scalar.get(), nullptr);
  if (mpiLength <= 4) return 0;
  Data priv(static_cast<std::size_t>(mpiLength));
  if (BN_bn2mpi(scalar.get(), priv.data()) != mpiLength) {
    platform::secureWipe(priv);
    return 0;
  }
  platform::secureWipe(*privateKey);
  *publicKey = std::move(pub);
  *privateKey = std::move(priv);
  return 1;
}

int ecP256SharedSecret(const std::uint8_t* peerPublicKey, std::int32_t peerPublicKeyLength,
                       const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                       Data* secret) {
  if (peerPublicKey == nullptr || privateKey == nullptr || secret == nullptr ||
      peerPublicKeyLength <= 0 || privateKeyLength <= 0)
    return 0;
  char curve[] = "prime256v1";

  // Decoding the point checks that it lies on the curve.
  OSSL_PARAM peerParams[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(peerPublicKey),
                                        static_cast<std::size_t>(peerPublicKeyLength)),
      OSSL_PARAM_construct_end()};
  Pkey peer = ecKeyFromParams(peerParams, EVP_PKEY_PUBLIC_KEY);
  if (!peer) return 0;

  Bignum scalar(BN_mpi2bn(privateKey, privateKeyLength, nullptr));
  if (!scalar || BN_is_negative(scalar.get()) || BN_is_zero(scalar.get())) return 0;
  {
    // The scalar must be below the group order, or it is not a P-256 private key.
    BIGNUM* orderRaw = nullptr;
    if (BN_hex2bn(&orderRaw,
                  "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551") == 0)
      return 0;
    Bignum order(orderRaw);
    if (BN_cmp(scalar.get(), order.get()) >= 0) return 0;
  }
  // OSSL_PARAM_BLD would be tidier, but a native-endian buffer is what OSSL_PARAM_BN expects.
  Data scalarBytes(32);
  if (BN_bn2nativepad(scalar.get(), scalarBytes.data(), 32) != 32) {
    platform::secureWipe(scalarBytes);
    return 0;
  }
  OSSL_PARAM ownParams[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalarBytes.data(), scalarBytes.size()),
      OSSL_PARAM_construct_end()};
  Pkey own = ecKeyFromParams(ownParams, EVP_PKEY_KEYPAIR);
  platform::secureWipe(scalarBytes);
  if (!own) return 0;

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return 0;
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return 0;
  std::size_t length = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0) return 0;
  Data out(length);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
    platform::secureWipe(out);
    return 0;
  }
  out.resize(length);
  platform::secureWipe(*secret);
  *secret = std::move(out);
  return 1;
}

}  // namespace zephra
