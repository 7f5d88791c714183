// Unicode normalization of UTF-8 text, as the platform's string class offers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The canonical decomposition (NFD) of UTF-8 text. Nothing when the bytes are not valid UTF-8.
std::optional<std::string> decomposedStringWithCanonicalMapping(std::string_view utf8);

// The canonical composition (NFC) of UTF-8 text. Nothing when the bytes are not valid UTF-8.
std::optional<std::string> precomposedStringWithCanonicalMapping(std::string_view utf8);

}  // namespace platform
