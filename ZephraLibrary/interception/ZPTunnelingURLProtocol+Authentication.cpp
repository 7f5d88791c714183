// The tunnelling protocol's answers to its inner connection's challenges: the gateway must
// present exactly its pinned certificate, alone; a client-certificate challenge gets the
// policy's client identity; every other challenge goes to the host.
#include <mutex>

#include "NSData+Crytpo.h"
#include "ZPLog.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/device/Device.h"
#include "platform/foundation/Format.h"
#include "platform/security/Certificate.h"
#include "platform/security/Trust.h"

namespace zephra {

using platform::URLAuthenticationChallenge;
using platform::URLConnection;
using platform::URLCredential;
using namespace platform::security;

namespace {

// Text for logs and for the diagnostic's failure result. Only the first two groups below matter to
// control flow, through trusted(); a value outside the known set still gets a text, so callers can
// format it without a check.
std::string trustResultText(TrustResultType result) {
  switch (result) {
    case kSecTrustResultInvalid: return "kSecTrustResultInvalid: Invalid settings for trust evaluation";
    case kSecTrustResultProceed: return "kSecTrustResultProceed: User trust setting says always trust";
    case kSecTrustResultDeny: return "kSecTrustResultDeny: User trust setting says never trust";
    case kSecTrustResultUnspecified: return "kSecTrustResultUnspecified: Trusted normally";
    case kSecTrustResultRecoverableTrustFailure:
      return "kSecTrustResultRecoverableTrustFailure: Untrusted for recoverable reason, e.g. an expired certificate";
    case kSecTrustResultFatalTrustFailure: return "kSecTrustResultFatalTrustFailure: Cannot be trusted";
    case kSecTrustResultOtherError: return "kSecTrustResultOtherError: Error during trust evaluation";
    default: return "Unknown trust result";
  }
}

// Unspecified is the ordinary good outcome: the chain is valid and no user setting says otherwise.
// Proceed means a user setting approved it. The remaining values, the recoverable failure of an
// expired certificate among them, count as a refusal.
bool trusted(TrustResultType result) { return result == kSecTrustResultProceed || result == kSecTrustResultUnspecified; }

// Trusts exactly the anchors given, and nothing fetched.
TrustResultType evaluateAgainst(Trust& trust, const CertificateRef& anchor) {
  // The three settings must be in place before evaluate(). The anchor replaces the usual roots,
  // the second call keeps the device's own roots from counting beside it, and the third keeps
  // evaluation from going to the network for missing issuers while a challenge waits for its
  // answer.
  trust.setAnchorCertificates({anchor});
  trust.setAnchorCertificatesOnly(true);
  trust.setNetworkFetchAllowed(false);
  return trust.evaluate();
}

// The policy's client identity, opened once for as long as the policy holds the same container
// and pass phrase: the import runs the container's key derivations, which cost more than the
// rest of a connection's set-up together, and the same bytes always open to the same identity.
// The identity is immutable and is checked again on every challenge. Only a successful import
// is kept; the pass phrase is kept only as a keyed digest.
class ClientIdentityCache {
 public:
  // One per simulated device, like every other state of the library.
  static ClientIdentityCache& shared() { return platform::device::Device::current().service<ClientIdentityCache>(); }

  // Returns the import's status and sets identity to whatever the import opened, so a caller must
  // test both: a success status with a null identity is possible and is not cached. A hit needs
  // both digests to match, so a policy that changes either the container or the pass phrase opens
  // the container again.
  OSStatus extract(const platform::Data& container, const std::string& passphrase, IdentityRef& identity) {
    const platform::Data containerDigest = nvzpSha256Data(container);
    const platform::Data passphraseDigest =
        nvzpHmacSha256DataWithKey(platform::Data(passphrase.begin(), passphrase.end()), container);
    {
      // The lock covers only the comparison and, further down, the store. The slow import runs
      // between them unlocked, so two first challenges at once may both import; each gets its own
      // result and the later store stays in the cache.
      std::scoped_lock lock(mutex_);
      // identity_ is tested first because the digests are empty until a first import succeeds.
      if (identity_ && containerDigest_ == containerDigest && passphraseDigest_ == passphraseDigest) {
        identity = identity_;
        return errSecSuccess;
      }
    }
    IdentityRef opened;
    const OSStatus status = extractIdentityAndTrust(container, passphrase, &opened, nullptr);
    // A failed import leaves the earlier entry in place. That entry can't answer for the failed
    // input, as its digests belong to other bytes or another pass phrase.
    if (status == errSecSuccess && opened) {
      std::scoped_lock lock(mutex_);
      // The two digests and the identity change together under one lock; a reader that saw new
      // digests beside the old identity would present the wrong client certificate.
      containerDigest_ = containerDigest;
      passphraseDigest_ = passphraseDigest;
      identity_ = opened;
    }
    // The cache took its own reference above, so moving the local one out leaves the cached
    // identity untouched.
    identity = std::move(opened);
    return status;
  }

