// The web engine's synchronous load on the URL-loading thread.
#include "testing/net/WebEngineStandIn.h"

#include <chrono>
#include <future>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLLoader.h"

namespace testing_support {
namespace {

// Turns an asynchronous connection into a blocking call: the caller waits on a future while a job
// on the loading thread runs the loop in a private mode until the collector has seen the end or
// the time is up. The collector is touched only by that job, and the caller gets a copy of its
// result.
class Collector : public platform::URLConnectionDelegate {
 public:
  SynchronousLoadResult result;
  bool ended = false;
  bool respondsToSelector(std::string_view selector) const override {
    // The two callbacks this class does not implement are reported as absent; every other selector
    // gets a yes.
    return selector != "connection:willSendRequest:redirectResponse:" && selector != "connection:willCacheResponse:";
  }
  void connectionDidReceiveResponse(platform::URLConnection&, const std::shared_ptr<platform::URLResponse>& r) override {
    result.response = r;
    // A further response starts a new body, so data of an earlier one is dropped.
    result.body.clear();
  }
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& d) override {
    result.body.insert(result.body.end(), d.begin(), d.end());
  }
  void connectionDidFinishLoading(platform::URLConnection&) override { ended = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    result.error = e;
    ended = true;
  }
};

}  // namespace

SynchronousLoadResult WebEngineStandIn::load(const std::shared_ptr<platform::URLRequest>& request, double timeoutSeconds) {
  // Shared, because the caller may give up first and the job must still have a promise to fulfil.
  auto promise = std::make_shared<std::promise<SynchronousLoadResult>>();
  auto future = promise->get_future();
  platform::URLLoadingThread::current().perform([request, promise, timeoutSeconds] {
    auto collector = std::make_shared<Collector>();
    auto& loop = platform::RunLoop::current();
    auto connection = platform::URLConnection::initWithRequestDelegateStartImmediately(request, collector, false);
    // Scheduled before it is started, so that its events belong to the mode run below.
    connection->scheduleInRunLoopForMode(loop, kSynchronousLoaderMode);
    connection->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!collector->ended && std::chrono::steady_clock::now() < deadline) {
      // Short slices of 0.05 s let the deadline be checked even when no event arrives.
      loop.runMode(kSynchronousLoaderMode, 0.05, true);
    }
    if (!collector->ended) {
      connection->cancel();
      collector->result.error = platform::Error(platform::NSURLErrorDomain, -1001);
    }
    promise->set_value(collector->result);
  });
  // The job's own deadline starts only when it runs. The 5 extra seconds let it report first, and
  // this time-out covers a loading thread that is too busy.
  if (future.wait_for(std::chrono::duration<double>(timeoutSeconds + 5)) != std::future_status::ready) {
    SynchronousLoadResult timedOut;
    timedOut.error = platform::Error(platform::NSURLErrorDomain, -1001);
    return timedOut;
  }
  return future.get();
}

}  // namespace testing_support
