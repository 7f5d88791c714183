// Fuzzes the tunnelling rule lookup with an arbitrary host pattern and host (split at the first
// NUL; the first byte is the rule's port). Patterns run under the regular-expression time
// limit: the lookup must end, never crash, and give back the rule only for the whole host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Configurations/ZPTunnelingConfig.h"
#include "ZPAppConfigurations.h"
#include "fuzz/FuzzDevice.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "schema/Zephra.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto core = fuzz_support::startFuzzCore("tunnel-rule");
  if (size == 0) return 0;
  const int32_t port = static_cast<int8_t>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t split = rest.find('\0');
  const std::string pattern(rest.substr(0, split));
  const std::string host(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));

  auto rule = zephra::PBZPTunnelingPolicy_PBRule::builder()
                  ->setDomainRegexPattern(pattern)
                  .setPort(port)
                  .setService("svc")
                  .setWardenId(1)
                  .build();
  auto policy = zephra::PBZPTunnelingPolicy::builder()->addRules(rule).build();
  auto envelope = zephra::PBZPConfiguration::builder();
  envelope->setTypeId(104).setUuid("fuzz").setState(zephra::PBZPConfigurationStateDefault);
  envelope->setExtension(zephra::ZPTunnelingConfig::extensionField(), policy);
  auto config = std::make_shared<zephra::ZPTunnelingConfig>();
  config->setConfigurationPB(envelope->build());
  core->configurations()->setConfigurations({{"104", config}});

  for (int64_t asked : {int64_t{80}, int64_t{port}}) {
    auto found = zephra::ZPTunnelingURLProtocol::getRuleForDomainNameAndPortNumber(host, asked);
    if (found && found->at(zephra::domainRegexPatternKey).stringValue() != pattern) __builtin_trap();
    if (found && port != 0 && port != -1 && port != asked) __builtin_trap();
  }
  platform::SystemLog::clearCapture();
  return 0;
}
