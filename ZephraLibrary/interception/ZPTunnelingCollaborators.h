// What the tunnelling protocol needs from the request-interception pieces around it, in the
// few forms it uses them: the request's metadata record (blocked mark, stored challenge), the
// tunnelling diagnostics (run ids, posting, the gateway's name resolution), the cache-storage
// decision and the PKCS#12 import.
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

// ---- Client identities ----
platform::security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                                     platform::security::IdentityRef* outIdentity);

}  // namespace zephra::tunneling
