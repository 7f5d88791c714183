// Tunnelled requests through the library against libcurl sending the same requests straight to
// the same gateway stand-in, in the same run:
//   BM_TunnelGet/N      a host's URLConnection for http://origin.test/big?size=N, taken by the
//                       tunnelling protocol and sent through the gateway (pinning, the client
//                       identity, the reissued response)
//   BM_DirectGet/N      one libcurl request to the gateway with the tunnel's headers, the pinned
//                       certificate as its only anchor and the same client identity
//   BM_TunnelPost/N, BM_DirectPost/N   the same with an N-byte body to /echo
// for GET N = 1 KiB and 1 MiB, POST N = 1 MiB. Every request makes a new TLS connection on
// both sides. After the run the p50 of each pair and their ratio are printed.
// Floor: tunnel / direct <= 1.5 at every size. Goal: <= 1.15.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZPAppConfigurations.h"
#include "Zephra.h"
#include "Zephra_impl.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/uikit/UIApplication.h"
#include "platform/urlloading/URLConnection.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/DirectGatewayClient.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"

namespace {

using platform::Data;
using testing_support::TestPKI;

// Both sides of the comparison share this state. The constructor goes from device to library to
// servers, because each step uses what the earlier ones put in place.
struct Setup {
  std::filesystem::path root;
  std::shared_ptr<zephra::checkin_test::RecordingHost> host;
  std::unique_ptr<testing_support::OriginServer> origin;
  std::unique_ptr<testing_support::GatewayServer> gateway;

  Setup() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
    // the created folder's name.
    char tmpl[] = "/tmp/zephra-tunnel-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    // Real sockets are waited on, so time must pass by itself. The run loop is bound to the thread
    // that first calls setup(), the same one that pumps it in runTunnel.
    platform::Clock::useReal();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(root, "com.example.bench");
    zephra::ZephraRoot::initialize();
    zephra::installTunnelingCoreSeams();
    zephra::checkin_test::installMainAppBundle("com.example.bench");
    auto app = platform::UIApplication::makeApplication<zephra::ZephraUIApplication>("com.example.bench");
    app->launchWithOptions();

    host = std::make_shared<zephra::checkin_test::RecordingHost>();
    zephra::Zephra::initPrivateWithDelegateVersion(host, std::nullopt);
    auto core = zephra::Zephra_impl::sharedInstance();
    auto policy = zephra::tunnel_test::Policy::standard();
    // The gateway below requires a client certificate, so the policy has to carry one; runDirect
    // presents the same identity.
    policy.clientCert = TestPKI::deviceIdentity().pkcs12;
    policy.clientCertPassword = TestPKI::deviceIdentity().passphrase;
    auto envelope = policy.envelope();
    // The configuration blob maps the envelope's type id, written as decimal text, to its bytes,
    // and is imported as a binary property list.
    platform::PropertyList::Dictionary blob{{std::to_string(envelope->typeId()), platform::PropertyList(envelope->data())}};
    core->configurations()->importConfigurations(*platform::PropertyListSerialization::dataWithPropertyList(
        platform::PropertyList(std::move(blob)), platform::PropertyListBinaryFormat_v1_0));
    core->notifyZephraReadyState();
    // Runs what start-up left on the main run loop, so that the first timed request does not pay
    // for it.
    platform::RunLoop::main().runUntilIdle();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_STATUS);

