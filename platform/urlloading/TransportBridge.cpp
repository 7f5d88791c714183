// Host addresses, trust and identities for the transport.
#include "platform/urlloading/TransportBridge.h"

#include "platform/foundation/Stream.h"
#include "platform/urlloading/HostTable.h"

namespace platform {

std::optional<std::pair<std::string, int>> transportAddressForHost(const std::string& host, int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  auto endpoint = HostTable::forCurrentDevice().endpointForName(host, static_cast<std::uint16_t>(port));
  if (!endpoint) return std::nullopt;
  return std::make_pair(endpoint->address, static_cast<int>(endpoint->port));
}

std::shared_ptr<security::Trust> serverTrustForChain(const std::vector<Data>&, const std::string&) { return nullptr; }

bool defaultServerTrustHandling(const std::vector<Data>&, const std::string&) { return false; }

bool transportIdentityForCredential(const URLCredential&, TLSClientIdentity&) { return false; }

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