 private:
  // Guards the three fields below, which describe a single entry: the last container opened
  // successfully.
  std::mutex mutex_;
  platform::Data containerDigest_;
  platform::Data passphraseDigest_;
  IdentityRef identity_;
};

// The gateway's pinned certificate, parsed once for as long as the policy holds the same bytes:
// parsing costs as much as evaluating it, and a certificate is immutable. It is still judged
// afresh on every challenge, as its validity depends on the time.
struct PinnedCertificateCache {
  // Guards the pair below. lastData holds the exact bytes that last was parsed from, so the two
  // are written together.
  std::mutex mutex;
  platform::Data lastData;
  CertificateRef last;
};

// Gives null when the bytes don't parse as a certificate;
// serverTrustCredentialForConnectionChallenge then reports the policy as having none. The cache
// holds one entry, so a policy with new bytes replaces it at the next challenge without any
// explicit reset.
CertificateRef pinnedCertificate(const platform::Data& der) {
  auto& cache = platform::device::Device::current().service<PinnedCertificateCache>();
  {
    std::scoped_lock lock(cache.mutex);
    if (cache.last && cache.lastData == der) return cache.last;
  }
  CertificateRef parsed = Certificate::createWithData(der);
  // Only a parsed certificate is stored. Malformed bytes are parsed again at the next call, and
  // the entry for the earlier bytes remains.
  if (parsed) {
    std::scoped_lock lock(cache.mutex);
    cache.lastData = der;
    cache.last = parsed;
  }
  return parsed;
}

}  // namespace

// Evaluates the certificate as its own sole anchor under the basic X.509 policy. No issuer has to
// be known, and no host name is compared, so what is judged is the certificate itself, its
// validity dates included. It serves both the gateway's pinned certificate and the client
// identity's certificate; null counts as a failure.
bool ZPTunnelingURLProtocol::checkCertificateIntegrity(const CertificateRef& certificate) {
  if (!certificate) return false;
  auto trust = Trust::create({certificate}, Policy::basicX509());
  if (!trust) return false;
  return trusted(evaluateAgainst(*trust, certificate));
}

// Claims each protection space whatever its method, so that the choice between pin, client
// identity and host is made in one place, connectionDidReceiveAuthenticationChallenge.
bool ZPTunnelingURLProtocol::connectionCanAuthenticateAgainstProtectionSpace(
    URLConnection&, const std::shared_ptr<platform::URLProtectionSpace>& space) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Auth Method: %@\nHost: %@, Port: %d\nIs Proxy: %d Proxy Type: %@",
                            "-[ZPTunnelingURLProtocol connection:canAuthenticateAgainstProtectionSpace:]",
                            space->authenticationMethod(), space->host(), space->port(), space->isProxy(),
                            space->proxyType());
  return true;
}

