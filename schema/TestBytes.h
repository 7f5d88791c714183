// Small helpers for the schema tests: bytes written as hex text, and the exception a call raised.
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/Data.h"
#include "platform/foundation/Exception.h"

namespace zephra::testing_bytes {

// "08 68 12 01 30" -> the bytes; spaces are ignored.
inline platform::Data hex(const std::string& text) {
  platform::Data out;
  int nibble = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string toHex(const platform::Data& d) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) s += ' ';
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The (name, reason) of the platform::Exception that `f` raised, or nothing.
inline std::optional<std::pair<std::string, std::string>> raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Exception& e) {
    return std::make_pair(e.name(), e.reason());
  }
  return std::nullopt;
}

}  // namespace zephra::testing_bytes
