// Reads the proto2 wire format from a byte buffer, with nested length limits, a recursion
// counter and the failures that the message parsers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "platform/foundation/Data.h"
#include "schema/runtime/WireFormat.h"

namespace zephra {

class CodedInputStream {
 public:
  static constexpr int kRecursionLimit = 64;
  static constexpr std::size_t kStreamSizeLimit = 64u << 20;

  // Reads the bytes in place; they must outlive the stream. No size limit applies.
  CodedInputStream(const std::uint8_t* data, std::size_t size);
  explicit CodedInputStream(const platform::Data& data);
  // Takes everything the stream holds, refusing more than 64 MiB ("sizeLimitExceeded").
  explicit CodedInputStream(std::istream& in);

  CodedInputStream(const CodedInputStream&) = delete;
  CodedInputStream& operator=(const CodedInputStream&) = delete;

  // The next tag, or 0 at the end of the input or of the current limit. A tag whose field
  // number is 0 is refused, whatever its wire type.
  std::uint32_t readTag() {
    if (pos_ == limit_) {
      lastTag_ = 0;
      return 0;
    }
    std::uint32_t tag;
    if (*pos_ < 0x80) {
      tag = *pos_++;
    } else {
      tag = static_cast<std::uint32_t>(readVarintSlow());
    }
    if ((tag >> 3) == 0) throwInvalidProtocolBuffer("Invalid Tag");
    lastTag_ = tag;
    return tag;
  }
  std::uint32_t lastTag() const { return lastTag_; }
  // Raises "Invalid End Tag" unless the last tag read was `tag`.
  void checkLastTagWas(std::uint32_t tag) const;

  std::uint64_t readRawVarint64() {
    if (pos_ != limit_ && *pos_ < 0x80) return *pos_++;
    return readVarintSlow();
  }
  std::uint32_t readRawVarint32() { return static_cast<std::uint32_t>(readRawVarint64()); }
  std::uint32_t readRawLittleEndian32();
  std::uint64_t readRawLittleEndian64();

  // A length before a length-delimited value, checked against what is left of the input
  // before anything is allocated for it.
  std::size_t readLength() {
    const std::int32_t n = static_cast<std::int32_t>(readRawVarint32());
    if (n < 0) throwInvalidProtocolBuffer("negativeSize");
    if (static_cast<std::size_t>(limit_ - pos_) < static_cast<std::size_t>(n)) {
      throwInvalidProtocolBuffer("truncatedMessage");
    }
    return static_cast<std::size_t>(n);
  }
  void readString(std::string& out) {
    const std::size_t n = readLength();
    out.assign(reinterpret_cast<const char*>(pos_), n);
    pos_ += n;
  }
  void readBytes(platform::Data& out) {
    const std::size_t n = readLength();
    out.assign(pos_, pos_ + n);
    pos_ += n;
  }

  // How many length-delimited records tagged `tag` follow one another from here, counting the
  // one whose tag was just read, up to `most`. Reads ahead without consuming anything and
  // stops at anything it cannot follow whole.
  std::size_t countRecordsTagged(std::uint32_t tag, std::size_t most) const;

  // Narrows the readable input to the next `length` bytes; returns the limit to restore.
  const std::uint8_t* pushLimit(std::size_t length) {
    const std::uint8_t* old = limit_;
    limit_ = pos_ + length;
    return old;
  }
  void popLimit(const std::uint8_t* old) { limit_ = old; }
  bool isAtEnd() const { return pos_ == limit_; }
  std::size_t bytesUntilLimit() const { return static_cast<std::size_t>(limit_ - pos_); }

  // Guards one level of nesting (embedded message or group); "Recursion Limit Exceeded".
  void enterRecursion() {
    if (++depth_ > kRecursionLimit) throwInvalidProtocolBuffer("Recursion Limit Exceeded");
  }
  void leaveRecursion() { --depth_; }

 private:
  std::uint64_t readVarintSlow();

  platform::Data owned_;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* limit_ = nullptr;
  std::uint32_t lastTag_ = 0;
  int depth_ = 0;
};

}  // namespace zephra
