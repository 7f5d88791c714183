// Fuzzes the client-certificate rules built from an app configuration: arbitrary property-list
// bytes (any form) are read as the settings, the rules are rebuilt from them and looked up for a
// fixed URL and for a URL made from each rule's text. Byte 0 odd adds a sound container (made in
// the process, so no private key is part of the corpus) under NV_ZP_CLIENT_CERT_1 with its pass
// phrase, so the lookups also reach a successful import; the rest are the property-list bytes.
// A rebuild must never crash, and every lookup gives a credential with an identity or nothing.
#include <cstddef>
#include <cstdint>

#include "FuzzDevice.h"
#include "NSData+Base64.h"
#include "interception/ZPCertTools.h"
#include "platform/foundation/PropertyList.h"
#include "testing/pki/TestPKI.h"

namespace {

void checkLookup(zephra::ZPCertTools& tools, const std::optional<platform::URL>& url) {
  auto credential = tools.credentialForURLRequest(url);
  if (credential && !credential->identity()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (fuzz_support::startFuzzDevice("certrule-appconfig"), true);
  (void)started;
  if (size == 0) return 0;
  auto tools = zephra::ZPCertTools::sharedInstance();
  auto plist = platform::PropertyListSerialization::propertyListWithData(platform::Data(data + 1, data + size));
  platform::PropertyList::Dictionary settings;
  if (plist && plist->asDictionary()) settings = *plist->asDictionary();
  if ((data[0] & 1) != 0) {
    const auto& id = testing_support::TestPKI::deviceIdentity();
    settings["NV_ZP_CLIENT_CERT_1"] = zephra::nvzpBase64Encode(id.pkcs12);
    settings["NV_ZP_CLIENT_CERT_1_NV_CERT_PW"] = id.passphrase;
  }
  tools->receiveNewInternalAppConfig(plist || (data[0] & 1) != 0 ? &settings : nullptr);

  checkLookup(*tools, platform::URL::URLWithString("https://site.test/app/x"));
  for (const auto& rule : *tools->certRules()) {
    if (!rule->matchingRule()) continue;
    auto url = platform::URL::URLWithString(*rule->matchingRule());
    if (!url || url->scheme().empty()) url = platform::URL::URLWithString("https://" + *rule->matchingRule());
    checkLookup(*tools, url);
  }
  platform::SystemLog::clearCapture();
  return 0;
}
