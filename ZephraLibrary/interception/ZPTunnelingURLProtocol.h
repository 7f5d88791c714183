// The tunnelling protocol: the URL-loading protocol class "ZPTunnelingURLProtocol", through
// which the library sends the host's HTTP(S) requests to the management service's gateway
// instead of to their own hosts.
//
// Class side (any thread the loading system asks on): the decision whether a request is
// tunnelled, with the bounded wait for the library's readiness on loading threads (the main
// thread never waits: it claims the request and loading decides again), the public test
// URLIsAllowed, the rule lookup over the policy's host patterns and ports, and the gateway-host
// test. Every call reads the core and the tunnelling policy afresh.
//
// Instance side (the device's URL-loading thread, one instance per load): the tunnel request
// (the gateway URL on port 443 with the request's own path, query and fragment, the tunnel
// headers in a fixed order, the policy's header lines, the stored cookies, the cache flags),
// the inner connection that carries it, and its callbacks, which turn the gateway's answers
// back into answers for the host's own URL: responses and redirects are reissued for that URL,
// their cookies stored for its host, the gateway's two refusals (503, and 403 with the blocking
// code) become failures whose domain is the host name, and authentication challenges are
// answered by pinning the gateway's certificate and presenting the policy's client identity.
// A synchronous load of the web engine runs the inner connection in a private run-loop mode
// inside startLoading until it has ended.
//
// The host's URL, its user info left out, is the only URL that log lines name; header values
// that carry credentials and the client identity's pass phrase never reach a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Configurations/ZPTunnelingConfig.h"
#include "interception/ZPInputStreamDiskSpoolingService.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Runtime.h"
#include "platform/security/Certificate.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/HTTPHeaderFields.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLSession.h"

namespace zephra {

class ZPTunnelingURLProtocol : public platform::URLProtocol, public platform::URLConnectionDelegate {
 public:
  static constexpr const char* kClassName = "ZPTunnelingURLProtocol";

  static constexpr const char* kOriginalURLHeader = "X-Norvale-App-OriginalURL";
  static constexpr const char* kTunnelingHeader = "X-Norvale-ZP-Tunneling";
  static constexpr const char* kTunnelingHeaderValue = "Norvale";
  static constexpr const char* kServiceNameHeader = "X-Norvale-App-ServiceName";
  static constexpr const char* kTunnelVersionHeader = "X-Norvale-App-TunnelVersion";
  static constexpr const char* kErrorCodeHeader = "X-Norvale-App-RspErrorCode";
  static constexpr const char* kDeviceBlockedCode = "FORBIDDEN: Device is Blocked";
  static constexpr const char* kWebCoreSynchronousMode = "WebCoreSynchronousLoaderRunLoopMode";
  static constexpr int32_t kTunnelPort = 443;

  // The runtime class (defined on first use).
  static const std::shared_ptr<platform::runtime::Class>& runtimeClass();

  // ---- Class side ----
  static bool canInitWithRequest(const std::shared_ptr<platform::URLRequest>& request);
  // The answer of canInitWithRequest for the task's current request.
  static bool canInitWithTask(const std::shared_ptr<platform::URLSessionTask>& task);
  static std::shared_ptr<platform::URLRequest> canonicalRequestForRequest(
      const std::shared_ptr<platform::URLRequest>& request);
  static bool URLIsAllowed(const platform::URL& url);
  // The tunnelling configuration in the core's store, or null.
  static std::shared_ptr<ZPTunnelingConfig> passwayingConfig();
  static int64_t getPortNumberForURL(const platform::URL& url);
  static std::string convertToCorrectRegularExpressionFormat(const std::string& pattern);
  // The first rule, in policy order, whose pattern covers the whole host and whose port fits.
  static std::optional<platform::PropertyList::Dictionary> getRuleForDomainNameAndPortNumber(
      const std::optional<std::string>& host, int64_t port);
  static bool isWardenHost(const std::optional<std::string>& host);
  static std::optional<std::string> refererHostName(const platform::URLRequest& request);

  // ---- Instance side ----
  void initWithRequestCachedResponseClient(std::shared_ptr<platform::URLRequest> request,
                                           std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                           std::shared_ptr<platform::URLProtocolClient> client) override;
  void startLoading() override;
  void stopLoading() override;

  // Builds tunnelRequest and sets tunnelingRule and tunnelingWarden.
  void createTunneledRequest(const platform::URLRequest& request);
  std::optional<platform::PropertyList::Dictionary> getWardenWithID(int64_t wardenID);
  // The tunnel URL: https, the gateway's host, port 443, and the URL's path, query and
  // fragment. Nothing without a gateway or when its host is not a plain host name.
  std::optional<platform::URL> redirectedURLWardenInfo(const platform::URL& url,
                                                       const std::optional<platform::PropertyList::Dictionary>& warden);
  // The URL moved to the referer's scheme, host and port.
  std::string urlWithRefererHostWithReferer(const platform::URL& url, const std::optional<std::string>& referer);

