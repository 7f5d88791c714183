// The client-certificate protocol: decision, loading and the inner connection's callbacks.
#include "ZPCertURLProtocol.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "NSURLRequest+ZPURLRequestMetadata.h"
#include "ZPCertTools.h"
#include "ZPTunnelingURLProtocol.h"
#include "ZPURLProtocolHelper.h"
#include "ZPLog.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Trust.h"
#include "platform/urlloading/URLCache.h"

namespace zephra {

using platform::URLConnection;
using platform::URLRequest;

namespace {

// Used twice: as the HTTP status that connectionDidReceiveResponse looks for, and as the code of
// the error it reports in place of that response.
constexpr int64_t kStatusServiceUnavailable = 503;
// What the platform calls a cancelled load; ends the inner load after a redirect is handed on.
constexpr int64_t kRedirectEndsLoadCode = 3072;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 127 can become.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The local static defines the class on the first call, once even if threads race, and later calls
// return the same object. Registering and unregistering therefore name the same class.
const std::shared_ptr<platform::runtime::Class>& ZPCertURLProtocol::runtimeClass() {
  static const auto cls = platform::URLProtocol::defineClass<ZPCertURLProtocol>(kClassName);
  return cls;
}

// ---------------------------------------------------------------------------------------------
// Class side

bool ZPCertURLProtocol::canInitWithRequest(const std::shared_ptr<URLRequest>& request) {
  // The checks run from cheap to costly: two header lookups, the scheme, and only then the rule
  // lookup, which may have to open a certificate container. A marked request is thus declined
  // before any rule is consulted.
  static constexpr const char* kName = "+[ZPCertURLProtocol canInitWithRequest:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@", kName, request);
  // Presence alone counts, not the value. startLoading puts this header on the inner request;
  // without this check the protocol would take its own inner request and start another inner load
  // for it, without end.
  if (request->valueForHTTPHeaderField(kZPClientCertHeader)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Already processed this request", kName);
    return false;
  }
  if (request->valueForHTTPHeaderField(ZPTunnelingURLProtocol::kTunnelingHeader)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Tunnel request; leaving it to the tunneling protocol.", kName);
    return false;
  }
  const std::string scheme = lowercase(request->url().scheme());
  if (scheme != "http" && scheme != "https") {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Scheme not http or https. Skipping.", kName);
    return false;
  }
  // The credential is made here, so a container that cannot be opened already declines.
  return ZPCertTools::sharedInstance()->credentialForURLRequest(request->url()) != nullptr;
}

// Returns the very same object, so nothing is normalised and later steps see the request exactly
// as it was passed in.
std::shared_ptr<URLRequest> ZPCertURLProtocol::canonicalRequestForRequest(const std::shared_ptr<URLRequest>& request) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@, URL: %@",
                            "+[ZPCertURLProtocol canonicalRequestForRequest:]", request,
                            request->url().absoluteString());
  return request;
}

// ---------------------------------------------------------------------------------------------
// Loading

void ZPCertURLProtocol::initWithRequestCachedResponseClient(std::shared_ptr<URLRequest> request,
                                                            std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                                            std::shared_ptr<platform::URLProtocolClient> client) {
  static constexpr const char* kName = "-[ZPCertURLProtocol initWithRequest:cachedResponse:client:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", kName, request);
  // Only a stream body needs the spooler, since a stream can be read just once. The check has to
  // come before the base call, which moves the request away.
  if (request->HTTPBodyStream()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) URL request uses http body stream", kName);
    streamToDiskSpoolingService_ = std::make_shared<ZPInputStreamDiskSpoolingService>();
  }
  URLProtocol::initWithRequestCachedResponseClient(std::move(request), std::move(cachedResponse), std::move(client));
}

