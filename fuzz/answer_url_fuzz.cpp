// Fuzzes what reaches the app-interface bus from outside. The first byte picks what the rest is
// (its low two bits) and, for a whole URL, whether the sender is the management client (bit 2):
//   0: a whole URL, so the bus's dispatch on scheme, host and path is fuzzed too;
//   1: the query of the app's callback URL;
//   2: the plaintext of an answer's "lat", sealed here under the activity key the harness gives
//      the bus, so the property-list decoding behind the seal is reached;
//   3: a passcode-extension result, as a property list (a dictionary, or anything else as none).
// The handlers must never crash. Since the input cannot know the bus key, no URL may ever
// deliver keys or configurations; only a passcode-extension result may deliver keys.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "FuzzDevice.h"
#include "NSData+Base64.h"
#include "NSData+Crytpo.h"
#include "ZPAppInterfaceBus.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/ProcessTerminator.h"
#include "testing/BusFixture.h"
#include "testing/ManagementClient.h"

namespace {

using platform::Data;

struct Harness {
  std::shared_ptr<zephra::ZPAppInterfaceBus_IOS7> bus;
  std::shared_ptr<testing_support::RecordingBusDelegate> delegate;
  std::shared_ptr<testing_support::RecordingActivityDelegate> activity;
  std::shared_ptr<testing_support::ManagementClient> client;

  Harness() {
    fuzz_support::startFuzzDevice("answer-fuzz");
    platform::ProcessTerminator::setActionForTesting([](int) {});
    bus = std::make_shared<zephra::ZPAppInterfaceBus_IOS7>();
    delegate = std::make_shared<testing_support::RecordingBusDelegate>();
    activity = std::make_shared<testing_support::RecordingActivityDelegate>();
    activity->key = Data(32, 0x42);  // an activity key the URLs of mode 0 and 1 do not know either
    bus->setDelegate(delegate);
    bus->setActivityDelegate(activity);
    client = testing_support::ManagementClient::install();
    client->setAutoAnswer(false);
    // A check-in gives the bus its key pair and salt, as in a real answer.
    bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
        false, false, std::nullopt, "A", "1", "1", std::nullopt, false, true);
    platform::RunLoop::main().runUntilIdle();
  }

  void handle(const std::string& text, const std::string& sender) const {
    if (auto url = platform::URL::URLWithString(text)) bus->handleURLSourceApplication(*url, sender);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string callback = std::string("zp") + fuzz_support::kFuzzAppBundleId + ":///appConfigurationsUpdated?";
  const std::string client(testing_support::ManagementClient::kDefaultBundleId);
  switch (data[0] & 3) {
    case 0:
      h.handle(rest, (data[0] & 4) ? std::string("com.example.other") : client);
      break;
    case 1:
      h.handle(callback + rest, client);
      break;
    case 2: {
      auto sealed = zephra::nvzpAes256gcmEncryptBundleWithKey(Data(rest.begin(), rest.end()), *h.activity->key);
      if (!sealed) return 0;  // the sealer refuses an empty plaintext
      h.handle(callback + "clientPubKey=AAAA&lat=" + zephra::nvzpBase64Encode(*sealed), client);
      break;
    }
    default: {
      auto plist = platform::PropertyListSerialization::propertyListWithData(Data(rest.begin(), rest.end()));
      std::optional<platform::PropertyList::Dictionary> result;
      if (plist && plist->isDictionary()) result = *plist->asDictionary();
      h.bus->postPasscodeExtensionResult(result);
      break;
    }
  }
  if ((data[0] & 3) != 3 && h.delegate->deliveries() != 0) __builtin_trap();
  h.delegate->configurations.clear();
  h.delegate->aksk.clear();
  h.delegate->fks.clear();
  h.delegate->checkinRequests.clear();
  h.activity->received.clear();
  platform::RunLoop::main().runUntilIdle();
  platform::SystemLog::clearCapture();
  return 0;
}
