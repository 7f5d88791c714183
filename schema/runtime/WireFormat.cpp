// The runtime's failures, raised under the names that parsers' callers catch.
#include "schema/runtime/WireFormat.h"

#include "platform/foundation/Exception.h"

namespace zephra {

void throwInvalidProtocolBuffer(const char* reason) { throw platform::Exception("InvalidProtocolBuffer", reason); }

void throwUninitializedMessage() { throw platform::Exception("UninitializedMessage", ""); }

void throwIllegalArgument(const char* reason) { throw platform::Exception("IllegalArgument", reason); }

}  // namespace zephra
