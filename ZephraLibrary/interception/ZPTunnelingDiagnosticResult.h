// One result of a tunnelling diagnostic run: a coded stage of the attempt (the start, the rule
// match, the gateway's certificate and client identity, its name resolution, trust and client
// authentication, the response, the data, the end), whether it went well, when it was made
// and a text for people. Results are immutable and shared as std::shared_ptr<const ...>.
//
// A run's handler receives its results one at a time, in the order they were posted, and then
// one last call without a result; the run id comes with every call. It may be called on any
// thread, never while the library holds a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zephra {

enum ZPTunnelingDiagnosticResultCode : uint64_t {
  ZPTUNNELDIAG_RUN_STARTED = 0,
  ZPTUNNELDIAG_REDIRECTED = 1,
  ZPTUNNELDIAG_RUN_COMPLETED = 2,
  ZPTUNNELDIAG_RUN_ABORTED = 3,
  ZPTUNNELDIAG_RULE_MATCH = 100,
  ZPTUNNELDIAG_POLICY_SERVER_CERT = 101,
  ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY = 102,
  ZPTUNNELDIAG_CLIENT_AUTH = 200,
  ZPTUNNELDIAG_SERVER_TRUST = 201,
  ZPTUNNELDIAG_WARDEN_DNS = 300,
  ZPTUNNELDIAG_RESPONSE_STATUS = 400,
  ZPTUNNELDIAG_DATA_RECEIVED = 401,
};

class ZPTunnelingDiagnosticResult {
 public:
  // `timestamp` is wall-clock seconds since 1970 (platform::Clock::now()).
  static std::shared_ptr<const ZPTunnelingDiagnosticResult> resultWithCodeSuccessfulTimestampResultDescription(
      uint64_t code, bool successful, double timestamp, std::string resultDescription);

  ZPTunnelingDiagnosticResult(uint64_t code, bool successful, double timestamp, std::string resultDescription);

  uint64_t resultCode() const { return resultCode_; }
  bool isSuccessful() const { return successful_; }
  double timestamp() const { return timestamp_; }
  const std::string& resultDescription() const { return resultDescription_; }

 private:
  const uint64_t resultCode_;
  const bool successful_;
  const double timestamp_;
  const std::string resultDescription_;
};

// A host's diagnostic handler: a result, or null for the run's last call, and the run id.
using ZPTunnelingDiagnosticsResultHandler =
    std::function<void(const std::shared_ptr<const ZPTunnelingDiagnosticResult>& result, int64_t runID)>;

}  // namespace zephra
