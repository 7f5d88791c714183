// The built-in HTTP(S) loader.
#include "platform/urlloading/BuiltInHTTPLoader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "platform/urlloading/HTTPCookie.h"
#include "platform/urlloading/TransportBridge.h"
#include "platform/urlloading/URLError.h"

namespace platform {
namespace {

// The most of a 3xx or 401 body that is kept for delivery when the host declines.
constexpr std::size_t kMaxHeldBody = 1024 * 1024;

// Loads http and https requests for a URLProtocol client, from the cache when it has a fresh
// response and otherwise through HTTPTransport. startAttempt builds the transfer order and gives
// the transport an Attempt, which sorts the response by its head and either streams the body to
// the client or holds it. Redirects go to the host, while a 401 or 407 goes through
// raiseHTTPChallenge and answerHTTPChallenge, which may start another attempt. TLS challenges
// instead block their thread in challengeAndWait. mutex_ guards the stop flag, the transfer, the
// pending challenge and the credentials.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// NUL. For "a:b" the buffer is 5 bytes and the call returns 4, so the resize drops the NUL and
// leaves "YTpi".
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An explicit port wins; otherwise https gives 443 and any other scheme gives 80.
int defaultPort(const URL& url) {
  if (auto p = url.port()) return *p;
  return lower(url.scheme()) == "https" ? 443 : 80;
}

// Compares effective ports, so an https URL without a port matches the same host with port 443.
// The http form of that host differs in both scheme and port.
bool sameOrigin(const URL& a, const URL& b) {
  return lower(a.scheme()) == lower(b.scheme()) && lower(a.host().value_or("")) == lower(b.host().value_or("")) &&
         defaultPort(a) == defaultPort(b);
}

// Other 3xx codes, such as 304, are delivered as ordinary responses.
bool isRedirectStatus(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only a GET with one of the listed statuses may be stored, so a 206 or a 302 is not. The no-store
// test is a lower-case substring search, which also finds it in "private, No-Store".
URLCacheStoragePolicy storagePolicyFor(const URLRequest& request, const HTTPURLResponse& response) {
  if (request.HTTPMethod() != "GET") return NSURLCacheStorageNotAllowed;
  switch (response.statusCode()) {
    case 200: case 203: case 204: case 300: case 301: case 404: case 405: case 410: case 414: case 501: break;
    default: return NSURLCacheStorageNotAllowed;
  }
  if (auto cc = response.valueForHTTPHeaderField("Cache-Control"); cc && lower(*cc).find("no-store") != std::string::npos) {
    return NSURLCacheStorageNotAllowed;
  }
  return NSURLCacheStorageAllowed;
}

// The request, the configuration and the presence of a storage must all agree. storeCookies and
// startAttempt both dereference the storage on the strength of this check.
bool handlesCookies(const URLRequest& request, const URLLoaderConfiguration& config) {
  return request.HTTPShouldHandleCookies() && config.shouldSetCookies && config.cookieStorage != nullptr;
}

void storeCookies(const URLRequest& request, const HTTPURLResponse& response, const URLLoaderConfiguration& config) {
  if (!handlesCookies(request, config)) return;
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFieldsForURL(response.allHeaderFields(), request.url());
  if (cookies.empty()) return;
  auto& storage = *config.cookieStorage;
  // The configuration's policy, when set, overrides the storage's own.
  auto policy = config.cookieAcceptPolicy.value_or(storage.cookieAcceptPolicy());
  if (policy == NSHTTPCookieAcceptPolicyNever) return;
  // Without an override the main document URL is passed as well, so the storage has what it needs
  // to apply its own policy.
  if (policy == NSHTTPCookieAcceptPolicyOnlyFromMainDocumentDomain || !config.cookieAcceptPolicy) {
    storage.setCookiesForURLMainDocumentURL(cookies, request.url(), request.mainDocumentURL());
    return;
  }
  // An "always" that overrides a stricter storage: the domain rules still hold.
  storage.setCookiesForURLMainDocumentURL(cookies, request.url(), std::nullopt);
}

}  // namespace

// One transfer of the load: the first, or a retry with credentials.
class BuiltInHTTPLoader::Attempt : public HTTPTransferDelegate {
 public:
  // Chosen from the response head and acted on in transferDidComplete. Normal streams the body to
  // the client; the other two hold it until the transfer ends.
  enum class Mode { Normal, Redirect, Challenge };

