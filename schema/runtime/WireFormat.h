// Wire-level vocabulary of the proto2 runtime: wire types, tags, field kinds and the exceptions
// that parsing and building raise.
#pragma once

#include <cstdint>
#include <string>

namespace zephra {

enum WireType : std::uint32_t {
  WireTypeVarint = 0,
  WireTypeFixed64 = 1,
  WireTypeLengthDelimited = 2,
  WireTypeStartGroup = 3,
  WireTypeEndGroup = 4,
  WireTypeFixed32 = 5,
};

// The field kinds the message tables describe; the schema uses no other.
enum class FieldType : std::uint8_t { Int32, Int64, UInt64, Bool, Enum, String, Bytes, Message };
enum class FieldLabel : std::uint8_t { Optional, Required, Repeated };

constexpr std::uint32_t makeTag(std::int32_t number, WireType type) {
  return (static_cast<std::uint32_t>(number) << 3) | type;
}
constexpr std::int32_t tagFieldNumber(std::uint32_t tag) { return static_cast<std::int32_t>(tag >> 3); }
constexpr WireType tagWireType(std::uint32_t tag) { return static_cast<WireType>(tag & 7); }

constexpr WireType wireTypeOf(FieldType t) {
  return (t == FieldType::String || t == FieldType::Bytes || t == FieldType::Message)
             ? WireTypeLengthDelimited
             : WireTypeVarint;
}

// Largest field number plus one: the end of an extension range.
constexpr std::int32_t kMaxFieldNumberEnd = 536870912;

// Raise the runtime's failures as platform::Exception with the names callers test for.
[[noreturn]] void throwInvalidProtocolBuffer(const char* reason);
[[noreturn]] void throwUninitializedMessage();
[[noreturn]] void throwIllegalArgument(const char* reason);

}  // namespace zephra
