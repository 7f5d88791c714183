// Sessions and their tasks: the delegate side of the loading core, on operation queues.
#include "platform/urlloading/URLSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <type_traits>

#include "platform/device/Device.h"
#include "platform/foundation/Exception.h"
#include "platform/urlloading/URLError.h"
#include "platform/urlloading/URLProtocol.h"

namespace platform {
namespace {

constexpr const char* kDidBecomeInvalid = "URLSession:didBecomeInvalidWithError:";
constexpr const char* kSessionChallenge = "URLSession:didReceiveChallenge:completionHandler:";
constexpr const char* kTaskChallenge = "URLSession:task:didReceiveChallenge:completionHandler:";
constexpr const char* kRedirect = "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:";
constexpr const char* kNeedNewBodyStream = "URLSession:task:needNewBodyStream:";
constexpr const char* kDidSendBodyData = "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:";
constexpr const char* kDidComplete = "URLSession:task:didCompleteWithError:";
constexpr const char* kDidReceiveResponse = "URLSession:dataTask:didReceiveResponse:completionHandler:";
constexpr const char* kDidReceiveData = "URLSession:dataTask:didReceiveData:";
constexpr const char* kWillCacheResponse = "URLSession:dataTask:willCacheResponse:completionHandler:";

// A handler that runs its first call only, from whichever thread makes it; the function (and
// what it holds) is let go once it has run.
template <class... A>
std::function<void(A...)> onceOnly(std::type_identity_t<std::function<void(A...)>> fn) {
  struct State {
    std::atomic<bool> called{false};
    std::function<void(A...)> fn;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  return [state](A... args) {
    if (state->called.exchange(true)) return;
    auto run = std::move(state->fn);
    state->fn = nullptr;
    if (run) run(std::move(args)...);
  };
}

// The methods for which the session-level challenge message is tried first.
bool isConnectionLevel(const std::string& method) {
  return method == NSURLAuthenticationMethodServerTrust || method == NSURLAuthenticationMethodClientCertificate ||
         method == NSURLAuthenticationMethodNTLM || method == NSURLAuthenticationMethodNegotiate;
}

// A session disposition as the matching call on the challenge's sender.
void answerThroughSender(const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                         URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential) {
  const auto& sender = challenge->sender();
  if (!sender) return;
  switch (disposition) {
    case NSURLSessionAuthChallengeUseCredential:
      if (credential) {
        sender->useCredentialForAuthenticationChallenge(credential, challenge);
      } else {
        sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
      }
      return;
    case NSURLSessionAuthChallengePerformDefaultHandling:
      if (sender->respondsToSelector("performDefaultHandlingForAuthenticationChallenge:")) {
        sender->performDefaultHandlingForAuthenticationChallenge(challenge);
      } else {
        sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
      }
      return;
    case NSURLSessionAuthChallengeRejectProtectionSpace:
      if (sender->respondsToSelector("rejectProtectionSpaceAndContinueWithChallenge:")) {
        sender->rejectProtectionSpaceAndContinueWithChallenge(challenge);
      } else {
        sender->continueWithoutCredentialForAuthenticationChallenge(challenge);
      }
      return;
    default:
      // Nothing the load could go on with: it must not wait for ever.
      sender->cancelAuthenticationChallenge(challenge);
      return;
  }
}

}  // namespace

// The device's sessions. A session lives until it has been invalidated, as the platform's do,
// so that a caller may let go of it while its tasks run; a device shutdown ends the loads of
// those still alive and lets go of their delegates and tasks, instead of leaving them waiting
// for answers that never come.
class URLSessionRegistry : public device::DeviceService {
 public:
  explicit URLSessionRegistry(device::Device& device) : device_(device) {}

  static URLSessionRegistry& current() {
    auto& device = device::Device::current();
    // The loading thread's service is made first, so it is shut down after this one and
    // still runs the stops of the loads that this one cancels.
    device.service<URLLoadingThread>();
    return device.service<URLSessionRegistry>();
  }