  Attempt(std::shared_ptr<BuiltInHTTPLoader> loader, std::string host)
      : loader_(std::move(loader)), host_(std::move(host)) {}

  // Returns nullopt to accept the chain, or the error code to fail with. The calling thread blocks
  // until the client answers or the load stops.
  std::optional<int32_t> transferEvaluateServerChain(const std::vector<X509*>& chain) override {
    const URL& url = loader_->request()->url();
    auto space = std::make_shared<URLProtectionSpace>(host_, defaultPort(url), NSURLProtectionSpaceHTTPS, std::nullopt,
                                                      NSURLAuthenticationMethodServerTrust);
    auto trust = serverTrustForChain(chain, host_);
    space->setServerTrust(trust);
    auto answer = loader_->challengeAndWait(space);
    // No answer means the load was stopped or has no client, which counts as a cancelled load and
    // not as a refused authentication.
    if (!answer) return NSURLErrorCancelled;
    switch (answer->first) {
      case NSURLSessionAuthChallengeUseCredential:
        // A credential accepts the chain without the default evaluation. UseCredential with no
        // credential falls through to that evaluation.
        if (answer->second) return std::nullopt;
        [[fallthrough]];
      case NSURLSessionAuthChallengePerformDefaultHandling:
      // Rejecting the protection space is treated like default handling.
      case NSURLSessionAuthChallengeRejectProtectionSpace:
        if (defaultServerTrustHandling(trust, host_)) return std::nullopt;
        return NSURLErrorServerCertificateUntrusted;
      case NSURLSessionAuthChallengeCancelAuthenticationChallenge:
      default:
        return NSURLErrorUserCancelledAuthentication;
    }
  }

  // False aborts the handshake with errorCode set. True lets it go on, and the identity stays as
  // it came in when the client supplied no credential.
  bool transferSelectClientIdentity(const std::vector<Data>& issuers, TLSClientIdentity& identity,
                                    int32_t& errorCode) override {
    const URL& url = loader_->request()->url();
    auto space = std::make_shared<URLProtectionSpace>(host_, defaultPort(url), NSURLProtectionSpaceHTTPS, std::nullopt,
                                                      NSURLAuthenticationMethodClientCertificate);
    space->setDistinguishedNames(issuers);
    auto answer = loader_->challengeAndWait(space);
    if (!answer) {
      errorCode = NSURLErrorCancelled;
      return false;
    }
    if (answer->first == NSURLSessionAuthChallengeCancelAuthenticationChallenge) {
      errorCode = NSURLErrorUserCancelledAuthentication;
      return false;
    }
    if (answer->first == NSURLSessionAuthChallengeUseCredential && answer->second) {
      std::scoped_lock lock(loader_->mutex_);
      loader_->clientCredential_ = answer->second;
      // Clears whatever a failed conversion may have filled in; the handshake then continues
      // without an identity from this credential.
      if (!transportIdentityForCredential(*answer->second, identity)) identity = TLSClientIdentity();
    }
    return true;
  }

