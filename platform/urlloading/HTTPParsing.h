// Readers of what an HTTP server sends: the response head as the transport receives it line
// by line, authentication challenges ("WWW-Authenticate", "Proxy-Authenticate") and the
// redirect target ("Location"). All of them take outside bytes: they are bounded, refuse
// garbage and never split a header line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"

namespace platform {

struct HTTPResponseHead {
  int statusCode = 0;
  std::string httpVersion;  // "HTTP/1.1"
  HTTPHeaderFields headers;
};

// Collects one response head from its lines (each with or without its CRLF). Fields of one
// name are joined with ", " in arrival order; a folded line continues the field before it;
// lines that are no field, and fields whose name or value the header rules refuse, are
// dropped. The head is complete at the first empty line; an informational (1xx) head is
// then thrown away and the next one is collected.
class HTTPResponseHeadParser {
 public:
  static constexpr std::size_t kMaxHeadBytes = 256 * 1024;
  static constexpr std::size_t kMaxFields = 512;

  // Feeds one line. Returns false when the head is malformed or too large: the response is
  // then unusable.
  bool addLine(std::string_view line);
  // The head, once an empty line ended a final (non-1xx) head.
  const std::optional<HTTPResponseHead>& head() const { return complete_; }
  void reset();

 private:
  bool statusSeen_ = false;
  HTTPResponseHead current_;
  std::vector<std::pair<std::string, std::string>> raw_;
  std::size_t bytes_ = 0;
  std::optional<HTTPResponseHead> complete_;
};

// Parses "HTTP/1.1 200 OK"; nothing unless it is HTTP/x.y followed by a three-digit status.
std::optional<std::pair<std::string, int>> parseHTTPStatusLine(std::string_view line);

struct HTTPAuthenticationChallenge {
  std::string scheme;                         // as sent ("Basic")
  std::optional<std::string> token68;         // a scheme's single token, if any
  std::map<std::string, std::string> params;  // names lower-cased, quoted values unescaped
  std::optional<std::string> realm() const;
};

// Every challenge of a WWW-Authenticate or Proxy-Authenticate value (RFC 7235), in order.
std::vector<HTTPAuthenticationChallenge> parseAuthenticateHeader(std::string_view value);
// The authentication method constant of a scheme (Basic, Digest, NTLM, Negotiate), or none.
std::optional<std::string> authenticationMethodForScheme(std::string_view scheme);

// The URL a "Location" value sends a request for `base` to: resolved against it, with the
// base's fragment when the value has none, and only when the result is http or https.
std::optional<URL> resolveRedirectLocation(std::string_view location, const URL& base);

}  // namespace platform
