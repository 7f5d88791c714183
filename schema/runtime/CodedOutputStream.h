// Writes the proto2 wire format into a byte buffer, growing it when it was not sized ahead.
#pragma once

#include <cstddef>
#include <cstdint>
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
    while (v >= 0x80) {
      *pos_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *pos_++ = static_cast<std::uint8_t>(v);
  }
  void writeRawVarint32(std::uint32_t v) { writeRawVarint64(v); }
  void writeTag(std::int32_t number, WireType type) { writeRawVarint32(makeTag(number, type)); }
  void writeRawBytes(const void* p, std::size_t n);
  void writeRawLittleEndian32(std::uint32_t v);
  void writeRawLittleEndian64(std::uint64_t v);

  static std::size_t varintSize64(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }
  static std::size_t varintSize32(std::uint32_t v) { return varintSize64(v); }
  static std::size_t tagSize(std::int32_t number) { return varintSize32(makeTag(number, WireTypeVarint)); }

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
