// URL parsing (RFC 3986 generic syntax), building, resolution and percent encoding.
#include "platform/foundation/URL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

// Plain ASCII range tests that don't depend on the locale and accept negative char values, which
// std::isalpha does not. Bytes of a multi-byte character fail these tests and so get
// percent-encoded.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked isHex(c) first; another character falls through to the last line
// and gives a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The characters each set keeps in addition to the unreserved ones that encode() already passes.
// '%' is in none of them, so a literal percent sign becomes %25. A character that would end the
// piece is left out too: '?' for paths, '#' for queries, ':' and '@' for users.
const char* extraAllowed(URLCharacterSet set) {
  switch (set) {
    case URLUnreservedAllowedCharacterSet: return "";
    case URLQueryAllowedCharacterSet: return "!$&'()*+,/:;=?@";
    case URLPathAllowedCharacterSet: return "!$&'()*+,/:=@";
    case URLFragmentAllowedCharacterSet: return "!$&'()*+,/:;=?@";
    case URLHostAllowedCharacterSet: return "!$&'()*+,:;=[]";
    case URLUserAllowedCharacterSet: return "!$&'()*+,;=";
    case URLPasswordAllowedCharacterSet: return "!$&'()*+,;=";
  }
  return "";
}

std::string encode(std::string_view text, const char* extra) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The NUL test has to come first, because strchr also matches the terminator of extra and
    // would let a zero byte through unencoded.
    if (isUnreserved(c) || (c != '\0' && std::strchr(extra, c) != nullptr)) {
      out += c;
    } else {
      // char may be signed; without the cast a byte above 0x7F would give a negative index into
      // hex. Byte 0xC3 gives indexes 12 and 3, so "%C3".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// Decodes each sequence to a code point so that it can reject more than malformed bytes. n is the
// number of continuation bytes that must follow the lead byte. For E2 82 AC, n is 2 and cp goes
// 0x2, 0x82, 0x20AC.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and UTF-16 surrogates. C0 AF, for example,
    // decodes to 0x2F, which fits in one byte, so it is not a valid spelling of '/'.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Characters that may appear anywhere in a URL's text (before checking where).
bool allowedInURL(char c) {
  return isUnreserved(c) || std::strchr(":/?#[]@!$&'()*+,;=%", c) != nullptr;
}

// Moves the path segment by segment from in to out, and lets ".." take the last segment back off
// out. With "/a/b/../c", out grows to "/a/b", then "/../c" cuts it to "/a" and leaves "/c", giving
// "/a/c". Each turn shortens in or turns it into "/", which the next turn consumes, so the loop
// ends.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Drops the last segment together with its slash. When out is already empty nothing is
      // removed, so "/../x" stays at the root and becomes "/x".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search skips a leading slash, so that slash moves along with the segment after it,
      // while the next slash stays in in to start the following turn.
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A missing or unreadable
// path gives false.
bool isDirectoryOnDisk(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Prefixes the current folder without resolving "." or ".." or touching the target. If the current
// folder can't be read, "/" is used, so the result still starts with a slash.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  if (path.empty()) return cwd;
  // The current folder ends with a slash only when it is the root; the test avoids "//name" there.
  return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

}  // namespace

std::string stringByAddingPercentEncoding(std::string_view text, URLCharacterSet allowed) {
  return encode(text, extraAllowed(allowed));
}

std::string percentEncodeQueryValue(std::string_view text) { return encode(text, ""); }

std::optional<std::string> stringByRemovingPercentEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      // For "%4A" this is 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Checked on the whole result, since one character may be spread over several escapes: "%C3%A9"
  // is fine, "%C3" alone is not.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

// ---- URL ----

bool URL::parse() {
  // Fills the ranges with offsets into text_ rather than views, so they stay right when the URL is
  // copied or moved. The pieces are cut from both ends: scheme first, then fragment, then query,
  // then authority, and what remains is the path. On failure some ranges may already be set, so
  // the object must be thrown away.
  const std::string& s = text_;
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!allowedInURL(c)) return false;
    // Guarantees that each '%' in a parsed URL starts a complete escape. Decoding a piece can
    // still fail later when the bytes are not UTF-8.
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  std::size_t pos = 0;
  // Scheme: the text before the first ':' when that comes before any '/', '?' or '#'.
  std::size_t colon = s.find(':');
  std::size_t delim = s.find_first_of("/?#");
  // "a/b:c" has its colon after a slash and so no scheme, whereas "localhost:80" is read as scheme
  // "localhost" with path "80".
  if (colon != std::string::npos && (delim == std::string::npos || colon < delim)) {
    if (colon == 0 || !isAlpha(s[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = s[i];
      if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    scheme_ = {0, colon, true};
    pos = colon + 1;
  }
  // The fragment is found before the query because it may itself contain '?': "a#b?c" has fragment
  // "b?c" and no query.
  std::size_t hashAt = s.find('#', pos);
  if (hashAt != std::string::npos) {
    if (s.find('#', hashAt + 1) != std::string::npos) return false;
    fragment_ = {hashAt + 1, s.size() - hashAt - 1, true};
  }
  std::size_t end = hashAt == std::string::npos ? s.size() : hashAt;
  std::size_t q = s.find('?', pos);
  if (q != std::string::npos && q < end) {
    query_ = {q + 1, end - q - 1, true};
    end = q;
  }
  if (s.compare(pos, 2, "//") == 0 && pos + 2 <= end) {
    std::size_t aStart = pos + 2;
    std::size_t aEnd = s.find('/', aStart);
    if (aEnd == std::string::npos || aEnd > end) aEnd = end;
    authority_ = {aStart, aEnd - aStart, true};
    std::string_view auth(s.data() + aStart, aEnd - aStart);
    std::size_t hostStart = aStart;
    // The last '@' ends the user info; an earlier one is then found inside ui and the URL is
    // refused.
    std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view ui = auth.substr(0, at);
      if (ui.find_first_of("[]@") != std::string_view::npos) return false;
      std::size_t c2 = ui.find(':');
      if (c2 == std::string_view::npos) {
        user_ = {aStart, at, true};
      } else {
        user_ = {aStart, c2, true};
        // c2 and at count from the start of the authority, hence the added aStart. For "u:p@h", c2
        // is 1 and at is 3, so the password starts at aStart + 2 and has length 1.
        password_ = {aStart + c2 + 1, at - c2 - 1, true};
      }
      hostStart = aStart + at + 1;
    }
    std::string_view hp(s.data() + hostStart, aEnd - hostStart);
    std::size_t hostLen;
    // A bracketed address contains colons of its own, so the port separator is looked for only
    // after the closing bracket.
    if (!hp.empty() && hp[0] == '[') {
      std::size_t close = hp.find(']');
      if (close == std::string_view::npos) return false;
      for (std::size_t i = 1; i < close; ++i) {
        char c = hp[i];
        if (!(isHex(c) || c == ':' || c == '.' || c == 'v' || c == 'V')) return false;
      }
      // The stored range includes both brackets; host() and componentsWithURL() strip them.
      hostLen = close + 1;
      if (hostLen < hp.size() && hp[hostLen] != ':') return false;
    } else {
      if (hp.find_first_of("[]") != std::string_view::npos) return false;
      std::size_t c3 = hp.find(':');
      hostLen = c3 == std::string_view::npos ? hp.size() : c3;
    }
    host_ = {hostStart, hostLen, true};
    if (hostLen < hp.size()) {
      std::string_view portText = hp.substr(hostLen + 1);
      // A colon with nothing after it is accepted and leaves port_ unset.
      if (!portText.empty()) {
        // Five digits at most keeps the sum below far from overflowing; the largest, 99999, is
        // caught by the range check after the loop.
        if (portText.size() > 5) return false;
        int32_t port = 0;
        for (char c : portText) {
          if (!isDigit(c)) return false;
          port = port * 10 + (c - '0');
        }
        if (port > 65535) return false;
        port_ = port;
      }
    }
    pos = aEnd;
  } else if (!scheme_.present) {
    // A relative reference's first segment cannot hold a ':'.
    std::size_t firstSlash = s.find('/', pos);
    std::size_t segEnd = std::min(firstSlash == std::string::npos ? end : firstSlash, end);
    if (s.substr(pos, segEnd - pos).find(':') != std::string::npos) return false;
  }
  // Marked present even when its length is zero. Without an authority, everything after the scheme
  // up to '?' or '#' lands here, as "a@b" does in "mailto:a@b".
  path_ = {pos, end - pos, true};
  std::string_view pathView(s.data() + pos, end - pos);
  if (pathView.find_first_of("[]") != std::string_view::npos) return false;
  if (query_.present && piece(query_).find_first_of("[]") != std::string_view::npos) return false;
  return true;
}

std::optional<URL> URL::URLWithString(std::string_view text) {
  URL u;
  u.text_ = std::string(text);
  if (!u.parse()) return std::nullopt;
  return u;
}

std::optional<URL> URL::URLWithStringRelativeToURL(std::string_view text, const URL& base) {
  auto ref = URLWithString(text);
  if (!ref) return std::nullopt;
  // A reference with its own scheme ignores the base and is returned as written, dot segments
  // included.
  if (ref->scheme_.present) return ref;
  URLComponents out;
  out.setScheme(base.scheme());
  std::string refPath = ref->percentEncodedPath();
  if (ref->authority_.present) {
    // A reference such as "//h/x" takes only the scheme from the base.
    return URLWithString(base.scheme() + ":" + ref->text_);
  }
  if (base.authority_.present) {
    out.setPercentEncodedUser(base.user_.present ? std::optional<std::string>(std::string(base.piece(base.user_))) : std::nullopt);
    out.setPercentEncodedPassword(base.password_.present ? std::optional<std::string>(std::string(base.piece(base.password_))) : std::nullopt);
    out.setPercentEncodedHost(std::string(base.piece(base.host_)));
    out.setPort(base.port_);
  }
  std::optional<std::string> query = ref->query();
  if (refPath.empty()) {
    out.setPercentEncodedPath(base.percentEncodedPath());
    if (!ref->query_.present) query = base.query();
  } else if (refPath[0] == '/') {
    out.setPercentEncodedPath(removeDotSegments(refPath));
  } else {
    std::string bp = base.percentEncodedPath();
    std::string merged;
    if (base.authority_.present && bp.empty()) {
      merged = "/" + refPath;
    } else {
      auto slash = bp.rfind('/');
      // The reference replaces everything after the base's last slash: "g" against "/b/c/d" gives
      // "/b/c/g".
      merged = (slash == std::string::npos ? "" : bp.substr(0, slash + 1)) + refPath;
    }
    out.setPercentEncodedPath(removeDotSegments(merged));
  }
  out.setPercentEncodedQuery(query);
  // The base's fragment is not inherited, even when the reference is otherwise empty.
  out.setPercentEncodedFragment(ref->fragment());
  return out.url();
}

URL URL::fileURLWithPath(const std::string& path) {
  std::string abs = absolutePath(path);
  // Looks at the disk to decide on the trailing slash, so the result depends on whether the folder
  // exists at this moment. Use the overload with isDirectory to avoid that.
  return fileURLWithPath(abs, isDirectoryOnDisk(abs));
}

URL URL::fileURLWithPath(const std::string& path, bool isDirectory) {
  std::string abs = absolutePath(path);
  if (isDirectory && (abs.empty() || abs.back() != '/')) abs += '/';
  URL u;
  // Encoding turns '?', '#', '%' and spaces in file names into escapes; left raw, the first two
  // would cut the path short when parsed. The path is absolute, so the host is present but empty.
  u.text_ = "file://" + encode(abs, extraAllowed(URLPathAllowedCharacterSet));
  u.parse();
  return u;
}

std::optional<std::string> URL::host() const {
  if (!host_.present) return std::nullopt;
  std::string_view h = piece(host_);
  // parse() accepts a leading bracket only with its closing one as the last character of the host,
  // so cutting one character at each end is right.
  if (!h.empty() && h[0] == '[') h = h.substr(1, h.size() - 2);
  auto d = stringByRemovingPercentEncoding(h);
  // When the escapes don't decode to UTF-8 the raw text is returned instead, so a present host is
  // not reported as absent. The other decoding accessors do the same.
  return d ? *d : std::string(h);
}

std::optional<std::string> URL::user() const {
  if (!user_.present) return std::nullopt;
  auto d = stringByRemovingPercentEncoding(piece(user_));
  return d ? *d : std::string(piece(user_));
}

std::optional<std::string> URL::password() const {
  if (!password_.present) return std::nullopt;
  auto d = stringByRemovingPercentEncoding(piece(password_));
  return d ? *d : std::string(piece(password_));
}

std::string URL::path() const {
  std::string_view raw = piece(path_);
  auto d = stringByRemovingPercentEncoding(raw);
  std::string p = d ? *d : std::string(raw);
  // Other schemes keep the trailing slash. hasDirectoryPath() reads the raw path and so still sees
  // it for file URLs.
  if (isFileURL() && p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::optional<std::string> URL::query() const {
  if (!query_.present) return std::nullopt;
  return std::string(piece(query_));
}

std::optional<std::string> URL::fragment() const {
  if (!fragment_.present) return std::nullopt;
  return std::string(piece(fragment_));
}

std::string URL::resourceSpecifier() const {
  if (!scheme_.present) return text_;
  return text_.substr(scheme_.length + 1);
}

bool URL::isFileURL() const {
  std::string_view s = piece(scheme_);
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // The scheme keeps its letter case as written, so "FILE:" has to be matched here without
    // regard to case.
    if (std::tolower(static_cast<unsigned char>(s[i])) != "file"[i]) return false;
  }
  return true;
}

bool URL::hasDirectoryPath() const {
  std::string_view p = piece(path_);
  return !p.empty() && p.back() == '/';
}

// Splits the decoded path. A leading slash becomes a component of its own and empty segments are
// skipped: "/a//b/" gives "/", "a", "b".
std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> out;
  std::string p = path();
  if (p.empty()) return out;
  if (p[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string URL::lastPathComponent() const {
  auto parts = pathComponents();
  return parts.empty() ? std::string() : parts.back();
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives "", while "a.tar.gz"
  // gives "gz".
  if (dot == std::string::npos || dot == 0 || last == "/") return "";
  return last.substr(dot + 1);
}

// Only file URLs are looked up on disk, to add a trailing slash when the result is an existing
// folder.
URL URL::URLByAppendingPathComponent(std::string_view component) const {
  bool dir = false;
  if (isFileURL()) {
    std::string p = path();
    dir = isDirectoryOnDisk(p + (p.empty() || p.back() == '/' ? "" : "/") + std::string(component));
  }
  return URLByAppendingPathComponent(component, dir);
}

URL URL::URLByAppendingPathComponent(std::string_view component, bool isDirectory) const {
  auto c = URLComponents::componentsWithURL(*this);
  if (!c) return *this;
  std::string p = c->percentEncodedPath();
  if (p.empty() || p.back() != '/') p += '/';
  std::string_view comp = component;
  while (!comp.empty() && comp.front() == '/') comp.remove_prefix(1);
  p += encode(comp, extraAllowed(URLPathAllowedCharacterSet));
  if (isDirectory && p.back() != '/') p += '/';
  c->setPercentEncodedPath(p);
  auto u = c->url();
  return u ? *u : *this;
}

URL URL::URLByDeletingLastPathComponent() const {
  auto c = URLComponents::componentsWithURL(*this);
  if (!c) return *this;
  std::string p = c->percentEncodedPath();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    p = "../";
  } else {
    // The slash before the removed component stays, so both "/a/b" and "/a/b/" give "/a/", and the
    // root remains "/".
    p = p.substr(0, slash + 1);
  }
  c->setPercentEncodedPath(p);
  c->setPercentEncodedQuery(std::nullopt);
  c->setPercentEncodedFragment(std::nullopt);
  auto u = c->url();
  return u ? *u : *this;
}

URL URL::URLByAppendingPathExtension(std::string_view ext) const {
  auto c = URLComponents::componentsWithURL(*this);
  if (!c) return *this;
  std::string p = c->percentEncodedPath();
  bool dir = !p.empty() && p.back() == '/';
  // The trailing slash is set aside so that the extension joins the name: "/a/" with "txt" becomes
  // "/a.txt/".
  if (dir) p.pop_back();
  p += "." + encode(ext, extraAllowed(URLPathAllowedCharacterSet));
  if (dir) p += '/';
  c->setPercentEncodedPath(p);
  auto u = c->url();
  return u ? *u : *this;
}

// ---- URLComponents ----

std::optional<URLComponents> URLComponents::componentsWithString(std::string_view text) {
  auto u = URL::URLWithString(text);
  if (!u) return std::nullopt;
  return componentsWithURL(*u);
}

std::optional<URLComponents> URLComponents::componentsWithURL(const URL& url, bool) {
  URLComponents c;
  auto opt = [&](const URL::Range& r) -> std::optional<std::string> {
    if (!r.present) return std::nullopt;
    return std::string(url.piece(r));
  };
  c.scheme_ = opt(url.scheme_);
  c.user_ = opt(url.user_);
  c.password_ = opt(url.password_);
  c.host_ = opt(url.host_);
  // The host is held here without brackets; string() puts them back when it finds a colon in it.
  if (c.host_ && !c.host_->empty() && (*c.host_)[0] == '[') *c.host_ = c.host_->substr(1, c.host_->size() - 2);
  c.port_ = url.port_;
  c.path_ = std::string(url.piece(url.path_));
  c.query_ = opt(url.query_);
  c.fragment_ = opt(url.fragment_);
  return c;
}

// Decodes a stored piece, falling back to the encoded text when decoding fails. The result is
// empty only when the input is, which is why path() and queryItems() may dereference it directly.
static std::optional<std::string> decodedOr(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto d = stringByRemovingPercentEncoding(*s);
  return d ? *d : *s;
}

std::optional<std::string> URLComponents::user() const { return decodedOr(user_); }
std::optional<std::string> URLComponents::password() const { return decodedOr(password_); }
std::optional<std::string> URLComponents::host() const { return decodedOr(host_); }
std::optional<std::string> URLComponents::query() const { return decodedOr(query_); }
std::optional<std::string> URLComponents::fragment() const { return decodedOr(fragment_); }
std::string URLComponents::path() const { return *decodedOr(path_); }

// Expects decoded text. Text that is already encoded would be encoded twice, "%20" becoming
// "%2520"; use the percentEncoded setter for that.
void URLComponents::setUser(const std::optional<std::string>& s) {
  user_ = s ? std::optional<std::string>(encode(*s, extraAllowed(URLUserAllowedCharacterSet))) : std::nullopt;
}
void URLComponents::setPassword(const std::optional<std::string>& s) {
  password_ = s ? std::optional<std::string>(encode(*s, extraAllowed(URLPasswordAllowedCharacterSet))) : std::nullopt;
}
void URLComponents::setHost(const std::optional<std::string>& s) {
  host_ = s ? std::optional<std::string>(encode(*s, extraAllowed(URLHostAllowedCharacterSet))) : std::nullopt;
}
void URLComponents::setPath(const std::string& s) { path_ = encode(s, extraAllowed(URLPathAllowedCharacterSet)); }
// '&' and '=' are left alone, so this takes a whole query. To carry those characters inside a name
// or value, use setQueryItems().
void URLComponents::setQuery(const std::optional<std::string>& s) {
  query_ = s ? std::optional<std::string>(encode(*s, extraAllowed(URLQueryAllowedCharacterSet))) : std::nullopt;
}
void URLComponents::setFragment(const std::optional<std::string>& s) {
  fragment_ = s ? std::optional<std::string>(encode(*s, extraAllowed(URLFragmentAllowedCharacterSet))) : std::nullopt;
}

std::optional<std::vector<URLQueryItem>> URLComponents::percentEncodedQueryItems() const {
  if (!query_) return std::nullopt;
  std::vector<URLQueryItem> items;
  // An empty query gives an empty list; without this return the loop would produce one item with
  // an empty name.
  if (query_->empty()) return items;
  std::size_t i = 0;
  for (;;) {
    std::size_t amp = query_->find('&', i);
    std::string piece = query_->substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      items.push_back({piece, std::nullopt});
    } else {
      // Only the first '=' splits: "a=b=c" has value "b=c". "a=" has an empty value, unlike "a",
      // which has none.
      items.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
    }
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return items;
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
  auto raw = percentEncodedQueryItems();
  if (!raw) return std::nullopt;
  for (auto& item : *raw) {
    // Decoding comes after the split, so an escaped "%26" or "%3D" ends up inside a name or value
    // and doesn't act as a separator.
    item.name = *decodedOr(item.name);
    if (item.value) item.value = decodedOr(item.value);
  }
  return raw;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
  if (!items) {
    query_.reset();
    return;
  }
  // The query set without the delimiters of a name=value list.
  static const char* itemAllowed = "!$'()*,/:;?@";
  std::string q;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) q += '&';
    q += encode((*items)[i].name, itemAllowed);
    // An item without a value is written without '=', so it reads back the same way. Name "a b"
    // with value "1+1" becomes "a%20b=1%2B1".
    if ((*items)[i].value) q += "=" + encode(*(*items)[i].value, itemAllowed);
  }
  // An empty list leaves an empty query, so string() still ends the path with '?'; pass nullopt to
  // remove it.
  query_ = q;
}

std::string URLComponents::string() const {
  std::string s;
  if (scheme_) s += *scheme_ + ":";
  if (host_ || user_ || password_ || port_) {
    s += "//";
    if (user_) {
      s += *user_;
      // A password is written only together with a user.
      if (password_) s += ":" + *password_;
      s += "@";
    }
    if (host_) {
      bool v6 = host_->find(':') != std::string::npos;
      s += v6 ? "[" + *host_ + "]" : *host_;
    }
    if (port_) s += ":" + std::to_string(*port_);
    // Without this slash the path would run into the host or port: host "h" and path "a" would
    // read as host "ha".
    if (!path_.empty() && path_[0] != '/') s += "/";
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

// Setters don't validate what they store; parsing the assembled text again is the check.
std::optional<URL> URLComponents::url() const { return URL::URLWithString(string()); }

}  // namespace platform
