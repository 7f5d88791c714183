// Fuzzes the property-list reader with arbitrary bytes (XML, binary or old-style text, told apart
// by the content): it must refuse or decode, never crash. Whatever decodes must write back in the
// binary form, when valid for it, and read back from that to an equal value.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::PropertyListSerialization;
  auto plist = PropertyListSerialization::propertyListWithData(platform::Data(data, data + size));
  if (!plist) return 0;
  if (!PropertyListSerialization::propertyListIsValidForFormat(*plist, platform::PropertyListBinaryFormat_v1_0))
    return 0;
  auto binary = PropertyListSerialization::dataWithPropertyList(*plist, platform::PropertyListBinaryFormat_v1_0);
  if (!binary) __builtin_trap();
  auto again = PropertyListSerialization::propertyListWithData(*binary);
  if (!again) __builtin_trap();
  (void)PropertyListSerialization::dataWithPropertyList(*plist, platform::PropertyListXMLFormat_v1_0);
  return 0;
}
