// The secure-file layer's crypto provider: key derivation through the key master, and the
// primitives, through the library's crypto helpers where they fit. The GCM slots run once per
// 4096-byte page, so they keep a per-thread cipher context and set its key up only when the key
// changes; zpSecureFileCryptoEndCall() wipes that context when the layer's call ends.
#include "securedata/ZPSecureFileCryptoProvider.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ZPCrypto.h"

#if !defined(ZEPHRA_SECUREFILE_HMAC_LABEL) || !defined(ZEPHRA_SECUREFILE_GCM_LABEL) || \
    !defined(ZEPHRA_SECUREFILE_CBC_LABEL)
#error "the secure-file key labels come from cmake/settings/securefile.cmake"
#endif

namespace zephra {
namespace {

// A label is all that tells the three derived keys apart, so a changed build setting asks the key
// source for a different key than the one existing files were written with.
constexpr char kHmacLabel[] = ZEPHRA_SECUREFILE_HMAC_LABEL;
constexpr char kGcmLabel[] = ZEPHRA_SECUREFILE_GCM_LABEL;
constexpr char kCbcLabel[] = ZEPHRA_SECUREFILE_CBC_LABEL;
// sizeof counts the terminating zero, so a 15-character label is a 16-byte array. The check
// catches a wrong length only; another text of the same length still builds.
static_assert(sizeof(kHmacLabel) - 1 == 15, "the HMAC key label has 15 characters");
static_assert(sizeof(kGcmLabel) - 1 == 18, "the GCM key label has 18 characters");
static_assert(sizeof(kCbcLabel) - 1 == 18, "the CBC key label has 18 characters");

// Null stands for the library's own source; zpSecureFileKeySource() makes that substitution on
// reading.
std::atomic<ZPSecureFileKeySource> gKeySource{nullptr};

[[noreturn]] void fail(const char* operation) {
  std::fprintf(stderr, "ZPSecureFileCryptoProvider: %s failed\n", operation);
  std::abort();
}

// The source is not told the size of out, so exactly 32 bytes are demanded here. A refusal by the
// source comes back as -1 instead of stopping the process.
int deriveKey(const char* label, std::size_t labelLength, uint8_t* out, int32_t length) {
  if (out == nullptr || length != 32) return -1;
  ZPSecureFileKeySource source = zpSecureFileKeySource();
  return source(reinterpret_cast<const uint8_t*>(label), static_cast<int32_t>(labelLength), out)
             ? 0
             : -1;
}

int hmacKey(uint8_t* out, int32_t length) {
  return deriveKey(kHmacLabel, sizeof(kHmacLabel) - 1, out, length);
}
int gcmKey(uint8_t* out, int32_t length) {
  return deriveKey(kGcmLabel, sizeof(kGcmLabel) - 1, out, length);
}
int cbcKey(uint8_t* out, int32_t length) {
  return deriveKey(kCbcLabel, sizeof(kCbcLabel) - 1, out, length);
}

// The layer draws only IVs here (block entries and the size field's), so they come from the
// pooled source for values that are public but must never repeat.
int generateRandomNum(uint8_t* out, int32_t length) {
  if (out == nullptr || length < 0) fail("generateRandomNum");
  // Going on with an unfilled buffer could repeat an IV, and a repeated IV under one key breaks
  // GCM's secrecy and its authentication, so failure aborts.
  if (randomNonceBytes(out, length) != 1) fail("generateRandomNum");
  return 0;
}

int generateHMAC(uint8_t* out, int32_t outLength, const uint8_t* key, int32_t keyLength,
                 const uint8_t* data, int32_t dataLength) {
  if (outLength != 32 || keyLength != 32 || dataLength < 0) fail("generateHMAC");
  if (hmacSha256(key, keyLength, data, dataLength, out) != 1) fail("generateHMAC");
  return 0;
}

int CBCEncrypt(const uint8_t* plaintext, int32_t length, const uint8_t* key, int32_t keyLength,
               const uint8_t* iv, int32_t ivLength, uint8_t* out) {
  if (keyLength != 32 || ivLength != 16 || length < 0) fail("CBCEncrypt");
  int32_t written = 0;
  // Output must be as long as input, which rules out padding: 16 bytes must give 16, where a
  // padded result would have 32.
  if (aes256CbcEncrypt(iv, ivLength, key, plaintext, length, out, &written) != 1 ||
      written != length)
    fail("CBCEncrypt");
  return 0;
}

int CBCDecrypt(const uint8_t* ciphertext, int32_t length, const uint8_t* key, int32_t keyLength,
               const uint8_t* iv, int32_t ivLength, uint8_t* out, int32_t expectedLength) {
  // CBC carries no tag, so a return of 0 does not show that the ciphertext was genuine.
  if (keyLength != 32 || ivLength != 16 || length < 0 || expectedLength != length)
    fail("CBCDecrypt");
  int32_t written = 0;
  if (aes256CbcDecrypt(iv, ivLength, key, ciphertext, length, out, &written) != 1 ||
      written != expectedLength)
    fail("CBCDecrypt");
  return 0;
}

// One direction of GCM on this thread, keyed for the key it last saw.
struct GcmContext {
  // Allocated by the first begin() and kept across forget(), until the thread ends.
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t key[32] = {};
  int32_t ivLength = 0;
  // Set only after a complete key setup, so a begin() that failed halfway is never taken for a
  // usable key.
  bool keyed = false;

