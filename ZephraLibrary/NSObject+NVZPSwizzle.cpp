// The library's method-exchange helper over the platform runtime's exchange primitive.
#include "NSObject+NVZPSwizzle.h"

#include "platform/foundation/Exception.h"

namespace zephra {

// Exchanges the implementations behind two selectors and turns an error from the runtime into a
// thrown exception. The class-side form passes the metaclass to the instance-side form, so both
// report errors in the same way.
void nvzpsw_swizzleMethodWithMethod(platform::runtime::Class& cls, std::string_view original,
                                    std::string_view alternate) {
  if (auto error = platform::runtime::exchangeImplementations(cls, original, alternate)) {
    throw platform::Exception("HookException", error->description());
  }
}

void nvzpsw_swizzleClassMethodWithClassMethod(platform::runtime::Class& cls,
                                              std::string_view original,
                                              std::string_view alternate) {
  nvzpsw_swizzleMethodWithMethod(*cls.metaclass(), original, alternate);
}

}  // namespace zephra
