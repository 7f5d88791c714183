// A peer that takes connections and never answers: a listening socket on 127.0.0.1 that no
// one accepts from. The kernel completes the TCP handshake, so a client's request is sent and
// then waits until its own time-out; a load against it stays under way for as long as a test
// needs. The server maps (its ".test" name, port 80 and 443) to its port in the current
// device's host table: make it after the device.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/URL.h"

namespace testing_support {

class SilentServer {
 public:
  explicit SilentServer(std::string hostName = "silent.test");
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<host name>/<path>".
  platform::URL url(const std::string& path = "/") const;

 private:
  std::string hostName_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