  void transferDidReceiveResponse(const HTTPResponseHead& head) override {
    const auto& request = *loader_->request();
    response_ = std::make_shared<HTTPURLResponse>(request.url(), head.statusCode, head.httpVersion, head.headers);
    auto* host = loader_->host();
    // Done before the response is sorted, so cookies set by a redirect or a 401 are kept as well
    // and are there for the next request.
    if (host != nullptr) storeCookies(request, *response_, host->loaderConfiguration());
    if (isRedirectStatus(head.statusCode)) {
      // A redirect status without a usable Location falls through and reaches the client as a
      // normal response.
      if (auto next = BuiltInHTTPLoader::redirectRequest(request, *response_)) {
        redirect_ = next;
        mode_ = Mode::Redirect;
        return;
      }
    }
    bool proxy = head.statusCode == 407;
    if (head.statusCode == 401 || proxy) {
      auto value = head.headers.value(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
      if (value) {
        // The first scheme in header order that maps to a known method wins. If none does, the 401
        // or 407 is delivered as a normal response.
        for (const auto& ch : parseAuthenticateHeader(*value)) {
          if (auto method = authenticationMethodForScheme(ch.scheme)) {
            mode_ = Mode::Challenge;
            method_ = *method;
            realm_ = ch.realm();
            proxy_ = proxy;
            return;
          }
        }
      }
    }
    mode_ = Mode::Normal;
    if (auto c = loader_->client()) {
      c->URLProtocolDidReceiveResponseCacheStoragePolicy(*loader_, response_, storagePolicyFor(request, *response_));
    }
  }

  void transferDidReceiveData(const uint8_t* bytes, std::size_t length) override {
    if (mode_ != Mode::Normal) {
      // With 1,048,000 bytes held there is room for 576, so a chunk of 1,000 adds 576 and the rest
      // is dropped. The inner min keeps the unsigned subtraction from wrapping.
      std::size_t room = kMaxHeldBody - std::min(kMaxHeldBody, held_.size());
      held_.insert(held_.end(), bytes, bytes + std::min(room, length));
      return;
    }
    if (auto c = loader_->client()) c->URLProtocolDidLoadData(*loader_, Data(bytes, bytes + length));
  }

  void transferDidSendBodyData(int64_t written, int64_t total, int64_t expected) override {
    if (auto* host = loader_->host()) host->builtInDidSendBodyData(written, total, expected);
  }

  void transferWasCancelled() override {
    // The device is going away (or the load was stopped): nobody will answer any more.
    std::scoped_lock lock(loader_->mutex_);
    // Also silences transferDidComplete, which returns early once this is set.
    loader_->stopped_ = true;
    loader_->answered_.notify_all();
  }

  void transferDidComplete(const std::optional<Error>& error) override {
    // A local owner keeps the loader alive through the callbacks below.
    auto loader = loader_;
    {
      std::scoped_lock lock(loader->mutex_);
      // The transfer is over, so a later stopLoading should find nothing to cancel.
      loader->transfer_.reset();
      if (loader->stopped_) return;
    }
    auto client = loader->client();
    if (!client) return;
    // An error outranks the mode: a redirect whose body breaks off is reported as a failure and is
    // not followed.
    if (error) {
      client->URLProtocolDidFailWithError(*loader, *error);
      return;
    }
    switch (mode_) {
      case Mode::Normal:
        client->URLProtocolDidFinishLoading(*loader);
        break;
      case Mode::Redirect:
        if (auto* host = loader->host()) host->builtInWasRedirected(redirect_, response_, held_);
        break;
      case Mode::Challenge:
        // Returns without waiting for the answer, unlike the TLS challenges, because the transfer
        // has already ended.
        loader->raiseHTTPChallenge(response_, std::move(held_), proxy_, method_, realm_);
        break;
    }
  }

 private:
  // Strong, so the loader lives at least as long as the attempt that reports to it.
  std::shared_ptr<BuiltInHTTPLoader> loader_;
  std::string host_;
  Mode mode_ = Mode::Normal;
  std::shared_ptr<HTTPURLResponse> response_;
  std::shared_ptr<MutableURLRequest> redirect_;
  Data held_;
  std::string method_;
  std::optional<std::string> realm_;
  bool proxy_ = false;
};

const std::shared_ptr<runtime::Class>& BuiltInHTTPLoader::runtimeClass() {
  // A function-local static, so the class is defined once, on the first call.
  static const auto cls = URLProtocol::defineClass<BuiltInHTTPLoader>("PlatformBuiltInHTTPLoader");
  return cls;
}

bool BuiltInHTTPLoader::canInitWithRequest(const std::shared_ptr<URLRequest>& request) {
  if (!request) return false;
  std::string scheme = lower(request->url().scheme());
  return scheme == "http" || scheme == "https";
}

BuiltInHTTPLoader::~BuiltInHTTPLoader() = default;

// The client doubles as the host. The result is null when there is no client or it does not
// implement BuiltInLoaderHost, and the pointer does not own the object.
BuiltInLoaderHost* BuiltInHTTPLoader::host() const { return dynamic_cast<BuiltInLoaderHost*>(client().get()); }

bool BuiltInHTTPLoader::isStopped() const {
  std::scoped_lock lock(mutex_);
  return stopped_;
}

// Returns null when the status is not a redirect, or when Location is absent or cannot be resolved
// against the current URL. Otherwise the result is a changed copy and the current request stays as
// it was.
std::shared_ptr<MutableURLRequest> BuiltInHTTPLoader::redirectRequest(const URLRequest& current,
                                                                       const HTTPURLResponse& response) {
  if (!isRedirectStatus(response.statusCode())) return nullptr;
  auto location = response.valueForHTTPHeaderField("Location");
  if (!location) return nullptr;
  auto target = resolveRedirectLocation(*location, current.url());
  if (!target) return nullptr;
  auto next = current.mutableCopy();
  next->setURL(*target);
  int64_t status = response.statusCode();
  const std::string& method = current.HTTPMethod();
  // A POST answered with 302 becomes a GET without a body, and a PUT does so on 303. With 307 or
  // 308 the method and body are kept, and a HEAD stays a HEAD. The two content headers go because
  // they described the dropped body.
  if (((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "HEAD" && method != "GET")) {
    next->setHTTPMethod("GET");
    next->setHTTPBody(std::nullopt);
    next->setValueForHTTPHeaderField(std::nullopt, "Content-Type");
    next->setValueForHTTPHeaderField(std::nullopt, "Content-Length");
  }
  // Credentials and cookies meant for the old origin must not travel to another one, and an
  // explicit Host would name the wrong server.
  if (!sameOrigin(current.url(), *target)) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
      next->setValueForHTTPHeaderField(std::nullopt, name);
    }
  }
  return next;
}

void BuiltInHTTPLoader::startLoading() {
  auto* h = host();
  const auto& request = *this->request();
  // The cache is consulted here only under the protocol policy; with any other policy the load
  // goes straight to the network.
  if (h != nullptr && h->loaderConfiguration().cache && request.cachePolicy() == NSURLRequestUseProtocolCachePolicy) {
    if (auto cached = h->loaderConfiguration().cache->freshCachedResponseForRequest(request)) {
      finishFromCache(cached);
      return;
    }
  }
  std::shared_ptr<HTTPBodySource> body;
  // A stream can be read only once, so it is passed in for this attempt; a retry has to bring a
  // new one.
  if (request.HTTPBodyStream()) body = streamBodySource(request.HTTPBodyStream());
  startAttempt(std::move(body));
}

void BuiltInHTTPLoader::finishFromCache(const std::shared_ptr<CachedURLResponse>& cached) {
  auto c = client();
  if (!c) return;
  // The response came from the cache, so it is marked as not to be stored again.
  c->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, cached->response(), NSURLCacheStorageNotAllowed);
  if (!cached->data().empty()) c->URLProtocolDidLoadData(*this, cached->data());
  c->URLProtocolDidFinishLoading(*this);
}

// Used for the first try and for retries with credentials. It rebuilds the order from the request,
// so a retry differs only by its body source, the stored authorization and any change in the
// cookies or the configuration.
void BuiltInHTTPLoader::startAttempt(std::shared_ptr<HTTPBodySource> bodyStream) {
  auto c = client();
  auto* h = host();
  if (!c || h == nullptr) return;
  const auto& request = *this->request();
  const URL& url = request.url();
  std::string scheme = lower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    c->URLProtocolDidFailWithError(*this, URLLoadingError(NSURLErrorUnsupportedURL, url));
    return;
  }
  std::string hostName = lower(url.host().value_or(""));
  // An empty host skips the lookup and fails in the same way as an unknown one.
  auto address = hostName.empty() ? std::nullopt : transportAddressForHost(hostName, defaultPort(url));
  if (!address) {
    c->URLProtocolDidFailWithError(*this, URLLoadingError(NSURLErrorCannotFindHost, url));
    return;
  }
  HTTPTransferOrder order;
  order.url = url;
  order.method = request.HTTPMethod();
  order.headers = request.allHTTPHeaderFields();
  order.body = request.HTTPBody();
  order.bodyStream = std::move(bodyStream);
  // A zero or negative timeout means the default, not an immediate one.
  order.idleTimeout = request.timeoutInterval() > 0 ? request.timeoutInterval() : kURLRequestDefaultTimeoutInterval;
  // The connection goes to the mapped address, while order.url keeps the request's own host.
  order.connectHost = address->first;
  order.connectPort = address->second;
  const auto& config = h->loaderConfiguration();
  // A Cookie header set on the request itself takes precedence over the storage.
  if (handlesCookies(request, config) && !order.headers.contains("Cookie")) {
    order.headers.merge(HTTPCookie::requestHeaderFieldsWithCookies(config.cookieStorage->cookiesForURL(url)));
  }
  auto attempt = std::make_shared<Attempt>(std::static_pointer_cast<BuiltInHTTPLoader>(shared_from_this()), hostName);
  {
    std::scoped_lock lock(mutex_);
    if (stopped_) return;
    // Applied after the request's own headers are copied, so the answer to a challenge has the
    // last word.
    if (authorization_) order.headers.setValue(authorization_->first, authorization_->second);
    // Belongs to a single attempt; the new handshake sets it again if it uses a client credential.
    clientCredential_.reset();
  }
  // Started without the lock: a transport that has been shut down reports the failure at once,
  // on this thread, and the attempt takes the lock to hear it.
  auto transfer = HTTPTransport::current().start(std::move(order), attempt);
  {
    std::scoped_lock lock(mutex_);
    // stopLoading may have run between the two locks, when transfer_ was not yet set and there was
    // nothing for it to cancel, so the flag is checked again.
    if (!stopped_) {
      transfer_ = std::move(transfer);
      return;
    }
  }
  transfer->cancel();  // stopped while it was starting
}

