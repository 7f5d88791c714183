// The exchange record: for each class name, which selector still reaches the platform's own
// operation after the library exchanged it ("setString:" -> "sb_setString:"). The pasteboard
// proxy asks it on every forwarded call; the core's start sets it and its stop clears it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"

namespace zephra {

class ZPMethodSwizzleUtil {
 public:
  // Replaces the whole record; nothing clears it. Entries that are not dictionaries of
  // strings are ignored by the lookup.
  static void setSwizzledMethods(std::optional<platform::PropertyList::Dictionary> methods);
  // The record in force (a copy), nothing when cleared.
  static std::optional<platform::PropertyList::Dictionary> swizzledMethods();

  // The selector that reaches cls's own operation for `selector`: the record's alternative
  // when it has one, else the selector itself. Raises "Logic error" when the record names an
  // alternative that neither the class nor its instances answer.
  static std::string getAlternativeMethodMethod(const platform::runtime::Class& cls, std::string_view selector);
};

}  // namespace zephra
