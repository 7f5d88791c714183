// URLs as the platform gives them: parsing (generic syntax, garbage refused), file URLs,
// components with query items, and percent encoding.
//
// A URL keeps the text it was made from; the accessors read the pieces out of it. The
// scheme's letter case is kept as written (callers compare "zp<bundle id>" exactly).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {

class PropertyList;

// Which characters stay as they are when text is percent-encoded.
enum URLCharacterSet : int32_t {
  URLUnreservedAllowedCharacterSet = 0,  // ALPHA DIGIT - . _ ~ only (query values, form fields)
  URLQueryAllowedCharacterSet = 1,
  URLPathAllowedCharacterSet = 2,
  URLFragmentAllowedCharacterSet = 3,
  URLHostAllowedCharacterSet = 4,
  URLUserAllowedCharacterSet = 5,
  URLPasswordAllowedCharacterSet = 6,
};

// Encodes every byte outside the set (and every byte that is not ASCII) as %XX, upper case.
std::string stringByAddingPercentEncoding(std::string_view text, URLCharacterSet allowed);
// Encodes everything outside the unreserved set: the safe form for one query value.
std::string percentEncodeQueryValue(std::string_view text);
// Decodes %XX sequences. Nothing when a '%' is not followed by two hex digits or the
// result is not valid UTF-8. '+' is left as it is.
std::optional<std::string> stringByRemovingPercentEncoding(std::string_view text);

// Resource keys for URL::setResourceValueForKey / resourceValueForKey.
inline constexpr const char* NSURLIsExcludedFromBackupKey = "NSURLIsExcludedFromBackupKey";
inline constexpr const char* NSURLIsDirectoryKey = "NSURLIsDirectoryKey";
inline constexpr const char* NSURLIsRegularFileKey = "NSURLIsRegularFileKey";
inline constexpr const char* NSURLFileSizeKey = "NSURLFileSizeKey";
inline constexpr const char* NSURLFileProtectionKey = "NSURLFileProtectionKey";

class URL {
 public:
  // An empty relative URL; prefer the factories.
  URL() = default;

  // Nothing for empty text, text with spaces, control or non-ASCII bytes, a bad '%'
  // sequence, a bad scheme, or a port that is not a number up to 65535.
  static std::optional<URL> URLWithString(std::string_view text);
  // Resolves a reference against a base (RFC 3986 section 5).
  static std::optional<URL> URLWithStringRelativeToURL(std::string_view text, const URL& base);
  // "file://" + the absolute path, percent-encoded; a relative path is taken from the
  // current folder. A directory URL ends with "/".
  static URL fileURLWithPath(const std::string& path);
  static URL fileURLWithPath(const std::string& path, bool isDirectory);
  static URL fileURLWithPath(const std::filesystem::path& path) { return fileURLWithPath(path.string()); }

  const std::string& absoluteString() const { return text_; }
  std::string description() const { return text_; }

  // As written; empty for a relative reference.
  std::string scheme() const { return std::string(piece(scheme_)); }
  // Present when the URL has an authority ("//..."); may be empty ("zephra:///checkIn").
  std::optional<std::string> host() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  std::optional<int32_t> port() const { return port_; }
  // Percent-decoded path; "" when there is none. For a file URL, the file system path
  // (without a trailing "/" except for the root).
  std::string path() const;
  std::string percentEncodedPath() const { return std::string(piece(path_)); }
  // The raw query (without "?"), present when the URL has a "?".
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;
  // Everything after "scheme:".
  std::string resourceSpecifier() const;

  bool isFileURL() const;
  bool hasDirectoryPath() const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  std::vector<std::string> pathComponents() const;

  // Adds one path component, percent-encoded as a path; a '/' inside it separates folders.
  URL URLByAppendingPathComponent(std::string_view component) const;
  URL URLByAppendingPathComponent(std::string_view component, bool isDirectory) const;
  URL URLByDeletingLastPathComponent() const;
  URL URLByAppendingPathExtension(std::string_view ext) const;