  // False after shutdown: the session is not kept.
  bool add(const std::shared_ptr<URLSession>& session) {
    std::scoped_lock lock(mutex_);
    if (stopped_) return false;
    sessions_.push_back(session);
    return true;
  }

  void remove(const URLSession* session) {
    std::shared_ptr<URLSession> released;
    std::scoped_lock lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.get() == session; });
    if (it == sessions_.end()) return;
    released = std::move(*it);
    sessions_.erase(it);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<URLSession>> sessions;
    {
      std::scoped_lock lock(mutex_);
      stopped_ = true;
      sessions.swap(sessions_);
    }
    bool cancelledLoads = false;
    for (const auto& s : sessions) cancelledLoads = s->tearDown() || cancelledLoads;
    if (!cancelledLoads) return;
    // A cancelled load stops its protocol instance on the loading thread: wait (a little)
    // for the thread to have run those stops.
    struct Flag {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto flag = std::make_shared<Flag>();
    device_.service<URLLoadingThread>().perform([flag] {
      std::scoped_lock lock(flag->mutex);
      flag->done = true;
      flag->cv.notify_all();
    });
    std::unique_lock lock(flag->mutex);
    flag->cv.wait_for(lock, std::chrono::seconds(2), [&] { return flag->done; });
  }

 private:
  device::Device& device_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<URLSession>> sessions_;
  bool stopped_ = false;
};

// ---- URLSessionTask ----

URLSessionTask::URLSessionTask(const std::shared_ptr<URLSession>& session, uint64_t identifier,
                               std::shared_ptr<URLRequest> request, URLSessionDataTaskCompletionHandler completionHandler)
    : identifier_(identifier),
      session_(session),
      delegateQueue_(session->delegateQueue_),
      resourceTimeout_(session->configuration_->timeoutIntervalForResource()),
      hasCompletionHandler_(completionHandler != nullptr),
      completionHandler_(std::move(completionHandler)) {
  originalRequest_ = request->copy();
  // The configuration's cache policy and time-out, where they apply, on a copy: the caller's
  // request stays as it was, and the copy keeps every header field.
  const auto& config = *session->configuration_;
  bool policy = request->cachePolicy() == NSURLRequestUseProtocolCachePolicy &&
                config.requestCachePolicy() != NSURLRequestUseProtocolCachePolicy;
  double timeout = request->timeoutInterval();
  double configured = config.timeoutIntervalForRequest();
  bool shorter = configured > 0 && (!(timeout > 0) || configured < timeout);
  if (policy || shorter) {
    auto m = request->mutableCopy();
    if (policy) m->setCachePolicy(config.requestCachePolicy());
    if (shorter) m->setTimeoutInterval(configured);
    currentRequest_ = m->copy();
  } else {
    currentRequest_ = originalRequest_;
  }
}

URLSessionTask::~URLSessionTask() = default;

std::shared_ptr<URLRequest> URLSessionTask::originalRequest() const {
  std::scoped_lock lock(mutex_);
  return originalRequest_;
}

std::shared_ptr<URLRequest> URLSessionTask::currentRequest() const {
  std::scoped_lock lock(mutex_);
  return currentRequest_;
}

std::shared_ptr<URLResponse> URLSessionTask::response() const {
  std::scoped_lock lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  std::scoped_lock lock(mutex_);
  return error_;
}

URLSessionTaskState URLSessionTask::state() const {
  std::scoped_lock lock(mutex_);
  return stateLocked();
}

URLSessionTaskState URLSessionTask::stateLocked() const {
  if (completed_) return NSURLSessionTaskStateCompleted;
  if (canceling_) return NSURLSessionTaskStateCanceling;
  if (suspended_) return NSURLSessionTaskStateSuspended;
  return NSURLSessionTaskStateRunning;
}

std::string URLSessionTask::description() const {
  auto r = currentRequest();
  return "<NSURLSessionDataTask> { taskIdentifier: " + std::to_string(identifier_) +
         ", URL: " + (r ? descriptionOfURL(r->url()) : std::string("(null)")) + " }";
}

std::shared_ptr<URLSessionDataTask> URLSessionTask::dataTask() {
  return std::static_pointer_cast<URLSessionDataTask>(shared_from_this());
}

std::shared_ptr<URLSession> URLSessionTask::session() const { return session_.lock(); }

std::shared_ptr<URLSessionDelegate> URLSessionTask::delegate() const {
  auto s = session();
  return s ? s->delegate() : nullptr;
}

bool URLSessionTask::delegateResponds(std::string_view selector) const {
  auto d = delegate();
  return d && d->respondsToSelector(selector);
}

void URLSessionTask::resume() {
  bool first = false;
  bool orphaned = false;
  {
    std::scoped_lock lock(mutex_);
    if (completed_ || canceling_ || !suspended_) return;
    suspended_ = false;
    first = !resumed_;
    resumed_ = true;
    if (first) {
      keepSession_ = session_.lock();
      orphaned = !keepSession_;
    }
    schedulePumpLocked();
  }
  if (orphaned) {
    // Its session is gone: nothing may load for it.
    cancel();
    return;
  }
  if (!first) return;
  startResourceTimer();
  decideAndLoad(currentRequest());
}

void URLSessionTask::suspend() {
  std::scoped_lock lock(mutex_);
  if (endingLocked()) return;
  suspended_ = true;
}

void URLSessionTask::cancel() {
  std::shared_ptr<URLLoader> loader;
  {
    std::scoped_lock lock(mutex_);
    if (endingLocked()) return;
    canceling_ = true;
    loader = endNowLocked(URLLoadingError(NSURLErrorCancelled, currentRequest_->url()));
  }
  if (loader) loader->cancel();
}

void URLSessionTask::failFromLoadingSide(const Error& error) {
  std::shared_ptr<URLLoader> loader;
  {
    std::scoped_lock lock(mutex_);
    if (completed_ || canceling_ || loadEnded_) return;
    loadEnded_ = true;
    loader = endNowLocked(error);
  }
  if (loader) loader->cancel();
}

std::shared_ptr<URLLoader> URLSessionTask::endNowLocked(const Error& error) {
  // Whatever was still to be told, or awaited, gives way to the end.
  outbox_.clear();
  awaiting_ = false;
  if (!keepSession_) keepSession_ = session_.lock();
  auto self = shared_from_this();
  outbox_.push_back([self, error] { self->complete(error); });
  schedulePumpLocked();
  return std::move(loader_);
}

// ---- Delivery to the delegate queue ----

void URLSessionTask::enqueue(URLLoader* loader, Message message, bool ends) {
  std::scoped_lock lock(mutex_);
  if (endingLocked() || !loader_ || loader_.get() != loader) return;
  if (ends) loadEnded_ = true;
  outbox_.push_back(std::move(message));
  schedulePumpLocked();
}

void URLSessionTask::continueWith(std::vector<Message> messages) {
  std::scoped_lock lock(mutex_);
  if (endingLocked()) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) outbox_.push_front(std::move(*it));
  awaiting_ = false;
  schedulePumpLocked();
}