// Turns the client's asynchronous answer into a blocking call. nullopt means that no answer came,
// because the load stopped or has no client; a client that cancels gives a real answer with the
// cancel disposition.
std::optional<std::pair<URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>>>
BuiltInHTTPLoader::challengeAndWait(std::shared_ptr<URLProtectionSpace> space) {
  struct Outcome {
    bool done = false;
    URLSessionAuthChallengeDisposition disposition = NSURLSessionAuthChallengeCancelAuthenticationChallenge;
    std::shared_ptr<URLCredential> credential;
  };
  // Shared with the sender's callback, so an answer that comes after the wait has ended still
  // writes to live memory.
  auto outcome = std::make_shared<Outcome>();
  auto self = std::static_pointer_cast<BuiltInHTTPLoader>(shared_from_this());
  auto sender = std::make_shared<ChallengeAnswer>(
      [self, outcome](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential> cred) {
        std::scoped_lock lock(self->mutex_);
        outcome->done = true;
        outcome->disposition = d;
        outcome->credential = std::move(cred);
        self->answered_.notify_all();
      });
  auto challenge = std::make_shared<URLAuthenticationChallenge>(std::move(space), nullptr, 0, nullptr, std::nullopt, sender);
  {
    std::scoped_lock lock(mutex_);
    if (stopped_) return std::nullopt;
    pendingSender_ = sender;
  }
  auto c = client();
  if (!c) return std::nullopt;
  // Called without the lock, because a client that answers at once runs the callback on this
  // thread and the callback locks mutex_. The predicate is then already true and the wait below
  // returns immediately.
  c->URLProtocolDidReceiveAuthenticationChallenge(*this, challenge);
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return outcome->done || stopped_; });
  pendingSender_.reset();
  // When an answer and a stop have both arrived, the answer is used.
  if (!outcome->done) return std::nullopt;
  return std::make_pair(outcome->disposition, outcome->credential);
}

