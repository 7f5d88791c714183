// Origin servers over cpp-httplib.
#include "testing/net/OriginServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <sstream>

#include "platform/urlloading/HostTable.h"
#include "testing/net/ListenOnLoopback.h"
#include "testing/pki/TestPKI.h"

namespace testing_support {
namespace {

// Runs a real HTTP or HTTPS server whose routes answer in ways a test can predict and check. The
// constructor picks the server type, registers the handlers, starts the accept loop and only then
// maps the host name to the port, so a name never leads to a server that is not listening.
// Handlers run on pool threads and share the request counts, guarded by a mutex, and an atomic
// stop flag that the waiting handlers poll. The destructor undoes this in an order that lets
// running handlers finish before the members they use are gone.
constexpr int kMaxDelayMs = 5000;

// Writes two digits per byte, high half first, so 0x2f becomes "2f" and leading zeros are kept.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// A missing value gives 1000 and text that is not a number gives 0. Results are clamped, so -5
// becomes 0 and 9000 becomes 5000, which keeps a handler from holding its thread for long.
int boundedMs(const httplib::Request& req) {
  int ms = req.has_param("ms") ? std::atoi(req.get_param_value("ms").c_str()) : 1000;
  return std::clamp(ms, 0, kMaxDelayMs);
}

std::string base64(const std::string& s) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes.
  // "user:password" has 13 bytes, so the buffer is 4 * 5 + 1 = 21; the call returns 20 and the
  // resize drops the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// OpenSSL calls this for many steps of a connection, so everything but a finished handshake is
// ignored. The callback has no argument for user data, which is why the counter travels in the
// context's app data.
void countHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* counter = static_cast<std::atomic<int>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counter != nullptr) ++*counter;
}

