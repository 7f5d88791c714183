// Fuzzes the message parser with outside bytes, as the configuration store and the reports
// store receive them: parsed as a configuration and as a report with the one registry. What
// parses must write itself back, parse again to an equal message and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/Exception.h"
#include "schema/ZephraRoot.h"

namespace {

template <class M>
void roundTrip(const platform::Data& input) {
  std::shared_ptr<const M> first;
  try {
    first = M::parseFromData(input, zephra::ZephraRoot::extensionRegistry());
  } catch (const platform::Exception&) {
    return;  // refused input is fine; anything else escaping is a fault
  }
  const platform::Data bytes = first->data();
  if (bytes.size() != static_cast<std::size_t>(first->serializedSize())) std::abort();
  auto second = M::parseFromData(bytes, zephra::ZephraRoot::extensionRegistry());
  if (!second->isEqual(*first) || second->hash() != first->hash()) std::abort();
  if (second->data() != bytes) std::abort();
  (void)first->description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data input(data, data + size);
  roundTrip<zephra::PBZPConfiguration>(input);
  roundTrip<zephra::PBZPReport>(input);
  return 0;
}
