// Exchanging two operations of a platform class, the way the library installs its hooks.
// Raises "HookException" (reason: the runtime error's description) when either operation is
// missing; the class is then left as it was. Exchanging the same pair again undoes it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/runtime/Runtime.h"

namespace zephra {

// Exchanges two instance operations of cls.
void nvzpsw_swizzleMethodWithMethod(platform::runtime::Class& cls, std::string_view original,
                                    std::string_view alternate);
// Exchanges two class operations of cls (on its metaclass).
void nvzpsw_swizzleClassMethodWithClassMethod(platform::runtime::Class& cls,
                                              std::string_view original,
                                              std::string_view alternate);

inline void nvzpsw_swizzleMethodWithMethod(const std::shared_ptr<platform::runtime::Class>& cls,
                                           std::string_view original, std::string_view alternate) {
  nvzpsw_swizzleMethodWithMethod(*cls, original, alternate);
}
inline void nvzpsw_swizzleClassMethodWithClassMethod(
    const std::shared_ptr<platform::runtime::Class>& cls, std::string_view original,
    std::string_view alternate) {
  nvzpsw_swizzleClassMethodWithClassMethod(*cls, original, alternate);
}

}  // namespace zephra
