// Response heads, authentication challenges and redirect targets.
#include "platform/urlloading/HTTPParsing.h"

#include <algorithm>
#include <cctype>

#include "platform/urlloading/URLAuthentication.h"

namespace platform {
namespace {

// Turns raw server text into values the loader can use: a response head fed line by line, a list
// of authentication challenges, and the URL a redirect leads to. The head parser keeps state
// between calls: it waits for a status line, gathers raw fields, and at the empty line trims and
// joins them into the finished head, or starts over after an interim one. The other readers are
// free functions that keep nothing between calls. Input that cannot be used comes back as false,
// as nothing, or as a shorter result.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is defined for unsigned char values and EOF, so the lambda takes unsigned char; a
  // negative char from raw UTF-8 would be undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::string, int>> parseHTTPStatusLine(std::string_view line) {
  // Twelve characters is the shortest line accepted: 8 for "HTTP/1.1", a space and 3 digits. This
  // check also keeps the fixed indexes below in range.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return std::nullopt;
  if (!std::isdigit(static_cast<unsigned char>(line[5])) || line[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
    return std::nullopt;
  }
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  // Only a space or the end may follow the code, so "HTTP/1.1 2000 OK" is refused instead of being
  // read as 200, while a bare "HTTP/1.1 200" passes.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (code < 100) return std::nullopt;
  return std::make_pair(std::string(line.substr(0, 8)), code);
}

void HTTPResponseHeadParser::reset() {
  statusSeen_ = false;
  current_ = HTTPResponseHead();
  raw_.clear();
  bytes_ = 0;
  complete_.reset();
}

bool HTTPResponseHeadParser::addLine(std::string_view line) {
  if (complete_) return true;  // a head is already complete; further lines are the body's business
  // Counted with the line ending and before any other check, so lines that are dropped later use
  // up the limit too.
  bytes_ += line.size();
  if (bytes_ > kMaxHeadBytes) return false;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!statusSeen_) {
    if (line.empty()) return true;  // stray blank lines before a status line are tolerated
    auto status = parseHTTPStatusLine(line);
    if (!status) return false;
    current_.httpVersion = status->first;
    current_.statusCode = status->second;
    statusSeen_ = true;
    return true;
  }
  if (line.empty()) {
    if (current_.statusCode < 200) {
      // An interim response: the final one follows.
      std::size_t used = bytes_;
      // reset() also zeroes bytes_, so the count is put back: interim heads sent without end still
      // run into kMaxHeadBytes.
      reset();
      bytes_ = used;
      return true;
    }
    // Values stay untrimmed until here because a folded line could still extend the last one.
    for (auto& [name, value] : raw_) {
      std::string v(trimOWS(value));
      if (current_.headers.contains(name)) {
        current_.headers.addValue(name, v);
      } else {
        current_.headers.setValue(name, v);
      }
    }
    complete_ = std::move(current_);
    return true;
  }
  // Tested before the search for a colon, because a continuation such as "  a:b" would otherwise
  // be taken for a field of its own.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!raw_.empty()) {
      raw_.back().second += " ";
      raw_.back().second += trimOWS(line);
    }
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  std::string_view name = line.substr(0, colon);
  if (!isValidHTTPHeaderName(name) || !isValidHTTPHeaderText(line)) return true;
  // Counts field lines before they are joined: 512 lines of one name fill the limit, and the next
  // field fails the whole head.
  if (raw_.size() >= kMaxFields) return false;
  raw_.emplace_back(std::string(name), std::string(line.substr(colon + 1)));
  return true;
}

