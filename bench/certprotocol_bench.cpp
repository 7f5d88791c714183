// HTTPS GETs to a server that requires a client certificate, through the client-certificate
// protocol against a plain libcurl easy handle presenting the same identity, same server, same
// run:
//   BM_CertProtocolGet/N   a URLConnection per request, taken by ZPCertURLProtocol (a rule for
//                          the server's host, its credential made once and kept), reissued over
//                          the protocol's inner connection, which answers the client-certificate
//                          challenge; server trust by the device trust store; N bytes of body
//   BM_CurlClientCertGet/N one easy handle per request with the identity's certificate and key,
//                          the test root as the only CA, and the transport's connection and
//                          session settings
// for N = 1 KiB and 1 MiB. What is measured is the protocol's cost on top of the transfer: the
// decision with its rule scoring, the second load through the registry, the challenge and the
// relay of every message from the inner connection to the host's.
// Floor: BM_CertProtocolGet / BM_CurlClientCertGet <= 1.5 at both sizes. Goal: <= 1.15.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "NSData+Base64.h"
#include "ZPLog.h"
#include "bench/BenchRatio.h"
#include "bench/HTTPSGetBench.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPCertURLProtocol.h"
#include "platform/security/DeviceTrustStore.h"
#include "testing/net/ClientCertificateServer.h"
#include "testing/pki/TestPKI.h"

namespace {

using testing_support::TestPKI;

// One device, one server and one rule for the whole run.
struct Setup {
  bench_support::BenchDevice device{"certprotocol-bench"};
  std::unique_ptr<testing_support::ClientCertificateServer> server;
  Setup() {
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
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_CertProtocolGet(benchmark::State& state) {
  auto& s = setup();
  // Server trust stays with the platform's default handling, against the device trust store.
  bench_support::runConnectionGets(state, s.server->url("/big?size=" + std::to_string(state.range(0))), false);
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
  bench_support::runCurlGets(state, url, connectTo, [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  });
}

BENCHMARK(BM_CertProtocolGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlClientCertGet)->Arg(1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zephra::bench::runComparing(argc, argv, {
      {"GET 1 KiB through the client-certificate protocol / libcurl with the identity",
       "BM_CertProtocolGet/1024/real_time", {"BM_CurlClientCertGet/1024/real_time"}, 1.5, 1.15},
      {"GET 1 MiB through the client-certificate protocol / libcurl with the identity",
       "BM_CertProtocolGet/1048576/real_time", {"BM_CurlClientCertGet/1048576/real_time"}, 1.5, 1.15},
  });
}
