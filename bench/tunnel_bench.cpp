// Tunnelled requests through the library against libcurl sending the same requests straight to
// the same gateway stand-in, in the same run:
//   BM_TunnelGet/N      a data task of a host's URL session for http://origin.test/big?size=N,
//                       taken by the tunnelling protocol and sent through the gateway (pinning,
//                       the client identity, the reissued response)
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
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "platform/urlloading/URLSession.h"
#include "platform/urlloading/URLSessionConfiguration.h"
#include "testing/ZPTunnelTestSupport.h"
#include "testing/net/DirectGatewayClient.h"
#include "testing/net/GatewayServer.h"
#include "testing/net/OriginServer.h"

namespace {

using platform::Data;
using testing_support::TestPKI;

struct Setup {
  std::filesystem::path root;
  std::shared_ptr<zephra::checkin_test::RecordingHost> host;
  std::unique_ptr<testing_support::OriginServer> origin;
  std::unique_ptr<testing_support::GatewayServer> gateway;
  std::shared_ptr<platform::URLSession> session;

  Setup() {
    char tmpl[] = "/tmp/zephra-tunnel-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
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
    policy.clientCert = TestPKI::deviceIdentity().pkcs12;
    policy.clientCertPassword = TestPKI::deviceIdentity().passphrase;
    auto envelope = policy.envelope();
    platform::PropertyList::Dictionary blob{{std::to_string(envelope->typeId()), platform::PropertyList(envelope->data())}};
    core->configurations()->importConfigurations(*platform::PropertyListSerialization::dataWithPropertyList(
        platform::PropertyList(std::move(blob)), platform::PropertyListBinaryFormat_v1_0));
    core->notifyZephraReadyState();
    platform::RunLoop::main().runUntilIdle();
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_STATUS);

    origin = std::make_unique<testing_support::OriginServer>();
    testing_support::GatewayServer::Options o;
    o.clientCertificate = testing_support::GatewayServer::ClientCertificate::Required;
    gateway = std::make_unique<testing_support::GatewayServer>(o);
    gateway->route("intranet", "origin.test");

    // A host's session: the library's hooks put its protocols into the default configuration.
    session = platform::URLSession::sessionWithConfiguration(
        platform::URLSessionConfiguration::defaultSessionConfiguration());
  }
  ~Setup() {
    session->invalidateAndCancel();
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
  static Setup s;
  return s;
}

// Seconds of each iteration, per benchmark, for the p50s printed at the end.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// The end of one data task, told by its completion handler on the session's delegate queue.
class Completion {
 public:
  platform::URLSessionDataTaskCompletionHandler handler() {
    return [this](std::optional<Data> data, std::shared_ptr<platform::URLResponse>,
                  std::optional<platform::Error> error) {
      std::scoped_lock lock(mutex_);
      bytes_ = error || !data ? std::nullopt : std::optional<std::size_t>(data->size());
      done_ = true;
      ended_.notify_all();
    };
  }
  // The bytes received, or nothing when the task failed or did not end in time.
  std::optional<std::size_t> wait() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) return std::nullopt;
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<std::size_t> bytes_;
};

void runTunnel(benchmark::State& state, const std::string& name, const std::shared_ptr<platform::URLRequest>& request,
               std::size_t expectBytes) {
  auto& s = setup();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Completion completion;
    s.session->dataTaskWithRequest(request, completion.handler())->resume();
    auto bytes = completion.wait();
    if (!bytes || *bytes < expectBytes) {
      state.SkipWithError("tunnelled request failed");
      break;
    }
    samples()[name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void runDirect(benchmark::State& state, const std::string& name, const std::string& method, const std::string& path,
               const Data& body, std::size_t expectBytes) {
  auto& s = setup();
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
  runTunnel(state, "post/" + std::to_string(state.range(0)), request, 1);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DirectPost(benchmark::State& state) {
  runDirect(state, "direct post/" + std::to_string(state.range(0)), "POST", "/echo",
            Data(static_cast<std::size_t>(state.range(0)), 0x42), 1);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_TunnelGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelPost)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectPost)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* kind : {"get/1024", "get/1048576", "post/1048576"}) {
    const double tunnel = p50(samples()[kind]);
    const double direct = p50(samples()[std::string("direct ") + kind]);
    if (tunnel > 0 && direct > 0) {
      std::printf("p50 %-13s tunnel %9.1f us  direct %9.1f us  ratio %.2f (floor 1.5, goal 1.15)\n", kind, tunnel * 1e6,
                  direct * 1e6, tunnel / direct);
    }
  }
  return 0;
}
