// The cryptographic primitives over OpenSSL 3's EVP layer. OpenSSL 3 needs no locking
// callbacks or start-up calls for use from several threads, so nothing here keeps state.
#include "ZPCrypto.h"

#include <memory>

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

// Fetched once: fetching an algorithm is a provider lookup that costs more than a short MAC.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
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
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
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

int aes256GcmEncrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* plaintext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, std::uint8_t* tag, std::int32_t tagLength) {
  if (iv == nullptr || ivLength < 1 || key == nullptr || tag == nullptr || tagLength < 1 ||
      tagLength > 16 || length < 0 || (length > 0 && (plaintext == nullptr || out == nullptr)))
    return 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1) return 0;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return 0;
  int n = 0;
  int total = 0;
  if (length > 0) {
    if (EVP_EncryptUpdate(ctx.get(), out, &n, plaintext, length) != 1) return 0;
    total = n;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out != nullptr ? out + total : nullptr, &n) != 1) return 0;
  total += n;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) return 0;
  if (written != nullptr) *written = total;
  return 1;
}

int aes256GcmDecrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* ciphertext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, const std::uint8_t* tag, std::int32_t tagLength) {
  if (iv == nullptr || ivLength < 1 || key == nullptr || tag == nullptr || tagLength < 1 ||
      tagLength > 16 || length < 0 || (length > 0 && (ciphertext == nullptr || out == nullptr)))
    return 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return 0;
  // OpenSSL only reads the tag at the final step, but it must be installed before it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength,
                          const_cast<std::uint8_t*>(tag)) != 1)
    return 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1) return 0;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return 0;
  int n = 0;
  int total = 0;
  if (length > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out, &n, ciphertext, length) != 1) return 0;
    total = n;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out != nullptr ? out + total : nullptr, &n) != 1) return 0;
  total += n;
  if (written != nullptr) *written = total;
  return 1;
}

int hmacSha256(const std::uint8_t* key, std::int32_t keyLength, const std::uint8_t* data,
               std::int32_t length, std::uint8_t* out) {
  if (out == nullptr || keyLength < 0 || length < 0) return 0;
  if ((keyLength > 0 && key == nullptr) || (length > 0 && data == nullptr)) return 0;
  EVP_MAC* mac = hmacAlgorithm();
  if (mac == nullptr) return 0;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return 0;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), nonNull(key), static_cast<std::size_t>(keyLength), params) != 1)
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
