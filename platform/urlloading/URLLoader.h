// The loading core that connections and URL sessions share: one URLLoader is one load of one
// request by one protocol instance (or by the built-in HTTP(S) loader), from start to its end.
//
// The host (a URLConnection, a session's task) does the deciding and the following:
//   1. It decides which class takes the request: URLProtocol::classForRequest over the
//      registry (a connection, on the thread that starts it; the shared session) or over its
//      configuration's protocol classes in list order (any other session, on the loading
//      thread, never inside resume). When a class takes it, it asks the class's
//      canonicalRequestForRequest once.
//   2. It calls URLLoader::start with the (canonical) request, the class (null for the
//      built-in loader) and itself as URLLoaderClient. The instance is made, initialised and
//      started on the device's URL-loading thread (URLLoadingThread below).
//   3. It hears the load through URLLoaderClient, from the loading system's threads, one
//      message at a time and in order, and moves each to its own run loop or queue.
//   4. On loaderWasRedirected it asks its delegate. A followed redirect is a new load: back
//      to step 1 with the new request (a new decision, a new instance). A declined one
//      delivers the redirect response as the response, then `redirectBody`, then the end.
//   5. On a challenge it asks its delegate and answers through the challenge's sender. A
//      connection answers every challenge so. A session answers the built-in loader's
//      challenges so, but its completion-handler answer does not reach a challenge that a
//      protocol handed on (origin URLChallengeOriginProtocol): the library's session-delegate
//      proxy closes that gap itself.
//   6. At the end it may offer loaderDidFinishLoading's proposed cached response to its
//      delegate and store what comes back in its URL cache.
//   URLLoader::cancel ends everything: stopLoading runs once on the loading thread, the
//   transfer stops, a pending challenge of the built-in loader is cancelled, and the host
//   hears nothing more.
//
// The built-in loader speaks HTTP/1.1 over libcurl with TLS by OpenSSL (HTTPTransport.h). It
// follows no redirect and answers no 401 or 407 on its own: it reports redirects and raises
// challenges (server trust, client certificate, HTTP Basic, Digest, NTLM, Negotiate) for the
// host to answer. It sends and stores cookies only when the request's HTTPShouldHandleCookies
// and the configuration allow it, and answers from the cache only fresh GET responses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Device.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLCache.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {

class InputStream;
class URLLoader;

// Where a challenge comes from.
enum URLChallengeOrigin : int32_t {
  URLChallengeOriginBuiltInLoader = 0,  // the built-in loader waits for the sender's answer
  URLChallengeOriginProtocol = 1,       // a protocol handed its own (inner) challenge on
};

// The cookie and cache settings of a load. shared() is what connections and the shared
// session use: the device's cookie storage and URL cache.
struct URLLoaderConfiguration {
  std::shared_ptr<HTTPCookieStorage> cookieStorage;  // null: no cookies are sent or stored
  std::shared_ptr<URLCache> cache;                   // null: no cache is asked
  bool shouldSetCookies = true;                      // and the request's HTTPShouldHandleCookies
  std::optional<HTTPCookieAcceptPolicy> cookieAcceptPolicy;  // overrides the storage's own

  static URLLoaderConfiguration shared();
};

class URLLoaderClient {
 public:
  virtual ~URLLoaderClient() = default;
  // The load was redirected (see the file comment). redirectBody is the built-in loader's
  // body of the 3xx response; empty for a protocol's redirect.
  virtual void loaderWasRedirected(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                                   const std::shared_ptr<URLResponse>& redirectResponse, const Data& redirectBody) = 0;
  virtual void loaderDidReceiveResponse(URLLoader& loader, const std::shared_ptr<URLResponse>& response,
                                        URLCacheStoragePolicy policy) = 0;
  virtual void loaderDidLoadData(URLLoader& loader, const Data& data) = 0;
  // proposedCachedResponse: the response and its whole body when the response may be cached
  // (GET, storage allowed, body within the cache's limit); null otherwise.
  virtual void loaderDidFinishLoading(URLLoader& loader,
                                      const std::shared_ptr<CachedURLResponse>& proposedCachedResponse) = 0;
  virtual void loaderDidFailWithError(URLLoader& loader, const Error& error) = 0;
  virtual void loaderDidReceiveAuthenticationChallenge(URLLoader& loader,
                                                       const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                                       URLChallengeOrigin origin) = 0;
  // Upload progress of the built-in loader; the counts are 64-bit, the expected total
  // NSURLResponseUnknownLength for a body stream.
  virtual void loaderDidSendBodyData(URLLoader& loader, int64_t bytesWritten, int64_t totalBytesWritten,
                                     int64_t totalBytesExpectedToWrite) {}
  // The built-in loader must send the body again (an answered 401) and the body is a stream.
  // Call `reply` once, from any thread, with a fresh stream, or with null to fail the load
  // with NSURLErrorRequestBodyStreamExhausted. The old stream is still open while asked.
  virtual void loaderNeedNewBodyStream(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                                       std::function<void(std::shared_ptr<InputStream>)> reply) {
    reply(nullptr);
  }
};

class URLLoader : public std::enable_shared_from_this<URLLoader> {
 public:
  // Starts the load (see the file comment). `protocolClass` null selects the built-in loader.
  // The instance's work runs on the loading thread in the default mode, and also in
  // `alsoInMode` when given: a host that is itself scheduled on the loading thread in a
  // private mode (a protocol loading synchronously) passes that mode, so that its inner load
  // starts and stops while the thread runs only that mode.
  static std::shared_ptr<URLLoader> start(std::shared_ptr<URLRequest> request,
                                          std::shared_ptr<runtime::Class> protocolClass,
                                          std::shared_ptr<URLLoaderClient> client,
                                          URLLoaderConfiguration configuration = URLLoaderConfiguration::shared(),
                                          std::optional<std::string> alsoInMode = std::nullopt);

  void cancel();

  const std::shared_ptr<URLRequest>& request() const { return request_; }
  // Null for the built-in loader.
  const std::shared_ptr<runtime::Class>& protocolClass() const { return class_; }
  const URLLoaderConfiguration& configuration() const { return configuration_; }
  bool isCancelled() const;

  ~URLLoader();

  struct Private {};
  URLLoader(Private, std::shared_ptr<URLRequest> request, std::shared_ptr<runtime::Class> cls,
            URLLoaderConfiguration configuration);

 private:
  class ProtocolClient;
  friend class ProtocolClient;

  std::shared_ptr<URLRequest> request_;
  std::shared_ptr<runtime::Class> class_;
  URLLoaderConfiguration configuration_;
  std::shared_ptr<ProtocolClient> protocolClient_;
};

// The device's URL-loading thread: one thread whose run loop serves the default mode, on
// which every protocol instance starts and stops. Shut down with the device (after the
// transfers it started have been stopped).
class URLLoadingThread : public device::DeviceService {
 public:
  static URLLoadingThread& current();

  // Runs `fn` on the thread, in the default mode (or in whichever of `modes` runs first).
  // Dropped after shutdown.
  void perform(std::function<void()> fn);
  void perform(std::function<void()> fn, std::vector<std::string> modes);
  // The thread's run loop (started on first use).
  std::shared_ptr<RunLoop> runLoop();
  bool isCurrentThread();

  void shutdown() override;
  ~URLLoadingThread() override;

 private:
  RunLoopThread* thread();
  std::mutex mutex_;
  std::unique_ptr<RunLoopThread> thread_;
  bool stopped_ = false;
};

}  // namespace platform