// Either answers from the cache without an inner connection, or sends a marked copy of the request
// and lets the delegate callbacks report to the client. On the cached path done_ keeps its initial
// false, because no inner load ran.
void ZPCertURLProtocol::startLoading() {
  static constexpr const char* kName = "-[ZPCertURLProtocol startLoading]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", kName, request());

  if (protocolCachingIsOn()) {
    // The lookup uses the unmarked request. A hit replays the whole sequence a client expects
    // (response, data, finish) and must return here, so that no second sequence follows from a
    // real load.
    if (auto cached = platform::URLCache::sharedURLCache()->cachedResponseForRequest(*request())) {
      ZPLog::zpLogAtLevelFormat(
          ZPLOG_DEBUG, "(%s) Found cached response. Skipping request and loading cached response for request: %@",
          kName, request());
      client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, cached->response(),
                                                                platform::NSURLCacheStorageAllowedInMemoryOnly);
      client()->URLProtocolDidLoadData(*this, cached->data());
      client()->URLProtocolDidFinishLoading(*this);
      return;
    }
  }

  // The marker makes the registry pass the inner request on to the network.
  auto inner = request()->mutableCopy();
  // The marker goes on the copy, so request() stays unmarked for the cache lookup, the error
  // domain and the upload progress callback.
  inner->setValueForHTTPHeaderField(std::string(kZPClientCertHeaderValue), kZPClientCertHeader);
  if (streamToDiskSpoolingService_) {
    // The copy's body becomes a stream fed from the request's own stream through the spooler,
    // which keeps what connectionNeedNewBodyStream hands out again.
    inner->setHTTPBodyStream(streamToDiskSpoolingService_->createSpooledStreamFromStream(request()->HTTPBodyStream()));
  }

  // Cleared before the connection starts, because callbacks can run inside the loop below.
  // Clearing it after start() could erase an end already reported and leave the loop waiting.
  done_ = false;
  // shared_from_this needs an instance that a shared_ptr already owns. The cast crosses from the
  // protocol base to the delegate base of the same object and shares that ownership.
  auto self = std::dynamic_pointer_cast<platform::URLConnectionDelegate>(shared_from_this());
  platform::RunLoop& runLoop = platform::RunLoop::current();
  if (runLoop.currentMode() == ZPTunnelingURLProtocol::kWebCoreSynchronousMode) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Syncronous AJAX call detected", kName);
    // Created unstarted, since the mode has to be set before the first event: the loop below runs
    // the private mode alone and would not serve a connection scheduled in another one.
    connection_ = URLConnection::initWithRequestDelegateStartImmediately(inner, self, false);
    connection_->scheduleInRunLoopForMode(runLoop, kZPSynchronousLoadRunLoopMode);
    connection_->start();
    // The callbacks run nested in these passes; every end of the inner load sets done_.
    while (!done_) runLoop.runModeBeforeDate(kZPSynchronousLoadRunLoopMode, platform::Clock::kDistantFuture);
    return;
  }
  // This form starts by itself, so no start() follows. The method returns and the callbacks arrive
  // later from the thread's run loop.
  connection_ = URLConnection::initWithRequestDelegate(inner, self);
}

// Works after each outcome: a cache hit leaves no connection, a 503 or a redirect has already
// dropped it, and a finish or failure still holds it. Each step tolerates an empty member, so a
// repeated call changes nothing.
void ZPCertURLProtocol::stopLoading() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Stopped Loading", "-[ZPCertURLProtocol stopLoading]");
  dropConnection();
  streamToDiskSpoolingService_.reset();
  if (handedChallenge_) {
    // Only the one this load stored: a record can serve a second load with its own challenge.
    if (auto record = metadata(*request())) record->takeChallenge(handedChallenge_);
    handedChallenge_.reset();
  }
}

// Cancel comes before reset, as giving up this reference alone need not end a connection that
// something else still holds. With no connection it does nothing, so a path that ended early and
// stopLoading can both call it.
void ZPCertURLProtocol::dropConnection() {
  if (connection_) connection_->cancel();
  connection_.reset();
}

// ---------------------------------------------------------------------------------------------
// The inner connection's delegate

bool ZPCertURLProtocol::respondsToSelector(std::string_view selector) const {
  // These strings have to match the delegate methods this class overrides. A callback added
  // without its selector here would be reported as unanswered.
  static constexpr std::string_view kAnswered[] = {
      "connection:willSendRequest:redirectResponse:",
      "connection:didReceiveResponse:",
      "connection:didReceiveData:",
      "connection:didFailWithError:",
      "connectionDidFinishLoading:",
      "connection:willCacheResponse:",
      "connection:canAuthenticateAgainstProtectionSpace:",
      "connection:didReceiveAuthenticationChallenge:",
      "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:",
      "connection:needNewBodyStream:",
  };
  return std::find(std::begin(kAnswered), std::end(kAnswered), selector) != std::end(kAnswered);
}