void BuiltInHTTPLoader::raiseHTTPChallenge(const std::shared_ptr<HTTPURLResponse>& response, Data body, bool proxy,
                                           const std::string& method, std::optional<std::string> realm) {
  const URL& url = request()->url();
  std::shared_ptr<URLProtectionSpace> space;
  std::string scheme = lower(url.scheme());
  if (proxy) {
    space = URLProtectionSpace::proxySpace(lower(url.host().value_or("")), defaultPort(url), scheme, realm, method);
  } else {
    space = std::make_shared<URLProtectionSpace>(lower(url.host().value_or("")), defaultPort(url), scheme, realm, method);
  }
  std::shared_ptr<URLCredential> proposed;
  int64_t failures = 0;
  {
    std::scoped_lock lock(mutex_);
    if (stopped_) return;
    // The credential of the attempt that brought this 401 was refused.
    if (triedCredential_) ++refusedCredentials_;
    // On the first 401 nothing has been tried, so the client sees no proposed credential and 0
    // failures. After one refused Basic retry it sees that credential and 1.
    proposed = triedCredential_;
    failures = refusedCredentials_;
  }
  auto self = std::static_pointer_cast<BuiltInHTTPLoader>(shared_from_this());
  // Shared so that copying the callback does not copy the body, which can be a megabyte.
  auto heldBody = std::make_shared<Data>(std::move(body));
  auto sender = std::make_shared<ChallengeAnswer>(
      [self, response, heldBody, proxy, method](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential> cred) {
        self->answerHTTPChallenge(d, cred, response, *heldBody, proxy, method);
      });
  {
    std::scoped_lock lock(mutex_);
    // Set before the client is told, since it may answer at once and answerHTTPChallenge clears
    // this. Setting it afterwards would put back a finished sender.
    pendingSender_ = sender;
  }
  auto challenge = std::make_shared<URLAuthenticationChallenge>(space, proposed, failures, response, std::nullopt, sender);
  if (auto c = client()) c->URLProtocolDidReceiveAuthenticationChallenge(*this, challenge);
}