void URLSessionTask::continueDelivery() {
  std::scoped_lock lock(mutex_);
  awaiting_ = false;
  schedulePumpLocked();
}

void URLSessionTask::awaitAnswer() {
  std::scoped_lock lock(mutex_);
  awaiting_ = true;
}

void URLSessionTask::schedulePumpLocked() {
  if (pumpScheduled_ || awaiting_ || outbox_.empty() || (suspended_ && !canceling_)) return;
  pumpScheduled_ = true;
  auto self = shared_from_this();
  delegateQueue_->addOperationWithBlock([self] { self->pump(); });
}

void URLSessionTask::pump() {
  Message message;
  {
    std::scoped_lock lock(mutex_);
    if (awaiting_ || outbox_.empty() || (suspended_ && !canceling_)) {
      pumpScheduled_ = false;
      return;
    }
    message = std::move(outbox_.front());
    outbox_.pop_front();
  }
  // One message per operation, so the tasks of one session take turns on its queue.
  message();
  std::scoped_lock lock(mutex_);
  pumpScheduled_ = false;
  schedulePumpLocked();
}

// ---- Loading ----

void URLSessionTask::decideAndLoad(const std::shared_ptr<URLRequest>& request) {
  auto self = shared_from_this();
  URLLoadingThread::current().perform([self, request] {
    std::shared_ptr<URLSession> session;
    {
      std::scoped_lock lock(self->mutex_);
      if (self->endingLocked() || self->loadEnded_) return;
      self->currentRequest_ = request;
      session = self->keepSession_;
    }
    if (!session) return;
    std::shared_ptr<runtime::Class> chosen;
    for (const auto& cls : session->protocolClassesForDecision()) {
      if (!cls) continue;
      bool takes = URLProtocol::classRespondsToCanInitWithTask(*cls) ? URLProtocol::classCanInitWithTask(*cls, self)
                                                                     : URLProtocol::classCanInitWithRequest(*cls, request);
      if (takes) {
        chosen = cls;
        break;
      }
    }
    auto load = chosen ? URLProtocol::classCanonicalRequestForRequest(*chosen, request) : request;
    auto loader = URLLoader::start(load, chosen, self, session->configuration_->loaderConfiguration());
    {
      std::scoped_lock lock(self->mutex_);
      if (!self->endingLocked() && !self->loadEnded_) {
        self->currentRequest_ = load;
        self->loader_ = loader;
        return;
      }
    }
    loader->cancel();
  });
}

