// The secure-file keys in production: derivations of the key master's app key, which fail
// while the key master is locked.
#include "securedata/ZPSecureFileCryptoProvider.h"

#include "ZPKeymaster.h"

namespace zephra {

bool zpSecureFileKeymasterKeySource(const uint8_t* label, int32_t length, uint8_t* out) {
  return ZPKeymaster::sharedInstance()->derivedAppKeyWithIndexLengthInBuffer(label, length, out);
}

}  // namespace zephra