void BuiltInHTTPLoader::answerHTTPChallenge(URLSessionAuthChallengeDisposition disposition,
                                            const std::shared_ptr<URLCredential>& credential,
                                            const std::shared_ptr<HTTPURLResponse>& response, const Data& body,
                                            bool proxy, const std::string& method) {
  {
    std::scoped_lock lock(mutex_);
    pendingSender_.reset();
    // An answer that comes after stopLoading has no effect.
    if (stopped_) return;
  }
  auto c = client();
  if (!c) return;
  if (disposition == NSURLSessionAuthChallengeCancelAuthenticationChallenge) {
    c->URLProtocolDidFailWithError(*this, URLLoadingError(NSURLErrorUserCancelledAuthentication, request()->url()));
    return;
  }
  // A credential lacking a user or a password, or one given for another method, leads to the held
  // response being delivered instead of a retry.
  bool retry = disposition == NSURLSessionAuthChallengeUseCredential && credential && credential->user() &&
               credential->password() && method == NSURLAuthenticationMethodHTTPBasic;
  if (!retry) {
    // Only Basic is answered with a credential here; every other answer shows the 401.
    deliverResponse(response, body);
    return;
  }
  {
    std::scoped_lock lock(mutex_);
    // Kept so that, if this one is refused too, the next challenge can propose it and count the
    // failure.
    triedCredential_ = credential;
    authorization_ = std::make_pair(std::string(proxy ? "Proxy-Authorization" : "Authorization"),
                                    "Basic " + base64(*credential->user() + ":" + *credential->password()));
  }
  // A body held as data can be sent again from the request. A stream was handed to the earlier
  // attempt, so the host is asked for a fresh one.
  if (!request()->HTTPBodyStream()) {
    startAttempt(nullptr);
    return;
  }
  auto* h = host();
  if (h == nullptr) return;
  auto self = std::static_pointer_cast<BuiltInHTTPLoader>(shared_from_this());
  h->builtInNeedNewBodyStream(request(), [self](std::shared_ptr<InputStream> stream) {
    // The host may supply the stream later, and the load may have been stopped by then.
    if (self->isStopped()) return;
    if (!stream) {
      if (auto c = self->client()) {
        c->URLProtocolDidFailWithError(*self, URLLoadingError(NSURLErrorRequestBodyStreamExhausted, self->request()->url()));
      }
      return;
    }
    self->startAttempt(streamBodySource(stream));
  });
}

// Ends the load with the 401 or 407 itself, using the body held back during the transfer, which is
// cut at kMaxHeldBody.
void BuiltInHTTPLoader::deliverResponse(const std::shared_ptr<HTTPURLResponse>& response, const Data& body) {
  auto c = client();
  if (!c) return;
  c->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, response, NSURLCacheStorageNotAllowed);
  if (!body.empty()) c->URLProtocolDidLoadData(*this, body);
  c->URLProtocolDidFinishLoading(*this);
}

// Takes the transfer and the sender out under the lock and acts on them after releasing it.
// transferWasCancelled locks mutex_, so cancelling inside the block would deadlock if the
// transport reported back on this thread.
void BuiltInHTTPLoader::stopLoading() {
  std::shared_ptr<HTTPTransfer> transfer;
  std::shared_ptr<ChallengeAnswer> pending;
  {
    std::scoped_lock lock(mutex_);
    // Set before the cancel, so the completion that may follow is not passed to the client.
    stopped_ = true;
    transfer = std::move(transfer_);
    pending = std::move(pendingSender_);
    // Wakes a thread blocked in challengeAndWait, which then returns without an answer.
    answered_.notify_all();
  }
  if (transfer) transfer->cancel();
  (void)pending;  // dropping it ends its wait; a later answer finds the loader stopped
}

}  // namespace platform