// Returning 1 overrides OpenSSL's verdict on the chain, so even a self-signed certificate gets
// through and its subject can be echoed.
int acceptAnyClient(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// Shares ownership of the certificates and keys with the test items. The chain keeps its order,
// and its pointers must not be null.
TLSIdentity TLSIdentity::fromTestCertificate(const TestCertificate& item, const std::vector<const TestCertificate*>& chain) {
  TLSIdentity id;
  id.certificate = item.x509;
  id.privateKey = item.key;
  for (const auto* c : chain) id.chain.push_back(c->x509);
  return id;
}

OriginServer::OriginServer() : OriginServer(Options()) {}

OriginServer::OriginServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    // The set-up callback captures copies, so it does not depend on the options. The counter is a
    // pointer into this object, which stays valid because the object cannot be copied and its
    // server is stopped before it is destroyed.
    auto tls = *options_.tls;
    auto mode = options_.clientCertificate;
    auto issuers = options_.clientCertificateIssuers;
    auto* counter = &handshakes_;
    server_ = std::make_unique<httplib::SSLServer>([tls, mode, issuers, counter](SSL_CTX& ctx) {
      SSL_CTX_use_certificate(&ctx, tls.certificate.get());
      SSL_CTX_use_PrivateKey(&ctx, tls.privateKey.get());
      // The add1 form takes its own reference, so the context keeps the certificate after the
      // captured copy is gone.
      for (const auto& c : tls.chain) SSL_CTX_add1_chain_cert(&ctx, c.get());
      SSL_CTX_set_app_data(&ctx, counter);
      SSL_CTX_set_info_callback(&ctx, countHandshake);
      if (mode != ClientCertificate::None) {
        // SSL_VERIFY_PEER alone asks for a certificate but lets a client go on without one, which
        // is Optional. The second flag turns a missing certificate into a failed handshake.
        int flags = SSL_VERIFY_PEER | (mode == ClientCertificate::Required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        if (issuers.empty()) {
          SSL_CTX_set_verify(&ctx, flags, acceptAnyClient);
        } else {
          X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
          // Each issuer goes into two places: the store is what chains are verified against, the
          // client CA list is only what the server announces.
          for (const auto& issuer : issuers) {
            X509_STORE_add_cert(store, issuer.get());
            SSL_CTX_add_client_CA(&ctx, issuer.get());
          }
          SSL_CTX_set_verify(&ctx, flags, nullptr);
        }
      }
      return true;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Four workers bound the requests served at once; /slow and /stall each hold one for their whole
  // wait.
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // One request per connection: an idle client cannot keep a worker, and over TLS each request
  // needs a connection and handshake of its own.
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(5, 0);
  // Accepted sockets inherit TCP_NODELAY: a response's head and body are written apart, and
  // Nagle's wait for the client's delayed acknowledgement would add 40 ms to every request.
  server_->set_socket_options([](int sock) {
    // Setting this callback replaces httplib's own, so the default options have to be applied here
    // as well.
    httplib::default_socket_options(sock);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // Handlers are registered before the loop starts, because httplib reads its tables from worker
  // threads without a lock.
  addRoutes();
  port_ = listenOnLoopback(*server_, thread_, "origin server " + options_.hostName);
  // The table is remembered so that the destructor unmaps from the same one, even if another
  // device is current by then. If listening throws, nothing has been mapped yet.
  hostTable_ = &platform::HostTable::forCurrentDevice();
  hostTable_->mapPort(options_.hostName, defaultPort(), static_cast<std::uint16_t>(port_));
}

// Unmapping comes first so that new loads no longer find the server. The flag is set before stop()
// so that waiting handlers give up within about 20 ms, and the join then waits for the loop and
// its workers, which still use this object.
OriginServer::~OriginServer() {
  hostTable_->unmapPort(options_.hostName, defaultPort());
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t OriginServer::defaultPort() const { return isTLS() ? 443 : 80; }

std::string OriginServer::origin() const { return std::string(isTLS() ? "https" : "http") + "://" + options_.hostName; }

platform::URL OriginServer::url(std::string_view pathAndQuery) const {
  return *platform::URL::URLWithString(origin() + std::string(pathAndQuery));
}

// Counts are kept by path without the query, so "/echo?a=1" is found under "/echo". A path that
// was never requested gives 0.
int OriginServer::requestCount(const std::string& path) const {
  std::scoped_lock lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void OriginServer::count(const std::string& path) {
  std::scoped_lock lock(mutex_);
  ++counts_[path];
}

platform::Data OriginServer::bigBody(std::size_t size) {
  platform::Data d(size);
  // Starts 7, 38, 69 and repeats after 256 bytes. A test can build the same bytes itself and so
  // notice lost or shifted data.
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>((i * 31 + 7) & 0xff);
  return d;
}

std::map<std::string, std::string> OriginServer::parseEcho(const platform::Data& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(std::string(body.begin(), body.end()));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first ": " only, so a value that contains one stays whole. Lines without it
    // are skipped, and of repeated names the last value wins.
    std::size_t sep = line.find(": ");
    if (sep == std::string::npos) continue;
    out[line.substr(0, sep)] = line.substr(sep + 2);
  }
  return out;
}

void OriginServer::addRoutes() {
  auto& s = *server_;
  // Bodies are read through a content reader: it takes chunked bodies of any chunk size.
  auto echo = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
    count(req.path);
    std::string text = "method: " + req.method + "\npath: " + req.path + "\n";
    // Taken from the raw target because httplib's parameters are already decoded: "x=a%3Db" must
    // be reported as it was sent.
    auto q = req.target.find('?');
    if (q != std::string::npos) text += "query: " + req.target.substr(q + 1) + "\n";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    text += "body-length: " + std::to_string(body.size()) + "\n";
    text += "body-sha256: " + hex(digest, sizeof digest) + "\n";
    for (const auto& [k, v] : req.headers) text += "header " + k + ": " + v + "\n";
    res.set_content(text, "text/plain");
  };
  auto readBody = [](const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* d, size_t n) {
      body.append(d, n);
      // Returning false stops the reading once the body has passed 64 MiB; the piece that crossed
      // the limit has already been appended.
      return body.size() <= 64u * 1024 * 1024;
    });
    return body;
  };
  // The helpers are captured by value because the server keeps the handlers long after addRoutes
  // has returned.
  auto echoWithBody = [echo, readBody](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { echo(req, res, readBody(reader)); };
  s.Get("/echo", [echo](const httplib::Request& req, httplib::Response& res) { echo(req, res, req.body); });
  s.Delete("/echo", [echo](const httplib::Request& req, httplib::Response& res) { echo(req, res, req.body); });
  s.Post("/echo", echoWithBody);
  s.Put("/echo", echoWithBody);
  s.Patch("/echo", echoWithBody);

  s.Get("/cookie", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    // httplib decodes each value, so set=a%3D1 sends "a=1". emplace adds a field each time, where
    // an assignment by name would keep one.
    for (std::size_t i = 0; i < req.get_param_value_count("set"); ++i) {
      res.headers.emplace("Set-Cookie", req.get_param_value("set", i));
    }
    res.set_content("cookies set\n", "text/plain");
  });

  auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    int status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 302;
    std::string to = req.has_param("to") ? req.get_param_value("to") : "/echo";
    if (req.has_param("abs")) to = origin() + to;
    res.status = status;
    res.set_header("Location", to);
    res.set_content("redirecting\n", "text/plain");
  };
  auto redirectWithBody = [redirect](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    // The upload is read and dropped first. Closing a connection with unread data can reset it,
    // and the client could lose the redirect.
    reader([](const char*, size_t) { return true; });
    redirect(req, res);
  };
  s.Get("/redirect", redirect);
  s.Post("/redirect", redirectWithBody);
  s.Put("/redirect", redirectWithBody);

  auto authorized = [this](const httplib::Request& req) {
    // An exact comparison of the whole field, so a missing header or a differently written scheme
    // is refused.
    return req.get_header_value("Authorization") == "Basic " + base64(options_.basicUser + ":" + options_.basicPassword);
  };
  auto basic = [this, authorized](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    if (authorized(req)) {
      res.set_content("welcome\n", "text/plain");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"origin\"");
    res.set_content("who are you\n", "text/plain");
  };
  s.Get("/basic", basic);
  s.Post("/basic", [basic, echo, readBody, authorized](const httplib::Request& req, httplib::Response& res,
                                                       const httplib::ContentReader& reader) {
    // The body is read before the decision, so a refused upload is drained too. Counting is left
    // to whichever helper answers, which makes it one count per attempt.
    std::string body = readBody(reader);
    // Once let in, an upload is echoed, so a test sees the body of the attempt that counted.
    if (authorized(req)) {
      echo(req, res, body);
      return;
    }
    basic(req, res);
  });

  // Only digits match the pattern. The count is kept under the full path, such as "/status/404".
  s.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    res.status = std::atoi(req.matches[1].str().c_str());
    res.set_content("status " + req.matches[1].str() + "\n", "text/plain");
  });

  s.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    int ms = boundedMs(req);
    // httplib sends the head before it asks for content, so the delay falls between head and body.
    // The first call has offset 0, waits and writes 10 bytes; the next has offset 10 and ends the
    // body.
    res.set_chunked_content_provider("text/plain", [this, ms](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        for (int waited = 0; waited < ms && !stopping_; waited += 20) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sink.write("slow body\n", 10);
        return true;
      }
      sink.done();
      return true;
    });
  });

  s.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    int ms = boundedMs(req);
    // Waits inside the handler, so not even the head goes out. Steps are 20 ms, so ms=50 takes
    // three of them, about 60 ms.
    for (int waited = 0; waited < ms && !stopping_; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    res.set_content("finally\n", "text/plain");
  });

  s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    // Text that is not a number gives 0 and an empty body. A negative number wraps to a huge one
    // and is then cut to the 64 MiB limit.
    std::size_t size = req.has_param("size") ? std::strtoull(req.get_param_value("size").c_str(), nullptr, 10) : 1024;
    size = std::min<std::size_t>(size, 64u * 1024 * 1024);
    platform::Data body = bigBody(size);
    res.set_content(std::string(body.begin(), body.end()), "application/octet-stream");
  });

  s.Get("/client-subject", [this](const httplib::Request& req, httplib::Response& res) {
    count(req.path);
    std::string subject = "none";
    if (req.ssl != nullptr) {
      // get1 returns a reference of its own, hence the X509_free. The pointer is null when the
      // client presented no certificate, and the answer stays "none".
      if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
        char buf[512];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        subject = buf;
        X509_free(peer);
      }
    }
    res.set_content(subject, "text/plain");
  });
}

}  // namespace testing_support
