// Digests, HMACs and the two sealed forms of the library, as operations on byte buffers.
//
// Aes256gcmBundle: a 32-byte random IV, the 16-byte GCM tag, then the ciphertext (as long as
// the plaintext, at least one byte), sealed with AES-256-GCM under a 32-byte key and no
// associated data. Every sealing draws a fresh IV, so two seals of one plaintext differ.
//
// The legacy form: AES-256-ECB with PKCS#7 padding, the key zero-padded or cut to 32 bytes.
// It is kept only to read and write the files and peers that still use it.
//
// An empty optional is a refusal or a failure; no operation here logs or keeps anything.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/foundation/Data.h"

namespace zephra {

using platform::Data;

inline constexpr std::size_t kAes256gcmBundleIVLength = 32;
inline constexpr std::size_t kAes256gcmBundleTagLength = 16;
inline constexpr std::size_t kAes256gcmBundleOverhead =
    kAes256gcmBundleIVLength + kAes256gcmBundleTagLength;
inline constexpr std::size_t kAes256gcmBundleKeyLength = 32;

Data nvzpMd5Data(const Data& data);
Data nvzpSha1Data(const Data& data);
Data nvzpSha224Data(const Data& data);
Data nvzpSha256Data(const Data& data);
Data nvzpSha384Data(const Data& data);
Data nvzpSha512Data(const Data& data);

// HMACs under a key of any length (an empty key included).
Data nvzpHmacMd5DataWithKey(const Data& data, const Data& key);
Data nvzpHmacSha1DataWithKey(const Data& data, const Data& key);
Data nvzpHmacSha224DataWithKey(const Data& data, const Data& key);
Data nvzpHmacSha256DataWithKey(const Data& data, const Data& key);
Data nvzpHmacSha384DataWithKey(const Data& data, const Data& key);
Data nvzpHmacSha512DataWithKey(const Data& data, const Data& key);

// The legacy form, sealing and opening (padding checked).
std::optional<Data> nvzpAesEncryptWithKey(const Data& data, const Data& key);
std::optional<Data> nvzpAesDecryptWithKey(const Data& data, const Data& key);
// AES-128-ECB without padding, decryption only, the key zero-padded or cut to 16 bytes.
std::optional<Data> nvzpAesDecryptWithKey128(const Data& data, const Data& key);

// Refuses a key that is not 32 bytes and an empty plaintext.
std::optional<Data> nvzpAes256gcmEncryptBundleWithKey(const Data& data, const Data& key);
// Refuses a key that is not 32 bytes, input shorter than 49 bytes and a tag that does not verify.
std::optional<Data> nvzpAes256gcmDecryptBundleWithKey(const Data& data, const Data& key);

}  // namespace zephra
