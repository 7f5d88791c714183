// Numbers read from text that must be one number and nothing else: "1x", "1.9" or "-1" are no
// unsigned integer, and a value out of the type's range is no value. Nothing throws.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace platform {

// The whole of `text` as a decimal T (an integer, or a floating-point number in fixed or
// scientific notation); nullopt for empty text, any other character, or a value out of range.
template <class T>
std::optional<T> parseWholeNumber(std::string_view text) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  T value{};
  const char* const end = text.data() + text.size();
  std::from_chars_result r{};
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(text.data(), end, value, std::chars_format::general);
  } else {
    r = std::from_chars(text.data(), end, value, 10);
  }
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

}  // namespace platform