void URLSessionTask::startResourceTimer() {
  if (!(resourceTimeout_ > 0)) return;
  auto loop = URLLoadingThread::current().runLoop();
  if (!loop) return;
  {
    std::scoped_lock lock(mutex_);
    timerStarted_ = true;
  }
  std::weak_ptr<URLSessionTask> weak = shared_from_this();
  loop->performAfter(
      resourceTimeout_, this,
      [weak] {
        if (auto self = weak.lock()) self->failFromLoadingSide(URLLoadingError(NSURLErrorTimedOut, self->currentRequest()->url()));
      },
      RunLoop::kDefaultMode);
}

void URLSessionTask::loaderWasRedirected(URLLoader& loader, const std::shared_ptr<URLRequest>& request,
                                         const std::shared_ptr<URLResponse>& redirectResponse, const Data& body) {
  auto self = shared_from_this();
  enqueue(&loader, [self, request, redirectResponse, body] { self->deliverRedirect(request, redirectResponse, body); });
}

void URLSessionTask::loaderDidReceiveResponse(URLLoader& loader, const std::shared_ptr<URLResponse>& response,
                                              URLCacheStoragePolicy) {
  auto self = shared_from_this();
  enqueue(&loader, [self, response] { self->deliverResponse(response); });
}

void URLSessionTask::loaderDidLoadData(URLLoader& loader, const Data& data) {
  auto self = shared_from_this();
  enqueue(&loader, [self, data] { self->deliverData(data); });
}

void URLSessionTask::loaderDidFinishLoading(URLLoader& loader, const std::shared_ptr<CachedURLResponse>& proposed) {
  auto self = shared_from_this();
  auto cache = loader.configuration().cache;
  enqueue(&loader, [self, proposed, cache] { self->deliverFinish(proposed, cache); }, true);
}

void URLSessionTask::loaderDidFailWithError(URLLoader& loader, const Error& error) {
  auto self = shared_from_this();
  enqueue(&loader, [self, error] { self->complete(error); }, true);
}

void URLSessionTask::loaderDidReceiveAuthenticationChallenge(URLLoader& loader,
                                                             const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                                             URLChallengeOrigin origin) {
  auto self = shared_from_this();
  enqueue(&loader, [self, challenge, origin] { self->deliverChallenge(challenge, origin); });
}

void URLSessionTask::loaderDidSendBodyData(URLLoader& loader, int64_t written, int64_t total, int64_t expected) {
  auto self = shared_from_this();
  enqueue(&loader, [self, written, total, expected] {
    auto s = self->session();
    auto d = self->delegate();
    if (s && d && d->respondsToSelector(kDidSendBodyData)) {
      d->URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(*s, self, written, total, expected);
    }
  });
}

