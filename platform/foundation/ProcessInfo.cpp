// The process-information object.
#include "platform/foundation/ProcessInfo.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "platform/foundation/Exception.h"

namespace platform {

ProcessInfo& ProcessInfo::processInfo() {
  static ProcessInfo info;
  return info;
}

std::string ProcessInfo::globallyUniqueString() const {
  std::array<std::uint8_t, 16> bits{};
  // A name that a caller relies on being unguessable must never come from a weak source.
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    throw Exception("NSInternalInconsistencyException", "The system's random generator failed");
  }
  bits[6] = static_cast<std::uint8_t>((bits[6] & 0x0f) | 0x40);  // the layout of a random UUID
  bits[8] = static_cast<std::uint8_t>((bits[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bits[i] >> 4]);
    out.push_back(kHex[bits[i] & 0x0f]);
  }
  return out;
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

}  // namespace platform