std::shared_ptr<URLRequest> ZPCertURLProtocol::connectionWillSendRequestRedirectResponse(
    URLConnection&, const std::shared_ptr<URLRequest>& request,
    const std::shared_ptr<platform::URLResponse>& redirectResponse) {
  static constexpr const char* kName = "-[ZPCertURLProtocol connection:willSendRequest:redirectResponse:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Redirect request received. Request: %@, Redirect Response: %@", kName,
                            request, redirectResponse);
  // Without a redirect response the connection is only adjusting its own request, so the load goes
  // on and the marker must stay in place.
  if (!redirectResponse) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE,
                              "(%s) Redirect is for canonicalization; passing the redirect through unmodified.", kName);
    return request;
  }
  // The client follows the redirect with a fresh load, which is decided afresh: without the
  // marker, so that this protocol may take it again.
  auto redirected = request->mutableCopy();
  redirected->setValueForHTTPHeaderField(std::nullopt, kZPClientCertHeader);
  // The order matters: the client first learns where to go, then the inner connection is dropped
  // so that nothing more arrives from it, then the failure closes this load. Setting done_
  // releases a synchronous startLoading, and the null return gives the inner connection no request
  // to go on with.
  client()->URLProtocolWasRedirectedToRequestRedirectResponse(*this, redirected, redirectResponse);
  dropConnection();
  client()->URLProtocolDidFailWithError(*this, platform::Error(platform::NSCocoaErrorDomain, kRedirectEndsLoadCode));
  done_ = true;
  return nullptr;
}

void ZPCertURLProtocol::connectionDidReceiveResponse(URLConnection&,
                                                     const std::shared_ptr<platform::URLResponse>& response) {
  static constexpr const char* kName = "-[ZPCertURLProtocol connection:didReceiveResponse:]";
  // A response that is not HTTP gives null here: it skips the 503 test and is passed on with
  // caching not allowed.
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received response from %@\nResponse header fields: %@", kName,
                            request(), http ? &http->allHeaderFields() : nullptr);
  if (http && http->statusCode() == kStatusServiceUnavailable) {
    // The host serves as the error domain, or an empty string if the URL has none. For a 503 from
    // clientcert.test the client hears one failure with domain clientcert.test and code 503, and
    // neither the response nor its body.
    platform::Error error(request()->url().host().value_or(std::string()), kStatusServiceUnavailable,
                          {{platform::NSLocalizedDescriptionKey, localizedProtocolText("Failed to load URL (Error code: 503)")}});
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@", kName, error);
    client()->URLProtocolDidFailWithError(*this, error);
    dropConnection();
    done_ = true;
    return;
  }
  platform::URLCacheStoragePolicy policy = platform::NSURLCacheStorageNotAllowed;
  if (http && protocolCachingIsOn()) policy = storagePolicyForResponse(*request(), *http);
  client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, response, policy);
}

void ZPCertURLProtocol::connectionDidReceiveData(URLConnection&, const platform::Data& data) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received data", "-[ZPCertURLProtocol connection:didReceiveData:]");
  client()->URLProtocolDidLoadData(*this, data);
}

// The spooler goes at once, so connectionNeedNewBodyStream returns null after a failure.
// connection_ is kept until stopLoading.
void ZPCertURLProtocol::connectionDidFailWithError(URLConnection&, const platform::Error& error) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@",
                            "-[ZPCertURLProtocol connection:didFailWithError:]", error);
  done_ = true;
  client()->URLProtocolDidFailWithError(*this, error);
  streamToDiskSpoolingService_.reset();
}

// The spooler and the connection both stay until stopLoading, so the body can still be replayed
// after this point.
void ZPCertURLProtocol::connectionDidFinishLoading(URLConnection&) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Finished loading", "-[ZPCertURLProtocol connectionDidFinishLoading:]");
  done_ = true;
  client()->URLProtocolDidFinishLoading(*this);
}

