// libcurl transfers on worker threads, with TLS decisions handed to the delegate.
#include "platform/urlloading/HTTPTransport.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/urlloading/URLError.h"

namespace platform {

// Runs HTTP requests through libcurl on worker threads and reports the head, body, upload progress
// and outcome to a delegate. start() hands a transfer to an idle worker or a new one, the worker
// drives it in runTransfer(), and curl calls back into the functions below with the shared State.
// Those callbacks run on the worker's thread, while cancel() may come from another one and touches
// just `cancelled` and `multi`. A callback that refuses something notes the reason in State, and
// runTransfer() turns it into an error code once curl is done.
struct HTTPTransfer::State {
  HTTPTransferOrder order;
  std::shared_ptr<HTTPTransferDelegate> delegate;
  // Goes from false to true once and is not set back.
  std::atomic<bool> cancelled{false};
  std::mutex wakeMutex;
  CURLM* multi = nullptr;  // under wakeMutex while it may be woken

  HTTPResponseHeadParser parser;
  bool headDelivered = false;
  bool badResponse = false;
  bool readFailed = false;
  std::optional<int32_t> tlsError;  // set when the delegate refused the handshake
  // Body bytes reported so far: onRead() adds to it for a stream, onProgress() updates it for a
  // fixed body.
  int64_t uploaded = 0;
  // -1 when a stream supplies the body and the length is unknown.
  int64_t expectedUpload = 0;
  // The idle timeout counts from here. Used on the worker's thread while the transfer runs, so it
  // needs no lock.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  void touch() { lastActivity = std::chrono::steady_clock::now(); }
};

namespace {

std::once_flag gCurlInit;

// curl_global_init() has to run before other curl calls, and several workers may get here at once.
void ensureCurl() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using State = HTTPTransfer::State;

// Takes the place of OpenSSL's own chain verification; returning 0 ends the handshake. The
// delegate gets the chain the server presented, or the leaf alone when there is no list. The
// pointers are borrowed from `store` and are not freed here.
int verifyChain(X509_STORE_CTX* store, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::vector<X509*> chain;
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  if (presented != nullptr) {
    for (int i = 0; i < sk_X509_num(presented); ++i) chain.push_back(sk_X509_value(presented, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    chain.push_back(leaf);
  }
  // No tlsError is needed, since runTransfer() reports no error for a cancelled transfer.
  if (s->cancelled) return 0;
  auto refused = s->delegate->transferEvaluateServerChain(chain);
  // However long the delegate took, that time must not count as network silence.
  s->touch();
  if (refused || s->cancelled) {
    s->tlsError = refused.value_or(NSURLErrorCancelled);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

int selectClientCertificate(SSL* ssl, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::vector<Data> issuers;
  if (const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      X509_NAME* name = sk_X509_NAME_value(names, i);
      // The first call measures the DER form and the second writes it, through `p` because i2d
      // moves the pointer it is given past the bytes written.
      int n = i2d_X509_NAME(name, nullptr);
      if (n <= 0) continue;
      Data d(static_cast<std::size_t>(n));
      unsigned char* p = d.data();
      i2d_X509_NAME(name, &p);
      issuers.push_back(std::move(d));
    }
  }
  if (s->cancelled) return 0;
  TLSClientIdentity identity;
  // Stands when the delegate refuses without setting a code.
  int32_t code = NSURLErrorUserCancelledAuthentication;
  bool goOn = s->delegate->transferSelectClientIdentity(issuers, identity, code);
  s->touch();
  if (!goOn || s->cancelled) {
    s->tlsError = s->cancelled ? NSURLErrorCancelled : code;
    return 0;
  }
  // Having no identity is not a refusal: the handshake goes on without a client certificate.
  if (identity.certificate == nullptr || identity.privateKey == nullptr) return 1;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* c : identity.chain) sk_X509_push(chain, c);
  int ok = SSL_use_cert_and_key(ssl, identity.certificate, identity.privateKey, chain, 1);
  // SSL_use_cert_and_key() took its own references, so this frees the stack and not the
  // certificates in it.
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

CURLcode setUpTLS(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // curl calls this after applying its own TLS options, so this replaces the effect of
  // CURLOPT_SSL_VERIFYPEER 0. Without it, a 0 from verifyChain() would not stop the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, arg);
  SSL_CTX_set_cert_cb(ctx, selectClientCertificate, arg);
  // Every connection is new and evaluated anew: no session to resume, no ticket to keep.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

// curl passes one whole header line per call, the empty last one included. Any return other than n
// aborts the transfer with a general write error, so badResponse keeps the real reason.
size_t onHeader(char* bytes, size_t size, size_t count, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::size_t n = size * count;
  s->touch();
  if (s->cancelled) return 0;
  if (!s->parser.addLine(std::string_view(bytes, n))) {
    s->badResponse = true;
    return 0;
  }
  // Trailer lines after a chunked body arrive here too; headDelivered keeps them from reporting
  // the head again.
  if (s->parser.head() && !s->headDelivered) {
    s->headDelivered = true;
    s->delegate->transferDidReceiveResponse(*s->parser.head());
  }
  return n;
}

size_t onBody(char* bytes, size_t size, size_t count, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::size_t n = size * count;
  s->touch();
  if (s->cancelled) return 0;
  // The delegate must have the response before its first data.
  if (!s->headDelivered) {
    s->badResponse = true;
    return 0;
  }
  s->delegate->transferDidReceiveData(reinterpret_cast<const uint8_t*>(bytes), n);
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* arg) {
  auto* s = static_cast<State*>(arg);
  if (s->cancelled) return CURL_READFUNC_ABORT;
  long got = s->order.bodyStream->read(reinterpret_cast<uint8_t*>(buffer), size * count, s->cancelled);
  s->touch();
  // Negative is a failure, while 0 passes through to curl as the end of the body.
  if (got < 0) {
    s->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  // curl's own upload count includes the chunk framing: count the body bytes here.
  if (got > 0) {
    s->uploaded += got;
    s->delegate->transferDidSendBodyData(got, s->uploaded, -1);
  }
  return static_cast<size_t>(got);
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* s = static_cast<State*>(arg);
  if (s->cancelled) return 1;
  // onRead() already reports streams. `ulnow` is a running total: 1000 and then 1600 gives a
  // second report of 600. touch() waits for growth because curl also calls this while nothing
  // moves, which would keep the idle timeout from expiring.
  if (!s->order.bodyStream && ulnow > s->uploaded) {
    int64_t delta = ulnow - s->uploaded;
    s->uploaded = ulnow;
    s->touch();
    s->delegate->transferDidSendBodyData(delta, s->uploaded, s->expectedUpload);
  }
  return 0;
}

curl_slist* headerList(const HTTPTransferOrder& order) {
  curl_slist* list = nullptr;
  bool expect = false;
  for (const auto& [name, value] : order.headers) {
    // The transport frames the body itself.
    if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoringCase(name, "Expect")) expect = true;
    // curl takes "Name:" as an order to leave the header out; "Name;" sends it with an empty
    // value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Stops curl from adding "Expect: 100-continue" by itself and waiting for an answer before it
  // sends the body.
  if (!expect) list = curl_slist_append(list, "Expect:");
  return list;
}

// Builds a CURLOPT_CONNECT_TO entry such as "h.test:443:edge.test:8443": the connection goes to
// the second pair while the URL and Host stay as they were. Colons separate the parts, so a target
// containing one, as an IPv6 address does, needs brackets.
std::string connectTo(const HTTPTransferOrder& order) {
  std::string host = order.url.host().value_or("");
  int port = order.url.port().value_or(0);
  if (port == 0) port = order.url.scheme() == "https" || order.url.scheme() == "HTTPS" ? 443 : 80;
  std::string target = order.connectHost;
  if (target.find(':') != std::string::npos) target = "[" + target + "]";
  return host + ":" + std::to_string(port) + ":" + target + ":" + std::to_string(order.connectPort);
}

void runTransfer(const std::shared_ptr<State>& s) {
  ensureCurl();
  const HTTPTransferOrder& order = s->order;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = headerList(order);
  curl_slist* connect = curl_slist_append(nullptr, connectTo(order).c_str());
  std::string url = order.url.absoluteString();
  // A fragment is for the client alone and is not part of an HTTP request.
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Signals act on the whole process, and this runs on a worker thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects, and with no HTTPAUTH method also challenges, reach the delegate as ordinary
  // responses.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);  // the delegate decides, in setUpTLS's callback
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, setUpTLS);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, s.get());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, s.get());
  // Seconds to milliseconds, at least 1, because curl reads 0 as its own default timeout.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, order.idleTimeout * 1000)));

  bool hasBody = order.body.has_value() || order.bodyStream != nullptr;
  if (order.bodyStream) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, s.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    s->expectedUpload = -1;
  } else if (order.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(order.body->size()));
    // curl does not copy these bytes; they live in the State's order. An empty body still needs a
    // non-null pointer, or curl would ask a read callback for data.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, order.body->empty() ? "" : reinterpret_cast<const char*>(order.body->data()));
    s->expectedUpload = static_cast<int64_t>(order.body->size());
  }
  // NOBODY keeps curl from waiting for a body that a HEAD response does not have.
  if (order.method == "HEAD" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (order.method != "GET" || hasBody) {
    // This changes just the method word. A POST without a body also comes this way, since nothing
    // above set CURLOPT_POST.
    if (!(order.method == "POST" && hasBody)) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, order.method.c_str());
  }

  curl_multi_add_handle(multi, easy);
  {
    std::scoped_lock lock(s->wakeMutex);
    s->multi = multi;
  }
  s->touch();
  CURLcode result = CURLE_OK;
  bool timedOut = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    // Also catches a cancel() that came before `multi` was set and so could not wake anything.
    if (s->cancelled) break;
    int queued = 0;
    bool finished = false;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    auto idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->lastActivity).count();
    if (idle > order.idleTimeout) {
      timedOut = true;
      break;
    }
    // Waits at most 100 ms, so the idle check above runs regularly on a silent connection;
    // curl_multi_wakeup() ends the wait early.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  {
    // Cleared before the cleanup so that cancel() cannot wake a freed handle.
    std::scoped_lock lock(s->wakeMutex);
    s->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  // curl holds pointers to both lists, so they go after the handle that uses them.
  curl_slist_free_all(headers);
  curl_slist_free_all(connect);
  // cancel() itself tells the delegate.
  if (s->cancelled) return;

