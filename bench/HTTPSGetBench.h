// What the HTTPS GET benchmarks share: a loop of one URLConnection per request on the main run
// loop, and a loop of one libcurl easy handle per request with the transport's own connection
// and session settings, so that each benchmark's baseline differs from what it measures only
// where it says so. The device of the run is bench/BenchDevice.h's.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "bench/BenchDevice.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLConnection.h"

namespace bench_support {

// Counts the body and notes the end; answers server trust itself when asked to, else leaves
// every challenge to the platform's default handling.
class CountingDelegate : public platform::URLConnectionDelegate {
 public:
  explicit CountingDelegate(bool answerServerTrust) : answerServerTrust_(answerServerTrust) {}
  bool respondsToSelector(std::string_view s) const override {
    if (s == "connection:canAuthenticateAgainstProtectionSpace:" || s == "connection:didReceiveAuthenticationChallenge:") {
      return answerServerTrust_;
    }
    return s == "connection:didReceiveData:" || s == "connectionDidFinishLoading:" || s == "connection:didFailWithError:";
  }
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& d) override { bytes += d.size(); }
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

 private:
  bool answerServerTrust_;
};

// One URLConnection per iteration to `url`, whose body must be state.range(0) bytes.
inline void runConnectionGets(benchmark::State& state, const platform::URL& url, bool answerServerTrust) {
  for (auto _ : state) {
    auto delegate = std::make_shared<CountingDelegate>(answerServerTrust);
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
inline CURLcode sameSessionSettings(CURL*, void* sslctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

inline size_t collectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One easy handle per iteration to `url` over `connectTo` ("host:443:127.0.0.1:port"), HTTP/1.1
// on a fresh connection without session reuse; `tls` sets the peer check and any client identity.
inline void runCurlGets(benchmark::State& state, const std::string& url, const std::string& connectTo,
                        const std::function<void(CURL*)>& tls) {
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
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sameSessionSettings);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    tls(easy);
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

}  // namespace bench_support