// Returning null keeps the connection from storing the response. The switch is read again here, so
// a change made during the load takes effect.
std::shared_ptr<platform::CachedURLResponse> ZPCertURLProtocol::connectionWillCacheResponse(
    URLConnection&, const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Will cache response: %@",
                            "-[ZPCertURLProtocol connection:willCacheResponse:]", cachedResponse);
  return protocolCachingIsOn() ? cachedResponse : nullptr;
}

bool ZPCertURLProtocol::connectionCanAuthenticateAgainstProtectionSpace(
    URLConnection&, const std::shared_ptr<platform::URLProtectionSpace>& space) {
  ZPLog::zpLogAtLevelFormat(
      ZPLOG_VERBOSE,
      "(%s) canAuthenticateAgainstProtectionSpace:\nAuth Method: %@\nIs Proxy: %d Proxy Type: %@\nServer Trust: %@",
      "-[ZPCertURLProtocol connection:canAuthenticateAgainstProtectionSpace:]", space->authenticationMethod(),
      static_cast<int>(space->isProxy()), space->proxyType(), static_cast<const void*>(space->serverTrust().get()));
  // Server trust and every other method stay with the platform's default handling.
  return space->authenticationMethod() == platform::NSURLAuthenticationMethodClientCertificate;
}

void ZPCertURLProtocol::connectionDidReceiveAuthenticationChallenge(
    URLConnection& connection, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Connection: %@, Challenge: %@",
                            "-[ZPCertURLProtocol connection:didReceiveAuthenticationChallenge:]", connection,
                            challenge);
  const auto& sender = challenge->sender();
  // The rule's credential is offered on the first attempt only. With a failure count of 0 and a
  // sender it is looked up and sent; with a count of 1 an attempt has already failed, so the
  // client gets the challenge. A missing sender also leads there, since the calls below
  // dereference it.
  if (challenge->previousFailureCount() != 0 ||
      challenge->protectionSpace()->authenticationMethod() != platform::NSURLAuthenticationMethodClientCertificate ||
      !sender) {
    // Remembered so that stopLoading can withdraw exactly this challenge from the request's
    // record. A later hand-over replaces it.
    handedChallenge_ = challenge;
    handChallengeToClient(*this, *request(), challenge);
    return;
  }
  if (auto credential = ZPCertTools::sharedInstance()->credentialForURLRequest(request()->url())) {
    sender->useCredentialForAuthenticationChallenge(credential, challenge);
  } else {
    // The rules were rebuilt since the decision and no longer cover this URL: the server then
    // decides what a load without a certificate gets.
    sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
  }
}

void ZPCertURLProtocol::connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(
    URLConnection&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  ZPLog::zpLogAtLevelFormat(
      ZPLOG_VERBOSE, "(%s) Bytes written: %d, Total bytes written: %d, Total bytes expected to write: %d",
      "-[ZPCertURLProtocol connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:]", bytesWritten,
      totalBytesWritten, totalBytesExpectedToWrite);
  auto core = Zephra_impl::sharedInstance();
  auto delegate = core ? core->networkingDelegate() : nullptr;
  if (!delegate || !delegate->respondsToSelector(kSelUploadProgress)) return;
  try {
    // Passes request(), not the marked inner copy. The handlers below keep these exceptions in
    // host code from unwinding through the connection's callback and disturbing the upload.
    delegate->uploadProgressForConnectionWithURLRequestBytesWrittenTotalBytesWrittenTotalBytesExpectedToWrite(
        request(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to update upload progress: %@", e.reason());
  } catch (const std::exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to update upload progress: %@", e.what());
  }
}

std::shared_ptr<platform::InputStream> ZPCertURLProtocol::connectionNeedNewBodyStream(
    URLConnection& connection, const std::shared_ptr<URLRequest>& request) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@ for connection: %@",
                            "-[ZPCertURLProtocol connection:needNewBodyStream:]", request, connection);
  return streamToDiskSpoolingService_ ? streamToDiskSpoolingService_->rewindSpooledStream() : nullptr;
}

}  // namespace zephra
