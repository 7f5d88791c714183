// The gateway stand-in over cpp-httplib: TLS set-up, switches, the route table and forwarding.
#include "testing/net/GatewayServer.h"

#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/urlloading/HTTPHeaderFields.h"
#include "platform/urlloading/HostTable.h"
#include "testing/net/ListenOnLoopback.h"
#include "testing/net/DirectGatewayClient.h"
#include "testing/pki/TestPKI.h"

namespace testing_support {
namespace {

// Header fields that belong to one hop, or that httplib adds to what it received.
bool isHopByHop(const std::string& name) {
  // Content-Length is left out in both directions because libcurl and httplib each work it out
  // again from the body they send.
  static const char* const names[] = {"Connection",  "Keep-Alive", "Proxy-Connection", "TE",
                                      "Trailer",     "Transfer-Encoding", "Upgrade", "Content-Length",
                                      "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* n) { return platform::equalsIgnoringCase(n, name); });
}

// Host counts as a tunnel header because it names the gateway; libcurl writes a new one from the
// origin's URL.
bool isTunnelHeader(const std::string& name) {
  for (const char* n : {"Host", GatewayServer::kOriginalURLHeader, GatewayServer::kTunnelingHeader,
                        GatewayServer::kServiceNameHeader, GatewayServer::kTunnelVersionHeader}) {
    if (platform::equalsIgnoringCase(n, name)) return true;
  }
  return false;
}

// Compares the exact spelling that httplib inserts, so that the record holds what the client sent
// and not these additions.
bool isReceivedByHttplib(const std::string& name) {
  for (const char* n : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == n) return true;
  }
  return false;
}

// Host names are stored and looked up in capitals, which makes the route table ignore letter case.
// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives an empty string when the subject has no common name; a name longer than 255 bytes is cut
// to fit the buffer.
std::string commonNameOf(X509* cert) {
  char buf[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0) return {};
  return buf;
}

// OpenSSL calls this at many stages of a connection, and only the start and the end of a handshake
// are counted. One that fails raises `started` but not `completed`. The counters are atomic
// because connections are served on several threads.
void countHandshakes(const SSL* ssl, int where, int) {
  auto* counts = static_cast<GatewayServer::HandshakeCounts*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counts == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0) ++counts->started;
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) ++counts->completed;
}

}  // namespace

std::optional<std::string> GatewayServer::Record::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (platform::equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

GatewayServer::GatewayServer() : GatewayServer(Options()) {}

GatewayServer::GatewayServer(Options options) : options_(std::move(options)) {
  // httplib runs this callback inside the SSLServer constructor, before server_ is assigned, so
  // configureTLS must not touch server_.
  server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) { return configureTLS(ctx); });
  // Four workers mean that handle can run on several threads at once, hence the mutex around the
  // routes, the block list and the records.
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // Accepted sockets inherit TCP_NODELAY: a response's head and body are written apart, and
  // Nagle's wait for the client's delayed acknowledgement would add 40 ms to every request.
  server_->set_socket_options([](int sock) {
    httplib::default_socket_options(sock);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });

  // Bodies are read through a content reader, so that the close switch can end the connection
  // before a byte of the body was taken.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (switch_.load() == Switch::CloseBeforeBody) {
      // The reader is never called here; handle gets an empty body and cuts the connection at its
      // own check of the switch.
      handle(req, res, {});
      return;
    }
    std::string body;
    reader([&](const char* d, size_t n) {
      body.append(d, n);
      return body.size() <= 64u * 1024 * 1024;
    });
    handle(req, res, platform::Data(body.begin(), body.end()));
  };
  auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, platform::Data(req.body.begin(), req.body.end()));
  };
  // httplib sends HEAD requests to the Get handlers as well; req.method remains "HEAD", so they
  // are recorded and forwarded as such.
  server_->Get(".*", withoutBody);
  server_->Delete(".*", withoutBody);
  server_->Options(".*", withoutBody);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);

  port_ = listenOnLoopback(*server_, thread_, "gateway stand-in " + options_.hostName);
  hostTable_ = &platform::HostTable::forCurrentDevice();
  // The mapping needs the ephemeral port, so it follows the listen call. The table pointer is kept
  // for forward and the destructor, so the table must outlive this server.
  hostTable_->mapPort(options_.hostName, 443, static_cast<std::uint16_t>(port_));
}

