// The device's trusted roots: the anchors that a server certificate is judged against when
// nobody pins it, as the roots a device ships with would be. This device ships with none;
// tests install the test root they need, and each fresh device starts empty again.
//
// One instance per simulated device: DeviceTrustStore::current(). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/security/Certificate.h"

namespace platform::security {

class DeviceTrustStore {
 public:
  static DeviceTrustStore& current();

  // Adds a root; adding one already present (same DER) changes nothing.
  void add(const CertificateRef& certificate);
  // Removes the root with the same DER, if present.
  void remove(const Certificate& certificate);
  bool contains(const Certificate& certificate) const;
  // The roots, in the order they were added.
  std::vector<CertificateRef> anchors() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CertificateRef> anchors_;
};

// What the URL-loading system does with a server-trust challenge that no delegate answers:
// true when `presented` (leaf first, as the server sent it) leads to a root of the current
// device's trust store under the SSL server policy for `hostName`.
bool performDefaultServerTrustHandling(const std::vector<CertificateRef>& presented, const std::string& hostName);

}  // namespace platform::security
