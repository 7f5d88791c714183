// The loading core: one protocol instance per load, its client, and the loading thread.
#include "platform/urlloading/URLLoader.h"

#include <atomic>

#include "platform/urlloading/BuiltInHTTPLoader.h"
#include "platform/urlloading/URLError.h"
#include "platform/urlloading/URLProtocol.h"

namespace platform {

// Runs a load from its start to its single end and reports it to the host. URLLoader::start makes
// a ProtocolClient and posts startInstance to the loading thread, where the protocol instance is
// made, initialised and started. The instance's messages come back through the ProtocolClient,
// which checks under its mutex that the load is still open before it calls the host. A finish,
// failure, redirect or cancel closes the load, and a started instance is then stopped by a task on
// the same thread. Loader and ProtocolClient own each other until runStop or
// releaseUnstartedLocked clears the references.
URLLoaderConfiguration URLLoaderConfiguration::shared() {
  URLLoaderConfiguration c;
  c.cookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
  c.cache = URLCache::sharedURLCache();
  return c;
}

// The client of one instance: keeps the first end, drops what follows it, runs stopLoading
// once on the loading thread, and forwards everything else to the host in order.
class URLLoader::ProtocolClient : public URLProtocolClient,
                                  public BuiltInLoaderHost,
                                  public std::enable_shared_from_this<ProtocolClient> {
 public:
  ProtocolClient(std::shared_ptr<URLLoader> loader, std::shared_ptr<URLLoaderClient> client,
                 URLLoaderConfiguration configuration, std::vector<std::string> modes)
      : loader_(std::move(loader)), client_(std::move(client)), configuration_(std::move(configuration)),
        modes_(std::move(modes)) {}

  const std::vector<std::string>& modes() const { return modes_; }

  // Runs on the loading thread. The mutex is not held while the instance's own code runs, so
  // cancel or a message from the instance can end the load between the steps; ended_ is therefore
  // tested again each time the lock is retaken.
  void startInstance(const std::shared_ptr<runtime::Class>& cls, const std::shared_ptr<URLRequest>& request) {
    auto instance = URLProtocol::instantiate(cls);
    std::shared_ptr<CachedURLResponse> cached;
    // Under any other cache policy the cache is not asked here and the instance is given a null
    // cached response.
    if (configuration_.cache && request->cachePolicy() == NSURLRequestUseProtocolCachePolicy) {
      cached = configuration_.cache->cachedResponseForRequest(*request);
    }
    {
      std::scoped_lock lock(mutex_);
      if (ended_) return releaseUnstartedLocked();
      if (!instance) {
        endLocked();
        if (client_) client_->loaderDidFailWithError(*loader_, URLLoadingError(NSURLErrorUnsupportedURL, request->url()));
        return;
      }
      instance_ = instance;
      // The built-in loader is a runtime class like the protocols, so identity tells them apart.
      // The answer is kept for the origin reported with each challenge.
      builtIn_ = cls.get() == BuiltInHTTPLoader::runtimeClass().get();
      request_ = request;
    }
    // instance_ is already set at this point because acceptsLocked compares senders with it; a
    // message sent from inside the initialiser would otherwise be dropped.
    instance->initWithRequestCachedResponseClient(request, cached, shared_from_this());
    {
      std::scoped_lock lock(mutex_);
      if (ended_) return releaseUnstartedLocked();  // cancelled meanwhile: nothing to stop
      // Set before startLoading, so that an end reported while that call is still running finds a
      // started instance and posts its stop.
      started_ = true;
    }
    instance->startLoading();
    std::scoped_lock lock(mutex_);
    if (ended_ && !stopPosted_) postStopLocked();
  }

  void cancel() {
    std::scoped_lock lock(mutex_);
    // Set even when the load has already ended, so isCancelled can be true for a load that
    // finished first. The host gets no message about the cancel itself.
    cancelled_ = true;
    if (!ended_) endLocked();
    // No instance runs yet, so no stopLoading will let go of the host: do it here, or the
    // loader and this client would keep each other (and the host) alive for ever.
    if (!started_) releaseUnstartedLocked();
  }

  bool isCancelled() const {
    std::scoped_lock lock(mutex_);
    return cancelled_;
  }

  // ---- URLProtocolClient ----
  void URLProtocolWasRedirectedToRequestRedirectResponse(URLProtocol& p, const std::shared_ptr<URLRequest>& request,
                                                         const std::shared_ptr<URLResponse>& response) override {
    redirected(p, request, response, Data());
  }

  void URLProtocolDidReceiveResponseCacheStoragePolicy(URLProtocol& p, const std::shared_ptr<URLResponse>& response,
                                                       URLCacheStoragePolicy policy) override {
    std::scoped_lock lock(mutex_);
    // A null response is dropped without ending the load.
    if (!acceptsLocked(p) || !response) return;
    response_ = response;
    policy_ = policy;
    // Each response starts the collecting afresh, so data gathered for an earlier response never
    // ends up in the proposed entry of a later one.
    cacheData_.clear();
    caching_ = configuration_.cache && policy != NSURLCacheStorageNotAllowed && request_ &&
               !URLCache::keyForRequest(*request_).empty();
    if (auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response)) {
      // A 206 carries only part of the resource and a 304 carries no body, so neither can stand as
      // a complete cached response.
      if (http->statusCode() == 206 || http->statusCode() == 304) caching_ = false;
    }
    // The host is called with the mutex held, which keeps messages from different threads in
    // order. A host that blocks here also blocks cancel and every other message of this load.
    client_->loaderDidReceiveResponse(*loader_, response, policy);
  }

