// Trust evaluation over an OpenSSL store that holds the anchors only.
#include "platform/security/Trust.h"

#include <ctime>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/foundation/Clock.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/security/OpenSSLHandles.h"

namespace platform::security {
namespace {

// How an OpenSSL verification error counts. Anything not named here is a trust failure that a
// different anchor, time or host could cure.
TrustResultType resultForVerifyError(int error) {
  switch (error) {
    case X509_V_OK:
      return kSecTrustResultUnspecified;
    // These errors lie in the certificate or its signature, so changing the anchors, the clock or
    // the host would not help.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EC_KEY_EXPLICIT_PARAMS:
      return kSecTrustResultFatalTrustFailure;
    case X509_V_ERR_OUT_OF_MEM:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_STORE_LOOKUP:
      return kSecTrustResultOtherError;
    // An expired certificate, a missing issuer and a host mismatch all land here, as does a code
    // that a newer OpenSSL may add; such a code counts as a failure, never as trust.
    default:
      return kSecTrustResultRecoverableTrustFailure;
  }
}

// The store takes its own reference to each certificate, so the caller's stay valid. On false the
// store may hold part of the list, and evaluateLocked then gives up on it.
bool addAll(X509_STORE* store, const std::vector<CertificateRef>& certificates) {
  for (const auto& c : certificates) {
    // A certificate given twice is already in the store; that is not a failure.
    if (X509_STORE_add_cert(store, c->x509()) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      return false;
    }
  }
  return true;
}

// Applies the policy's purpose and host to the verification parameters. False when the host
// name cannot be checked at all, which counts as a mismatch, never as "no host to check".
bool applyPolicy(X509_VERIFY_PARAM* param, const Policy& policy) {
  // The basic policy leaves the parameters untouched, so neither purpose nor host is checked.
  if (policy.kind() != Policy::SSL) return true;
  X509_VERIFY_PARAM_set_purpose(param, policy.server() ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  // A host name given with a client policy is ignored, because the name check is about the server
  // being reached.
  if (!policy.server() || !policy.hostName()) return true;
  const std::string& host = *policy.hostName();
  // An empty name would switch the check off; a name with a NUL in it could hide a second one.
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

}  // namespace

Policy::Policy(Kind kind, bool server, std::optional<std::string> hostName)
    : kind_(kind), server_(server), hostName_(std::move(hostName)) {}

PolicyRef Policy::basicX509() { return std::make_shared<const Policy>(BasicX509, false, std::nullopt); }

PolicyRef Policy::ssl(bool server, std::optional<std::string> hostName) {
  return std::make_shared<const Policy>(SSL, server, std::move(hostName));
}

Trust::Trust(std::vector<CertificateRef> certificates, PolicyRef policy)
    : certificates_(std::move(certificates)), policy_(std::move(policy)) {}

// Refusing nulls here is what lets evaluateLocked dereference the policy and each certificate
// unchecked. The constructor, public for make_shared, makes no such check.
std::shared_ptr<Trust> Trust::create(std::vector<CertificateRef> certificates, PolicyRef policy) {
  if (!policy) return nullptr;
  for (const auto& c : certificates) {
    if (!c) return nullptr;
  }
  return std::make_shared<Trust>(std::move(certificates), std::move(policy));
}

OSStatus Trust::setAnchorCertificates(const std::vector<CertificateRef>& anchors) {
  // The whole list is checked before anything is stored, so a null in the last place still leaves
  // the old anchors in force.
  for (const auto& c : anchors) {
    if (!c) return errSecParam;
  }
  std::scoped_lock lock(mutex_);
  // An empty list counts as set too: with anchorsOnly_ true, the store is then empty and nothing
  // can be trusted.
  anchors_ = anchors;
  anchorsOnly_ = true;
  evaluated_ = false;
  return errSecSuccess;
}

void Trust::setAnchorCertificatesOnly(bool only) {
  std::scoped_lock lock(mutex_);
  anchorsOnly_ = only;
  evaluated_ = false;
}

void Trust::setNetworkFetchAllowed(bool allowed) {
  std::scoped_lock lock(mutex_);
  // Leaves evaluated_ alone, since the evaluation does not read this flag and its result stays
  // valid.
  networkFetchAllowed_ = allowed;
}

std::vector<CertificateRef> Trust::certificates() const {
  std::scoped_lock lock(mutex_);
  return certificates_;
}

PolicyRef Trust::policy() const {
  std::scoped_lock lock(mutex_);
  return policy_;
}

std::vector<CertificateRef> Trust::anchorCertificates() const {
  std::scoped_lock lock(mutex_);
  // Anchors never set and anchors set to an empty list both read as an empty list here.
  return anchors_.value_or(std::vector<CertificateRef>{});
}

bool Trust::anchorCertificatesOnly() const {
  std::scoped_lock lock(mutex_);
  return anchorsOnly_;
}

bool Trust::networkFetchAllowed() const {
  std::scoped_lock lock(mutex_);
  return networkFetchAllowed_;
}

TrustResultType Trust::evaluate() {
  // Evaluates afresh even when a result is there, because the clock or the device store may have
  // moved without resetting evaluated_.
  std::scoped_lock lock(mutex_);
  return evaluateLocked();
}

std::size_t Trust::certificateCount() {
  std::scoped_lock lock(mutex_);
  // Reuses the last chain unless a setter has changed the anchors since; a moved clock alone does
  // not bring a new evaluation.
  if (!evaluated_) evaluateLocked();
  return chain_.size();
}

CertificateRef Trust::certificateAtIndex(std::size_t index) {
  std::scoped_lock lock(mutex_);
  if (!evaluated_) evaluateLocked();
  // The lock is released between a caller's count and this call, so another thread may have
  // shortened the chain meanwhile; the bounds check turns that into null.
  return index < chain_.size() ? chain_[index] : nullptr;
}

std::string Trust::failureReason() const {
  std::scoped_lock lock(mutex_);
  return failureReason_;
}

// The caller must hold mutex_. It is not recursive, so calling one of the public locking methods
// from here would deadlock.
TrustResultType Trust::evaluateLocked() {
  // Set before any early return, so a failed evaluation counts as done and the chain getters do
  // not repeat it.
  evaluated_ = true;
  chain_.clear();
  failureReason_.clear();
  auto fail = [&](TrustResultType result, std::string reason) {
    failureReason_ = std::move(reason);
    return result;
  };
  if (certificates_.empty()) return fail(kSecTrustResultInvalid, "no certificates to evaluate");

  OpenSSLErrorScope errors;
  // ctx is declared after the store and the stack it points into, so it is destroyed before them.
  X509StoreHandle store(X509_STORE_new());
  X509StackHandle untrusted(sk_X509_new_null());
  X509StoreCtxHandle ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return fail(kSecTrustResultOtherError, "out of memory");
  // With neither setter called, only the device store's anchors go in. After setAnchorCertificates
  // only the set ones do, and after setAnchorCertificatesOnly(false) both.
  if (anchors_ && !addAll(store.get(), *anchors_)) return fail(kSecTrustResultOtherError, "cannot add an anchor");
  if (!anchorsOnly_ && !addAll(store.get(), DeviceTrustStore::current().anchors()))
    return fail(kSecTrustResultOtherError, "cannot add an anchor");
  // Starts at 1 because certificate 0 is the one being judged. The others only help to build the
  // chain and are not trusted for being presented.
  for (std::size_t i = 1; i < certificates_.size(); ++i) {
    if (sk_X509_push(untrusted.get(), certificates_[i]->x509()) <= 0)
      return fail(kSecTrustResultOtherError, "out of memory");
    // Taken only after the push has succeeded, so a failed push leaves no extra reference behind.
    X509_up_ref(certificates_[i]->x509());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certificates_.front()->x509(), untrusted.get()) != 1)
    return fail(kSecTrustResultOtherError, "cannot set up the evaluation");

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without the first flag a pinned certificate that is not self-signed could not end a chain.
  // Without the second OpenSSL skips the signature of a self-signed anchor, and a damaged pin
  // would pass.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CHECK_SS_SIGNATURE);
  // Without this OpenSSL would use the machine's clock. The cast drops fractions of a second.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(Clock::now()));
  if (!applyPolicy(param, *policy_))
    return fail(kSecTrustResultRecoverableTrustFailure, X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));

  int verified = X509_verify_cert(ctx.get());
  // Copied before the result is looked at, so a failed evaluation also keeps the part of the chain
  // it built; ctx owns the original and takes it along on return.
  chain_ = certificatesFromStack(X509_STORE_CTX_get0_chain(ctx.get()));
  if (verified == 1) return kSecTrustResultUnspecified;
  int error = X509_STORE_CTX_get_error(ctx.get());
  // The X509_V_OK test matters: a failure that left no error code would otherwise be mapped to
  // kSecTrustResultUnspecified, which means trusted.
  if (verified < 0 || error == X509_V_OK) return fail(kSecTrustResultOtherError, "the evaluation failed");
  return fail(resultForVerifyError(error), X509_verify_cert_error_string(error));
}

}  // namespace platform::security
