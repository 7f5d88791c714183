// Lower-case hexadecimal dumps of byte buffers.
#include "NSData+Hex.h"

namespace zephra {

// Turns each byte into two digits looked up in a table, in a string sized beforehand.
std::optional<std::string> nvzpHex(const platform::Data& data) {
  if (data.empty()) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Byte 0x3f gives '3' here and 'f' below.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace zephra