  ~GcmContext() {
    forget();
    EVP_CIPHER_CTX_free(ctx);
  }
  // Resetting a keyed context drops its expanded key but keeps the allocation. OPENSSL_cleanse is
  // used because a plain memset of memory that is not read again may be optimised away.
  void forget() {
    if (ctx != nullptr && keyed) EVP_CIPHER_CTX_reset(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    keyed = false;
    ivLength = 0;
  }
  // Ready for one message under key and iv; false when the library refuses.
  bool begin(bool encrypt, const uint8_t* k, const uint8_t* iv, int32_t ivLen) {
    if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
    // With the same key and IV length only the new IV is loaded: ten pages under one key cost one
    // key setup and nine IV changes. The comparison's timing does not reveal where two keys
    // differ.
    if (keyed && ivLen == ivLength && CRYPTO_memcmp(k, key, sizeof(key)) == 0)
      return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) == 1;
    forget();
    // Fetched once per process and shared by both directions on all threads; a null result is kept
    // too, so later setups also return false.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) return false;
    // The order matters: the cipher must be chosen before its IV length can be set, and the length
    // must be set before the IV is read, since GCM otherwise assumes 12 bytes.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, k, iv, encrypt ? 1 : 0) != 1)
      return false;
    std::memcpy(key, k, sizeof(key));
    ivLength = ivLen;
    keyed = true;
    return true;
  }
};

// Separate contexts per direction let a call alternate between decrypting and encrypting without a
// new key setup, and being per thread they need no lock.
thread_local GcmContext tEncrypt;
thread_local GcmContext tDecrypt;

int GCMEncrypt(const uint8_t* plaintext, int32_t length, const uint8_t* key, int32_t keyLength,
               const uint8_t* iv, int32_t ivLength, uint8_t* tag, int32_t tagLength,
               uint8_t* out) {
  if (keyLength != 32 || length < 0 || ivLength < 1 || tagLength < 1 || tagLength > 16)
    fail("GCMEncrypt");
  GcmContext& c = tEncrypt;
  if (!c.begin(true, key, iv, ivLength)) fail("GCMEncrypt");
  int n = 0;
  int total = 0;
  if (length > 0) {
    if (EVP_EncryptUpdate(c.ctx, out, &n, plaintext, length) != 1) fail("GCMEncrypt");
    total = n;
  }
  // Final completes the tag and adds no bytes in GCM: a 4096-byte page gives 4096 from the update
  // and 0 here. The tag can be read only afterwards.
  if (EVP_EncryptFinal_ex(c.ctx, out + total, &n) != 1) fail("GCMEncrypt");
  total += n;
  if (total != length) fail("GCMEncrypt");
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) fail("GCMEncrypt");
  return 0;
}

int GCMDecrypt(const uint8_t* ciphertext, int32_t length, const uint8_t* key, int32_t keyLength,
               const uint8_t* iv, int32_t ivLength, const uint8_t* tag, int32_t tagLength,
               uint8_t* out) {
  if (keyLength != 32 || length < 0 || ivLength < 1 || tagLength < 1 || tagLength > 16)
    fail("GCMDecrypt");
  GcmContext& c = tDecrypt;
  if (!c.begin(false, key, iv, ivLength)) return -1;
  int n = 0;
  int total = 0;
  if (length > 0) {
    // This writes plaintext to out before the tag has been checked, so the caller must discard out
    // whenever the result is -1.
    if (EVP_DecryptUpdate(c.ctx, out, &n, ciphertext, length) != 1) return -1;
    total = n;
  }
  // The expected tag has to be in place before Final, which does the comparison. The cast only
  // suits the ctrl signature; the tag is not modified.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<uint8_t*>(tag)) != 1)
    return -1;
  if (EVP_DecryptFinal_ex(c.ctx, out + total, &n) != 1) return -1;
  total += n;
  return total == length ? 0 : -1;
}

// Entries are matched to the slots by position. The three key functions share one signature, so
// swapping them would compile and hand out the wrong keys.
constexpr ZPSecureFileCryptoProvider kProvider = {
    hmacKey,    gcmKey,     cbcKey,     generateRandomNum, generateHMAC,
    CBCEncrypt, CBCDecrypt, GCMEncrypt, GCMDecrypt,
};

}  // namespace

const ZPSecureFileCryptoProvider* zpSecureFileCryptoProvider() { return &kProvider; }

// Reaches only the calling thread's contexts, so it must run on the thread that did the encrypting
// or decrypting. Repeating it is harmless.
void zpSecureFileCryptoEndCall() {
  tEncrypt.forget();
  tDecrypt.forget();
}

void zpSecureFileSetKeySource(ZPSecureFileKeySource source) { gKeySource.store(source); }

ZPSecureFileKeySource zpSecureFileKeySource() {
  // Loaded once, so the pointer tested is the one returned even if another thread changes the
  // source in between.
  ZPSecureFileKeySource s = gKeySource.load();
  return s != nullptr ? s : zpSecureFileKeymasterKeySource;
}

ZPSecureFileLabels zpSecureFileLabels() { return {kHmacLabel, kGcmLabel, kCbcLabel}; }

}  // namespace zephra
