// The tunnelling protocol's collaborators, as a library without the diagnostics, the request
// metadata, the spooler and the client-certificate rules answers them.
#include "interception/ZPTunnelingCollaborators.h"

#include <vector>

#include "platform/security/PKCS12.h"

namespace zephra::tunneling {

int64_t runIDForRequest(const platform::URLRequest&) { return 0; }
void postResult(uint64_t, bool, const std::string&, int64_t) {}
void lookUpHostname(const std::string&, std::function<void(const std::optional<std::string>&)>) {}

bool hasMetadataRecord(const platform::URLRequest&) { return false; }
bool isBlocked(const platform::URLRequest&) { return false; }
void setBlocked(const platform::URLRequest&, std::optional<bool>) {}
void setChallenge(const platform::URLRequest&, const std::shared_ptr<platform::URLAuthenticationChallenge>&) {}
void clearChallengeSessionAndTask(const platform::URLRequest&) {}

platform::URLCacheStoragePolicy storagePolicyForResponse(const platform::URLRequest&, const platform::HTTPURLResponse&) {
  return platform::NSURLCacheStorageNotAllowed;
}

std::shared_ptr<BodySpooler> makeBodySpooler() { return nullptr; }

platform::security::OSStatus extractIdentityAndTrust(const platform::Data& data, const std::string& passphrase,
                                                     platform::security::IdentityRef* outIdentity) {
  std::vector<platform::security::Pkcs12Item> items;
  auto status = platform::security::pkcs12Import(data, passphrase, items);
  if (status != platform::security::errSecSuccess || items.empty()) return platform::security::errSecDecode;
  if (outIdentity != nullptr) *outIdentity = items.front().identity;
  return platform::security::errSecSuccess;
}

}  // namespace zephra::tunneling
