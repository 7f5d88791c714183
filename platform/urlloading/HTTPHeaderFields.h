// HTTP header fields as requests and responses hold them: an ordered list of (name, value)
// pairs in which a name appears once. Lookup and replacement ignore letter case; a name keeps
// the spelling it was last set with, and its place in the list.
//
// Names and values that carry CR, LF or NUL are refused: a header line built from outside text
// (a policy header, a referer) must never split a request or a response into two.
//
// description() never shows the values of the fields that carry credentials ("Cookie",
// "Set-Cookie", "Authorization", "Proxy-Authorization"), since descriptions reach log lines.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Whether text may stand in a header line: no CR, LF or NUL.
bool isValidHTTPHeaderText(std::string_view text);
// A header name must also be a non-empty token without blanks or ':'.
bool isValidHTTPHeaderName(std::string_view name);
// True for the fields whose values are secrets.
bool isCredentialHTTPHeaderName(std::string_view name);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  // Fields with a bad name or value are left out, as setValue would.
  HTTPHeaderFields(std::initializer_list<Field> fields);

  // The value of the field, letter case of the name ignored.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }
  // Sets or replaces; false, and nothing changes, when the name or the value is refused.
  bool setValue(std::string_view name, std::string_view value);
  // Appends ", value" to an existing field, or sets it.
  bool addValue(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Lays every field of `other` over these: a field of the same name is replaced.
  void merge(const HTTPHeaderFields& other);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // "{ Name: value, ... }" with the credential values shown as "<redacted>".
  std::string description() const;

  // Same fields, same values; names compared without letter case, order ignored.
  bool operator==(const HTTPHeaderFields& o) const;

 private:
  std::vector<Field>::iterator find(std::string_view name);
  std::vector<Field>::const_iterator find(std::string_view name) const;
  std::vector<Field> fields_;
};

}  // namespace platform
