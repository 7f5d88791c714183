// Trust evaluation: whether a certificate chain leads to a trusted anchor under a policy.
//
// A Trust holds the certificates to judge (leaf first, then whatever intermediates were
// presented), one Policy, and its anchors. Evaluation builds the chain from the leaf to an
// anchor over a store that holds the anchors and nothing else, so a certificate is trusted
// only through an anchor set here or in the device trust store, never through roots of the
// machine; any certificate in the store may end a chain (it need not be self-signed), which is
// how a pinned certificate is trusted on its own. Signatures of self-signed certificates are
// checked too. The time of evaluation is platform::Clock::now(), so tests move past a
// certificate's validity with the virtual clock. Certificates are never fetched from the
// network, whatever setNetworkFetchAllowed says: the flag is kept for callers that set it.
//
// Anchors: without setAnchorCertificates, the anchors are the device trust store's. Setting
// anchors makes them the only ones; setAnchorCertificatesOnly(false) adds the device store's
// to them again, and setAnchorCertificatesOnly(true) with none set leaves nothing trusted.
//
// Results (TrustResultType):
//   kSecTrustResultUnspecified (4)             the chain reaches an anchor and satisfies the policy
//   kSecTrustResultRecoverableTrustFailure (5) no chain to an anchor, a certificate outside its
//                                              validity, a host name the leaf does not name, or a
//                                              certificate not meant for the policy's use
//   kSecTrustResultFatalTrustFailure (6)       a malformed certificate or a signature that does
//                                              not verify
//   kSecTrustResultOtherError (7)              the evaluation itself failed
//   kSecTrustResultInvalid (0)                 there was no certificate to evaluate
// Proceed (1), confirm (2) and deny (3) belong to user trust settings, which this platform
// does not have; they are never produced.
//
// A Trust may be used from any thread; its operations are serialised, one evaluation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/Certificate.h"
#include "platform/security/SecStatus.h"

namespace platform::security {

enum TrustResultType : std::uint32_t {
  kSecTrustResultInvalid = 0,
  kSecTrustResultProceed = 1,
  kSecTrustResultConfirm = 2,
  kSecTrustResultDeny = 3,
  kSecTrustResultUnspecified = 4,
  kSecTrustResultRecoverableTrustFailure = 5,
  kSecTrustResultFatalTrustFailure = 6,
  kSecTrustResultOtherError = 7,
};

class Policy;
using PolicyRef = std::shared_ptr<const Policy>;

// What a chain must satisfy besides reaching an anchor.
class Policy {
 public:
  enum Kind : std::int32_t { BasicX509 = 0, SSL = 1 };

  // Signatures, validity and issuing only.
  static PolicyRef basicX509();
  // For TLS: the leaf must be meant for a TLS server (`server`) or client, and, for a server
  // with a host name, must name that host (DNS names of its subjectAltName, or an IP address
  // for a host written as one; the subject's common name is not consulted, nor are wildcards
  // that cover part of a label).
  static PolicyRef ssl(bool server, std::optional<std::string> hostName);

  Kind kind() const { return kind_; }
  bool server() const { return server_; }
  const std::optional<std::string>& hostName() const { return hostName_; }

  Policy(Kind kind, bool server, std::optional<std::string> hostName);

 private:
  Kind kind_;
  bool server_;
  std::optional<std::string> hostName_;
};

class Trust {
 public:
  // A trust for `certificates` (leaf first) under `policy`. An empty list is accepted and
  // evaluates to kSecTrustResultInvalid. Null for a null policy or a null certificate.
  static std::shared_ptr<Trust> create(std::vector<CertificateRef> certificates, PolicyRef policy);

  // errSecParam for a null certificate (the anchors are then left as they were). Setting
  // anchors makes them the only ones until setAnchorCertificatesOnly(false).
  OSStatus setAnchorCertificates(const std::vector<CertificateRef>& anchors);
  void setAnchorCertificatesOnly(bool only);
  void setNetworkFetchAllowed(bool allowed);

  std::vector<CertificateRef> certificates() const;
  PolicyRef policy() const;
  std::vector<CertificateRef> anchorCertificates() const;
  bool anchorCertificatesOnly() const;
  bool networkFetchAllowed() const;

  // Evaluates now, with the anchors and the clock as they are at this call.
  TrustResultType evaluate();
  // The chain of the last evaluation, leaf first and ending at the anchor when it reached one
  // (as far as it got otherwise); the trust is evaluated first when it has not been since it
  // was made or changed. certificateAtIndex is null past the end.
  std::size_t certificateCount();
  CertificateRef certificateAtIndex(std::size_t index);
  // Why the last evaluation failed, in words (empty after a success or before any evaluation).
  std::string failureReason() const;

  Trust(std::vector<CertificateRef> certificates, PolicyRef policy);

 private:
  TrustResultType evaluateLocked();

  mutable std::mutex mutex_;
  std::vector<CertificateRef> certificates_;
  PolicyRef policy_;
  std::optional<std::vector<CertificateRef>> anchors_;
  bool anchorsOnly_ = false;
  bool networkFetchAllowed_ = true;
  bool evaluated_ = false;
  std::vector<CertificateRef> chain_;
  std::string failureReason_;
};

using TrustRef = std::shared_ptr<Trust>;

}  // namespace platform::security
