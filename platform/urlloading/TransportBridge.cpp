// Host addresses, trust and identities for the transport.
#include "platform/urlloading/TransportBridge.h"

#include <algorithm>

#include "platform/foundation/Stream.h"
#include "platform/security/Certificate.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/security/Trust.h"
#include "platform/urlloading/HostTable.h"

namespace platform {

std::optional<std::pair<std::string, int>> transportAddressForHost(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  auto endpoint = HostTable::forCurrentDevice().endpointForName(host, static_cast<std::uint16_t>(port));
  if (!endpoint) return std::nullopt;
  return std::make_pair(endpoint->address, static_cast<int>(endpoint->port));
}

std::shared_ptr<security::Trust> serverTrustForChain(const std::vector<X509*>& chain, const std::string& host) {
  std::vector<security::CertificateRef> certificates;
  for (X509* x : chain) {
    if (auto c = security::Certificate::createWithX509(x)) certificates.push_back(std::move(c));
  }
  return security::Trust::create(std::move(certificates), security::Policy::ssl(true, host));
}

bool defaultServerTrustHandling(const std::shared_ptr<security::Trust>& trust, const std::string& host) {
  if (!trust) return false;
  auto presented = trust->certificates();
  return !presented.empty() && security::performDefaultServerTrustHandling(presented, host);
}

bool transportIdentityForCredential(const URLCredential& credential, TLSClientIdentity& identity) {
  const auto& id = credential.identity();
  if (!id || !id->certificate() || id->privateKey() == nullptr) return false;
  identity.certificate = id->certificate()->x509();
  identity.privateKey = id->privateKey();
  identity.chain.clear();
  for (const auto& c : id->chain()) identity.chain.push_back(c->x509());
  // Further certificates of the credential, unless the identity's chain holds them already.
  for (const auto& c : credential.certificates()) {
    if (!c || *c == *id->certificate()) continue;
    bool known = std::any_of(id->chain().begin(), id->chain().end(), [&](const auto& k) { return *k == *c; });
    if (!known) identity.chain.push_back(c->x509());
  }
  return true;
}

namespace {

// Reads a request's body stream on the transfer's worker thread. The stream is opened here
// when nobody opened it; it is not closed here: it belongs to the request, and the loading
// system may still ask for a new one while this one is open.
class StreamBody : public HTTPBodySource {
 public:
  explicit StreamBody(std::shared_ptr<InputStream> stream) : stream_(std::move(stream)) {}
  long read(uint8_t* buffer, std::size_t capacity, const std::atomic<bool>& cancelled) override {
    if (stream_->streamStatus() == StreamStatusNotOpen) stream_->open();
    while (!stream_->waitForBytesAvailable(0.1)) {
      if (cancelled) return -1;
    }
    return stream_->read(buffer, capacity);
  }

 private:
  std::shared_ptr<InputStream> stream_;
};

}  // namespace

std::shared_ptr<HTTPBodySource> streamBodySource(const std::shared_ptr<InputStream>& stream) {
  if (!stream) return nullptr;
  return std::make_shared<StreamBody>(stream);
}

}  // namespace platform
