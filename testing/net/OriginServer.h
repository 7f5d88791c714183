// Origin servers for URL-loading tests: real HTTP and HTTPS on 127.0.0.1, on an ephemeral
// port, started by the constructor and stopped and joined by the destructor. The server maps
// (its ".test" name, port 80 or 443) to that port in the current device's host table, so its
// URLs are "http://origin.test/..." without a port: make it after the device (in the test or
// in SetUp, not as a fixture member). Handlers are bounded: a slow or stalled response ends
// within a few seconds, and at most four requests are served at once.
//
// Routes:
//   /echo                   200 with the request as text lines: "method: GET", "path: /echo",
//                           "query: a=1", "body-length: N", "body-sha256: <hex>", then
//                           "header <Name>: <value>" for every header as received
//   /cookie?set=<c>&set=..  200, one Set-Cookie field per "set" value (raw, as given)
//   /redirect?status=N&to=T N (301, 302, 303, 307, 308) with Location T (default /echo);
//                           "abs=1" makes T absolute on this server
//   /basic                  401 with WWW-Authenticate Basic realm="origin" until the request
//                           carries Basic "user:password" (the credentials set in Options);
//                           then "welcome", or for a POST the /echo answer
//   /status/N               status N with a short body
//   /slow?ms=N              the headers at once, the body after N ms (at most 5000)
//   /stall?ms=N             nothing at all for N ms (at most 5000), then 200
//   /big?size=N             N bytes (at most 64 MiB) of a repeating pattern (bigBody(N))
//   /client-subject         the subject of the client's certificate, or "none"
// Every request is counted by path (requestCount).
//
// TLS: give Options::tls an identity, usually one of the test PKI's
// (TLSIdentity::fromTestCertificate(TestPKI::origin("origin.test"))). A server that asks for a client certificate sets
// Options::clientCertificate to Optional or Required; it accepts any certificate the client
// presents (the test checks the echoed subject), unless Options::clientCertificateIssuers names
// the CAs a client's certificate must chain to (their names are then also the acceptable CAs
// the server announces, and a handshake with any other certificate fails).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"

namespace httplib {
class Server;
}

namespace platform {
class HostTable;
}

namespace testing_support {

struct TestCertificate;

// A server's certificate, key and further chain.
struct TLSIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
  std::vector<std::shared_ptr<X509>> chain;

  // An item of the test PKI (its certificate and key), followed by `chain`.
  static TLSIdentity fromTestCertificate(const TestCertificate& item,
                                         const std::vector<const TestCertificate*>& chain = {});
};

class OriginServer {
 public:
  enum class ClientCertificate { None, Optional, Required };

  struct Options {
    // The name the server is reached by (a ".test" name); URLs below use it.
    std::string hostName = "origin.test";
    std::optional<TLSIdentity> tls;
    ClientCertificate clientCertificate = ClientCertificate::None;
    std::vector<std::shared_ptr<X509>> clientCertificateIssuers;
    std::string basicUser = "user";
    std::string basicPassword = "password";
  };

  OriginServer();
  explicit OriginServer(Options options);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  int port() const { return port_; }
  bool isTLS() const { return options_.tls.has_value(); }
  // "http(s)://<host name>".
  std::string origin() const;
  platform::URL url(std::string_view pathAndQuery) const;
  const std::string& hostName() const { return options_.hostName; }

  int requestCount(const std::string& path) const;
  // How many TLS handshakes the server finished.
  int handshakeCount() const { return handshakes_.load(); }

  // The body /big?size=N sends.
  static platform::Data bigBody(std::size_t size);
  // Parses an /echo body into its lines' fields ("method" -> "GET", "header Host" -> ...).
  static std::map<std::string, std::string> parseEcho(const platform::Data& body);

 private:
  void addRoutes();
  void count(const std::string& path);
  std::uint16_t defaultPort() const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  platform::HostTable* hostTable_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

}  // namespace testing_support
