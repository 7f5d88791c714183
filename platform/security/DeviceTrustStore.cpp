// The device's trusted roots and the default answer to a server-trust challenge.
#include "platform/security/DeviceTrustStore.h"

#include <algorithm>

#include "platform/device/Device.h"
#include "platform/security/Trust.h"

namespace platform::security {

// Keeps the current device's root certificates in a mutex-guarded list and judges server chains
// against a snapshot of it. Because anchors() returns a copy, the evaluation runs without the
// store's lock.
DeviceTrustStore& DeviceTrustStore::current() { return device::Device::current().service<DeviceTrustStore>(); }

void DeviceTrustStore::add(const CertificateRef& certificate) {
  if (!certificate) return;
  std::scoped_lock lock(mutex_);
  // Compares the certificates, not the pointers, so a second object holding an equal certificate
  // counts as a duplicate.
  auto same = [&](const CertificateRef& c) { return *c == *certificate; };
  if (std::none_of(anchors_.begin(), anchors_.end(), same)) anchors_.push_back(certificate);
}

void DeviceTrustStore::remove(const Certificate& certificate) {
  std::scoped_lock lock(mutex_);
  std::erase_if(anchors_, [&](const CertificateRef& c) { return *c == certificate; });
}

bool DeviceTrustStore::contains(const Certificate& certificate) const {
  std::scoped_lock lock(mutex_);
  return std::any_of(anchors_.begin(), anchors_.end(), [&](const CertificateRef& c) { return *c == certificate; });
}

std::vector<CertificateRef> DeviceTrustStore::anchors() const {
  std::scoped_lock lock(mutex_);
  return anchors_;
}

bool performDefaultServerTrustHandling(const std::vector<CertificateRef>& presented, const std::string& hostName) {
  auto trust = Trust::create(presented, Policy::ssl(true, hostName));
  // A chain from which no trust object can be made is refused.
  if (!trust) return false;
  trust->setAnchorCertificates(DeviceTrustStore::current().anchors());
  // Limits the evaluation to the anchors set just above.
  trust->setAnchorCertificatesOnly(true);
  trust->setNetworkFetchAllowed(false);
  TrustResultType result = trust->evaluate();
  // Two results count as success; every other outcome is a refusal.
  return result == kSecTrustResultUnspecified || result == kSecTrustResultProceed;
}

}  // namespace platform::security
