// Base64 for byte buffers: standard alphabet and padding on the way out, and a lenient decoder
// that skips anything outside the alphabet on the way in.
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace zephra {

using platform::Data;

// Standard Base64 ("=" padding, no line breaks); empty data gives an empty string.
std::string nvzpBase64Encode(const Data& data);

// Decodes the alphabet characters of `string` in groups of four, skipping every other character
// wherever it stands; a final group of three gives 2 bytes, of two 1 byte, of one nothing. A
// string with any non-ASCII byte gives empty data. Never fails: the result may be empty.
Data nvzpDataFromBase64String(std::string_view string);
// A missing string (null) gives empty data.
Data nvzpDataFromBase64String(const std::string* string);

}  // namespace zephra
