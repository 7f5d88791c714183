// The tunnelling protocol's loading: startLoading and stopLoading, and the inner connection's
// callbacks that turn the gateway's answers into answers for the host's own URL.

#include "ZPLog.h"
#include "Zephra_impl.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPDNSLookup.h"
#include "interception/ZPReadinessWait.h"
#include "interception/ZPTunnelingDiagnosticsManager.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/URLCache.h"
#include "platform/urlloading/URLError.h"

namespace zephra {

using platform::Data;
using platform::Error;
using platform::URLConnection;
using platform::URLRequest;
using platform::URLResponse;

namespace {

// The code, in NSCocoaErrorDomain, that ends the inner load after a redirect was handed on.
constexpr int64_t kUserCancelledCode = 3072;

// A shared instance that is null counts as not ready, so a load started very early takes the same
// path as one started during set-up.
bool libraryReady() {
  auto core = Zephra_impl::sharedInstance();
  return core && core->isReady();
}

}  // namespace

// The spooling service is made here, and only for a stream body; startLoading and
// connectionNeedNewBodyStream take its presence as the sign of such a body. The request is read
// before it is moved to the base class, since afterwards the pointer is empty.
void ZPTunnelingURLProtocol::initWithRequestCachedResponseClient(std::shared_ptr<URLRequest> request,
                                                                 std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                                                 std::shared_ptr<platform::URLProtocolClient> client) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol initWithRequest:cachedResponse:client:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", op, request->description());
  if (request->HTTPBodyStream()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) URL request uses http body stream", op);
    streamToDiskSpoolingService_ = std::make_shared<ZPInputStreamDiskSpoolingService>();
  }
  URLProtocol::initWithRequestCachedResponseClient(std::move(request), std::move(cachedResponse), std::move(client));
}

// Replays a stored answer through the same three client calls, in the same order, as a network
// load: response, data, finish. The client needs no special case, and no inner connection is
// opened.
void ZPTunnelingURLProtocol::answerFromCache(const std::shared_ptr<platform::CachedURLResponse>& cached) {
  client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, cached->response(),
                                                           platform::NSURLCacheStorageAllowedInMemoryOnly);
  client()->URLProtocolDidLoadData(*this, cached->data());
  client()->URLProtocolDidFinishLoading(*this);
}

// For loads that end before an inner connection exists. Nothing has to be cancelled, and the error
// names the host's URL.
void ZPTunnelingURLProtocol::failWithoutLoading(int32_t code) {
  done_ = true;
  client()->URLProtocolDidFailWithError(*this, platform::URLLoadingError(code, hostURL()));
}