  // File URLs only; implemented by the file manager. Supported keys: backup exclusion
  // (a boolean), file protection (a string). Fails with NSCocoaErrorDomain 4 (no such file)
  // or 518 (not a file URL).
  bool setResourceValueForKey(const PropertyList& value, std::string_view key, ErrorOut error = nullptr) const;
  // Supported keys: the constants above. Nothing with an error when the file is missing.
  std::optional<PropertyList> resourceValueForKey(std::string_view key, ErrorOut error = nullptr) const;

  bool operator==(const URL& o) const { return text_ == o.text_; }
  bool operator<(const URL& o) const { return text_ < o.text_; }

 private:
  struct Range {
    std::size_t begin = 0;
    std::size_t length = 0;
    bool present = false;
  };
  friend class URLComponents;
  bool parse();
  std::string_view piece(const Range& r) const {
    return r.present ? std::string_view(text_).substr(r.begin, r.length) : std::string_view();
  }

  std::string text_;
  Range scheme_, user_, password_, host_, path_, query_, fragment_, authority_;
  std::optional<int32_t> port_;
};

// One name and optional value of a query, decoded.
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  static URLQueryItem queryItemWithNameValue(std::string name, std::optional<std::string> value) {
    return URLQueryItem{std::move(name), std::move(value)};
  }
  bool operator==(const URLQueryItem& o) const = default;
};

// Builds and takes apart URLs piece by piece. Setters take decoded text and encode it;
// the "percentEncoded" setters take text already encoded.
class URLComponents {
 public:
  URLComponents() = default;
  static std::optional<URLComponents> componentsWithString(std::string_view text);
  static std::optional<URLComponents> componentsWithURL(const URL& url, bool resolvingAgainstBaseURL = false);

  const std::optional<std::string>& scheme() const { return scheme_; }
  void setScheme(std::optional<std::string> s) { scheme_ = std::move(s); }
  std::optional<std::string> user() const;
  void setUser(const std::optional<std::string>& s);
  std::optional<std::string> password() const;
  void setPassword(const std::optional<std::string>& s);
  std::optional<std::string> host() const;
  void setHost(const std::optional<std::string>& s);
  const std::optional<int32_t>& port() const { return port_; }
  void setPort(std::optional<int32_t> p) { port_ = p; }
  std::string path() const;
  void setPath(const std::string& s);
  std::optional<std::string> query() const;
  void setQuery(const std::optional<std::string>& s);
  std::optional<std::string> fragment() const;
  void setFragment(const std::optional<std::string>& s);

  const std::optional<std::string>& percentEncodedUser() const { return user_; }
  void setPercentEncodedUser(std::optional<std::string> s) { user_ = std::move(s); }
  const std::optional<std::string>& percentEncodedPassword() const { return password_; }
  void setPercentEncodedPassword(std::optional<std::string> s) { password_ = std::move(s); }
  const std::optional<std::string>& percentEncodedHost() const { return host_; }
  void setPercentEncodedHost(std::optional<std::string> s) { host_ = std::move(s); }
  const std::string& percentEncodedPath() const { return path_; }
  void setPercentEncodedPath(std::string s) { path_ = std::move(s); }
  const std::optional<std::string>& percentEncodedQuery() const { return query_; }
  void setPercentEncodedQuery(std::optional<std::string> s) { query_ = std::move(s); }
  const std::optional<std::string>& percentEncodedFragment() const { return fragment_; }
  void setPercentEncodedFragment(std::optional<std::string> s) { fragment_ = std::move(s); }

  // The query split at '&' and the first '=', in order, decoded ('+' stays '+'); an item
  // without '=' has no value. Nothing when there is no query.
  std::optional<std::vector<URLQueryItem>> queryItems() const;
  // Same split, pieces left encoded.
  std::optional<std::vector<URLQueryItem>> percentEncodedQueryItems() const;
  // Encodes names and values so that '&', '=', '+' and '#' inside them survive.
  void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

  std::string string() const;
  // Nothing when the pieces do not make a valid URL.
  std::optional<URL> url() const;

 private:
  std::optional<std::string> scheme_, user_, password_, host_, query_, fragment_;
  std::optional<int32_t> port_;
  std::string path_;
};

}  // namespace platform