  void URLProtocolDidLoadData(URLProtocol& p, const Data& data) override {
    std::scoped_lock lock(mutex_);
    if (!acceptsLocked(p)) return;
    if (caching_) {
      // A body may fill at most a twentieth of the memory capacity. With a capacity of 4,000,000
      // bytes the limit is 200,000: a body of exactly that size is kept, and one more byte
      // discards all that was collected. The host still receives all the data; only the proposal
      // at the end is lost.
      if (cacheData_.size() + data.size() > configuration_.cache->memoryCapacity() / 20) {
        caching_ = false;
        cacheData_.clear();
      } else {
        cacheData_.insert(cacheData_.end(), data.begin(), data.end());
      }
    }
    client_->loaderDidLoadData(*loader_, data);
  }

  void URLProtocolDidFinishLoading(URLProtocol& p) override {
    std::scoped_lock lock(mutex_);
    if (!acceptsLocked(p)) return;
    std::shared_ptr<CachedURLResponse> proposed;
    // The proposal stays null when no response came or collecting was given up. The collected body
    // is moved out, which is fine because the load ends here.
    if (caching_ && response_) proposed = std::make_shared<CachedURLResponse>(response_, std::move(cacheData_), policy_);
    // Local references are needed because the host may call cancel from the callback below. If the
    // instance has not been marked as started, that clears client_ and loader_ at once.
    auto client = client_;
    auto loader = loader_;
    // The load is closed before the host is told, so a cancel or a further message made during the
    // callback cannot produce a second end.
    endLocked();
    client->loaderDidFinishLoading(*loader, proposed);
  }

  void URLProtocolDidFailWithError(URLProtocol& p, const Error& error) override {
    std::scoped_lock lock(mutex_);
    if (!acceptsLocked(p)) return;
    auto client = client_;
    auto loader = loader_;
    endLocked();
    client->loaderDidFailWithError(*loader, error);
  }

  void URLProtocolDidReceiveAuthenticationChallenge(URLProtocol& p,
                                                    const std::shared_ptr<URLAuthenticationChallenge>& challenge) override {
    std::scoped_lock lock(mutex_);
    // A challenge does not end the load; messages go on being accepted while the host decides.
    if (!acceptsLocked(p) || !challenge) return;
    client_->loaderDidReceiveAuthenticationChallenge(
        *loader_, challenge, builtIn_ ? URLChallengeOriginBuiltInLoader : URLChallengeOriginProtocol);
  }

