// Fuzzes the diagnostic run-id header: whatever text a request carries in it, the run it is
// said to belong to is 0 or a live run, never an ended or unknown one. Run 1 has ended and run
// 2 is live (its request waits on a server that never answers).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzDevice.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "platform/urlloading/URLRequest.h"
#include "testing/net/SilentServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zephra::ZPTunnelingDiagnosticsManager;
  static const bool ready = [] {
    fuzz_support::startFuzzDevice("diagnostic-run-header");
    static testing_support::SilentServer silent;
    auto ignore = [](const std::shared_ptr<const zephra::ZPTunnelingDiagnosticResult>&, int64_t) {};
    if (ZPTunnelingDiagnosticsManager::newRunWithURLResultHandler(silent.url(), ignore) != 1) std::abort();
    if (ZPTunnelingDiagnosticsManager::newRunWithURLResultHandler(silent.url(), ignore) != 2) std::abort();
    ZPTunnelingDiagnosticsManager::endRunID(1);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // The first byte picks the field's spelling; the rest is its value.
  const std::string name = data[0] & 1 ? "x-norvale-zp-tunneling-diagnostic-run" : zephra::kZPTunnelingDiagnosticRunHeader;
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  static const auto url = platform::URL::URLWithString("https://origin.test/");
  auto request = platform::MutableURLRequest::requestWithURL(*url);
  if (!request->setValueForHTTPHeaderField(value, name)) return 0;
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(*request);
  if (runID != 0 && runID != 2) __builtin_trap();
  return 0;
}
