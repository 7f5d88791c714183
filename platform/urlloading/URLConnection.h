// URL connections: a load of one request (through its redirects) whose delegate hears it on
// a run loop.
//
// initWithRequestDelegateStartImmediately with YES schedules the connection on the current
// thread's run loop in the default mode and starts it; with NO it waits for
// scheduleInRunLoopForMode and start (start without a schedule takes the current run loop's
// default mode). The connection decides which protocol class takes its request on the thread
// that starts it, so decisions on the main thread do occur; a followed redirect is decided
// again on the delegate's thread. The connection keeps itself and its delegate alive until
// its end or cancel.
//
// Delegate messages arrive on the scheduled run loop, in its mode, one at a time:
//   "connection:willSendRequest:redirectResponse:" once without a redirect response before
//       the load, then for every redirect; returning null for a redirect delivers the 3xx
//       response as the result, returning null before the load ends it without a message;
//   "connection:didReceiveResponse:", "connection:didReceiveData:",
//   "connection:willCacheResponse:" (when the response may be cached; null keeps it out of
//       the cache), then "connectionDidFinishLoading:" or "connection:didFailWithError:";
//   "connection:canAuthenticateAgainstProtectionSpace:" then
//       "connection:didReceiveAuthenticationChallenge:", which answers through the
//       challenge's sender (a challenge a protocol handed on is answered at its source);
//       without the first, every method but server trust and client certificates counts as
//       answerable; an unanswerable challenge gets default handling;
//   "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:";
//   "connection:needNewBodyStream:" when a stream body must be sent again (a 307 or 308, an
//       answered 401); the old stream is still open when it is asked, and no stream fails
//       the load with NSURLErrorRequestBodyStreamExhausted.
// Optional messages are sent only when respondsToSelector answers their selector. After
// cancel, even from inside a delegate message, no message follows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {

class InputStream;
class URLConnection;

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  // Which optional messages the delegate answers, by selector.
  virtual bool respondsToSelector(std::string_view selector) const { return false; }

  virtual std::shared_ptr<URLRequest> connectionWillSendRequestRedirectResponse(
      URLConnection& connection, const std::shared_ptr<URLRequest>& request,
      const std::shared_ptr<URLResponse>& redirectResponse) {
    return request;
  }
  virtual void connectionDidReceiveResponse(URLConnection& connection, const std::shared_ptr<URLResponse>& response) {}
  virtual void connectionDidReceiveData(URLConnection& connection, const Data& data) {}
  virtual void connectionDidFinishLoading(URLConnection& connection) {}
  virtual void connectionDidFailWithError(URLConnection& connection, const Error& error) {}
  virtual std::shared_ptr<CachedURLResponse> connectionWillCacheResponse(
      URLConnection& connection, const std::shared_ptr<CachedURLResponse>& cachedResponse) {
    return cachedResponse;
  }
  virtual bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection& connection,
                                                               const std::shared_ptr<URLProtectionSpace>& space) {
    return false;
  }
  virtual void connectionDidReceiveAuthenticationChallenge(URLConnection& connection,
                                                           const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}
  virtual void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(URLConnection& connection,
                                                                                   int64_t bytesWritten,
                                                                                   int64_t totalBytesWritten,
                                                                                   int64_t totalBytesExpectedToWrite) {}
  virtual std::shared_ptr<InputStream> connectionNeedNewBodyStream(URLConnection& connection,
                                                                   const std::shared_ptr<URLRequest>& request) {
    return nullptr;
  }
};

class URLConnection : public URLLoaderClient, public std::enable_shared_from_this<URLConnection> {
 public:
  // The most redirects one connection follows before it fails with
  // NSURLErrorHTTPTooManyRedirects.
  static constexpr int kMaxRedirects = 16;

  static std::shared_ptr<URLConnection> initWithRequestDelegateStartImmediately(
      const std::shared_ptr<URLRequest>& request, std::shared_ptr<URLConnectionDelegate> delegate,
      bool startImmediately);
  static std::shared_ptr<URLConnection> initWithRequestDelegate(const std::shared_ptr<URLRequest>& request,
                                                                std::shared_ptr<URLConnectionDelegate> delegate) {
    return initWithRequestDelegateStartImmediately(request, std::move(delegate), true);
  }
  static std::shared_ptr<URLConnection> connectionWithRequestDelegate(const std::shared_ptr<URLRequest>& request,
                                                                      std::shared_ptr<URLConnectionDelegate> delegate) {
    return initWithRequestDelegate(request, std::move(delegate));
  }

  // Loads the request on the calling thread's run loop (in a private mode) and returns the
  // body; null with `error` set on failure. Challenges get default handling, redirects are
  // followed. Never call it on the URL-loading thread.
  static std::optional<Data> sendSynchronousRequestReturningResponseError(const std::shared_ptr<URLRequest>& request,
                                                                          std::shared_ptr<URLResponse>* response,
                                                                          ErrorOut error);

  // Before start only; a later call replaces the schedule.
  void scheduleInRunLoopForMode(RunLoop& runLoop, const std::string& mode);
  void unscheduleFromRunLoopForMode(RunLoop& runLoop, const std::string& mode);
  void start();
  void cancel();

  std::shared_ptr<URLRequest> originalRequest() const;
  std::shared_ptr<URLRequest> currentRequest() const;
  std::string description() const;

  // ---- URLLoaderClient (called by the loading core) ----
  void loaderWasRedirected(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                           const std::shared_ptr<URLResponse>& redirectResponse, const Data& redirectBody) override;
  void loaderDidReceiveResponse(URLLoader& loader, const std::shared_ptr<URLResponse>& response,
                                URLCacheStoragePolicy policy) override;
  void loaderDidLoadData(URLLoader& loader, const Data& data) override;
  void loaderDidFinishLoading(URLLoader& loader, const std::shared_ptr<CachedURLResponse>& proposed) override;
  void loaderDidFailWithError(URLLoader& loader, const Error& error) override;
  void loaderDidReceiveAuthenticationChallenge(URLLoader& loader,
                                               const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                               URLChallengeOrigin origin) override;
  void loaderDidSendBodyData(URLLoader& loader, int64_t bytesWritten, int64_t totalBytesWritten,
                             int64_t totalBytesExpectedToWrite) override;
  void loaderNeedNewBodyStream(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                               std::function<void(std::shared_ptr<InputStream>)> reply) override;

  struct Private {};
  URLConnection(Private, std::shared_ptr<URLRequest> request, std::shared_ptr<URLConnectionDelegate> delegate);

 private:
  // Runs `fn` with the delegate on the scheduled run loop, unless the connection has ended
  // or `loader` is no longer the current load.
  void post(URLLoader* loader, std::function<void(URLConnectionDelegate&)> fn);
  void decideAndLoad(const std::shared_ptr<URLRequest>& request, bool initial);
  void startLoader(const std::shared_ptr<URLRequest>& request, const std::shared_ptr<runtime::Class>& cls);
  void fail(const Error& error);
  // Ends the connection: drops the delegate and the self-reference.
  void endLocked();
  bool responds(std::string_view selector) const;
  bool ended() const;

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<URLRequest> originalRequest_;
  std::shared_ptr<URLRequest> currentRequest_;
  std::shared_ptr<URLConnectionDelegate> delegate_;
  std::shared_ptr<RunLoop> runLoop_;
  std::string mode_;
  bool started_ = false;
  bool ended_ = false;
  int redirects_ = 0;
  std::shared_ptr<URLLoader> loader_;
  std::shared_ptr<URLConnection> keepAlive_;
};

}  // namespace platform
