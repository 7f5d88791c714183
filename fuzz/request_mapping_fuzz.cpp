// Fuzzes the all-fields setter of a request that carries a mapping key: whatever header
// dictionary a caller hands it (the mapping header's name in any letter case, with any value,
// among any other fields), the request keeps its own key exactly once, still reaches its own
// record, and takes every other field as given. Input: lines "name:value"; a first byte with
// its low bit set hands the setter nothing instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "platform/urlloading/URLRequest.h"

namespace {

platform::HTTPHeaderFields fieldsFrom(std::string_view text) {
  platform::HTTPHeaderFields fields;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.setValue(line.substr(0, colon), line.substr(colon + 1));  // refused fields stay out
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool nothing = (data[0] & 1) != 0;
  const auto given = fieldsFrom(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  auto request = platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString("https://origin.test/"));
  const auto key = request->valueForHTTPHeaderField(zephra::kZPRequestMappingHeader);
  if (!key) __builtin_trap();
  const auto record = zephra::ZPURLRequestMetadataMapping::metadataForKey(*key);
  if (!record) __builtin_trap();

  if (nothing) {
    request->setAllHTTPHeaderFields(std::nullopt);
  } else {
    request->setAllHTTPHeaderFields(given);
  }

  int mappingFields = 0;
  for (const auto& [name, value] : request->allHTTPHeaderFields()) {
    if (platform::equalsIgnoringCase(name, zephra::kZPRequestMappingHeader)) {
      ++mappingFields;
      if (value != *key) __builtin_trap();
    } else if (nothing || given.value(name) != value) {
      __builtin_trap();
    }
  }
  if (mappingFields != 1) __builtin_trap();
  if (!nothing) {
    for (const auto& [name, value] : given) {
      if (!platform::equalsIgnoringCase(name, zephra::kZPRequestMappingHeader) &&
          request->valueForHTTPHeaderField(name) != value) {
        __builtin_trap();
      }
    }
  }
  if (zephra::ZPURLRequestMetadataMapping::metadataForKey(*key) != record) __builtin_trap();
  return 0;
}