// Settles in order whether the cache can answer, whether the request is tunnelled at all, and
// which request the inner connection gets, then starts it. Each early return has either answered
// the client or failed the load, so the client isn't left waiting.
void ZPTunnelingURLProtocol::startLoading() {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol startLoading]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", op, hostRequest().description());
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(hostRequest());

  // The lookup uses the host's own request, before any rewriting for the gateway, so entries are
  // found under the URL the host asked for.
  if (protocolCachingIsOn()) {
    if (auto cached = platform::URLCache::sharedURLCache()->cachedResponseForRequest(hostRequest())) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG,
                                "(%s) Found cached response. Skipping tunneling and loading cached response for request: %@",
                                op, hostRequest().description());
      answerFromCache(cached);
      return;
    }
  }

  isUnTunneledRequest_ = false;
  // A request claimed on the main thread before readiness carries the blocked mark; one
  // without a metadata record cannot carry it, so it is decided again too.
  const auto record = metadata(hostRequest());
  // A record whose mark is unset or false was claimed with the decision already made, so it skips
  // both the wait and the second decision. Only a true mark, or no record at all, enters here.
  if (!record || record->blocked().value_or(false)) {
    if (!libraryReady()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Blocking the network request on thread: %@, request: %@", op,
                                *platform::Thread::currentThread(), hostRequest().description());
      // Waiting here would freeze the main thread and the app's interface with it, so that thread
      // gets an immediate timeout error; other threads can afford to wait.
      if (platform::RunLoop::isMainThread()) {
        ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Skip loading the request if invoked on main thread before Zephra is ready.",
                                  op);
        // The client still hears an end: the load could not be made in time.
        failWithoutLoading(platform::NSURLErrorTimedOut);
        return;
      }
      waitForZephraReadiness(op);
    }
    // Asks the same question that claimed the request, now after the wait, when the answer may
    // differ. A no can't hand the request back to the loading system any more, so this object
    // loads it itself without the tunnel.
    if (!canInitWithRequest(request())) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_STATUS, "(%s) Bypassing tunneling the request: %@", op, hostRequest().description());
      isUnTunneledRequest_ = true;
      if (record) record->setBlocked(std::nullopt);
    }
  }

  if (isUnTunneledRequest_) {
    // A mutable copy, because the body stream may be replaced below and the host's own request
    // must keep its original.
    tunnelRequest_ = hostRequest().mutableCopy();
  } else {
    createTunneledRequest(hostRequest());
    if (!hasTunnelURL_) {
      // No gateway to send it to: the request reaches no host at all, its own included.
      failWithError(platform::URLLoadingError(platform::NSURLErrorCannotFindHost, hostURL()));
      return;
    }
  }

  // Resolves the host the inner connection will really contact, beside the load and not ahead of
  // it. The callback may run after this method has returned, so it takes the host and run ID by
  // value and doesn't touch this object.
  if (runID != 0) {
    const std::string host = tunnelRequest_->url().host().value_or("");
    ZPDNSLookup::lookUpHostnameCompletionHandler(host, [host, runID](const std::optional<std::string>& address) {
      ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
          ZPTUNNELDIAG_WARDEN_DNS, address.has_value(),
          platform::format("DNS resolution of the Warden %@ %@", host, address ? "succeeded" : "failed"), runID);
    });
  }
  // A stream can be read only once, while a challenge may force the body to be sent again. The
  // inner request therefore reads from the spooled stream, which connectionNeedNewBodyStream can
  // rewind.
  if (streamToDiskSpoolingService_ && hostRequest().HTTPBodyStream()) {
    tunnelRequest_->setHTTPBodyStream(
        streamToDiskSpoolingService_->createSpooledStreamFromStream(hostRequest().HTTPBodyStream()));
  }
  // Has to precede startConnection: a synchronous load waits there for done_ to become true.
  // Cleared any later, it could wipe out an end that had already been reported; left true from
  // before, it would end the wait at once.
  done_ = false;
  startConnection();
}

// Opens the inner connection in one of two ways. In an ordinary run loop mode it starts at once
// and this method returns, with callbacks coming later. In WebKit's synchronous mode the caller
// expects the load to be over on return, so the loop is run here until done_ is set.
void ZPTunnelingURLProtocol::startConnection() {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol startLoading]";
  // Requires this object to be owned by a shared_ptr already; shared_from_this throws otherwise.
  auto self = std::static_pointer_cast<ZPTunnelingURLProtocol>(shared_from_this());
  auto& loop = platform::RunLoop::current();
  if (loop.currentMode() != kWebCoreSynchronousMode) {
    connection_ = URLConnection::initWithRequestDelegateStartImmediately(tunnelRequest_, self, true);
    return;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Syncronous AJAX call detected", op);
  // Created without starting, so that it can be scheduled in the private mode first. Started
  // straight away, it would be tied to the current mode, whose events aren't run by the loop
  // below.
  connection_ = URLConnection::initWithRequestDelegateStartImmediately(tunnelRequest_, self, false);
  connection_->scheduleInRunLoopForMode(loop, kZPSynchronousLoadRunLoopMode);
  connection_->start();
  // Only the inner connection's events run meanwhile; its callbacks set done on every end.
  while (!done_) loop.runModeBeforeDate(kZPSynchronousLoadRunLoopMode, platform::Clock::kDistantFuture);
}

// Ends the inner side alone and tells the client nothing; callers send the client's calls
// themselves. Setting done_ also releases a synchronous load waiting in startConnection. It may be
// called with no connection.
void ZPTunnelingURLProtocol::endInnerLoad() {
  if (connection_) connection_->cancel();
  connection_.reset();
  done_ = true;
}

