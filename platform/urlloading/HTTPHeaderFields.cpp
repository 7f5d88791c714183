// Header fields with case-insensitive names.
#include "platform/urlloading/HTTPHeaderFields.h"

#include <algorithm>
#include <cctype>

namespace platform {

// Holds header fields in a vector and finds them by a linear, case-blind search. Text is checked
// before it is written: setValue and addValue both run the name and value checks first, and the
// list constructor and merge go through setValue. Because these writers look a name up before
// appending, a name occurs at most once, and remove and the comparison rely on that.
bool isValidHTTPHeaderText(std::string_view text) {
  // The length 3 is needed to search for NUL as well; without it the view would end before that
  // character.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isValidHTTPHeaderName(std::string_view name) {
  if (name.empty() || !isValidHTTPHeaderText(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Leaves 0x21 to 0x7e without the colon, so blanks, DEL and non-ASCII bytes are refused.
    return u <= 0x20 || u >= 0x7f || c == ':';
  });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes must be compared first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isCredentialHTTPHeaderName(std::string_view name) {
  for (const char* n : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
    if (equalsIgnoringCase(name, n)) return true;
  }
  return false;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  // With {"A", "1"}, {"a", "2"} one field remains, spelled "a" with the value "2".
  for (const auto& [n, v] : fields) setValue(n, v);
}

std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::find(std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  auto it = find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

bool HTTPHeaderFields::setValue(std::string_view name, std::string_view value) {
  if (!isValidHTTPHeaderName(name) || !isValidHTTPHeaderText(value)) return false;
  if (auto it = find(name); it != fields_.end()) {
    *it = Field(std::string(name), std::string(value));
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

bool HTTPHeaderFields::addValue(std::string_view name, std::string_view value) {
  if (!isValidHTTPHeaderName(name) || !isValidHTTPHeaderText(value)) return false;
  // The first spelling stays: adding "accept: y" to "Accept: x" gives "Accept: x, y".
  if (auto it = find(name); it != fields_.end()) {
    it->second += ", ";
    it->second += value;
    return true;
  }
  fields_.emplace_back(std::string(name), std::string(value));
  return true;
}

void HTTPHeaderFields::remove(std::string_view name) {
  if (auto it = find(name); it != fields_.end()) fields_.erase(it);
}

void HTTPHeaderFields::merge(const HTTPHeaderFields& other) {
  for (const auto& [n, v] : other.fields_) setValue(n, v);
}

std::string HTTPHeaderFields::description() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [n, v] : fields_) {
    s += first ? " " : ", ";
    first = false;
    s += n + ": " + (isCredentialHTTPHeaderName(n) ? std::string("<redacted>") : v);
  }
  s += first ? "}" : " }";
  return s;
}

bool HTTPHeaderFields::operator==(const HTTPHeaderFields& o) const {
  if (fields_.size() != o.fields_.size()) return false;
  // One direction is enough: names are unique and the sizes are equal, so if each field here has
  // its match in o, o has none left over.
  return std::all_of(fields_.begin(), fields_.end(), [&](const Field& f) {
    auto v = o.value(f.first);
    return v && *v == f.second;
  });
}

}  // namespace platform