  // ---- BuiltInLoaderHost ----
  const URLLoaderConfiguration& loaderConfiguration() const override { return configuration_; }

  void builtInWasRedirected(const std::shared_ptr<URLRequest>& request, const std::shared_ptr<URLResponse>& response,
                            const Data& body) override {
    std::shared_ptr<URLProtocol> instance;
    {
      std::scoped_lock lock(mutex_);
      // The built-in loader names no sender, so the current instance is filled in to pass the same
      // check as a protocol's redirect. After runStop there is none, and the redirect is dropped.
      instance = instance_;
    }
    if (instance) redirected(*instance, request, response, body);
  }

  void builtInNeedNewBodyStream(const std::shared_ptr<URLRequest>& request,
                                std::function<void(std::shared_ptr<InputStream>)> reply) override {
    std::scoped_lock lock(mutex_);
    // Once the load has ended the host is not asked and reply is not called.
    if (ended_) return;
    client_->loaderNeedNewBodyStream(*loader_, request, std::move(reply));
  }

  void builtInDidSendBodyData(int64_t written, int64_t total, int64_t expected) override {
    std::scoped_lock lock(mutex_);
    if (ended_) return;
    client_->loaderDidSendBodyData(*loader_, written, total, expected);
  }

 private:
  void redirected(URLProtocol& p, const std::shared_ptr<URLRequest>& request, const std::shared_ptr<URLResponse>& response,
                  const Data& body) {
    std::scoped_lock lock(mutex_);
    if (!acceptsLocked(p) || !request) return;
    auto client = client_;
    auto loader = loader_;
    // A redirect is an end like finish or failure: this instance gets stopped, and following the
    // new request is up to the host.
    endLocked();
    client->loaderWasRedirected(*loader, request, response, body);
  }

  // Besides an open load, this demands that the sender is this load's own instance. A protocol
  // that passes on a message with an inner instance as the sender is ignored.
  bool acceptsLocked(const URLProtocol& p) const { return !ended_ && instance_.get() == &p && client_ && loader_; }

  // The load's end: nothing more reaches the host, and the instance is stopped once it has
  // been started (its startLoading may still be running; then it stops when that returns).
  void endLocked() {
    ended_ = true;
    // Posted to the loading thread, so it runs after a startLoading still under way there.
    if (started_ && !stopPosted_) postStopLocked();
  }

  // Breaks the ownership ring without calling stopLoading, which is owed only to an instance that
  // was started. The caller holds the mutex.
  void releaseUnstartedLocked() {
    instance_.reset();
    client_.reset();
    loader_.reset();
  }

  // stopPosted_ makes the stop happen once at most. The task holds a reference to this client
  // until it has run, and it uses the same modes as the start, so a thread running only the
  // private mode still gets to it.
  void postStopLocked() {
    stopPosted_ = true;
    auto self = shared_from_this();
    URLLoadingThread::current().perform([self] { self->runStop(); }, modes_);
  }

  void runStop() {
    std::shared_ptr<URLProtocol> instance;
    {
      std::scoped_lock lock(mutex_);
      // Taken out under the lock but stopped without it: stopLoading is protocol code and may wait
      // for a thread that is just then sending a message here. With instance_ empty, such a
      // message is refused.
      instance = std::move(instance_);
    }
    if (instance) instance->stopLoading();
    std::scoped_lock lock(mutex_);
    // The instance and the host let go of each other here; the instance may outlive this
    // through references of its own, but it reaches nobody any more.
    client_.reset();
    loader_.reset();
  }

