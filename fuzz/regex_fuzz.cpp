// Fuzzes regular expressions with arbitrary patterns and texts, as policies bring them: the
// first byte chooses the options, then the pattern and the text follow, split at the first NUL.
// Compiling and searching must never crash or hang past the time limit, and every match must
// lie inside the text, in order and without overlaps.
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/RegularExpression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t options = (data[0] & 1) != 0 ? platform::RegularExpressionCaseInsensitive : 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t split = rest.find('\0');
  std::string_view pattern = rest.substr(0, split);
  std::string_view text = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  std::optional<platform::Error> error;
  auto re = platform::RegularExpression::regularExpressionWithPattern(pattern, options, &error, 0.02);
  if (!re) {
    if (!error || error->code != platform::kRegularExpressionInvalidPatternError) __builtin_trap();
    return 0;
  }
  auto found = re->matchesInString(text);
  if (found.timedOut && !found.matches.empty()) __builtin_trap();
  const auto units = static_cast<std::size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).length());
  std::size_t end = 0;
  for (const auto& m : found.matches) {
    if (m.range.location < end || m.range.location + m.range.length > units) __builtin_trap();
    end = m.range.location + m.range.length;
  }
  return 0;
}