void URLSessionTask::loaderNeedNewBodyStream(URLLoader& loader, const std::shared_ptr<URLRequest>&,
                                             std::function<void(std::shared_ptr<InputStream>)> reply) {
  auto self = shared_from_this();
  enqueue(&loader, [self, reply] {
    auto s = self->session();
    auto d = self->delegate();
    if (s && d && d->respondsToSelector(kNeedNewBodyStream)) {
      d->URLSessionTaskNeedNewBodyStream(*s, self, onceOnly<std::shared_ptr<InputStream>>(reply));
    } else {
      reply(nullptr);
    }
  });
}

// ---- The messages, on the delegate queue ----

void URLSessionTask::deliverResponse(const std::shared_ptr<URLResponse>& response) {
  {
    std::scoped_lock lock(mutex_);
    response_ = response;
    if (hasCompletionHandler_) {
      body_.clear();
      return;
    }
  }
  auto s = session();
  auto d = delegate();
  if (!s || !d || !d->respondsToSelector(kDidReceiveResponse)) return;
  awaitAnswer();
  auto self = shared_from_this();
  d->URLSessionDataTaskDidReceiveResponseCompletionHandler(
      *s, dataTask(), response, onceOnly<URLSessionResponseDisposition>([self](URLSessionResponseDisposition disposition) {
        if (disposition == NSURLSessionResponseAllow) {
          self->continueDelivery();
        } else {
          self->cancel();
        }
      }));
}

void URLSessionTask::deliverData(const Data& data) {
  if (hasCompletionHandler_) {
    std::scoped_lock lock(mutex_);
    body_.insert(body_.end(), data.begin(), data.end());
    return;
  }
  auto s = session();
  auto d = delegate();
  if (s && d && d->respondsToSelector(kDidReceiveData)) d->URLSessionDataTaskDidReceiveData(*s, dataTask(), data);
}

void URLSessionTask::deliverRedirect(const std::shared_ptr<URLRequest>& request,
                                     const std::shared_ptr<URLResponse>& redirectResponse, const Data& body) {
  bool tooMany = false;
  {
    std::scoped_lock lock(mutex_);
    tooMany = ++redirects_ > URLSession::kMaxRedirects;
  }
  if (tooMany) {
    complete(URLLoadingError(NSURLErrorHTTPTooManyRedirects, request->url()));
    return;
  }
  auto http = std::dynamic_pointer_cast<HTTPURLResponse>(redirectResponse);
  auto s = session();
  auto d = delegate();
  if (!http || !s || !d || !d->respondsToSelector(kRedirect)) {
    followRedirect(request, redirectResponse, body);
    return;
  }
  awaitAnswer();
  auto self = shared_from_this();
  d->URLSessionTaskWillPerformHTTPRedirectionNewRequestCompletionHandler(
      *s, self, http, request,
      onceOnly<std::shared_ptr<URLRequest>>([self, redirectResponse, body](std::shared_ptr<URLRequest> next) {
        self->continueWith({[self, next, redirectResponse, body] { self->followRedirect(next, redirectResponse, body); }});
      }));
}

