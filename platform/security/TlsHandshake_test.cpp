// The security layer in real TLS handshakes over loopback: a client that judges the server's
// chain with the default server-trust handling, and presents an identity from a PKCS#12
// container to a server that asks for one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <openssl/ssl.h>

#include "platform/security/DeviceTrustStore.h"
#include "platform/security/PKCS12.h"
#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"

namespace platform::security {
namespace {

using testing_support::TestPKI;
using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

struct ClientOptions {
  std::string hostName = "origin.test";
  IdentityRef identity;
};

// What the server saw: whether its handshake finished and the client certificate it received.
struct ServerSide {
  bool handshake = false;
  Data clientCertificate;
};

// Judges the server's chain as a transport does when no delegate answers the challenge.
int verifyWithDefaultHandling(X509_STORE_CTX* ctx, void* arg) {
  std::vector<CertificateRef> presented;
  if (auto leaf = Certificate::createWithX509(X509_STORE_CTX_get0_cert(ctx))) presented.push_back(leaf);
  for (auto& c : certificatesFromStack(X509_STORE_CTX_get0_untrusted(ctx))) {
    if (!(*c == *presented.front())) presented.push_back(c);
  }
  return performDefaultServerTrustHandling(presented, *static_cast<std::string*>(arg)) ? 1 : 0;
}

// Runs `work` on a thread of its own that does not take SIGPIPE: a peer that gives up on a
// handshake closes its socket while the other side may still be writing.
template <class Work>
auto onQuietThread(Work work) {
  return std::async(std::launch::async, [work]() mutable {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    return work();
  });
}

class TlsHandshakeTest : public testing_support::DeviceTest {
 protected:
  // One handshake between a server presenting origin.test (asking for a client certificate
  // when `askForClient`) and a client with `options`. True when the client's handshake finished.
  bool handshake(const ClientOptions& options, bool askForClient, ServerSide& server) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    auto served = onQuietThread([&] {
      ServerSide side;
      SslCtx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
      EXPECT_TRUE(TestPKI::useAsServerIdentity(ctx.get(), TestPKI::origin(), {&TestPKI::root()}));
      if (askForClient) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
      }
      int fd = ::accept(listener, nullptr, nullptr);
      Ssl ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), fd);
      side.handshake = SSL_accept(ssl.get()) == 1;
      if (side.handshake) {
        if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
          if (auto c = Certificate::createWithX509(peer)) side.clientCertificate = c->data();
        }
        SSL_shutdown(ssl.get());
      }
      ::close(fd);
      return side;
    });

    bool ok = onQuietThread([&] { return connectClient(addr, options); }).get();
    server = served.get();
    ::close(listener);
    return ok;
  }

  static bool connectClient(const sockaddr_in& addr, const ClientOptions& options) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::string host = options.hostName;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verifyWithDefaultHandling, &host);
    if (options.identity) {
      EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), options.identity->certificate()->x509()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), options.identity->privateKey()), 1);
    }
    Ssl ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    bool ok = SSL_connect(ssl.get()) == 1;
    if (ok) SSL_shutdown(ssl.get());
    ::close(fd);
    return ok;
  }
};

TEST_F(TlsHandshakeTest, DefaultHandlingTrustsTheServerThroughTheDeviceStoreForItsHostOnly) {
  ServerSide server;
  EXPECT_FALSE(handshake({}, false, server));
  DeviceTrustStore::current().add(TestPKI::root().certificate());
  EXPECT_TRUE(handshake({}, false, server));
  EXPECT_TRUE(server.handshake);
  EXPECT_FALSE(handshake({"other.test", nullptr}, false, server));
}

TEST_F(TlsHandshakeTest, ImportedIdentityAnswersAServerThatAsksForACertificate) {
  DeviceTrustStore::current().add(TestPKI::root().certificate());
  const auto& device = TestPKI::deviceIdentity();
  std::vector<Pkcs12Item> items;
  ASSERT_EQ(pkcs12Import(device.pkcs12, device.passphrase, items), errSecSuccess);
  ServerSide server;
  ASSERT_TRUE(handshake({"origin.test", items.front().identity}, true, server));
  EXPECT_TRUE(server.handshake);
  EXPECT_EQ(server.clientCertificate, device.leaf.der);
  // Without an identity the server refuses the handshake.
  handshake({}, true, server);
  EXPECT_FALSE(server.handshake);
}

}  // namespace
}  // namespace platform::security
