// HTTPS GETs over loopback through URLConnection against a plain libcurl easy handle, same
// server, same run:
//   BM_URLConnectionGet/N   a URLConnection per request, its delegate on the main run loop
//                           answering the server-trust challenge, N bytes of body
//   BM_CurlGet/N            one easy handle per request with the transport's TLS options
//                           (HTTP/1.1, a fresh connection, no session cache or tickets, no
//                           peer check)
// for N = 1 KiB and 1 MiB. What is measured is the loading system's own cost on top of the
// transfer: the decision, the loading thread, the worker thread, the challenge round trip to
// the main thread and the delivery of every message on the main run loop.
// Floor: BM_URLConnectionGet / BM_CurlGet <= 1.3 at both sizes. Goal: <= 1.05.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "bench/HTTPSGetBench.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace {

// One device and one HTTPS origin for the whole run.
struct Setup {
  bench_support::BenchDevice device{"urlloading-bench"};
  std::unique_ptr<testing_support::OriginServer> server;
  Setup() {
    testing_support::OriginServer::Options options;
    options.tls = testing_support::TLSIdentity::fromTestCertificate(testing_support::TestPKI::origin(options.hostName));
    server = std::make_unique<testing_support::OriginServer>(options);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_URLConnectionGet(benchmark::State& state) {
  auto& s = setup();
  bench_support::runConnectionGets(state, s.server->url("/big?size=" + std::to_string(state.range(0))), true);
}

void BM_CurlGet(benchmark::State& state) {
  auto& s = setup();
  std::string url = s.server->url("/big?size=" + std::to_string(state.range(0))).absoluteString();
  std::string connectTo = s.server->hostName() + ":443:127.0.0.1:" + std::to_string(s.server->port());
  bench_support::runCurlGets(state, url, connectTo, [](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  });
}

BENCHMARK(BM_URLConnectionGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zephra::bench::runComparing(argc, argv, {
      {"GET 1 KiB through URLConnection / libcurl", "BM_URLConnectionGet/1024/real_time",
       {"BM_CurlGet/1024/real_time"}, 1.3, 1.05},
      {"GET 1 MiB through URLConnection / libcurl", "BM_URLConnectionGet/1048576/real_time",
       {"BM_CurlGet/1048576/real_time"}, 1.3, 1.05},
  });
}
