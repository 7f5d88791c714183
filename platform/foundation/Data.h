// A byte buffer, the unit in which the platform passes bytes around.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Data = std::vector<std::uint8_t>;

inline Data dataFromString(std::string_view s) { return Data(s.begin(), s.end()); }
inline std::string stringFromData(const Data& d) { return std::string(d.begin(), d.end()); }

// Overwrites the buffer's bytes in a way the optimiser may not remove, then empties it.
void secureWipe(Data& d) noexcept;
void secureWipe(void* p, std::size_t n) noexcept;

}  // namespace platform
