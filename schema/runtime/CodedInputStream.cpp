// Reading the wire format: the slow varint path, fixed-width values and whole-stream input.
#include "schema/runtime/CodedInputStream.h"

#include <cstring>

namespace zephra {

CodedInputStream::CodedInputStream(const std::uint8_t* data, std::size_t size)
    : pos_(data), limit_(data + size) {}

CodedInputStream::CodedInputStream(const platform::Data& data) : CodedInputStream(data.data(), data.size()) {}

CodedInputStream::CodedInputStream(std::istream& in) {
  // Read in chunks so that a stream that never ends is refused at the limit, not buffered whole.
  std::uint8_t chunk[64 * 1024];
  while (in) {
    in.read(reinterpret_cast<char*>(chunk), sizeof chunk);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (owned_.size() + got > kStreamSizeLimit) throwInvalidProtocolBuffer("sizeLimitExceeded");
    owned_.insert(owned_.end(), chunk, chunk + got);
  }
  pos_ = owned_.data();
  limit_ = owned_.data() + owned_.size();
}

void CodedInputStream::checkLastTagWas(std::uint32_t tag) const {
  if (lastTag_ != tag) throwInvalidProtocolBuffer("Invalid End Tag");
}

std::uint64_t CodedInputStream::readVarintSlow() {
  if (limit_ - pos_ >= 10) {
    // A whole varint fits before the limit, so the bytes need no bounds checks.
    const std::uint8_t* p = pos_;
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      const std::uint8_t b = *p++;
      if (shift < 64) result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        pos_ = p;
        return result;
      }
    }
    throwInvalidProtocolBuffer("malformedVarint");
  }
  std::uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ == limit_) throwInvalidProtocolBuffer("truncatedMessage");
    const std::uint8_t b = *pos_++;
    if (shift < 64) result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return result;
  }
  throwInvalidProtocolBuffer("malformedVarint");
}

std::size_t CodedInputStream::countRecordsTagged(std::uint32_t tag, std::size_t most) const {
  // A varint at p, or false when it does not end within the input.
  auto varint = [this](const std::uint8_t*& p, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p != limit_; shift += 7) {
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  std::size_t count = 0;
  const std::uint8_t* p = pos_;
  for (;;) {
    std::uint64_t length = 0;
    if (!varint(p, length) || length > static_cast<std::uint64_t>(limit_ - p)) break;
    p += length;
    if (++count == most) break;
    std::uint64_t next = 0;
    if (!varint(p, next) || next != tag) break;
  }
  return count == 0 ? 1 : count;
}

std::uint32_t CodedInputStream::readRawLittleEndian32() {
  if (limit_ - pos_ < 4) throwInvalidProtocolBuffer("truncatedMessage");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(pos_[i]) << (8 * i);
  pos_ += 4;
  return v;
}

std::uint64_t CodedInputStream::readRawLittleEndian64() {
  if (limit_ - pos_ < 8) throwInvalidProtocolBuffer("truncatedMessage");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(pos_[i]) << (8 * i);
  pos_ += 8;
  return v;
}

}  // namespace zephra
