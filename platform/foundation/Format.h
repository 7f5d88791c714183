// printf-style texts with the object conversion "%@", as the library writes its log lines.
//
// Supported conversions: %@ %s %d %i %u %ld %lld %lu %llu %zu %f (with precision) %x %X
// (with flags and width such as %02X) %c %p and %%. "%@" takes anything that has a text
// form: strings, numbers, Data, objects with description(), and pointers to them (null
// pointers and empty optionals print "(null)").
//
// A literal format is checked at compile time: it must take exactly as many arguments as it
// is given. A format known only at run time goes through runtimeFormat(), where a missing
// argument prints "(null)" (or 0) and an extra one is ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform {

struct FormatArg {
  enum Kind { Signed, Unsigned, Double, String, Pointer, Null };
  Kind kind = Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  const void* p = nullptr;
};

// "<01020304 05060708>": the platform's text form of a byte buffer.
std::string dataDescription(const Data& d);

std::string vformat(std::string_view fmt, std::span<const FormatArg> args);

namespace format_detail {

// The number of arguments a format takes, read as vformat reads it: "%%" and a conversion
// that is not one of the supported ones take none.
constexpr std::size_t conversionCount(std::string_view fmt) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i >= fmt.size()) break;
    if (fmt[i] == '%') continue;
    while (i < fmt.size() && std::string_view("-+ 0#").find(fmt[i]) != std::string_view::npos) ++i;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
    }
    while (i < fmt.size() && std::string_view("hlqzjtL").find(fmt[i]) != std::string_view::npos) ++i;
    if (i >= fmt.size()) break;
    if (std::string_view("@sdiuxXofFeEgGcp").find(fmt[i]) != std::string_view::npos) ++count;
  }
  return count;
}

// Reached only in a constant evaluation whose format does not match its arguments, which
// makes the call fail to compile.
void formatTakesAnotherNumberOfArguments();

template <class T>
concept HasDescription = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
FormatArg makeArg(const T& v) {
  FormatArg a;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Signed;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FormatArg::Signed;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FormatArg::Signed;
    a.i = v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Signed;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Unsigned;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Double;
    a.d = v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = FormatArg::Null;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return a;
    }
    a.kind = FormatArg::String;
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Data>) {
    a.kind = FormatArg::String;
    a.s = dataDescription(v);
  } else if constexpr (HasDescription<U>) {
    a.kind = FormatArg::String;
    a.s = v.description();
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) return a;
    return makeArg(*v);
  } else if constexpr (requires { v.get(); *v; }) {
    if (!v) return a;
    return makeArg(*v);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return a;
    if constexpr (HasDescription<std::remove_pointer_t<U>>) {
      return makeArg(*v);
    } else {
      a.kind = FormatArg::Pointer;
      a.p = static_cast<const void*>(v);
    }
  } else {
    static_assert(sizeof(U) == 0, "platform::format: this type has no text form");
  }
  return a;
}

}  // namespace format_detail

// A format not known until run time; not checked against its arguments.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtimeFormat(std::string_view fmt) { return RuntimeFormat{fmt}; }

// A format for the argument types A...: a literal is checked at compile time.
template <class... A>
class FormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& literal) : text_(literal) {
    if (format_detail::conversionCount(text_) != sizeof...(A)) format_detail::formatTakesAnotherNumberOfArguments();
  }
  FormatString(RuntimeFormat fmt) : text_(fmt.text) {}
  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... A>
std::string format(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(fmt.get(), {});
  } else {
    const FormatArg list[] = {format_detail::makeArg(args)...};
    return vformat(fmt.get(), std::span<const FormatArg>(list, sizeof...(A)));
  }
}

}  // namespace platform
