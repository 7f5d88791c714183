// HTTPS GETs to a server that requires a client certificate, through the client-certificate
// protocol against a plain libcurl easy handle presenting the same identity, same server, same
// run:
//   BM_CertProtocolGet/N   a URLConnection per request, taken by ZPCertURLProtocol (a rule for
//                          the server's host, its credential made once and kept), reissued over
//                          the protocol's inner connection, which answers the client-certificate
//                          challenge; server trust by the device trust store; N bytes of body
//   BM_CurlClientCertGet/N one easy handle per request with the identity's certificate and key,
//                          the test root as the only CA, HTTP/1.1, a fresh connection and no
//                          session reuse
// for N = 1 KiB and 1 MiB. What is measured is the protocol's cost on top of the transfer: the
// decision with its rule scoring, the second load through the registry, the challenge and the
// relay of every message from the inner connection to the host's.
// Floor: BM_CertProtocolGet / BM_CurlClientCertGet <= 1.5 at both sizes. Goal: <= 1.15.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "NSData+Base64.h"
#include "ZPLog.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPCertURLProtocol.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/DeviceTrustStore.h"
#include "platform/urlloading/URLConnection.h"
#include "testing/net/ClientCertificateServer.h"
#include "testing/pki/TestPKI.h"

namespace {

using platform::Data;
using testing_support::TestPKI;

// One device, one server and one rule for the whole run.
struct Setup {
  std::filesystem::path root;
  std::unique_ptr<testing_support::ClientCertificateServer> server;
  Setup() {
    char tmpl[] = "/tmp/zephra-certprotocol-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    platform::Clock::useReal();
    platform::RunLoop::bindMainToCurrentThread();
    platform::device::Device::reset(root, "com.example.bench");
    // As a deployed app runs: its per-request lines are filtered, not written.
    zephra::ZPLog::setLogLevel(zephra::ZPLOG_ERROR);
    platform::security::DeviceTrustStore::current().add(TestPKI::root().certificate());
    server = std::make_unique<testing_support::ClientCertificateServer>();
    const auto& id = TestPKI::deviceIdentity();
    platform::PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", zephra::nvzpBase64Encode(id.pkcs12)},
                                                {"NV_ZP_CLIENT_CERT_1_RULE", server->hostName()},
                                                {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", id.passphrase}};
    zephra::ZPCertTools::sharedInstance()->receiveNewInternalAppConfig(&settings);
    platform::URLProtocol::registerClass(zephra::ZPCertURLProtocol::runtimeClass());
  }
  ~Setup() {
    platform::URLProtocol::unregisterClass(zephra::ZPCertURLProtocol::runtimeClass());
    server.reset();
    platform::device::Device::current().shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

class CountingDelegate : public platform::URLConnectionDelegate {
 public:
  bool respondsToSelector(std::string_view s) const override {
    return s == "connection:didReceiveData:" || s == "connectionDidFinishLoading:" || s == "connection:didFailWithError:";
  }
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { bytes += d.size(); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::Error& e) override {
    failed = e.description();
    done = true;
  }
  std::size_t bytes = 0;
  bool done = false;
  std::string failed;
};

void BM_CertProtocolGet(benchmark::State& state) {
  auto& s = setup();
  auto url = s.server->url("/big?size=" + std::to_string(state.range(0)));
  for (auto _ : state) {
    auto delegate = std::make_shared<CountingDelegate>();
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

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

curl_blob blobOf(const std::string& pem) {
  return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
}

void BM_CurlClientCertGet(benchmark::State& state) {
  auto& s = setup();
  std::string url = s.server->url("/big?size=" + std::to_string(state.range(0))).absoluteString();
  std::string connectTo = s.server->hostName() + ":443:127.0.0.1:" + std::to_string(s.server->port());
  const auto& leaf = TestPKI::deviceIdentity().leaf;
  curl_blob cert = blobOf(leaf.certificatePem);
  curl_blob key = blobOf(leaf.keyPem);
  curl_blob ca = blobOf(TestPKI::root().certificatePem);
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
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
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

BENCHMARK(BM_CertProtocolGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlClientCertGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