    origin = std::make_unique<testing_support::OriginServer>();
    testing_support::GatewayServer::Options o;
    o.clientCertificate = testing_support::GatewayServer::ClientCertificate::Required;
    gateway = std::make_unique<testing_support::GatewayServer>(o);
    // The same service and host names appear in the headers that runDirect writes by hand; change
    // them together.
    gateway->route("intranet", "origin.test");
  }
  ~Setup() {
    // The library is stopped and its remaining main-loop work drained while the servers and the
    // device still exist. The folder goes last, and with an error code, since an exception leaving
    // a destructor would end the process.
    if (auto z = zephra::Zephra::sharedInstance()) z->stop();
    platform::RunLoop::main().runUntilIdle();
    gateway.reset();
    origin.reset();
    platform::device::Device::current().shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Setup& setup() {
  // Built on the first call, so a run whose filter selects no benchmark starts neither the library
  // nor the servers.
  static Setup s;
  return s;
}

// Seconds of each iteration, per benchmark, for the p50s printed at the end.
std::map<std::string, std::vector<double>>& samples() {
  // Keys look like "get/1024" for the tunnel and "direct get/1024" for libcurl. main rebuilds the
  // same text, so a changed prefix or size must be changed there too.
  static std::map<std::string, std::vector<double>> s;
  return s;
}

class Collector : public platform::URLConnectionDelegate {
 public:
  bool done = false;
  bool failed = false;
  std::size_t bytes = 0;
  bool respondsToSelector(std::string_view selector) const override {
    // Every selector but these two counts as implemented, including those this class does not
    // override.
    return selector != "connection:willSendRequest:redirectResponse:" && selector != "connection:willCacheResponse:";
  }
  // Only the length is kept, so copying the body adds nothing to the tunnel's time.
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { bytes += d.size(); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  // Sets done as well, because the wait in runTunnel ends on nothing else.
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error&) override { done = failed = true; }
};

void runTunnel(benchmark::State& state, const std::string& name, const std::shared_ptr<platform::URLRequest>& request,
               std::size_t expectBytes) {
  // Called for its effect: the first call builds everything before the timed loop begins.
  auto& s = setup();
  (void)s;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto delegate = std::make_shared<Collector>();
    // The delegate is called from the main run loop, which moves only while the loop below pumps
    // it. The local keeps the connection alive until the iteration ends.
    auto connection = platform::URLConnection::initWithRequestDelegate(request, delegate);
    while (!delegate->done) platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, 1.0, true);
    // expectBytes is a lower bound, so a truncated body counts as a failure and not as a fast
    // request. The break leaves this iteration without a sample.
    if (delegate->failed || delegate->bytes < expectBytes) {
      state.SkipWithError("tunnelled request failed");
      break;
    }
    // The benchmark library may call this function several times while it settles on an iteration
    // count; samples from those trial calls land in the same list.
    samples()[name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void runDirect(benchmark::State& state, const std::string& name, const std::string& method, const std::string& path,
               const Data& body, std::size_t expectBytes) {
  auto& s = setup();
  // Client, identity and headers are prepared once, outside the loop, so the samples cover send()
  // and the check of its result.
  testing_support::DirectGatewayClient client(s.gateway->hostName(), s.gateway->port(), TestPKI::gateway());
  client.setClientIdentity(TestPKI::deviceIdentity().leaf);
  const std::vector<std::string> headers = {"Host: origin.test",
                                            "X-Norvale-App-OriginalURL: http://origin.test" + path,
                                            "X-Norvale-ZP-Tunneling: Norvale",
                                            "X-Norvale-App-ServiceName: intranet",
                                            "X-Norvale-App-TunnelVersion: 1",
                                            "Cache-Control: no-cache"};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.send(method, path, headers, body);
    if (r.result != CURLE_OK || r.status != 200 || r.body.size() < expectBytes) {
      state.SkipWithError("direct request failed");
      break;
    }
    samples()[name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

std::string bigPath(int64_t n) { return "/big?size=" + std::to_string(n); }

void BM_TunnelGet(benchmark::State& state) {
  auto request = platform::URLRequest::requestWithURL(*platform::URL::URLWithString("http://origin.test" + bigPath(state.range(0))));
  runTunnel(state, "get/" + std::to_string(state.range(0)), request, static_cast<std::size_t>(state.range(0)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DirectGet(benchmark::State& state) {
  runDirect(state, "direct get/" + std::to_string(state.range(0)), "GET", bigPath(state.range(0)), {},
            static_cast<std::size_t>(state.range(0)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_TunnelPost(benchmark::State& state) {
  auto request = platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString("http://origin.test/echo"));
  request->setHTTPMethod("POST");
  request->setHTTPBody(Data(static_cast<std::size_t>(state.range(0)), 0x42));
  // The reply's size is not tied to the upload's, so one byte is enough to pass.
  runTunnel(state, "post/" + std::to_string(state.range(0)), request, 1);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DirectPost(benchmark::State& state) {
  runDirect(state, "direct post/" + std::to_string(state.range(0)), "POST", "/echo",
            Data(static_cast<std::size_t>(state.range(0)), 0x42), 1);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Wall time is used because this thread mostly waits for sockets and other threads, which its CPU
// time would not show.
BENCHMARK(BM_TunnelGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelPost)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectPost)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes a copy, so sorting leaves the recorded order alone. An even count gives the upper middle
// value: of four samples, the third smallest.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* kind : {"get/1024", "get/1048576", "post/1048576"}) {
    const double tunnel = p50(samples()[kind]);
    const double direct = p50(samples()[std::string("direct ") + kind]);
    // A pair that was filtered out or failed at once has a p50 of 0 and gets no row, which also
    // keeps the division defined.
    if (tunnel > 0 && direct > 0) {
      // Samples are in seconds, so 0.002 prints as 2000.0 us.
      std::printf("p50 %-13s tunnel %9.1f us  direct %9.1f us  ratio %.2f (floor 1.5, goal 1.15)\n", kind, tunnel * 1e6,
                  direct * 1e6, tunnel / direct);
    }
  }
  // The ratios are for reading only; the exit code does not depend on them.
  return 0;
}
