// What the tunnelling protocol needs from the request-interception pieces around it: the
// request's metadata record (blocked mark, stored challenge), the tunnelling diagnostics (run
// ids, posting, the gateway's name resolution), the cache-storage decision, the request-body
// spooler and the PKCS#12 import. The protocol reaches them only through these few calls, so
// its own code reads the same whichever build of those pieces it is linked with.
//
// Until those pieces are part of the library, the calls answer as a library without them
// would: no request belongs to a diagnostic run (run id 0, posts go nowhere, no lookup), no
// request has a metadata record (so a request claimed before readiness is decided again when
// it starts), bodies are not spooled, and the cache-storage decision is "not allowed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/security/Certificate.h"
#include "platform/security/SecStatus.h"
#include "platform/security/Trust.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {
class InputStream;
}

namespace zephra::tunneling {

// Result codes of a tunnelling diagnostic run that the protocol posts.
enum DiagnosticCode : uint64_t {
  kDiagRunAborted = 3,
  kDiagRuleMatch = 100,
  kDiagPolicyServerCert = 101,
  kDiagPolicyClientIdentity = 102,
  kDiagClientAuth = 200,
  kDiagServerTrust = 201,
  kDiagWardenDNS = 300,
  kDiagResponseStatus = 400,
};

// ---- Diagnostics ----
int64_t runIDForRequest(const platform::URLRequest& request);
// Nothing for run id 0.
void postResult(uint64_t code, bool successful, const std::string& description, int64_t runID);
// The first IPv4 address of the host, or nothing, delivered on the calling thread's run loop.
void lookUpHostname(const std::string& host, std::function<void(const std::optional<std::string>&)> completion);

// ---- The request's metadata record ----
bool hasMetadataRecord(const platform::URLRequest& request);
bool isBlocked(const platform::URLRequest& request);
void setBlocked(const platform::URLRequest& request, std::optional<bool> blocked);
void setChallenge(const platform::URLRequest& request,
                  const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge);
// Empties the record's challenge, session and task (a task's session mapping goes with it).
void clearChallengeSessionAndTask(const platform::URLRequest& request);

// ---- Caching ----
platform::URLCacheStoragePolicy storagePolicyForResponse(const platform::URLRequest& request,
                                                         const platform::HTTPURLResponse& response);

// ---- Request-body spooling ----
class BodySpooler {
 public:
  virtual ~BodySpooler() = default;
  virtual std::shared_ptr<platform::InputStream> createSpooledStreamFromStream(
      const std::shared_ptr<platform::InputStream>& stream) = 0;
  // A stream that replays the body from its start, or null.
  virtual std::shared_ptr<platform::InputStream> rewindSpooledStream() = 0;
};
// Null when bodies are not spooled.
std::shared_ptr<BodySpooler> makeBodySpooler();

// ---- Client identities ----
platform::security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                                     platform::security::IdentityRef* outIdentity);

}  // namespace zephra::tunneling