void ZPTunnelingURLProtocol::stopLoading() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Stopped Loading", "-[ZPTunnelingURLProtocol stopLoading]");
  if (auto record = metadata(hostRequest())) {
    // The task is fetched before the record is cleared, because removing the mapping needs it.
    // Dropping task, challenge and session together keeps the request's record from holding on to
    // a load that has stopped.
    if (auto task = record->task()) {
      record->setTask(nullptr);
      ZPURLProtocolHelper::removeMappingForTask(task);
    }
    record->setChallenge(nullptr);
    record->setSession(nullptr);
  }
  if (connection_) connection_->cancel();
  connection_.reset();
  // Released after the connection is cancelled, as the connection may have been reading the
  // spooled body until then.
  streamToDiskSpoolingService_.reset();
}

// Claims every selector, so whoever asks before calling finds all the callbacks of this class
// available.
bool ZPTunnelingURLProtocol::respondsToSelector(std::string_view) const { return true; }

// Keeps the gateway's status and header fields but puts the host's URL in place of the gateway's.
// A null result is possible, and connectionDidReceiveResponse turns it into a bad-server-response
// error.
std::shared_ptr<platform::HTTPURLResponse> ZPTunnelingURLProtocol::responseForHostURL(
    const platform::HTTPURLResponse& response) {
  return platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(hostURL(), response.statusCode(), "1.1",
                                                                                 response.allHeaderFields());
}

// The inner request went to the gateway, so left to themselves the cookies would be filed under
// the gateway's URL. Parsing them against the host's URL gives a cookie without a Domain attribute
// to the host that the app addressed. A request that opted out of cookie handling stores none.
void ZPTunnelingURLProtocol::storeCookies(const platform::HTTPHeaderFields& fields) {
  if (!hostRequest().HTTPShouldHandleCookies()) return;
  auto cookies = platform::HTTPCookie::cookiesWithResponseHeaderFieldsForURL(fields, hostURL());
  if (cookies.empty()) return;
  platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookiesForURLMainDocumentURL(cookies, hostURL(), std::nullopt);
}

// Returning a request lets the inner connection go on; returning null stops it. Only
// canonicalization goes on. A real redirect is handed to the client, which loads the new URL as a
// fresh request, so the choice between tunnel and direct load is made anew for the new host.
std::shared_ptr<URLRequest> ZPTunnelingURLProtocol::connectionWillSendRequestRedirectResponse(
    URLConnection&, const std::shared_ptr<URLRequest>& request, const std::shared_ptr<URLResponse>& redirectResponse) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol connection:willSendRequest:redirectResponse:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Redirect request received. Request: %@, Redirect Response: %@", op,
                            request->description(), redirectResponse ? redirectResponse->description() : "(null)");
  if (!redirectResponse) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Redirect is for canonicalization; passing the redirect through unmodified.",
                              op);
    return request;
  }
  // An untunnelled load already carries the host's own URL and fields, so request and response go
  // to the client unchanged.
  if (isUnTunneledRequest_) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE,
                              "(%s) Untunneled request; passing the redirect to the client and canceling the previous connection.",
                              op);
    client()->URLProtocolWasRedirectedToRequestRedirectResponse(*this, request, redirectResponse);
    isUnTunneledRequest_ = false;
    endInnerLoad();
    return nullptr;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Handling a tunneled redirect.", op);

  // The redirect goes on with the host's own header fields: nothing the tunnel added (its
  // headers, the policy's lines, the cookies it laid in) may follow it to another host, and
  // cookies are the loading system's affair again.
  auto redirected = request->mutableCopy();
  platform::HTTPHeaderFields fields = hostRequest().allHTTPHeaderFields();
  // Removed even from the host's own fields, so that the new request isn't labelled with the URL
  // of the one before it.
  fields.remove(kOriginalURLHeader);
  redirected->setAllHTTPHeaderFields(fields);
  redirected->setHTTPShouldHandleCookies(hostRequest().HTTPShouldHandleCookies());
  redirected->setHTTPShouldUsePipelining(hostRequest().HTTPShouldUsePipelining());
  redirected->setCachePolicy(hostRequest().cachePolicy());

  const auto newHost = request->url().host();
  const std::string gatewayHost =
      tunnelingWarden_ && tunnelingWarden_->count(kExternalHostnameKey) ? tunnelingWarden_->at(kExternalHostnameKey).stringValue()
                                                                        : std::string();
  // Host names compare without regard to case. The test for an empty gateway name keeps a warden
  // without a hostname entry from matching. For example, a redirect to /login on the gateway's
  // host becomes /login on the host's origin, while one to any other host keeps its URL.
  if (newHost && !gatewayHost.empty() && platform::equalsIgnoringCase(*newHost, gatewayHost)) {
    // The gateway redirected onto itself: the place is on the host's own origin.
    if (auto url = URLOnAuthorityOf(request->url(), hostURL())) {
      redirected->setURL(*url);
      ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Resolved relative redirect. New absolute URL is %@", op,
                                loggableURLText(*url));
    }
  }

  auto* http = dynamic_cast<const platform::HTTPURLResponse*>(redirectResponse.get());
  std::shared_ptr<URLResponse> forClient = redirectResponse;
  // A response that isn't HTTP has no status or header fields to reissue, so it goes to the client
  // as it came and stores no cookies.
  if (http != nullptr) {
    forClient = responseForHostURL(*http);
    // Stored before the client hears of the redirect, so that cookies set by the redirect are
    // there when the follow-up request is made.
    storeCookies(http->allHeaderFields());
  }
  // The order counts: the client first learns where to go, then the inner connection ends, and
  // last the error closes this load. An error sent first would look like a failure of the request
  // instead of its redirection.
  client()->URLProtocolWasRedirectedToRequestRedirectResponse(*this, redirected, forClient);
  endInnerLoad();
  client()->URLProtocolDidFailWithError(*this, Error(platform::NSCocoaErrorDomain, kUserCancelledCode));
  return nullptr;
}