  std::optional<Error> error;
  // Recorded reasons come before curl's code, which is vaguer: a failed body read ends as
  // CURLE_ABORTED_BY_CALLBACK and would be reported as cancelled.
  if (timedOut) {
    error = URLLoadingError(NSURLErrorTimedOut, order.url);
  } else if (s->tlsError) {
    error = URLLoadingError(*s->tlsError, order.url);
  } else if (s->badResponse) {
    error = URLLoadingError(NSURLErrorBadServerResponse, order.url);
  } else if (s->readFailed) {
    error = URLLoadingError(NSURLErrorRequestBodyStreamExhausted, order.url);
  } else if (result != CURLE_OK) {
    error = URLLoadingError(URLErrorCodeForCurlCode(result), order.url);
  } else if (!s->headDelivered) {
    error = URLLoadingError(NSURLErrorBadServerResponse, order.url);
  }
  s->delegate->transferDidComplete(error);
}

}  // namespace

int32_t URLErrorCodeForCurlCode(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return NSURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST: return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return NSURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return NSURLErrorTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION: return NSURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED: return NSURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return NSURLErrorBadServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return NSURLErrorCancelled;
    default: return NSURLErrorUnknown;
  }
}

void HTTPTransfer::cancel() {
  // Later calls stop here, so the delegate is told once.
  if (state_->cancelled.exchange(true)) return;
  {
    std::scoped_lock lock(state_->wakeMutex);
    if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
  }
  state_->delegate->transferWasCancelled();
}

