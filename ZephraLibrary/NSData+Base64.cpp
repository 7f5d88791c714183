// Base64 encoding through OpenSSL and the lenient decoder the library's peers rely on: their
// texts may carry line breaks, spaces or stray padding anywhere.
#include "NSData+Base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace zephra {
namespace {

// Turns bytes into Base64 text and back. Encoding goes through OpenSSL slice by slice; decoding
// looks each byte up in a table built at compile time, where -1 marks what is to be skipped. The
// pointer overload only adds the null check.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string nvzpBase64Encode(const Data& data) {
  if (data.empty()) return {};
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int count; encode in slices so any size works.
  constexpr std::size_t kSlice = 3 * (1u << 20);
  std::size_t in = 0;
  std::size_t pos = 0;
  while (in < data.size()) {
    // A full slice is a multiple of three bytes, so padding can come only from the last slice.
    std::size_t n = std::min(kSlice, data.size() - in);
    // OpenSSL also writes a NUL that it does not count; the next slice overwrites it, or it lands
    // on the string's own terminator.
    int wrote = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos), data.data() + in,
                                static_cast<int>(n));
    pos += static_cast<std::size_t>(wrote);
    in += n;
  }
  out.resize(pos);
  return out;
}

Data nvzpDataFromBase64String(std::string_view string) {
  for (unsigned char c : string) {
    if (c >= 0x80) return {};
  }
  Data out;
  out.reserve(string.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (unsigned char c : string) {
    std::int8_t v = kDecode[c];
    if (v < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Three characters carry 18 bits, the lowest 2 unused: "Zm8" gives 0x66 and 0x6f. Two carry 12,
  // the lowest 4 unused.
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  } else if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  }
  return out;
}

Data nvzpDataFromBase64String(const std::string* string) {
  if (string == nullptr) return {};
  return nvzpDataFromBase64String(std::string_view(*string));
}

}  // namespace zephra
