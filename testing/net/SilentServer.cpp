// The silent peer: a bound, listening socket and nothing else.
#include "testing/net/SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/urlloading/HostTable.h"

namespace testing_support {

// Opens a listening socket on a port the kernel picks and maps the host name to it, with no accept
// call anywhere, so connections stay in the backlog.
SilentServer::SilentServer(std::string hostName) : hostName_(std::move(hostName)) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("SilentServer: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still zero at bind, which asks for a free one; getsockname then
  // writes the chosen port back.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 64) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket_);
    throw std::runtime_error("SilentServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  auto& table = platform::HostTable::forCurrentDevice();
  table.mapPort(hostName_, 80, port_);
  // An https load reaches the same socket and waits in its TLS handshake, as no reply ever comes.
  table.mapPort(hostName_, 443, port_);
}

SilentServer::~SilentServer() { ::close(socket_); }

platform::URL SilentServer::url(const std::string& path) const {
  return *platform::URL::URLWithString("http://" + hostName_ + path);
}

}  // namespace testing_support