HTTPTransport& HTTPTransport::current() { return device::Device::current().service<HTTPTransport>(); }

std::shared_ptr<HTTPTransfer> HTTPTransport::start(HTTPTransferOrder order, std::shared_ptr<HTTPTransferDelegate> delegate) {
  auto state = std::make_shared<HTTPTransfer::State>();
  state->order = std::move(order);
  state->delegate = std::move(delegate);
  auto transfer = std::make_shared<HTTPTransfer>(state);
  std::vector<std::thread> finished;
  {
    std::scoped_lock lock(mutex_);
    reapLocked(finished);
    if (!stopped_) {
      // A worker counts as free as soon as its state is empty, even while it still releases its
      // last transfer; its wait then finds the new state without needing the notification.
      auto idle = std::find_if(workers_.begin(), workers_.end(), [](const auto& w) { return !w->state && !w->exited; });
      Worker* w = nullptr;
      if (idle != workers_.end()) {
        w = idle->get();
      } else {
        w = workers_.emplace_back(std::make_unique<Worker>()).get();
        // It takes the lock before it looks for its transfer, so it finds the one set below.
        w->thread = std::thread([this, w] { work(*w); });
      }
      w->transfer = transfer;
      w->state = std::move(state);
      w->wake.notify_one();
    }
  }
  // Joined after mutex_ is released, so other callers are not held up.
  for (auto& t : finished) t.join();
  // `state` is still set only if no worker took it, which means the transport has stopped. The
  // delegate then hears of it before start() returns.
  if (state) state->delegate->transferDidComplete(URLLoadingError(NSURLErrorCancelled, state->order.url));
  return transfer;
}

