// Writes the proto2 wire format into a byte buffer, growing it when it was not sized ahead.
// Messages know their size before they write, so the engine reserves that many bytes once and
// writes through a raw pointer with the static helpers below, which check nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/foundation/Data.h"
#include "schema/runtime/WireFormat.h"

namespace zephra {

class CodedOutputStream {
 public:
  // Appends to `out`; `finish` trims it to what was written.
  explicit CodedOutputStream(platform::Data& out);
  ~CodedOutputStream() { finish(); }
  CodedOutputStream(const CodedOutputStream&) = delete;
  CodedOutputStream& operator=(const CodedOutputStream&) = delete;

  void finish();

  void writeRawVarint64(std::uint64_t v) {
    ensure(10);
    pos_ = writeVarint64(pos_, v);
  }
  void writeRawVarint32(std::uint32_t v) { writeRawVarint64(v); }
  void writeTag(std::int32_t number, WireType type) { writeRawVarint32(makeTag(number, type)); }
  void writeRawBytes(const void* p, std::size_t n);
  void writeRawLittleEndian32(std::uint32_t v);
  void writeRawLittleEndian64(std::uint64_t v);

  // At least `n` writable bytes at the returned position; `advanceTo` then takes the position
  // that the raw writes reached.
  std::uint8_t* reserve(std::size_t n) {
    ensure(n);
    return pos_;
  }
  void advanceTo(std::uint8_t* p) { pos_ = p; }

  static std::size_t varintSize64(std::uint64_t v) {
    // One byte per started group of seven bits; v | 1 keeps zero at one byte.
    return static_cast<std::size_t>((9 * (64 - __builtin_clzll(v | 1)) + 64) / 64);
  }
  static std::size_t varintSize32(std::uint32_t v) { return varintSize64(v); }
  static std::size_t tagSize(std::int32_t number) { return varintSize32(makeTag(number, WireTypeVarint)); }

  // Raw writes into room that the caller made; each returns the position after what it wrote.
  static std::uint8_t* writeVarint64(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
  }
  static std::uint8_t* writeVarint32(std::uint8_t* p, std::uint32_t v) { return writeVarint64(p, v); }
  static std::uint8_t* writeBytes(std::uint8_t* p, const void* bytes, std::size_t n) {
    if (n != 0) std::memcpy(p, bytes, n);
    return p + n;
  }
  static std::uint8_t* writeLittleEndian32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
  }
  static std::uint8_t* writeLittleEndian64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
  }

 private:
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
  }
  void grow(std::size_t n);

  platform::Data* out_;
  std::size_t start_;
  std::uint8_t* pos_;
  std::uint8_t* end_;
};

}  // namespace zephra
