// Fuzzes the configurations of an answer as the bus hands them over once they are opened: the
// core imports them through the store's import rules and the policy classes, reacts to them,
// and every policy's decoded values are read back. The first byte picks what the rest is:
//   odd:  one serialized envelope, keyed by the type id in the first byte's upper bits (100 to
//         115), so the fuzzer works on one policy message at a time;
//   even: the whole blob (a property list of type id text to envelope).
// The core lives for the whole run, so inputs build on the state earlier ones left, as the
// deliveries of a long-running app do. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPTunnelingConfig.h"
#include "FuzzDevice.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "ZPAppConfigurations.h"
#include "platform/foundation/PropertyList.h"

namespace {

using platform::Data;
using platform::PropertyList;

// Reads what each policy class decodes from its message.
void readPolicies(const zephra::ZPAppConfigurations& store) {
  using namespace zephra;
  for (const auto& [type, configuration] : store.configurations()) {
    if (auto c = std::dynamic_pointer_cast<ZPAppConfigConfig>(configuration)) {
      (void)c->appConfig();
      (void)c->appConfigInternal();
    } else if (auto c = std::dynamic_pointer_cast<ZPPasscodeConfig>(configuration)) {
      (void)c->passcodeRequirement();
      (void)c->inactivityTimeout();
      (void)c->activityPasteboardName();
      (void)c->activityPasteboardKey();
      (void)c->currentAuthMechanism();
    } else if (auto c = std::dynamic_pointer_cast<ZPPasteboardConfig>(configuration)) {
      (void)c->pasteboardPolicy();
      (void)c->securePasteboardKeysDict();
    } else if (auto c = std::dynamic_pointer_cast<ZPTunnelingConfig>(configuration)) {
      (void)c->headerLines();
      (void)c->clientCert();
      (void)c->rules();
      (void)c->wardens();
    } else if (auto c = std::dynamic_pointer_cast<ZPAuthConfig>(configuration)) {
      (void)c->authState();
      (void)c->authMessage();
      (void)c->checkinIntervalSecs();
      (void)c->outOfTouchDeauthorizeMins();
      (void)c->outOfTouchRetireMins();
    } else if (auto c = std::dynamic_pointer_cast<ZPOpenInConfig>(configuration)) {
      (void)c->openInPolicy();
      (void)c->openInWhitelist();
    } else if (auto c = std::dynamic_pointer_cast<ZPAgentCapabilitiesConfig>(configuration)) {
      (void)c->capabilities();
      (void)c->passcodeExtensionBundleIdentifier();
    } else if (auto c = std::dynamic_pointer_cast<ZPSecureFileIOConfig>(configuration)) {
      (void)c->secureFileIOPolicy();
    } else if (auto c = std::dynamic_pointer_cast<ZPManagedConfig>(configuration)) {
      (void)c->managedPolicy();
    } else if (auto c = std::dynamic_pointer_cast<ZPPrintConfig>(configuration)) {
      (void)c->printPolicy();
    }
  }
  (void)store.generateConfigurationsReport();
}

std::shared_ptr<zephra::Zephra_impl> core() {
  // With the keys and the first-unlock key the reactions that need them run too.
  static const auto c = fuzz_support::startFuzzCore("configurations-fuzz", fuzz_support::kAppKeys | fuzz_support::kFirstUnlockKey);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = core();
  if (size == 0) return 0;
  Data blob(data + 1, data + size);
  if (data[0] & 1) {
    PropertyList::Dictionary one{{std::to_string(100 + (data[0] >> 1) % 16), PropertyList(std::move(blob))}};
    auto serialized = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(one)),
                                                                                platform::PropertyListBinaryFormat_v1_0);
    if (!serialized) return 0;
    blob = std::move(*serialized);
  }
  c->receiveConfigurations(blob);
  fuzz_support::drain();
  if (auto store = c->configurations()) readPolicies(*store);
  platform::SystemLog::clearCapture();
  return 0;
}
