// The tunnelling protocol's collaborators: the request metadata, the tunnelling diagnostics, the
// protocol helper's cache decision and the client-certificate import.
#include "interception/ZPTunnelingCollaborators.h"

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPDNSLookup.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPURLProtocolHelper.h"
#include "interception/ZPURLRequestMetadata.h"

namespace zephra::tunneling {

// The returned ID is what postResult takes as `runID`, so a result lands on the run that belongs
// to this request.
int64_t runIDForRequest(const platform::URLRequest& request) {
  return ZPTunnelingDiagnosticsManager::runIDForRequest(request);
}

void postResult(uint64_t code, bool successful, const std::string& description, int64_t runID) {
  ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(code, successful, description,
                                                                                          runID);
}

void lookUpHostname(const std::string& host, std::function<void(const std::optional<std::string>&)> completion) {
  ZPDNSLookup::lookUpHostnameCompletionHandler(host, std::move(completion));
}

// Tells a request without a record from one whose record is not blocked; isBlocked answers false
// for both.
bool hasMetadataRecord(const platform::URLRequest& request) { return zephra::metadata(request) != nullptr; }

// An unset flag counts as not blocked, just as a missing record does.
bool isBlocked(const platform::URLRequest& request) {
  auto record = zephra::metadata(request);
  return record && record->blocked().value_or(false);
}

// Without a record the value is dropped silently, and none is created here. Passing nullopt unsets
// the flag, which isBlocked then reads as false.
void setBlocked(const platform::URLRequest& request, std::optional<bool> blocked) {
  if (auto record = zephra::metadata(request)) record->setBlocked(blocked);
}

void setChallenge(const platform::URLRequest& request,
                  const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
  if (auto record = zephra::metadata(request)) record->setChallenge(challenge);
}

void clearChallengeSessionAndTask(const platform::URLRequest& request) {
  auto record = zephra::metadata(request);
  if (!record) return;
  // The local holds the task across setTask(nullptr), because the mapping is still to be removed
  // by it. A repeated call finds no task and skips this step.
  if (auto task = record->task()) {
    record->setTask(nullptr);
    ZPURLProtocolHelper::removeMappingForTask(task);
  }
  // Runs even when the record had no task, so a challenge or session set alone is cleared too.
  record->setChallenge(nullptr);
  record->setSession(nullptr);
}

platform::URLCacheStoragePolicy storagePolicyForResponse(const platform::URLRequest& request,
                                                         const platform::HTTPURLResponse& response) {
  // The `zephra::` qualifier is needed: unqualified, the name would find this function itself and
  // recurse without end.
  return zephra::storagePolicyForResponse(request, response);
}

platform::security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                                     platform::security::IdentityRef* outIdentity) {
  // Null is passed for the trust output, so callers get only the status and the identity.
  return zephra::extractIdentityAndTrust(data, passphrase, outIdentity, nullptr);
}

}  // namespace zephra::tunneling
