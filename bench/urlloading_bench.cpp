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
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/BenchDevice.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLConnection.h"
#include "testing/net/OriginServer.h"
#include "testing/pki/TestPKI.h"

namespace {

using platform::Data;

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

class TrustingDelegate : public platform::URLConnectionDelegate {
 public:
  bool respondsToSelector(std::string_view s) const override {
    return s == "connection:didReceiveData:" || s == "connectionDidFinishLoading:" ||
           s == "connection:didFailWithError:" || s == "connection:canAuthenticateAgainstProtectionSpace:" ||
           s == "connection:didReceiveAuthenticationChallenge:";
  }
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { bytes += d.size(); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    failed = e.description();
    done = true;
  }
  bool connectionCanAuthenticateAgainstProtectionSpace(platform::URLConnection&,
                                                       const std::shared_ptr<platform::URLProtectionSpace>&) override {
    return true;
  }
  void connectionDidReceiveAuthenticationChallenge(
      platform::URLConnection&, const std::shared_ptr<platform::URLAuthenticationChallenge>& ch) override {
    ch->sender()->useCredentialForAuthenticationChallenge(
        platform::URLCredential::credentialForTrust(ch->protectionSpace()->serverTrust()), ch);
  }
  std::size_t bytes = 0;
  bool done = false;
  std::string failed;
};

void BM_URLConnectionGet(benchmark::State& state) {
  auto& s = setup();
  auto url = s.server->url("/big?size=" + std::to_string(state.range(0)));
  for (auto _ : state) {
    auto delegate = std::make_shared<TrustingDelegate>();
    auto request = platform::MutableURLRequest::requestWithURL(url);
    request->setCachePolicy(platform::NSURLRequestReloadIgnoringLocalCacheData);
    auto connection = platform::URLConnection::initWithRequestDelegate(request, delegate);
    while (!delegate->done) platform::RunLoop::main().runMode(platform::RunLoop::kDefaultMode, 1.0, true);
    if (!delegate->failed.empty()) {
      state.SkipWithError(delegate->failed.c_str());
      break;
    }
    if (delegate->bytes != static_cast<std::size_t>(state.range(0))) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The transport's session settings, without its TLS decisions: no session cache, no tickets.
CURLcode sameSessionSettings(CURL*, void* sslctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void BM_CurlGet(benchmark::State& state) {
  auto& s = setup();
  std::string url = s.server->url("/big?size=" + std::to_string(state.range(0))).absoluteString();
  std::string connectTo = s.server->hostName() + ":443:127.0.0.1:" + std::to_string(s.server->port());
  for (auto _ : state) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_slist* to = curl_slist_append(nullptr, connectTo.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sameSessionSettings);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(to);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK || body.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_URLConnectionGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