  // ---- The inner connection's delegate ----
  bool respondsToSelector(std::string_view selector) const override;
  std::shared_ptr<platform::URLRequest> connectionWillSendRequestRedirectResponse(
      platform::URLConnection& connection, const std::shared_ptr<platform::URLRequest>& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) override;
  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::Error& error) override;
  std::shared_ptr<platform::CachedURLResponse> connectionWillCacheResponse(
      platform::URLConnection& connection, const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) override;
  bool connectionCanAuthenticateAgainstProtectionSpace(
      platform::URLConnection& connection, const std::shared_ptr<platform::URLProtectionSpace>& space) override;
  void connectionDidReceiveAuthenticationChallenge(
      platform::URLConnection& connection,
      const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) override;
  void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(platform::URLConnection& connection,
                                                                           int64_t bytesWritten,
                                                                           int64_t totalBytesWritten,
                                                                           int64_t totalBytesExpectedToWrite) override;
  std::shared_ptr<platform::InputStream> connectionNeedNewBodyStream(
      platform::URLConnection& connection, const std::shared_ptr<platform::URLRequest>& request) override;

  // ---- Gateway authentication ----
  std::shared_ptr<platform::URLCredential> serverTrustCredentialForConnectionChallenge(
      platform::URLConnection& connection, const platform::URLAuthenticationChallenge& challenge);
  std::shared_ptr<platform::URLCredential> clientCredentialForConnectionChallenge(
      platform::URLConnection& connection, const platform::URLAuthenticationChallenge& challenge);
  static bool checkCertificateIntegrity(const platform::security::CertificateRef& certificate);

  // ---- Fields ----
  bool done() const { return done_; }
  bool isUnTunneledRequest() const { return isUnTunneledRequest_; }
  const std::shared_ptr<platform::URLConnection>& connection() const { return connection_; }
  const std::shared_ptr<ZPInputStreamDiskSpoolingService>& streamToDiskSpoolingService() const {
    return streamToDiskSpoolingService_;
  }
  const std::shared_ptr<platform::MutableURLRequest>& tunnelRequest() const { return tunnelRequest_; }
  const std::optional<platform::PropertyList::Dictionary>& tunnelingRule() const { return tunnelingRule_; }
  const std::optional<platform::PropertyList::Dictionary>& tunnelingWarden() const { return tunnelingWarden_; }

 private:
  // The host's request and its URL.
  const platform::URLRequest& hostRequest() const { return *request(); }
  const platform::URL& hostURL() const { return request()->url(); }
  void answerFromCache(const std::shared_ptr<platform::CachedURLResponse>& cached);
  void failWithoutLoading(int32_t code);
  void startConnection();
  void endInnerLoad();
  void failWithRefusal(int64_t status, const std::string& description);
  // The connection's error path: the host's URL as the failing URL, the spooler dropped.
  void failWithError(const platform::Error& error);
  std::shared_ptr<platform::HTTPURLResponse> responseForHostURL(const platform::HTTPURLResponse& response);
  // Stores the cookies the header fields set for the host's URL, unless the host's request
  // keeps cookies out.
  void storeCookies(const platform::HTTPHeaderFields& fields);

  bool done_ = false;
  bool isUnTunneledRequest_ = false;
  // createTunneledRequest found a gateway and built the tunnel URL.
  bool hasTunnelURL_ = false;
  std::shared_ptr<platform::URLConnection> connection_;
  std::shared_ptr<platform::MutableURLRequest> tunnelRequest_;
  std::optional<platform::PropertyList::Dictionary> tunnelingRule_;
  std::optional<platform::PropertyList::Dictionary> tunnelingWarden_;
  std::shared_ptr<ZPInputStreamDiskSpoolingService> streamToDiskSpoolingService_;
};

// `url`'s path, query and fragment under the scheme, host (as written) and port of `authority`:
// where a request to the gateway really goes, and where a redirect onto the gateway lands on the
// host. Nothing when either URL has no host.
std::optional<platform::URL> URLOnAuthorityOf(const platform::URL& url, const platform::URL& authority);

// A URL's text for log lines: without its user info, so that neither a user name nor a password
// written into a request's URL is logged.
std::string loggableURLText(const platform::URL& url);

// Header fields for a log line: credential values are left out by the description itself, and
// the URLs that headers carry (the original URL of a tunnelled request, the referer) lose their
// user info.
std::string loggableHeaderDescription(const platform::HTTPHeaderFields& fields);

// Defines the runtime classes of the library's URL-loading protocols and puts the core's
// protocol hooks (register, unregister, URLIsAllowed) in place. The library does so when it
// is loaded; tests that reset the hooks call it again.
void installTunnelingCoreSeams();

}  // namespace zephra