// Sorts a challenge in a fixed order: untunnelled loads first, then server trust, then client
// certificate, then the rest. With run ID 0, which marks a request outside any diagnostic, a Basic
// challenge goes to the host; with a run ID of 7 the same challenge aborts the run and is
// cancelled.
void ZPTunnelingURLProtocol::connectionDidReceiveAuthenticationChallenge(
    URLConnection& connection, const std::shared_ptr<URLAuthenticationChallenge>& challenge) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol connection:didReceiveAuthenticationChallenge:]";
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(hostRequest());
  auto handToClient = [&] { handChallengeToClient(*this, hostRequest(), challenge); };
  // An untunnelled load talks to the real server, not the gateway. Checking that server against
  // the pinned certificate would refuse it, so this test has to come before the method is looked
  // at.
  if (isUnTunneledRequest_) {
    handToClient();
    return;
  }
  const std::string& method = challenge->protectionSpace()->authenticationMethod();
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Auth method: %@, Previous Failure Count: %d", op, method,
                            challenge->previousFailureCount());
  const auto& sender = challenge->sender();
  // The two credential methods signal refusal with null, and here null becomes a cancelled
  // challenge. Falling back to the host or to default handling instead would let a connection go
  // on after the pin check had failed.
  auto answer = [&](const std::shared_ptr<URLCredential>& credential) {
    if (!sender) return;
    if (credential) {
      sender->useCredentialForAuthenticationChallenge(credential, challenge);
    } else {
      sender->cancelAuthenticationChallenge(challenge);
    }
  };
  if (method == platform::NSURLAuthenticationMethodServerTrust) {
    answer(serverTrustCredentialForConnectionChallenge(connection, *challenge));
  } else if (method == platform::NSURLAuthenticationMethodClientCertificate) {
    answer(clientCredentialForConnectionChallenge(connection, *challenge));
  } else if (runID != 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Aborting diagnostic because of auth challenge type unsupported by diagnostic.");
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
        ZPTUNNELDIAG_RUN_ABORTED, true,
        platform::format("Server issued an auth challenge type that the diagnostic does not support. "
                         "Aborting the diagnostic and the auth challenge. Auth challenge type is %@",
                         method),
        runID);
    // The result is posted before the cancel, so the run has its reason before the cancellation
    // can bring on the connection's own failure.
    if (sender) sender->cancelAuthenticationChallenge(challenge);
  } else {
    handToClient();
  }
}

// Returns a credential only if every check passes, and null at the first that fails. The policy's
// own certificate is judged before the server's, so that a diagnostic can tell a bad policy from a
// bad gateway.
std::shared_ptr<URLCredential> ZPTunnelingURLProtocol::serverTrustCredentialForConnectionChallenge(
    URLConnection&, const URLAuthenticationChallenge& challenge) {
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(hostRequest());
  auto post = [&](uint64_t code, bool ok, const std::string& text) {
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(code, ok, text, runID);
  };

  // A missing gateway is a policy without a server certificate.
  const platform::Data* pinnedData = nullptr;
  // Three cases end with a null pin: no gateway, a gateway without the certificate entry, and an
  // entry that is not data. Past the test of the pin below, tunnelingWarden_ is known to be
  // non-null, and the later lookups rely on that.
  if (tunnelingWarden_) {
    auto it = tunnelingWarden_->find(kWardenCertKey);
    if (it != tunnelingWarden_->end()) pinnedData = it->second.asData();
  }
  CertificateRef pinned = pinnedData ? pinnedCertificate(*pinnedData) : nullptr;
  if (!pinned) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "ServerTrust failed: Passway policy does not contain a valid server certificate");
    post(ZPTUNNELDIAG_POLICY_SERVER_CERT, false, "No server certificate was found in the Passway policy.");
    return nullptr;
  }
  if (!checkCertificateIntegrity(pinned)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "ServerTrust failed: Passway policy has an invalid server certificate. It may have expired");
    post(ZPTUNNELDIAG_POLICY_SERVER_CERT, false,
         "Server certificate in the Passway policy is invalid. It may have expired.");
    return nullptr;
  }
  if (runID != 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "ServerTrust progress: Found a valid server certificate in the Passway policy.");
    post(ZPTUNNELDIAG_POLICY_SERVER_CERT, true, "Server certificate in the Passway policy is valid.");
  }
  // A nonzero count means an answer to this challenge was already rejected. Stopping here keeps
  // the connection from going round with the same trust. It follows the policy checks, so an
  // invalid policy is named first.
  if (challenge.previousFailureCount() != 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "ServerTrust failed: There was a previous failure of the server trust challenge, so aborting this one.");
    post(ZPTUNNELDIAG_POLICY_SERVER_CERT, false, "There was a previous failure of the server trust challenge.");
    return nullptr;
  }

  auto trust = challenge.protectionSpace()->serverTrust();
  // A challenge without a trust object gets the invalid result, which trusted() refuses. That
  // return is what lets the code after it dereference trust.
  const TrustResultType result = trust ? evaluateAgainst(*trust, pinned) : kSecTrustResultInvalid;
  const std::string host = tunnelingWarden_->count(kExternalHostnameKey)
                               ? tunnelingWarden_->at(kExternalHostnameKey).stringValue()
                               : std::string();
  const int64_t port = tunnelingWarden_->count(kExternalPortKey) ? tunnelingWarden_->at(kExternalPortKey).integerValue() : 0;
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "ServerTrust result for warden %@:%d was %@", host, port, trustResultText(result));
  // Passing this only shows that the chain ends at the pinned certificate. A certificate issued by
  // the pinned one could pass too, which is why the chain length and the bytes are compared next.
  if (!trusted(result)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "ServerTrust failed: server provided untrusted cert for warden %@:%d.", host, port);
    post(ZPTUNNELDIAG_SERVER_TRUST, false,
         platform::format("Server certificate was not trusted. The trust result was %@", trustResultText(result)));
    return nullptr;
  }
  // The pinned certificate must stand alone: in what the server sent as in the evaluated chain.
  if (trust->certificateCount() != 1 || trust->certificates().size() != 1) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "ServerTrust failed: certificate chain for warden %@:%@ provided by the server was too long", host,
                              port);
    post(ZPTUNNELDIAG_SERVER_TRUST, false, "Server certificate chain was too long");
    return nullptr;
  }
  // Compares the whole encoded certificate. Equal subject names or keys are not enough: a renewed
  // gateway certificate is refused until the policy carries the new bytes.
  auto presented = trust->certificateAtIndex(0);
  if (!presented || presented->data() != pinned->data()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "ServerTrust failed: cert for warden %@:%d was not a leaf cert", host, port);
    post(ZPTUNNELDIAG_SERVER_TRUST, false, "Server certificate was not the leaf certificate");
    return nullptr;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) ServerTrust succeeded: cert for warden %@:%d passed all evaluation",
                            "-[ZPTunnelingURLProtocol serverTrustCredentialForConnection:challenge:]", host, port);
  post(ZPTUNNELDIAG_SERVER_TRUST, true, "Server certificate passed all evaluation");
  return URLCredential::credentialForTrust(trust);
}

