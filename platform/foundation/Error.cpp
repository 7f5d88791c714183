// Text forms of an Error.
#include "platform/foundation/Error.h"

namespace platform {

std::string Error::localizedDescription() const {
  // A description in userInfo wins over the built text. Without one, domain X and code 4 end in
  // "(X error 4.)".
  auto it = userInfo.find(NSLocalizedDescriptionKey);
  if (it != userInfo.end()) return it->second;
  return "The operation couldn\xe2\x80\x99t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  std::string s = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                  localizedDescription() + "\"";
  if (!userInfo.empty()) {
    s += " UserInfo={";
    bool first = true;
    // userInfo is an ordered map, so the entries print sorted by key, whatever the order they were
    // added in.
    for (const auto& [k, v] : userInfo) {
      if (!first) s += ", ";
      first = false;
      s += k + "=" + v;
    }
    s += "}";
  }
  return s;
}

}  // namespace platform
