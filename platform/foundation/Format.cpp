// The printf-style formatter behind platform::format.
#include "platform/foundation/Format.h"

#include <cinttypes>
#include <cstdio>

namespace platform {

// Turns a printf-style format and a list of tagged arguments into text. vformat walks the format
// once, collects flags, width and precision, and takes arguments strictly in order; numbers are
// widened and handed to snprintf, while %s and %@ go through textOf and pad. The argument's own
// tag decides how it is read, so a conversion letter of another kind converts the value or falls
// back to 0 or "(null)". Byte buffers are shown in hex with a space after each four bytes, so the
// bytes 1 to 5 give "<01020304 05>".
std::string dataDescription(const Data& d) {
  static const char* hex = "0123456789abcdef";
  std::string s = "<";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i != 0 && i % 4 == 0) s += ' ';
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  s += '>';
  return s;
}

namespace {

std::string textOf(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::String: return a.s;
    case FormatArg::Signed: return std::to_string(a.i);
    case FormatArg::Unsigned: return std::to_string(a.u);
    case FormatArg::Double: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case FormatArg::Pointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", a.p);
      return buf;
    }
    case FormatArg::Null: break;
  }
  return "(null)";
}

// Strings, pointers and missing arguments count as 0, so "%d" given "x" prints 0. A double loses
// its fraction: 2.9 becomes 2.
long long asSigned(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Signed: return a.i;
    case FormatArg::Unsigned: return static_cast<long long>(a.u);
    case FormatArg::Double: return static_cast<long long>(a.d);
    default: return 0;
  }
}

// Negative values wrap at 64 bits whatever their first type was, so an int of -1 under %u prints
// 18446744073709551615.
unsigned long long asUnsigned(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Signed: return static_cast<unsigned long long>(a.i);
    case FormatArg::Unsigned: return a.u;
    case FormatArg::Double: return static_cast<unsigned long long>(a.d);
    default: return 0;
  }
}

double asDouble(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Signed: return static_cast<double>(a.i);
    case FormatArg::Unsigned: return static_cast<double>(a.u);
    case FormatArg::Double: return a.d;
    default: return 0;
  }
}

// Width is a minimum counted in bytes: "ab" at width 6 gets four spaces, and longer text is kept
// whole.
void pad(std::string& out, const std::string& text, int width, bool left) {
  if (width > 0 && static_cast<int>(text.size()) < width) {
    std::string fill(static_cast<std::size_t>(width) - text.size(), ' ');
    out += left ? text + fill : fill + text;
  } else {
    out += text;
  }
}

}  // namespace

std::string vformat(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  // Its kind is Null, so a missing argument prints "(null)" or 0. It is static because take
  // returns a reference.
  static const FormatArg kMissing{};
  auto take = [&]() -> const FormatArg& { return next < args.size() ? args[next++] : kMissing; };

  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // start stays on the '%', so an unfinished or unknown conversion can be copied out as written.
    std::size_t start = i++;
    if (i >= fmt.size()) {
      out += '%';
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos) flags += fmt[i++];
    std::string width;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width += fmt[i++];
    std::string precision;
    if (i < fmt.size() && fmt[i] == '.') {
      precision = ".";
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision += fmt[i++];
    }
    while (i < fmt.size() && std::string_view("hlqzjtL").find(fmt[i]) != std::string_view::npos) ++i;
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    // The length letters were skipped because integer arguments are held in 64 bits. The integer
    // cases add "ll" themselves, so "%02X" runs as "%02llX".
    std::string conversion = "%" + flags + width + precision;
    char buf[128];
    // conversionCount in Format.h counts arguments by this same grammar at compile time, so a
    // letter added here must be added there too.
    switch (conv) {
      case '@':
      case 's': {
        const FormatArg& a = take();
        pad(out, textOf(a), width.empty() ? 0 : std::stoi(width), flags.find('-') != std::string::npos);
        break;
      }
      case 'd':
      case 'i':
        std::snprintf(buf, sizeof buf, (conversion + "lld").c_str(), asSigned(take()));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        std::snprintf(buf, sizeof buf, (conversion + "ll" + conv).c_str(), asUnsigned(take()));
        out += buf;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        std::snprintf(buf, sizeof buf, (conversion + conv).c_str(), asDouble(take()));
        out += buf;
        break;
      case 'c':
        out += static_cast<char>(asSigned(take()));
        break;
      case 'p': {
        const FormatArg& a = take();
        std::snprintf(buf, sizeof buf, "%p", a.p);
        out += buf;
        break;
      }
      // No argument is taken here, so the next conversion still gets its own.
      default:
        // Not a conversion we know: keep the text as written.
        out.append(fmt.substr(start, i - start + 1));
        break;
    }
  }
  return out;
}

}  // namespace platform