void HTTPTransport::work(Worker& worker) {
  // Long enough to carry a burst of loads, short enough not to keep threads nobody uses.
  constexpr auto kIdleLinger = std::chrono::seconds(5);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Leaving on a timeout and setting `exited` happen under one hold of the lock, so start()
    // cannot hand a transfer to a departing worker.
    worker.wake.wait_for(lock, kIdleLinger, [&] { return worker.state || stopped_; });
    // After shutdown a transfer handed over but not begun has been cancelled: it is not run.
    if (stopped_ || !worker.state) break;
    // A copy, so worker.state stays set and marks the worker as busy during the run.
    auto state = worker.state;
    lock.unlock();
    runTransfer(state);
    state.reset();
    lock.lock();
    // What the transfer holds (its delegate, and through it the load) goes outside the lock.
    auto transfer = std::move(worker.transfer);
    auto done = std::move(worker.state);
    lock.unlock();
    transfer.reset();
    done.reset();
    lock.lock();
  }
  worker.exited = true;
}

// Needs mutex_ held. The thread is moved out before its Worker is erased, because destroying a
// joinable std::thread ends the program.
void HTTPTransport::reapLocked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->exited) {
      finished.push_back(std::move((*it)->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Must not run on a worker thread, which would then join itself. A later call, such as the
// destructor's, finds no workers left.
void HTTPTransport::shutdown() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::shared_ptr<HTTPTransfer>> running;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    workers.swap(workers_);
    for (auto& w : workers) {
      if (w->transfer) running.push_back(w->transfer);
      w->wake.notify_one();
    }
  }
  // Outside the lock, since cancel() calls the delegate and the workers need mutex_ to finish.
  for (auto& t : running) t->cancel();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

HTTPTransport::~HTTPTransport() { shutdown(); }

}  // namespace platform
