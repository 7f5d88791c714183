// A failure that a caller can handle: a domain, a code and a small dictionary of details.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;

  Error() = default;
  Error(std::string d, std::int64_t c, std::map<std::string, std::string> info = {})
      : domain(std::move(d)), code(c), userInfo(std::move(info)) {}

  // "Error Domain=<domain> Code=<code> ..." as the platform prints an error.
  std::string description() const;
  std::string localizedDescription() const;

  bool operator==(const Error& o) const { return domain == o.domain && code == o.code; }
};

// An out-parameter that a caller may leave out, as the platform's "error:" arguments.
using ErrorOut = std::optional<Error>*;

inline void setError(ErrorOut out, Error e) {
  if (out != nullptr) *out = std::move(e);
}

}  // namespace platform