void URLSessionTask::followRedirect(std::shared_ptr<URLRequest> next, const std::shared_ptr<URLResponse>& redirectResponse,
                                    const Data& body) {
  auto self = shared_from_this();
  if (!next) {
    // Declined: the redirect response is the result.
    {
      std::scoped_lock lock(mutex_);
      if (endingLocked()) return;
      loadEnded_ = true;
    }
    std::vector<Message> rest;
    if (redirectResponse) rest.push_back([self, redirectResponse] { self->deliverResponse(redirectResponse); });
    if (!body.empty()) rest.push_back([self, body] { self->deliverData(body); });
    rest.push_back([self] { self->complete(std::nullopt); });
    continueWith(std::move(rest));
    return;
  }
  auto previous = currentRequest();
  if (!next->HTTPBodyStream() || !previous || next->HTTPBodyStream() != previous->HTTPBodyStream()) {
    decideAndLoad(next);
    return;
  }
  // The old stream has been read: the body must come from a fresh one.
  auto withStream = [self, next](std::shared_ptr<InputStream> fresh) {
    if (!fresh) {
      self->complete(URLLoadingError(NSURLErrorRequestBodyStreamExhausted, next->url()));
      return;
    }
    auto copy = next->mutableCopy();
    copy->setHTTPBodyStream(std::move(fresh));
    self->decideAndLoad(copy);
  };
  auto s = session();
  auto d = delegate();
  if (!s || !d || !d->respondsToSelector(kNeedNewBodyStream)) {
    withStream(nullptr);
    return;
  }
  awaitAnswer();
  d->URLSessionTaskNeedNewBodyStream(
      *s, self, onceOnly<std::shared_ptr<InputStream>>([self, withStream](std::shared_ptr<InputStream> fresh) {
        self->continueWith({[withStream, fresh] { withStream(fresh); }});
      }));
}

void URLSessionTask::deliverFinish(const std::shared_ptr<CachedURLResponse>& proposed,
                                   const std::shared_ptr<URLCache>& cache) {
  if (!proposed || !cache) {
    complete(std::nullopt);
    return;
  }
  auto s = session();
  auto d = delegate();
  if (hasCompletionHandler_ || !s || !d || !d->respondsToSelector(kWillCacheResponse)) {
    cache->storeCachedResponseForRequest(proposed, *currentRequest());
    complete(std::nullopt);
    return;
  }
  awaitAnswer();
  auto self = shared_from_this();
  d->URLSessionDataTaskWillCacheResponseCompletionHandler(
      *s, dataTask(), proposed,
      onceOnly<std::shared_ptr<CachedURLResponse>>([self, cache](std::shared_ptr<CachedURLResponse> keep) {
        self->continueWith({[self, cache, keep] {
          if (keep) cache->storeCachedResponseForRequest(keep, *self->currentRequest());
          self->complete(std::nullopt);
        }});
      }));
}

