// Lower-case hexadecimal dumps of byte buffers.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"

namespace zephra {

// Two lower-case digits per byte, high nibble first; empty data gives no string.
std::optional<std::string> nvzpHex(const platform::Data& data);

}  // namespace zephra
