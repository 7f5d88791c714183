// Connections: the delegate side of a load.
#include "platform/urlloading/URLConnection.h"

#include "platform/urlloading/URLError.h"
#include "platform/urlloading/URLProtocol.h"

namespace platform {
namespace {

// Turns the loader's callbacks into delegate messages on the connection's run loop. A start picks
// a protocol class, asks the delegate about the request if it wants to be asked, and starts a
// loader; a followed redirect picks a class again and replaces the loader. Each callback goes
// through post, which drops it once the connection has ended or another loader has taken over.
// While loading, the connection holds a reference to itself, and each way of ending must release
// it. The synchronous form runs the same path with a collecting delegate and a private run loop
// mode.
constexpr const char* kWillSendRequest = "connection:willSendRequest:redirectResponse:";
constexpr const char* kDidReceiveResponse = "connection:didReceiveResponse:";
constexpr const char* kDidReceiveData = "connection:didReceiveData:";
constexpr const char* kDidFinishLoading = "connectionDidFinishLoading:";
constexpr const char* kDidFail = "connection:didFailWithError:";
constexpr const char* kWillCacheResponse = "connection:willCacheResponse:";
constexpr const char* kCanAuthenticate = "connection:canAuthenticateAgainstProtectionSpace:";
constexpr const char* kDidReceiveChallenge = "connection:didReceiveAuthenticationChallenge:";
constexpr const char* kDidSendBodyData = "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:";
constexpr const char* kNeedNewBodyStream = "connection:needNewBodyStream:";

// Default handling of a challenge that the delegate does not take.
void performDefault(const std::shared_ptr<URLAuthenticationChallenge>& challenge) {
  const auto& sender = challenge->sender();
  if (!sender) return;
  if (sender->respondsToSelector("performDefaultHandlingForAuthenticationChallenge:")) {
    sender->performDefaultHandlingForAuthenticationChallenge(challenge);
  } else {
    sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
  }
}

}  // namespace

URLConnection::URLConnection(Private, std::shared_ptr<URLRequest> request, std::shared_ptr<URLConnectionDelegate> delegate)
    : originalRequest_(request), currentRequest_(std::move(request)), delegate_(std::move(delegate)) {}

std::shared_ptr<URLConnection> URLConnection::initWithRequestDelegateStartImmediately(
    const std::shared_ptr<URLRequest>& request, std::shared_ptr<URLConnectionDelegate> delegate, bool startImmediately) {
  if (!request) return nullptr;
  auto c = std::make_shared<URLConnection>(Private{}, request, std::move(delegate));
  if (startImmediately) {
    c->scheduleInRunLoopForMode(RunLoop::current(), RunLoop::kDefaultMode);
    c->start();
  }
  return c;
}

void URLConnection::scheduleInRunLoopForMode(RunLoop& runLoop, const std::string& mode) {
  std::scoped_lock lock(mutex_);
  // Once started, messages may already be queued on the chosen loop and mode, so a later change is
  // ignored.
  if (started_) return;
  runLoop_ = runLoop.shared_from_this();
  mode_ = mode;
}

void URLConnection::unscheduleFromRunLoopForMode(RunLoop& runLoop, const std::string& mode) {
  std::scoped_lock lock(mutex_);
  if (started_ || runLoop_.get() != &runLoop || mode_ != mode) return;
  runLoop_ = nullptr;
  mode_.clear();
}

void URLConnection::start() {
  std::shared_ptr<URLRequest> request;
  {
    std::scoped_lock lock(mutex_);
    // A connection starts at most once, and one cancelled before its start never loads.
    if (started_ || ended_) return;
    started_ = true;
    if (!runLoop_) {
      runLoop_ = RunLoop::current().shared_from_this();
      mode_ = RunLoop::kDefaultMode;
    }
    // From here the connection owns itself, so the caller may drop its reference. The cycle is
    // broken by cancel, by fail, by a normal finish, or when the delegate declines a request.
    keepAlive_ = shared_from_this();
    request = originalRequest_;
  }
  decideAndLoad(request, true);
}

void URLConnection::cancel() {
  std::shared_ptr<URLLoader> loader;
  std::shared_ptr<URLConnectionDelegate> delegate;
  std::shared_ptr<URLConnection> self;
  {
    std::scoped_lock lock(mutex_);
    if (ended_) return;
    // The members are moved into locals declared outside the locked block, so whatever their
    // release destroys, possibly this connection with its mutex, goes after the lock is released.
    // The loader is also cancelled without the lock held.
    loader = std::move(loader_);
    delegate = std::move(delegate_);
    self = std::move(keepAlive_);
    ended_ = true;
  }
  if (loader) loader->cancel();
}

std::shared_ptr<URLRequest> URLConnection::originalRequest() const {
  std::scoped_lock lock(mutex_);
  return originalRequest_;
}

std::shared_ptr<URLRequest> URLConnection::currentRequest() const {
  std::scoped_lock lock(mutex_);
  return currentRequest_;
}

std::string URLConnection::description() const {
  auto r = currentRequest();
  return "<NSURLConnection> { request: " + (r ? r->description() : std::string("(null)")) + " }";
}

bool URLConnection::ended() const {
  std::scoped_lock lock(mutex_);
  return ended_;
}

// Also false once the connection has ended, because ending drops the delegate. Code that must send
// a last message therefore asks before it ends the connection.
bool URLConnection::responds(std::string_view selector) const {
  std::scoped_lock lock(mutex_);
  return delegate_ && delegate_->respondsToSelector(selector);
}

void URLConnection::endLocked() {
  ended_ = true;
  loader_.reset();
  delegate_.reset();
  // keepAlive_ goes last, by the caller, once it no longer touches the object.
}

void URLConnection::post(URLLoader* loader, std::function<void(URLConnectionDelegate&)> fn) {
  std::scoped_lock lock(mutex_);
  if (ended_ || !runLoop_) return;
  // The queued block holds the connection, which keeps the bare this captured by the callers'
  // lambdas valid until it has run.
  auto self = shared_from_this();
  runLoop_->perform(
      [self, loader, fn = std::move(fn)] {
        std::shared_ptr<URLConnectionDelegate> delegate;
        {
          std::scoped_lock g(self->mutex_);
          if (self->ended_) return;
          // The pointer is only compared, never followed, so it may belong to a loader that is
          // already gone. A message queued by a loader that a redirect has since replaced is
          // dropped here.
          if (loader != nullptr && self->loader_.get() != loader) return;
          // This local reference keeps the delegate alive through fn, even if fn ends the
          // connection and clears delegate_. The lock is released first, so delegate code does not
          // run under it.
          delegate = self->delegate_;
        }
        // Stands in when there is no delegate. It answers no selector, so fn can take a reference
        // without a null check.
        static URLConnectionDelegate none;
        fn(delegate ? *delegate : none);
      },
      mode_);
}

void URLConnection::decideAndLoad(const std::shared_ptr<URLRequest>& request, bool initial) {
  auto cls = URLProtocol::classForRequest(request, URLProtocol::registeredClasses());
  auto load = cls ? URLProtocol::classCanonicalRequestForRequest(*cls, request) : request;
  // A redirect arrives with initial false because the delegate has already been asked about it in
  // loaderWasRedirected; asking here again would send the message twice.
  if (!initial || !responds(kWillSendRequest)) {
    // Nothing to ask first: the load starts from here, without a turn of the delegate's loop.
    startLoader(load, cls);
    return;
  }
  post(nullptr, [this, load, cls](URLConnectionDelegate& d) {
    auto next = load;
    if (responds(kWillSendRequest)) next = d.connectionWillSendRequestRedirectResponse(*this, load, nullptr);
    std::shared_ptr<URLConnection> self;
    {
      std::scoped_lock lock(mutex_);
      if (ended_) return;
      if (!next) {
        // self outlives the lock in the inner block, so giving up the self-reference cannot
        // destroy the mutex while it is held.
        self = std::move(keepAlive_);
        endLocked();
        return;
      }
    }
    startLoader(next, cls);
  });
}

void URLConnection::startLoader(const std::shared_ptr<URLRequest>& request, const std::shared_ptr<runtime::Class>& cls) {
  std::scoped_lock lock(mutex_);
  if (ended_) return;
  currentRequest_ = request;
  // A connection of a protocol that loads synchronously is scheduled on the loading thread in
  // a private mode: its own load must start and stop in that mode too.
  std::optional<std::string> alsoInMode;
  auto loadingLoop = URLLoadingThread::current().runLoop();
  if (loadingLoop && loadingLoop == runLoop_ && mode_ != RunLoop::kDefaultMode) alsoInMode = mode_;
  // The lock is held across the start, so a callback from another thread waits in post until
  // loader_ names the new loader. Otherwise its first messages could be compared with the old one
  // and dropped.
  loader_ = URLLoader::start(request, cls, shared_from_this(), URLLoaderConfiguration::shared(), alsoInMode);
}

void URLConnection::fail(const Error& error) {
  std::shared_ptr<URLConnectionDelegate> delegate;
  std::shared_ptr<URLConnection> self;
  {
    std::scoped_lock lock(mutex_);
    if (ended_) return;
    // Copied because endLocked clears the member. The connection is marked as ended before the
    // delegate hears of the failure, so a cancel from inside that message does nothing, and self
    // keeps the object alive until the message returns.
    delegate = delegate_;
    self = std::move(keepAlive_);
    endLocked();
  }
  if (delegate && delegate->respondsToSelector(kDidFail)) delegate->connectionDidFailWithError(*this, error);
}

void URLConnection::loaderWasRedirected(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                                        const std::shared_ptr<URLResponse>& redirectResponse, const Data& body) {
  post(&loader, [this, request, redirectResponse, body](URLConnectionDelegate& d) {
    std::shared_ptr<URLRequest> previous;
    bool tooMany = false;
    {
      std::scoped_lock lock(mutex_);
      // Taken before the next load replaces currentRequest_; the body stream check below needs the
      // request that was just sent.
      previous = currentRequest_;
      // The 16th redirect is still followed; the 17th makes the count 17 and fails.
      tooMany = ++redirects_ > kMaxRedirects;
    }
    if (tooMany) {
      fail(URLLoadingError(NSURLErrorHTTPTooManyRedirects, request->url()));
      return;
    }
    auto next = request;
    if (responds(kWillSendRequest)) next = d.connectionWillSendRequestRedirectResponse(*this, request, redirectResponse);
    // The delegate may cancel inside any message, so the end is tested again after each call into
    // it.
    if (ended()) return;
    if (!next) {
      // Declined: the redirect response is the result.
      if (redirectResponse && responds(kDidReceiveResponse)) d.connectionDidReceiveResponse(*this, redirectResponse);
      if (ended()) return;
      if (!body.empty() && responds(kDidReceiveData)) d.connectionDidReceiveData(*this, body);
      if (ended()) return;
      // Asked before endLocked, after which responds would answer false. d stays usable because
      // post still holds the delegate.
      bool send = responds(kDidFinishLoading);
      std::shared_ptr<URLConnection> self;
      {
        std::scoped_lock lock(mutex_);
        self = std::move(keepAlive_);
        endLocked();
      }
      if (send) d.connectionDidFinishLoading(*this);
      return;
    }
    // The same stream object in both requests means the load just made has used it up. A redirect
    // without a stream body, or one where the delegate put in another stream, skips this step.
    if (next->HTTPBodyStream() && previous && next->HTTPBodyStream() == previous->HTTPBodyStream()) {
      // The old stream has been read: the body must come from a fresh one.
      std::shared_ptr<InputStream> fresh;
      if (responds(kNeedNewBodyStream)) fresh = d.connectionNeedNewBodyStream(*this, next);
      if (ended()) return;
      if (!fresh) {
        fail(URLLoadingError(NSURLErrorRequestBodyStreamExhausted, next->url()));
        return;
      }
      // The stream is set on a copy, so the request object that the delegate and the loader have
      // seen is not changed.
      auto copy = next->mutableCopy();
      copy->setHTTPBodyStream(fresh);
      next = copy;
    }
    decideAndLoad(next, false);
  });
}

void URLConnection::loaderDidReceiveResponse(URLLoader& loader, const std::shared_ptr<URLResponse>& response,
                                             URLCacheStoragePolicy) {
  post(&loader, [this, response](URLConnectionDelegate& d) {
    if (responds(kDidReceiveResponse)) d.connectionDidReceiveResponse(*this, response);
  });
}

// The lambda captures the bytes by value, since it runs later on the delegate's loop, when the
// loader's reference may no longer be valid.
void URLConnection::loaderDidLoadData(URLLoader& loader, const Data& data) {
  post(&loader, [this, data](URLConnectionDelegate& d) {
    if (responds(kDidReceiveData)) d.connectionDidReceiveData(*this, data);
  });
}

void URLConnection::loaderDidFinishLoading(URLLoader& loader, const std::shared_ptr<CachedURLResponse>& proposed) {
  // Read now, while the loader is at hand; the posted block must not touch it later.
  auto cache = loader.configuration().cache;
  post(&loader, [this, proposed, cache](URLConnectionDelegate& d) {
    if (proposed && cache) {
      auto keep = proposed;
      if (responds(kWillCacheResponse)) keep = d.connectionWillCacheResponse(*this, proposed);
      if (ended()) return;
      // Stored under the request that was loaded last, so after redirects the final URL is the
      // key. This comes before the finish message, so a delegate that looks in the cache on
      // finishing can already find the entry.
      if (keep) cache->storeCachedResponseForRequest(keep, *currentRequest());
    }
    std::shared_ptr<URLConnection> self;
    bool send = false;
    {
      std::scoped_lock lock(mutex_);
      // Tested again under the lock, because a cancel from another thread may have come in since
      // the last check; only one path may end the connection.
      if (ended_) return;
      send = delegate_ && delegate_->respondsToSelector(kDidFinishLoading);
      self = std::move(keepAlive_);
      endLocked();
    }
    if (send) d.connectionDidFinishLoading(*this);
  });
}

void URLConnection::loaderDidFailWithError(URLLoader& loader, const Error& error) {
  // Goes through post rather than failing at once, so the delegate hears of it on its own run loop
  // and a replaced loader cannot fail the current load.
  post(&loader, [this, error](URLConnectionDelegate&) { fail(error); });
}

void URLConnection::loaderDidReceiveAuthenticationChallenge(URLLoader& loader,
                                                            const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                                            URLChallengeOrigin) {
  post(&loader, [this, challenge](URLConnectionDelegate& d) {
    const auto& space = challenge->protectionSpace();
    const std::string method = space ? space->authenticationMethod() : std::string();
    bool can = false;
    if (responds(kCanAuthenticate)) {
      can = d.connectionCanAuthenticateAgainstProtectionSpace(*this, space);
    } else {
      // Without the delegate's own answer, the challenge counts as answerable unless it asks for
      // server trust or a client certificate. A missing protection space gives an empty method and
      // so counts as answerable.
      can = method != NSURLAuthenticationMethodServerTrust && method != NSURLAuthenticationMethodClientCertificate;
    }
    if (ended()) return;
    // Both conditions are needed: a delegate that claims it can authenticate but does not take the
    // challenge message would leave the challenge unanswered, so it gets default handling.
    if (can && responds(kDidReceiveChallenge)) {
      d.connectionDidReceiveAuthenticationChallenge(*this, challenge);
      return;
    }
    performDefault(challenge);
  });
}

void URLConnection::loaderDidSendBodyData(URLLoader& loader, int64_t written, int64_t total, int64_t expected) {
  post(&loader, [this, written, total, expected](URLConnectionDelegate& d) {
    if (responds(kDidSendBodyData)) d.connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(*this, written, total, expected);
  });
}

void URLConnection::loaderNeedNewBodyStream(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                                            std::function<void(std::shared_ptr<InputStream>)> reply) {
  post(&loader, [this, request, reply](URLConnectionDelegate& d) {
    std::shared_ptr<InputStream> fresh;
    if (responds(kNeedNewBodyStream)) fresh = d.connectionNeedNewBodyStream(*this, request);
    if (ended()) return;
    // A null stream is passed on as well, so the loader learns that there is none. If the
    // connection has ended, reply is not called.
    reply(fresh);
  });
}

// ---- The synchronous form ----

namespace {

// Leaves out the selectors for redirects, caching and challenges, so redirects are followed
// unchanged, a cacheable response is stored as proposed, and challenges get default handling.
class CollectingDelegate : public URLConnectionDelegate {
 public:
  bool respondsToSelector(std::string_view s) const override {
    return s == kDidReceiveResponse || s == kDidReceiveData || s == kDidFinishLoading || s == kDidFail;
  }
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override {
    response = r;
    // A new response starts a new body, so bytes gathered for an earlier one must not remain in
    // front of it.
    data.clear();
  }
  void connectionDidReceiveData(URLConnection&, const Data& d) override { data.insert(data.end(), d.begin(), d.end()); }
  void connectionDidFinishLoading(URLConnection&) override { done = true; }
  void connectionDidFailWithError(URLConnection&, const Error& e) override {
    error = e;
    done = true;
  }
  std::shared_ptr<URLResponse> response;
  Data data;
  std::optional<Error> error;
  bool done = false;
};

}  // namespace

std::optional<Data> URLConnection::sendSynchronousRequestReturningResponseError(const std::shared_ptr<URLRequest>& request,
                                                                               std::shared_ptr<URLResponse>* response,
                                                                               ErrorOut error) {
  static constexpr const char* kMode = "PlatformURLConnectionSynchronousMode";
  auto delegate = std::make_shared<CollectingDelegate>();
  auto connection = initWithRequestDelegateStartImmediately(request, delegate, false);
  if (!connection) {
    setError(error, URLLoadingError(NSURLErrorBadURL));
    return std::nullopt;
  }
  RunLoop& loop = RunLoop::current();
  // The schedule must come before start, which would otherwise take the default mode. In a private
  // mode the wait does not run work queued for the default mode on this thread, so the caller is
  // not re-entered by it.
  connection->scheduleInRunLoopForMode(loop, kMode);
  connection->start();
  while (!delegate->done) loop.runMode(kMode, 0.5, true);
  // Written on failure too: it holds whatever response came before the error, or null if there was
  // none.
  if (response != nullptr) *response = delegate->response;
  if (delegate->error) {
    setError(error, *delegate->error);
    return std::nullopt;
  }
  // A successful load with no bytes returns an empty body, which differs from the nullopt of a
  // failure.
  return std::move(delegate->data);
}

}  // namespace platform