void URLSessionTask::deliverChallenge(const std::shared_ptr<URLAuthenticationChallenge>& challenge,
                                      URLChallengeOrigin origin) {
  auto self = shared_from_this();
  auto handler = onceOnly<URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>>(
      [self, challenge, origin](URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
        if (disposition == NSURLSessionAuthChallengeCancelAuthenticationChallenge) {
          // Cancelling the task also cancels a challenge the built-in loader waits on.
          self->cancel();
          return;
        }
        if (origin == URLChallengeOriginBuiltInLoader) answerThroughSender(challenge, disposition, credential);
      });
  const auto& space = challenge->protectionSpace();
  const std::string method = space ? space->authenticationMethod() : std::string();
  auto s = session();
  auto d = delegate();
  if (s && d && isConnectionLevel(method) && d->respondsToSelector(kSessionChallenge)) {
    d->URLSessionDidReceiveChallengeCompletionHandler(*s, challenge, handler);
  } else if (s && d && d->respondsToSelector(kTaskChallenge)) {
    d->URLSessionTaskDidReceiveChallengeCompletionHandler(*s, self, challenge, handler);
  } else {
    handler(NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
  }
}

void URLSessionTask::complete(const std::optional<Error>& error) {
  std::shared_ptr<URLSession> session;
  URLSessionDataTaskCompletionHandler handler;
  Data body;
  std::shared_ptr<URLResponse> response;
  std::shared_ptr<URLLoader> loader;
  bool timer = false;
  {
    std::scoped_lock lock(mutex_);
    if (completed_) return;
    completed_ = true;
    error_ = error;
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    body = std::move(body_);
    response = response_;
    session = std::move(keepSession_);
    if (!session) session = session_.lock();
    loader = std::move(loader_);  // let go of outside the lock
    outbox_.clear();
    timer = timerStarted_;
  }
  if (timer) {
    if (auto loop = URLLoadingThread::current().runLoop()) loop->cancelPerforms(this);
  }
  auto self = shared_from_this();
  if (handler) {
    handler(error ? std::nullopt : std::optional<Data>(std::move(body)), response, error);
  } else if (session) {
    auto d = session->delegate();
    if (d && d->respondsToSelector(kDidComplete)) d->URLSessionTaskDidCompleteWithError(*session, self, error);
  }
  if (session) session->taskDidComplete(self);
}

bool URLSessionTask::tearDown() {
  std::shared_ptr<URLLoader> loader;
  std::shared_ptr<URLSession> session;
  URLSessionDataTaskCompletionHandler handler;
  {
    std::scoped_lock lock(mutex_);
    completed_ = true;
    outbox_.clear();
    awaiting_ = false;
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    loader = std::move(loader_);
    session = std::move(keepSession_);
  }
  if (loader) loader->cancel();
  return loader != nullptr;
}

// ---- URLSession ----

const std::shared_ptr<runtime::Class>& URLSession::runtimeClass() {
  static const auto cls = [] {
    auto c = runtime::Class::define("NSURLSession");
    c->metaclass()->addMethod<FactorySig>(
        "sessionWithConfiguration:delegate:delegateQueue:",
        [](const std::shared_ptr<URLSessionConfiguration>& configuration, const std::shared_ptr<URLSessionDelegate>& delegate,
           const std::shared_ptr<OperationQueue>& queue) { return make(configuration, delegate, queue, false); });
    c->addMethod<DataTaskWithRequestSig>("dataTaskWithRequest:", [](URLSession& self, const std::shared_ptr<URLRequest>& r) {
      return self.makeTask(r, nullptr);
    });
    c->addMethod<DataTaskWithRequestCompletionHandlerSig>(
        "dataTaskWithRequest:completionHandler:",
        [](URLSession& self, const std::shared_ptr<URLRequest>& r, const URLSessionDataTaskCompletionHandler& handler) {
          return self.makeTask(r, handler);
        });
    c->addMethod<DataTaskWithURLSig>("dataTaskWithURL:", [](URLSession& self, const URL& url) {
      return self.makeTask(URLRequest::requestWithURL(url), nullptr);
    });
    c->addMethod<DataTaskWithURLCompletionHandlerSig>(
        "dataTaskWithURL:completionHandler:",
        [](URLSession& self, const URL& url, const URLSessionDataTaskCompletionHandler& handler) {
          return self.makeTask(URLRequest::requestWithURL(url), handler);
        });
    return c;
  }();
  return cls;
}

URLSession::URLSession(Private, std::shared_ptr<URLSessionConfiguration> configuration,
                       std::shared_ptr<URLSessionDelegate> delegate, std::shared_ptr<OperationQueue> delegateQueue,
                       bool shared)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      shared_(shared),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::make(const std::shared_ptr<URLSessionConfiguration>& configuration,
                                             const std::shared_ptr<URLSessionDelegate>& delegate,
                                             const std::shared_ptr<OperationQueue>& delegateQueue, bool shared) {
  if (!configuration) return nullptr;
  auto queue = delegateQueue ? delegateQueue : OperationQueue::create("NSURLSession delegate queue");
  auto session = std::make_shared<URLSession>(Private{}, configuration->copy(), delegate, std::move(queue), shared);
  auto& registry = URLSessionRegistry::current();
  if (registry.add(session)) session->registry_ = &registry;
  return session;
}

std::shared_ptr<URLSession> URLSession::sharedSession() {
  return device::Device::current().shared<URLSession>(
      [] { return make(URLSessionConfiguration::makeDefault(), nullptr, nullptr, true); });
}

std::shared_ptr<URLSession> URLSession::sessionWithConfigurationDelegateDelegateQueue(
    const std::shared_ptr<URLSessionConfiguration>& configuration, const std::shared_ptr<URLSessionDelegate>& delegate,
    const std::shared_ptr<OperationQueue>& delegateQueue) {
  return runtime::invoke<FactorySig>(*runtimeClass()->metaclass(), "sessionWithConfiguration:delegate:delegateQueue:",
                                     configuration, delegate, delegateQueue);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const std::shared_ptr<URLRequest>& request) {
  return runtime::invoke<DataTaskWithRequestSig>(*runtimeClass(), "dataTaskWithRequest:", *this, request);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(
    const std::shared_ptr<URLRequest>& request, const URLSessionDataTaskCompletionHandler& completionHandler) {
  return runtime::invoke<DataTaskWithRequestCompletionHandlerSig>(*runtimeClass(), "dataTaskWithRequest:completionHandler:",
                                                                  *this, request, completionHandler);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url) {
  return runtime::invoke<DataTaskWithURLSig>(*runtimeClass(), "dataTaskWithURL:", *this, url);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(
    const URL& url, const URLSessionDataTaskCompletionHandler& completionHandler) {
  return runtime::invoke<DataTaskWithURLCompletionHandlerSig>(*runtimeClass(), "dataTaskWithURL:completionHandler:", *this,
                                                              url, completionHandler);
}

std::shared_ptr<URLSessionDataTask> URLSession::makeTask(const std::shared_ptr<URLRequest>& request,
                                                         URLSessionDataTaskCompletionHandler completionHandler) {
  if (!request) return nullptr;
  uint64_t identifier = 0;
  {
    std::scoped_lock lock(mutex_);
    if (invalidating_) throw Exception("NSGenericException", "Task created in a session that has been invalidated");
    identifier = nextTaskIdentifier_++;
  }
  auto task = std::make_shared<URLSessionDataTask>(URLSessionDataTask::Private{}, shared_from_this(), identifier, request,
                                                   std::move(completionHandler));
  std::scoped_lock lock(mutex_);
  tasks_.insert(task);
  return task;
}

std::vector<std::shared_ptr<runtime::Class>> URLSession::protocolClassesForDecision() const {
  if (shared_) return URLProtocol::registeredClasses();
  if (configuration_->isBackgroundConfiguration()) return {};
  return configuration_->protocolClasses();
}

std::shared_ptr<URLSessionConfiguration> URLSession::configuration() const { return configuration_->copy(); }

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::scoped_lock lock(mutex_);
  return delegate_;
}

void URLSession::finishTasksAndInvalidate() { invalidate(false); }

void URLSession::invalidateAndCancel() { invalidate(true); }

void URLSession::invalidate(bool cancelTasks) {
  if (shared_) return;
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    std::scoped_lock lock(mutex_);
    invalidating_ = true;
    if (cancelTasks) tasks.assign(tasks_.begin(), tasks_.end());
    if (tasks_.empty() && !invalidated_) becomeInvalidLocked();
  }
  for (const auto& t : tasks) t->cancel();
}

void URLSession::taskDidComplete(const std::shared_ptr<URLSessionTask>& task) {
  std::scoped_lock lock(mutex_);
  tasks_.erase(task);
  if (invalidating_ && tasks_.empty() && !invalidated_) becomeInvalidLocked();
}

void URLSession::becomeInvalidLocked() {
  invalidated_ = true;
  auto self = shared_from_this();
  delegateQueue_->addOperationWithBlock([self] {
    auto d = self->delegate();
    if (d && d->respondsToSelector(kDidBecomeInvalid)) d->URLSessionDidBecomeInvalidWithError(*self, std::nullopt);
    std::shared_ptr<URLSessionDelegate> released;
    URLSessionRegistry* registry = nullptr;
    {
      std::scoped_lock lock(self->mutex_);
      released = std::move(self->delegate_);
      registry = self->registry_;
      self->registry_ = nullptr;
    }
    if (registry != nullptr) registry->remove(self.get());
  });
}

bool URLSession::tearDown() {
  std::set<std::shared_ptr<URLSessionTask>> tasks;
  std::shared_ptr<URLSessionDelegate> delegate;
  {
    std::scoped_lock lock(mutex_);
    invalidating_ = true;
    invalidated_ = true;
    tasks.swap(tasks_);
    delegate = std::move(delegate_);
  }
  bool cancelledLoads = false;
  for (const auto& t : tasks) cancelledLoads = t->tearDown() || cancelledLoads;
  return cancelledLoads;
}

}  // namespace platform