  // Recursive because the host is called with it held and may call cancel or isCancelled from that
  // callback on the same thread.
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<URLLoader> loader_;
  std::shared_ptr<URLLoaderClient> client_;
  URLLoaderConfiguration configuration_;
  std::vector<std::string> modes_;
  std::shared_ptr<URLProtocol> instance_;
  std::shared_ptr<URLRequest> request_;
  bool builtIn_ = false;
  // Tells whether a stopLoading is owed when the load ends.
  bool started_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  bool stopPosted_ = false;
  std::shared_ptr<URLResponse> response_;
  URLCacheStoragePolicy policy_ = NSURLCacheStorageNotAllowed;
  bool caching_ = false;
  Data cacheData_;
};

URLLoader::URLLoader(Private, std::shared_ptr<URLRequest> request, std::shared_ptr<runtime::Class> cls,
                     URLLoaderConfiguration configuration)
    : request_(std::move(request)), class_(std::move(cls)), configuration_(std::move(configuration)) {}

URLLoader::~URLLoader() = default;

// Returns without waiting for the instance to be made. The host may hear its first message on
// another thread before it has the returned loader in hand.
std::shared_ptr<URLLoader> URLLoader::start(std::shared_ptr<URLRequest> request, std::shared_ptr<runtime::Class> cls,
                                            std::shared_ptr<URLLoaderClient> client,
                                            URLLoaderConfiguration configuration,
                                            std::optional<std::string> alsoInMode) {
  auto loader = std::make_shared<URLLoader>(Private{}, request, cls, configuration);
  std::vector<std::string> modes{RunLoop::kDefaultMode};
  // The default mode is already in the list, so naming it again adds nothing.
  if (alsoInMode && *alsoInMode != RunLoop::kDefaultMode) modes.push_back(*alsoInMode);
  auto pc = std::make_shared<ProtocolClient>(loader, std::move(client), std::move(configuration), modes);
  // Closes the ownership ring: the load goes on even if the host lets go of the loader. It is set
  // before the task is posted, so cancel works from the moment the loader is returned.
  loader->protocolClient_ = pc;
  auto realClass = cls ? cls : BuiltInHTTPLoader::runtimeClass();
  URLLoadingThread::current().perform([pc, realClass, request] { pc->startInstance(realClass, request); }, modes);
  return loader;
}

void URLLoader::cancel() {
  if (protocolClient_) protocolClient_->cancel();
}

bool URLLoader::isCancelled() const { return protocolClient_ && protocolClient_->isCancelled(); }

// ---- URLLoadingThread ----

URLLoadingThread& URLLoadingThread::current() { return device::Device::current().service<URLLoadingThread>(); }

RunLoopThread* URLLoadingThread::thread() {
  std::scoped_lock lock(mutex_);
  // After shutdown no new thread is made; the null result is what makes perform drop its work.
  if (stopped_) return nullptr;
  if (!thread_) thread_ = std::make_unique<RunLoopThread>("URL loading");
  return thread_.get();
}

void URLLoadingThread::perform(std::function<void()> fn) {
  if (auto* t = thread()) t->runLoop()->perform(std::move(fn), RunLoop::kDefaultMode);
}

void URLLoadingThread::perform(std::function<void()> fn, std::vector<std::string> modes) {
  if (auto* t = thread()) t->runLoop()->perform(std::move(fn), std::move(modes));
}

std::shared_ptr<RunLoop> URLLoadingThread::runLoop() {
  auto* t = thread();
  return t != nullptr ? t->runLoop() : nullptr;
}

bool URLLoadingThread::isCurrentThread() {
  std::scoped_lock lock(mutex_);
  return thread_ && thread_->id() == std::this_thread::get_id();
}

void URLLoadingThread::shutdown() {
  std::unique_ptr<RunLoopThread> t;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    // The thread is taken out under the lock and stopped outside it, since a task still running
    // there may call perform, which needs the same mutex. A second call, such as the destructor's,
    // finds no thread and does nothing.
    t = std::move(thread_);
  }
  if (t) t->stop();
}

URLLoadingThread::~URLLoadingThread() { shutdown(); }

}  // namespace platform
