// The tunnelling gateway for tests: a real HTTPS server on 127.0.0.1 (an ephemeral port) that
// the device's host table maps to (its name, 443), since the library always connects to port
// 443 of a gateway. Started by the constructor, stopped and joined by the destructor: make it
// after the device.
//
// What it does with a request:
//   - records it (method, target, every header as received, the body, the client
//     certificate's common name);
//   - answers at once when a switch says so (503 for everything, one of the two 403s, an
//     absolute redirect onto its own host written in capitals, or a close of the connection
//     before the body is read);
//   - refuses a device whose client certificate is on the blocked list with 403 and
//     "X-Norvale-App-RspErrorCode: FORBIDDEN: Device is Blocked";
//   - otherwise forwards it to the origin that "X-Norvale-App-OriginalURL" names, when the
//     route table lets the service of "X-Norvale-App-ServiceName" reach that host (502 when it
//     does not), without the tunnel's own headers and the hop-by-hop ones, following no
//     redirect, and returns the origin's status, headers and body unchanged. Origins are found
//     through the same host table; HTTPS origins must present a certificate of the test root.
//
// The server's certificate is selectable: the pinned gateway certificate alone (the normal
// case), a leaf issued by it followed by it, an unrelated certificate, or the expired copy of
// the pinned one. It can ask for a client certificate (required or optional); a certificate
// that does not lead to the test device CA fails the handshake.
//
// cpp-httplib keeps the received header fields in a map sorted by name, and hands their values
// over percent-decoded (all but Location's), so the record holds the decoded values, not the
// order they came in; the forwarded request takes its path and query from the request target,
// which arrives as it was sent.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace platform {
class HostTable;
}

namespace testing_support {

class GatewayServer {
 public:
  static constexpr const char* kOriginalURLHeader = "X-Norvale-App-OriginalURL";
  static constexpr const char* kTunnelingHeader = "X-Norvale-ZP-Tunneling";
  static constexpr const char* kServiceNameHeader = "X-Norvale-App-ServiceName";
  static constexpr const char* kTunnelVersionHeader = "X-Norvale-App-TunnelVersion";
  static constexpr const char* kErrorCodeHeader = "X-Norvale-App-RspErrorCode";
  static constexpr const char* kBlockedCode = "FORBIDDEN: Device is Blocked";

  enum class Presents { PinnedAlone, LeafAndPinned, Unrelated, ExpiredPinned };
  enum class ClientCertificate { None, Optional, Required };
  enum class Switch { Forward, Unavailable, Blocked, ForbiddenOtherCode, RedirectToSelfInCapitals, CloseBeforeBody };

  struct Options {
    std::string hostName = "gateway.test";
    Presents presents = Presents::PinnedAlone;
    ClientCertificate clientCertificate = ClientCertificate::None;
  };

  struct Record {
    std::string method;
    std::string target;  // path and query as received
    std::vector<std::pair<std::string, std::string>> headers;
    platform::Data body;
    std::string clientCommonName;  // empty without a client certificate

    // The value of a header (letter case of the name ignored), or nothing.
    std::optional<std::string> header(const std::string& name) const;
  };

  GatewayServer();
  explicit GatewayServer(Options options);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  const std::string& hostName() const { return options_.hostName; }
  int port() const { return port_; }

  // Lets requests of `service` reach `originHost` (a name of the host table).
  void route(const std::string& service, const std::string& originHost);
  void setSwitch(Switch s) { switch_ = s; }
  // A device whose client certificate has this common name is refused as blocked.
  void blockClientCommonName(const std::string& commonName);

  std::vector<Record> records() const;
  std::size_t recordCount() const;
  // TLS handshakes that a client began, finished or not.
  int handshakeAttempts() const { return handshakes_.started.load(); }
  int handshakesCompleted() const { return handshakes_.completed.load(); }

  struct HandshakeCounts {
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
  };

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const platform::Data& body);
  void forward(const httplib::Request& req, httplib::Response& res, const platform::Data& body,
               const platform::URL& original);
  bool configureTLS(SSL_CTX& ctx);

  Options options_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  platform::HostTable* hostTable_ = nullptr;
  std::atomic<Switch> switch_{Switch::Forward};
  HandshakeCounts handshakes_;
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> routes_;
  std::set<std::string> blocked_;
  std::vector<Record> records_;
};

}  // namespace testing_support