GatewayServer::~GatewayServer() {
  // The name goes first, so that it no longer leads to a server that is stopping. The join then
  // has to finish before the members are destroyed, since the handlers use them.
  hostTable_->unmapPort(options_.hostName, 443);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Runs once per server. On false httplib discards the context, and the server is not valid for
// listening.
bool GatewayServer::configureTLS(SSL_CTX& ctx) {
  bool ok = false;
  switch (options_.presents) {
    case Presents::PinnedAlone:
      ok = TestPKI::useAsServerIdentity(&ctx, TestPKI::gateway());
      break;
    case Presents::LeafAndPinned:
      ok = TestPKI::useAsServerIdentity(&ctx, TestPKI::gatewayIssuedLeaf(), {&TestPKI::gateway()});
      break;
    case Presents::Unrelated:
      ok = TestPKI::useAsServerIdentity(&ctx, TestPKI::unrelated());
      break;
    case Presents::ExpiredPinned:
      ok = TestPKI::useAsServerIdentity(&ctx, TestPKI::expiredGateway());
      break;
  }
  if (!ok) return false;
  // The callback has no other way to this object's counters, so the context carries a pointer to
  // them.
  SSL_CTX_set_app_data(&ctx, &handshakes_);
  SSL_CTX_set_info_callback(&ctx, countHandshakes);
  // One connection per request keeps every request's handshake visible to the tests.
  SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
  if (options_.clientCertificate == ClientCertificate::None) {
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  // Client certificates must lead to the device CA, the only anchor of the store.
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, and the context then takes ownership of
  // the store, so neither is freed here.
  X509_STORE_add_cert(store, TestPKI::deviceCA().x509.get());
  SSL_CTX_set_cert_store(&ctx, store);
  // Only announces the CA's name in the certificate request, to help the client choose; the check
  // itself uses the store.
  SSL_CTX_add_client_CA(&ctx, TestPKI::deviceCA().x509.get());
  // SSL_VERIFY_PEER alone asks for a certificate and accepts a client that has none, but still
  // fails one with a bad certificate. The extra flag refuses the client without one too.
  int flags = SSL_VERIFY_PEER;
  if (options_.clientCertificate == ClientCertificate::Required) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(&ctx, flags, nullptr);
  return true;
}

// Routes add up: a second host for the same service joins the first, and a repeated one changes
// nothing.
void GatewayServer::route(const std::string& service, const std::string& originHost) {
  std::scoped_lock lock(mutex_);
  routes_[service].insert(upper(originHost));
}

void GatewayServer::blockClientCommonName(const std::string& commonName) {
  std::scoped_lock lock(mutex_);
  blocked_.insert(commonName);
}

std::vector<GatewayServer::Record> GatewayServer::records() const {
  std::scoped_lock lock(mutex_);
  return records_;
}

std::size_t GatewayServer::recordCount() const {
  std::scoped_lock lock(mutex_);
  return records_.size();
}

// The order decides which answer wins: the request is recorded, then come the switch, the block
// list, the original URL and the route, and only then is it forwarded.
void GatewayServer::handle(const httplib::Request& req, httplib::Response& res, const platform::Data& body) {
  Record record;
  record.method = req.method;
  record.target = req.target;
  for (const auto& [k, v] : req.headers) {
    if (!isReceivedByHttplib(k)) record.headers.emplace_back(k, v);
  }
  record.body = body;
  if (req.ssl != nullptr) {
    // SSL_get1_peer_certificate returns a reference that must be released, or null when the client
    // presented nothing.
    if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
      record.clientCommonName = commonNameOf(peer);
      X509_free(peer);
    }
  }
  bool blocked = false;
  {
    std::scoped_lock lock(mutex_);
    blocked = !record.clientCommonName.empty() && blocked_.count(record.clientCommonName) > 0;
    // Recording comes before any answer, so refused and cut-off requests are in the records too.
    records_.push_back(record);
  }

  switch (switch_.load()) {
    case Switch::Forward:
      break;
    case Switch::Unavailable:
      res.status = 503;
      res.set_content("gateway unavailable\n", "text/plain");
      return;
    case Switch::Blocked:
      // Shares the refusal below, so the client sees the same answer as a device on the block
      // list.
      blocked = true;
      break;
    case Switch::ForbiddenOtherCode:
      res.status = 403;
      res.set_header(kErrorCodeHeader, "FORBIDDEN: Service not allowed");
      res.set_content("forbidden\n", "text/plain");
      return;
    case Switch::RedirectToSelfInCapitals:
      // Requests for /echo are forwarded, so that the followed redirect reaches an origin.
      if (req.path != "/echo") {
        res.status = 302;
        res.set_header("Location", "https://" + upper(options_.hostName) + "/echo");
        res.set_content("moved\n", "text/plain");
        return;
      }
      break;
    case Switch::CloseBeforeBody:
      // Shutting the socket down beneath TLS ends the connection with no HTTP answer, so the 500
      // set next does not reach the client. The descriptor is not closed, because httplib still
      // owns it.
      if (req.ssl != nullptr) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      res.status = 500;
      return;
  }
  if (blocked) {
    res.status = 403;
    res.set_header(kErrorCodeHeader, kBlockedCode);
    res.set_content("device is blocked\n", "text/plain");
    return;
  }

  auto original = record.header(kOriginalURLHeader);
  auto url = original ? platform::URL::URLWithString(*original) : std::nullopt;
  // A missing header, a text that does not parse and a URL without a host all end in the same 400.
  if (!url || !url->host() || url->host()->empty()) {
    res.status = 400;
    res.set_content("no original URL\n", "text/plain");
    return;
  }
  auto service = record.header(kServiceNameHeader).value_or("");
  {
    // The lock covers the lookup only. Forwarding may wait up to ten seconds for an origin, and
    // other workers need the mutex to record their requests.
    std::scoped_lock lock(mutex_);
    auto it = routes_.find(service);
    if (it == routes_.end() || it->second.count(upper(*url->host())) == 0) {
      res.status = 502;
      res.set_content("no route for this service\n", "text/plain");
      return;
    }
  }
  forward(req, res, body, *url);
}

void GatewayServer::forward(const httplib::Request& req, httplib::Response& res, const platform::Data& body,
                            const platform::URL& original) {
  // handle has already checked that the host is there and not empty.
  const std::string host = *original.host();
  const bool tls = platform::equalsIgnoringCase(original.scheme(), "https");
  // An explicit port wins; otherwise "https" gives 443 and any other scheme 80.
  const auto port = static_cast<std::uint16_t>(original.port().value_or(tls ? 443 : 80));
  auto endpoint = hostTable_->endpointForName(host, port);
  if (!endpoint) {
    res.status = 502;
    res.set_content("origin does not resolve\n", "text/plain");
    return;
  }

  // The path and query are the ones the request came with, as received: the tunnel carries the
  // original URL's own, and cpp-httplib hands header values over percent-decoded, so the
  // original-URL header only says where to go. libcurl sends the target as it is.
  CurlExchange x;
  x.method = req.method;
  // The port appears only if the original URL had one, so the origin gets "Host: origin.test" or
  // "Host: origin.test:8443" to match.
  const std::string authority = original.port() ? host + ":" + std::to_string(*original.port()) : host;
  x.url = (tls ? "https://" : "http://") + authority + (req.target.empty() ? "/" : req.target);
  // Keeps the origin's name for the Host header and the certificate check while connecting to the
  // address and port from the host table.
  x.connectTo = host + ":" + std::to_string(port) + ":" + endpoint->address + ":" + std::to_string(endpoint->port);
  for (const auto& [k, v] : req.headers) {
    if (!isHopByHop(k) && !isTunnelHeader(k)) x.headerLines.push_back(k + ": " + v);
  }
  if (!req.has_header("Accept")) x.headerLines.push_back("Accept:");
  x.body = body;
  x.anchorPem = TestPKI::root().certificatePem;
  x.timeoutSeconds = 10;
  // Each request has its own handle, since a libcurl handle must not be used by two threads at the
  // same time.
  CURL* easy = curl_easy_init();
  DirectGatewayResponse in = performCurlExchange(easy, x);
  curl_easy_cleanup(easy);
  // Only transport failures land here. An origin's own 404 or 500 is a completed exchange and is
  // passed on.
  if (in.result != CURLE_OK) {
    res.status = 502;
    res.set_content(std::string("origin unreachable: ") + curl_easy_strerror(in.result) + "\n", "text/plain");
    return;
  }
  res.status = static_cast<int>(in.status);
  for (const auto& [k, v] : in.headers) {
    // The header container allows repeated names, so several Set-Cookie fields all reach the
    // client.
    if (!isHopByHop(k)) res.headers.emplace(k, v);
  }
  // The body is assigned directly because set_content would also set a Content-Type, and the
  // origin's is already in place.
  res.body.assign(in.body.begin(), in.body.end());
}

}  // namespace testing_support