std::optional<std::string> HTTPAuthenticationChallenge::realm() const {
  auto it = params.find("realm");
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// A cursor walks the value once; each outer round reads a scheme, the inner loop its token or
// params. A comma can separate params or challenges: in "Digest realm="x", Basic realm="y"" the
// word after it is followed by "r", not "=", so a new challenge starts there.
std::vector<HTTPAuthenticationChallenge> parseAuthenticateHeader(std::string_view v) {
  std::vector<HTTPAuthenticationChallenge> out;
  std::size_t i = 0;
  const std::size_t n = v.size();
  auto skipWS = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&]() -> std::string {
    std::size_t s = i;
    while (i < n && isTokenChar(v[i])) ++i;
    return std::string(v.substr(s, i - s));
  };
  // A quoted string starting at i (on the quote); nothing when it does not end.
  auto quoted = [&]() -> std::optional<std::string> {
    std::string s;
    ++i;
    while (i < n) {
      char c = v[i++];
      if (c == '"') return s;
      // A backslash makes the next character literal, so an escaped quote is stored and does not
      // end the string.
      if (c == '\\' && i < n) c = v[i++];
      s.push_back(c);
    }
    return std::nullopt;
  };
  while (i < n && out.size() < 64) {
    skipWS();
    if (i < n && v[i] == ',') {
      ++i;
      continue;
    }
    std::string scheme = token();
    if (scheme.empty()) {
      // Not a challenge here: skip to the next comma.
      while (i < n && v[i] != ',') ++i;
      continue;
    }
    HTTPAuthenticationChallenge ch;
    ch.scheme = scheme;
    bool any = false;
    for (;;) {
      skipWS();
      if (i >= n) break;
      if (v[i] == ',') {
        // Either the next param of this challenge or the next challenge: look ahead for
        // "token =" (a param) against "token" alone or "token token" (a new challenge).
        std::size_t save = i;
        ++i;
        skipWS();
        std::size_t nameStart = i;
        std::string name = token();
        skipWS();
        // While `any` is false the scheme has no token or param yet, and a comma then ends the
        // challenge whatever follows it.
        if (!name.empty() && i < n && v[i] == '=' && (i + 1 >= n || v[i + 1] != '=') && any) {
          i = nameStart;
        } else {
          // Back on the comma, which the outer loop skips before it reads the next scheme.
          i = save;
          break;
        }
      }
      std::size_t start = i;
      std::string name = token();
      skipWS();
      if (name.empty()) {
        while (i < n && v[i] != ',') ++i;
        continue;
      }
      if (i < n && v[i] == '=') {
        // token68 ends in '=' padding; a param has a value after '='.
        std::size_t eq = i;
        while (i < n && v[i] == '=') ++i;
        skipWS();
        // In "YIIabc==" two "=" follow the name, so the whole is a token68. A single "=" counts as
        // padding just when the value ends or a comma comes next; in "realm=x" the x makes it a
        // param.
        bool padding = (i - eq > 1) || i >= n || v[i] == ',';
        if (!any && padding && !ch.token68) {
          ch.token68 = std::string(v.substr(start, eq - start)) + std::string(v.substr(eq, i - eq));
          while (!ch.token68->empty() && (ch.token68->back() == ' ' || ch.token68->back() == '\t')) ch.token68->pop_back();
          any = true;
          continue;
        }
        std::string value;
        if (i < n && v[i] == '"') {
          auto q = quoted();
          if (!q) {
            // An unclosed quote uses up the rest of the value, but the challenge is still
            // returned, without this param.
            i = n;
            break;
          }
          value = *q;
        } else {
          value = token();
        }
        // emplace keeps the first of two params with the same name. Past 32 stored params, further
        // ones are read but not kept.
        if (ch.params.size() < 32) ch.params.emplace(lower(name), value);
        any = true;
      } else if (!any) {
        ch.token68 = name;
        any = true;
      } else {
        // "Basic realm=x Digest ..." without a comma is malformed; stop this challenge.
        i = start;
        break;
      }
    }
    out.push_back(std::move(ch));
  }
  return out;
}

std::optional<std::string> authenticationMethodForScheme(std::string_view scheme) {
  std::string s = lower(scheme);
  if (s == "basic") return NSURLAuthenticationMethodHTTPBasic;
  if (s == "digest") return NSURLAuthenticationMethodHTTPDigest;
  if (s == "ntlm") return NSURLAuthenticationMethodNTLM;
  if (s == "negotiate") return NSURLAuthenticationMethodNegotiate;
  return std::nullopt;
}

std::optional<URL> resolveRedirectLocation(std::string_view location, const URL& base) {
  std::string_view loc = trimOWS(location);
  if (loc.empty() || loc.size() > 8192) return std::nullopt;
  auto resolved = URL::URLWithStringRelativeToURL(loc, base);
  if (!resolved) {
    // Servers send spaces and raw UTF-8 in Location; send them on encoded.
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    for (char c : loc) {
      auto u = static_cast<unsigned char>(c);
      // "%" is left alone, so escapes already present are not encoded twice. "/a b" becomes
      // "/a%20b".
      if (u <= 0x20 || u >= 0x7f) {
        encoded += '%';
        encoded += hex[u >> 4];
        encoded += hex[u & 15];
      } else {
        encoded += c;
      }
    }
    resolved = URL::URLWithStringRelativeToURL(encoded, base);
  }
  if (!resolved) return std::nullopt;
  std::string scheme = lower(resolved->scheme());
  // Checked after resolution, so a relative location passes through the scheme of its base.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!resolved->host() || resolved->host()->empty()) return std::nullopt;
  if (!resolved->fragment() && base.fragment()) {
    // If the joined string does not parse, the target is returned without the fragment.
    if (auto withFragment = URL::URLWithString(resolved->absoluteString() + "#" + *base.fragment())) return withFragment;
  }
  return resolved;
}

}  // namespace platform