// Turns a refusal into a load error whose domain is the host's name and whose code is the HTTP
// status: a 503 for the host intranet gives domain intranet, code 503. Both URL entries are filled
// with the host's URL here, so the error can go to the client without passing through
// failWithError.
void ZPTunnelingURLProtocol::failWithRefusal(int64_t status, const std::string& description) {
  Error error(hostURL().host().value_or(""), status,
              {{platform::NSLocalizedDescriptionKey, localizedProtocolText(description)},
               {platform::NSURLErrorFailingURLErrorKey, platform::descriptionOfURL(hostURL())},
               {platform::NSURLErrorFailingURLStringErrorKey, platform::descriptionOfURL(hostURL())}});
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@",
                            "-[ZPTunnelingURLProtocol connection:didReceiveResponse:]", error.description());
  client()->URLProtocolDidFailWithError(*this, error);
  endInnerLoad();
}

// Two answers become errors: any 503, and a 403 whose error-code header says that the device is
// blocked. Other statuses, a 404 or a plain 403 included, reach the client as ordinary responses
// under the host's URL.
void ZPTunnelingURLProtocol::connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& response) {
  static constexpr const char* op = "-[ZPTunnelingURLProtocol connection:didReceiveResponse:]";
  auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (http == nullptr) {
    client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, response, platform::NSURLCacheStorageNotAllowed);
    return;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received response from %@\nResponse header fields: %@", op,
                            hostRequest().description(), http->allHeaderFields().description());
  const int64_t runID = ZPTunnelingDiagnosticsManager::runIDForRequest(hostRequest());
  if (http->statusCode() == 503) {
    failWithRefusal(503, "Failed to load URL (Error code: 503)");
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
        ZPTUNNELDIAG_RESPONSE_STATUS, false, "Received HTTP status code 503", runID);
    return;
  }
  // Both conditions are needed. A 403 without the header value may be the origin server's own
  // answer, with a body that the host should see.
  if (http->statusCode() == 403 && http->valueForHTTPHeaderField(kErrorCodeHeader) == kDeviceBlockedCode) {
    failWithRefusal(403, "App tunnel is blocked.");
    ZPTunnelingDiagnosticsManager::postResultWithCodeSuccessfulResultDescriptionToRunWithID(
        ZPTUNNELDIAG_RESPONSE_STATUS, false, "Passway is blocked.", runID);
    return;
  }
  auto reissued = responseForHostURL(*http);
  if (!reissued) {
    // The client gets its error before the inner connection is cancelled, and the return keeps a
    // null response from being used below.
    failWithError(platform::URLLoadingError(platform::NSURLErrorBadServerResponse, hostURL()));
    endInnerLoad();
    return;
  }
  // Stored ahead of the response, so that a host reading its cookies on hearing of the response
  // finds the new ones.
  storeCookies(http->allHeaderFields());
  // Judged on the reissued response, the one the client will hold. With caching off, the client is
  // told not to store it at all.
  auto policy = protocolCachingIsOn() ? storagePolicyForResponse(hostRequest(), *reissued)
                                      : platform::NSURLCacheStorageNotAllowed;
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Sending modified response to client: %@", op, reissued->description());
  client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, reissued, policy);
}

