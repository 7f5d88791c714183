// The client-certificate protocol: takes every HTTP(S) request for which a client-certificate
// rule (ZPCertTools) yields a credential, reissues it over an inner connection with a marker
// header, and answers the server's client-certificate challenge with that credential. What the
// inner connection hears goes to the protocol's client, except that a 503 becomes a failure, and
// a redirect ends this load after it is handed on (the client follows it with a new load). A
// body stream is spooled to disk on its way out, so the inner connection can be given it again.
//
// Tunnel requests are never taken: they carry the tunnelling protocol's marker, and the gateway
// they go to is pinned by that protocol, which a rule covering the gateway's host would bypass.
//
// All instance operations run on the loading thread that started the load, one at a time. A
// load started while that thread's run loop is in the web engine's synchronous mode is held
// inside startLoading, serving only a private mode, until the inner load has ended.
#pragma once

#include <memory>
#include <string_view>

#include "ZPInputStreamDiskSpoolingService.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLProtocol.h"

namespace zephra {

// The header and value that mark a request this protocol reissued.
inline constexpr const char* kZPClientCertHeader = "X-Norvale-ZP-Client-Cert";
inline constexpr const char* kZPClientCertHeaderValue = "Norvale";

class ZPCertURLProtocol : public platform::URLProtocol, public platform::URLConnectionDelegate {
 public:
  static constexpr const char* kClassName = "ZPCertURLProtocol";
  // The protocol class, defined when the library is loaded so it can be found by name.
  static const std::shared_ptr<platform::runtime::Class>& runtimeClass();

  // ---- Class side ----
  static bool canInitWithRequest(const std::shared_ptr<platform::URLRequest>& request);
  static std::shared_ptr<platform::URLRequest> canonicalRequestForRequest(
      const std::shared_ptr<platform::URLRequest>& request);

  // ---- The loading contract ----
  void initWithRequestCachedResponseClient(std::shared_ptr<platform::URLRequest> request,
                                           std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                           std::shared_ptr<platform::URLProtocolClient> client) override;
  void startLoading() override;
  void stopLoading() override;

  // ---- The inner connection's delegate ----
  bool respondsToSelector(std::string_view selector) const override;
  std::shared_ptr<platform::URLRequest> connectionWillSendRequestRedirectResponse(
      platform::URLConnection& connection, const std::shared_ptr<platform::URLRequest>& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) override;
  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::Error& error) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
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

  // ---- State ----
  // The inner load has ended (finished, failed, redirect handed on, or refused with a 503).
  bool done() const { return done_; }
  const std::shared_ptr<platform::URLConnection>& connection() const { return connection_; }
  // Made for a request whose body is a stream, so that the inner connection can send it again.
  const std::shared_ptr<ZPInputStreamDiskSpoolingService>& streamToDiskSpoolingService() const {
    return streamToDiskSpoolingService_;
  }

 private:
  // Cancels and drops the inner connection, so that nothing more of it reaches the client.
  void dropConnection();

  bool done_ = false;
  std::shared_ptr<platform::URLConnection> connection_;
  std::shared_ptr<ZPInputStreamDiskSpoolingService> streamToDiskSpoolingService_;
  // The challenge last handed to the client, kept in the request's record until it is answered
  // or the load stops.
  std::shared_ptr<platform::URLAuthenticationChallenge> handedChallenge_;
};

}  // namespace zephra
