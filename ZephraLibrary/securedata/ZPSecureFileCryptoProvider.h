// The table of cryptographic operations through which the secure-file layer does all of its
// cryptography, and the seam through which the layer's three keys are obtained.
//
// Slots return 0 on success and -1 on failure. Slots 3-8 check their lengths; a violated
// length check, or a failure of the primitive in slots 3-7, is a programming error and stops
// the process with a message naming the operation. GCMDecrypt returns -1 when the tag does not
// verify.
#pragma once

#include <cstdint>

namespace zephra {

struct ZPSecureFileCryptoProvider {
  int (*hmacKey)(uint8_t* out, int32_t length);
  int (*gcmKey)(uint8_t* out, int32_t length);
  int (*cbcKey)(uint8_t* out, int32_t length);
  int (*generateRandomNum)(uint8_t* out, int32_t length);
  int (*generateHMAC)(uint8_t* out, int32_t outLength, const uint8_t* key, int32_t keyLength,
                      const uint8_t* data, int32_t dataLength);
  int (*CBCEncrypt)(const uint8_t* plaintext, int32_t length, const uint8_t* key,
                    int32_t keyLength, const uint8_t* iv, int32_t ivLength, uint8_t* out);
  int (*CBCDecrypt)(const uint8_t* ciphertext, int32_t length, const uint8_t* key,
                    int32_t keyLength, const uint8_t* iv, int32_t ivLength, uint8_t* out,
                    int32_t expectedLength);
  int (*GCMEncrypt)(const uint8_t* plaintext, int32_t length, const uint8_t* key,
                    int32_t keyLength, const uint8_t* iv, int32_t ivLength, uint8_t* tag,
                    int32_t tagLength, uint8_t* out);
  int (*GCMDecrypt)(const uint8_t* ciphertext, int32_t length, const uint8_t* key,
                    int32_t keyLength, const uint8_t* iv, int32_t ivLength, const uint8_t* tag,
                    int32_t tagLength, uint8_t* out);
};

// The provider the layer uses; fixed when the library is built.
const ZPSecureFileCryptoProvider* zpSecureFileCryptoProvider();

// The GCM slots keep one cipher context per thread so that a call over many pages sets its key
// up once. The layer calls this before each of its calls returns, which wipes that state (the
// expanded key included), so no key material outlives the call that fetched it.
void zpSecureFileCryptoEndCall();

// Where the three keys come from: a derivation of a label (given with its length, without a
// terminator) into a 32-byte buffer, true on success. The library's source is the key
// master's app-key derivation; tests may put their own in its place. Null restores the
// library's source.
using ZPSecureFileKeySource = bool (*)(const uint8_t* label, int32_t length, uint8_t* out);
void zpSecureFileSetKeySource(ZPSecureFileKeySource source);
ZPSecureFileKeySource zpSecureFileKeySource();

// The key master's derivation, the library's own key source.
bool zpSecureFileKeymasterKeySource(const uint8_t* label, int32_t length, uint8_t* out);

// The three labels (build settings), without terminator.
struct ZPSecureFileLabels {
  const char* hmac;
  const char* gcm;
  const char* cbc;
};
ZPSecureFileLabels zpSecureFileLabels();

}  // namespace zephra
