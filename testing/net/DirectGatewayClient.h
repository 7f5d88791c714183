// A plain libcurl client for the gateway stand-in: one request straight to the gateway, with
// the pinned gateway certificate as the only trust anchor and, when given, a client identity.
// The gateway's own tests use it, and the tunnel benchmark uses it as its baseline.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"

namespace testing_support {

struct TestCertificate;

struct DirectGatewayResponse {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  platform::Data body;
  // How many certificates the gateway presented.
  int presentedCertificates = 0;

  std::optional<std::string> header(const std::string& name) const;
};

// One HTTP exchange over libcurl: `url` is reached at `connectTo` ("host:port:address:port"),
// trusting only `anchorPem`, presenting the client certificate and key when given, following
// no redirect; the header lines and the body go out as they are. The gateway forwards with it.
struct CurlExchange {
  std::string method = "GET";
  std::string url;
  std::string connectTo;
  std::vector<std::string> headerLines;
  platform::Data body;
  std::string anchorPem;
  std::string clientCertPem;
  std::string clientKeyPem;
  long timeoutSeconds = 30;
};
DirectGatewayResponse performCurlExchange(CURL* easy, const CurlExchange& exchange);

class DirectGatewayClient {
 public:
  // `gatewayPort` is where the gateway listens on 127.0.0.1; URLs name the gateway's host.
  DirectGatewayClient(std::string gatewayHost, int gatewayPort, const TestCertificate& pinned);
  ~DirectGatewayClient();
  DirectGatewayClient(const DirectGatewayClient&) = delete;
  DirectGatewayClient& operator=(const DirectGatewayClient&) = delete;

  // The identity's certificate and key, presented when the gateway asks.
  void setClientIdentity(const TestCertificate& identity);

  // Sends `method` for "https://<gateway host><pathAndQuery>" with the header lines
  // ("Name: value") and the body; a new connection each time.
  DirectGatewayResponse send(const std::string& method, const std::string& pathAndQuery,
                             const std::vector<std::string>& headerLines, const platform::Data& body = {});

 private:
  std::string host_;
  int port_;
  std::string pinnedPem_;
  std::string clientCertPem_;
  std::string clientKeyPem_;
  CURL* easy_;
};

}  // namespace testing_support