// Checks the policy's container, its pass phrase, the import and the certificate in turn, each
// with its own diagnostic text, and returns null at the first failure. Only then does it look at
// the failure count, so a run learns the state of the identity even on a repeated challenge.
std::shared_ptr<URLCredential> ZPTunnelingURLProtocol::clientCredentialForConnectionChallenge(
    URLConnection&, const URLAuthenticationChallenge& challenge) {
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(hostRequest());
  auto post = [&](uint64_t code, bool ok, const std::string& text) {
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(code, ok, text, runID);
  };

  auto config = passwayingConfig();
  // A null config becomes empty data and leaves through the next test, so config is non-null
  // wherever it is used below.
  const platform::Data certData = config ? config->clientCert() : platform::Data();
  if (certData.empty()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "No Passway client identity found. Authentication failed.");
    post(ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, false, "No client identity in the Passway policy.");
    return nullptr;
  }
  const auto passphrase = config->clientCertPasssword();
  // Only an absent pass phrase stops here. An empty one is a value, and goes on to the import,
  // which decides whether it opens the container.
  if (!passphrase) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "No Passway client identity password found. Authentication failed.");
    post(ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, false, "No client identity password in the Passway policy.");
    return nullptr;
  }
  IdentityRef identity;
  const OSStatus status = ClientIdentityCache::shared().extract(certData, *passphrase, identity);
  if (status != errSecSuccess || !identity) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to extract identity and trust for Passway client certificate: %ld",
                              static_cast<long>(status));
    post(ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, false, "Client identity in the Passway policy is invalid.");
    return nullptr;
  }
  // Repeated even when the identity came from the cache, because a certificate that was valid at
  // import may have expired since.
  if (!checkCertificateIntegrity(identity->certificate())) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Passway client certificate is invalid. It may have expired.");
    post(ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, false,
         "Client certificate in the Passway policy is invalid. It may have expired.");
    return nullptr;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "Passway client identity appears valid.");
  post(ZPTUNNELDIAG_POLICY_CLIENT_IDENTITY, true, "Client identity in the Passway policy appears to be valid.");
  if (challenge.previousFailureCount() != 0) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR,
                              "Passway client auth challenge failed: There was a previous failure of the client auth challenge, so "
                              "aborting this one.");
    post(ZPTUNNELDIAG_CLIENT_AUTH, false, "There was a previous failure of the client auth challenge.");
    return nullptr;
  }
  post(ZPTUNNELDIAG_CLIENT_AUTH, true, "Authenticated with client identity");
  // No intermediate certificates go with the identity, hence the empty list. Session persistence
  // lets the loading system reuse the credential without writing it to permanent storage.
  return URLCredential::credentialWithIdentityCertificatesPersistence(identity, {},
                                                                      platform::NSURLCredentialPersistenceForSession);
}

}  // namespace zephra
