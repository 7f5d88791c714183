// Fuzzes the tunnelling protocol's handling of gateway responses: a status (the first two
// bytes) and header lines ("Name: value", one per line) reach connection:didReceiveResponse:
// for a tunnelled load. A 503, or a 403 with the blocking code, must end the load with an error
// of the host's name; anything else reaches the client as a response for the host's URL.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz/FuzzDevice.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLProtocol.h"

namespace {

// Records what the protocol under test tells its client, so the checks at the end can compare it
// with the outcome the status calls for. Both fields start empty and the last call of each kind
// wins. The other callbacks drop their arguments: a response reported only as a redirect would
// leave both fields empty and trap.
class Client : public platform::URLProtocolClient {
 public:
  std::shared_ptr<platform::URLResponse> response;
  std::optional<platform::Error> error;
  void URLProtocolWasRedirectedToRequestRedirectResponse(platform::URLProtocol&, const std::shared_ptr<platform::URLRequest>&,
                                                         const std::shared_ptr<platform::URLResponse>&) override {}
  void URLProtocolDidReceiveResponseCacheStoragePolicy(platform::URLProtocol&, const std::shared_ptr<platform::URLResponse>& r,
                                                       platform::URLCacheStoragePolicy) override {
    response = r;
  }
  void URLProtocolDidLoadData(platform::URLProtocol&, const platform::Data&) override {}
  void URLProtocolDidFinishLoading(platform::URLProtocol&) override {}
  void URLProtocolDidFailWithError(platform::URLProtocol&, const platform::Error& e) override { error = e; }
  void URLProtocolDidReceiveAuthenticationChallenge(platform::URLProtocol&,
                                                    const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression makes the device start part of a static's initialisation, so it runs
  // once, on the first input, and later inputs share that device.
  static const bool started = (fuzz_support::startFuzzDevice("tunnel-response"), true);
  (void)started;
  if (size < 2) return 0;
  // The two bytes are read high byte first and folded into 100 to 599. For example, 0x01 0x93 is
  // 403, which gives status 503, and 0x01 0x2F is 303, which gives 403.
  const int64_t status = 100 + (static_cast<int64_t>(data[0]) << 8 | data[1]) % 500;
  platform::HTTPHeaderFields fields;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only one leading space goes; a second one stays part of the value.
    if (!value.empty() && value.front() == ' ') value.erase(value.begin());
    fields.setValue(line.substr(0, colon), value);
  }
  const auto hostURL = *platform::URL::URLWithString("http://www.corp.test/page?q=1");
  auto response = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
      *platform::URL::URLWithString("https://gateway.test:443/page?q=1"), status, "HTTP/1.1", fields);
  if (!response) return 0;

  auto protocol = std::make_shared<zephra::ZPTunnelingURLProtocol>();
  auto client = std::make_shared<Client>();
  auto request = platform::URLRequest::requestWithURL(hostURL);
  protocol->initWithRequestCachedResponseClient(request, nullptr, client);
  // With no delegate and no immediate start, the connection serves only as the argument the
  // callback needs; the response is handed over directly below.
  auto connection = platform::URLConnection::initWithRequestDelegateStartImmediately(request, nullptr, false);
  protocol->connectionDidReceiveResponse(*connection, response);

  // The code is read back from the stored fields, so the expectation follows what the response was
  // given. A missing field is an empty optional and never equals the text, so a plain 403 must
  // pass through.
  const bool refusal = status == 503 || (status == 403 && fields.value("X-Norvale-App-RspErrorCode") ==
                                                              std::optional<std::string>("FORBIDDEN: Device is Blocked"));
  if (refusal) {
    if (!client->error || client->error->domain != "www.corp.test" || client->error->code != status || client->response)
      __builtin_trap();
  } else {
    // The cast also yields null when no response arrived, so silence traps as well. The URL must
    // be the host's, although the response was built with the gateway's.
    auto* http = dynamic_cast<const platform::HTTPURLResponse*>(client->response.get());
    if (client->error || http == nullptr || http->url() != hostURL || http->statusCode() != status) __builtin_trap();
  }
  platform::SystemLog::clearCapture();
  return 0;
}
