// Host addresses, trust and identities for the transport.
#include "platform/urlloading/TransportBridge.h"

#include <arpa/inet.h>

namespace platform {

std::optional<std::pair<std::string, int>> transportAddressForHost(const std::string& host, int port) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    return std::make_pair(h, port);
  }
  if (h == "localhost") return std::make_pair(std::string("127.0.0.1"), port);
  return std::nullopt;
}

std::shared_ptr<security::Trust> serverTrustForChain(const std::vector<Data>&, const std::string&) { return nullptr; }

bool defaultServerTrustHandling(const std::vector<Data>&, const std::string&) { return false; }

bool transportIdentityForCredential(const URLCredential&, TLSClientIdentity&) { return false; }

namespace {
class UnreadableBody : public HTTPBodySource {
 public:
  long read(uint8_t*, std::size_t) override { return -1; }
};
}  // namespace

std::shared_ptr<HTTPBodySource> streamBodySource(const std::shared_ptr<InputStream>&) {
  return std::make_shared<UnreadableBody>();
}

}  // namespace platform
