// The library's cryptographic primitives: thin, stateless functions over OpenSSL's EVP layer.
// They are the only code of the library that calls the cryptography dependency. Each returns 1
// on success and 0 on failure, takes caller-owned buffers with 32-bit lengths, and wipes any
// key material it copied before it returns. All of them may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/foundation/Data.h"

namespace zephra {

using platform::Data;

// Fills `out` with `length` bytes from the dependency's generator.
int randomBytes(std::uint8_t* out, std::int32_t length);

// Random bytes for values that are public but must never repeat: IVs. They come from the same
// generator as randomBytes, drawn a block at a time into a per-thread pool (a fork starts the
// child with an empty pool), so taking a few at a time is cheap. Never use them for keys: the
// bytes still to be handed out sit in memory until they are taken.
int randomNonceBytes(std::uint8_t* out, std::int32_t length);

// PBKDF2 with HMAC-SHA1 (PKCS #5) into `out` of `keyLength` bytes.
int pbkdf2HmacSha1(const std::uint8_t* password, std::int32_t passwordLength,
                   const std::uint8_t* salt, std::int32_t saltLength, std::int32_t iterations,
                   std::int32_t keyLength, std::uint8_t* out);

// AES-256-GCM with the caller's IV length (an IV other than 12 bytes goes through GHASH into
// the initial counter block) and no associated data. `out` holds `length` bytes; `written`
// may be null.
int aes256GcmEncrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* plaintext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, std::uint8_t* tag, std::int32_t tagLength);

// The inverse; fails when the tag does not verify, and `out` is then garbage.
int aes256GcmDecrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* ciphertext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written, const std::uint8_t* tag, std::int32_t tagLength);

// The same two operations writing their `length` output bytes onto the end of `out`. The
// buffer grows a slice at a time just ahead of the cipher, so a large output is not first
// zero-filled in full and then overwritten. On failure `out` may hold some of the output.
int aes256GcmEncryptAppending(const std::uint8_t* iv, std::int32_t ivLength,
                              const std::uint8_t* key, const std::uint8_t* plaintext,
                              std::int32_t length, Data& out, std::uint8_t* tag,
                              std::int32_t tagLength);
int aes256GcmDecryptAppending(const std::uint8_t* iv, std::int32_t ivLength,
                              const std::uint8_t* key, const std::uint8_t* ciphertext,
                              std::int32_t length, Data& out, const std::uint8_t* tag,
                              std::int32_t tagLength);

// One-shot HMAC-SHA256 into `out` of 32 bytes.
int hmacSha256(const std::uint8_t* key, std::int32_t keyLength, const std::uint8_t* data,
               std::int32_t length, std::uint8_t* out);

// AES-256-CBC without padding. Fails unless `ivLength` is 16 and `length` a multiple of 16.
int aes256CbcEncrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* plaintext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written);
int aes256CbcDecrypt(const std::uint8_t* iv, std::int32_t ivLength, const std::uint8_t* key,
                     const std::uint8_t* ciphertext, std::int32_t length, std::uint8_t* out,
                     std::int32_t* written);

// A new P-256 key pair: the public point compressed (33 bytes) and the private scalar in MPI
// form (4-byte big-endian length, then the magnitude, with a leading zero byte when its top
// bit is set). Both outputs are replaced; the caller should wipe the private key when done.
// Refuses when either out pointer is null.
int ecP256GenerateKeyPair(Data* publicKey, Data* privateKey);

// ECDH on P-256: the x coordinate of the product (32 bytes) of the own private scalar (MPI
// form) and the peer's point (compressed or uncompressed octets). Refuses null pointers, empty
// inputs, points off the curve and scalars outside [1, n-1].
int ecP256SharedSecret(const std::uint8_t* peerPublicKey, std::int32_t peerPublicKeyLength,
                       const std::uint8_t* privateKey, std::int32_t privateKeyLength,
                       Data* secret);

}  // namespace zephra
