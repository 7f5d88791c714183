// Starts a test server's accept loop on 127.0.0.1, on an ephemeral port, on its own thread, and
// returns once the loop runs (until then a stop() would be lost; connections meanwhile wait in
// the backlog). A server that cannot bind or listen (no free port, a TLS set-up that failed)
// throws instead of leaving its test waiting for a loop that never starts.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

inline int listenOnLoopback(httplib::Server& server, std::thread& thread, const std::string& what) {
  if (!server.is_valid()) throw std::runtime_error(what + ": the server could not be set up");
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": no port on 127.0.0.1");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running()) {
    if (*ended) {
      thread.join();
      throw std::runtime_error(what + ": the server stopped before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace testing_support
