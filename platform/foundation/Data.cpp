// Byte-buffer helpers.
#include "platform/foundation/Data.h"

#include <openssl/crypto.h>

namespace platform {

void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// The wipe must come before clear(), which sets size() to zero and would leave nothing to
// overwrite.
void secureWipe(Data& d) noexcept {
  secureWipe(d.data(), d.size());
  d.clear();
}

}  // namespace platform