// The body goes on piece by piece and unchanged; nothing is collected here, so its size costs no
// memory in this object.
void ZPTunnelingURLProtocol::connectionDidReceiveData(URLConnection&, const Data& data) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received data", "-[ZPTunnelingURLProtocol connection:didReceiveData:]");
  client()->URLProtocolDidLoadData(*this, data);
}

void ZPTunnelingURLProtocol::connectionDidFinishLoading(URLConnection&) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Finished loading", "-[ZPTunnelingURLProtocol connectionDidFinishLoading:]");
  // Set before the client is called, so a synchronous load in startConnection sees the end as soon
  // as this callback returns.
  done_ = true;
  client()->URLProtocolDidFinishLoading(*this);
}

void ZPTunnelingURLProtocol::connectionDidFailWithError(URLConnection&, const Error& error) { failWithError(error); }

// The common end for a failed inner connection, a request without a gateway and a response that
// couldn't be reissued. It doesn't cancel the connection, so a caller whose connection is still
// running must call endInnerLoad afterwards.
void ZPTunnelingURLProtocol::failWithError(const Error& error) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@", "-[ZPTunnelingURLProtocol connection:didFailWithError:]",
                            error.description());
  done_ = true;
  // The host sees its own URL as the failing one, never the gateway's.
  auto info = error.userInfo;
  info[platform::NSURLErrorFailingURLStringErrorKey] = platform::descriptionOfURL(hostURL());
  info[platform::NSURLErrorFailingURLErrorKey] = platform::descriptionOfURL(hostURL());
  // Domain, code and the other entries of the error are kept, so a timeout on the way to the
  // gateway still reads as a timeout to the host; only the two URL entries differ.
  client()->URLProtocolDidFailWithError(*this, Error(error.domain, error.code, std::move(info)));
  streamToDiskSpoolingService_.reset();
}

// Returning null keeps the inner connection from caching the answer. With caching on, the proposed
// entry is accepted unchanged.
std::shared_ptr<platform::CachedURLResponse> ZPTunnelingURLProtocol::connectionWillCacheResponse(
    URLConnection&, const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Will cache response: %@",
                            "-[ZPTunnelingURLProtocol connection:willCacheResponse:]", cachedResponse->description());
  return protocolCachingIsOn() ? cachedResponse : nullptr;
}

void ZPTunnelingURLProtocol::connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(
    URLConnection&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Bytes written: %d, Total bytes written: %d, Total bytes expected to write: %d",
                            "-[ZPTunnelingURLProtocol connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:]",
                            bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  // Reported against the protocol's own request, not the inner one, because the host knows only
  // the former.
  reportUploadProgress(request(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

// Called when the body has to be sent again, for instance after an authentication challenge.
// Rewinding the spooled copy gives the same bytes from the start. Null means that the body wasn't
// a stream or that the load has already ended and released the service.
std::shared_ptr<platform::InputStream> ZPTunnelingURLProtocol::connectionNeedNewBodyStream(
    URLConnection& connection, const std::shared_ptr<URLRequest>& request) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@ for connection: %@",
                            "-[ZPTunnelingURLProtocol connection:needNewBodyStream:]", request->description(),
                            connection.description());
  return streamToDiskSpoolingService_ ? streamToDiskSpoolingService_->rewindSpooledStream() : nullptr;
}

}  // namespace zephra
