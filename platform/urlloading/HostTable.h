// The device's host table: the names that resolve on the simulated device, and where a
// (name, port) really listens.
//
// It stands in for DNS. The transport resolves every host name here, never through the
// system resolver, and connects to what endpointForName() says; test peers bind 127.0.0.1 on
// an ephemeral port and map (their name, the port their URLs use) to it, so no test reaches
// real DNS or binds a well-known port such as 443. A name the table does not know does not
// resolve (the transport reports that as "cannot find host").
//
// Names are compared without letter case and without a trailing dot. An address literal
// ("127.0.0.1", "::1" or "[::1]") resolves to itself. "localhost" resolves to 127.0.0.1 and
// ::1 until it is removed. Each device has its own table; every operation is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"

namespace platform {

struct HostAddress {
  int family = 0;    // AF_INET or AF_INET6
  std::string text;  // "127.0.0.1", "::1"

  // An IPv4 or IPv6 address written as text (IPv6 with or without brackets); nothing for
  // anything else.
  static std::optional<HostAddress> fromString(std::string_view text);
  // The address as a socket address of its family with `port`: a sockaddr_in (16 bytes) or a
  // sockaddr_in6 (28 bytes).
  Data socketAddress(std::uint16_t port = 0) const;

  bool operator==(const HostAddress& o) const { return family == o.family && text == o.text; }
};

struct HostEndpoint {
  std::string address;  // an address literal
  std::uint16_t port = 0;

  bool operator==(const HostEndpoint& o) const { return address == o.address && port == o.port; }
};

class HostTable {
 public:
  static constexpr const char* kLoopbackAddress = "127.0.0.1";

  // The current device's table.
  static HostTable& forCurrentDevice();

  HostTable();

  // Adds an address to a name; a name's addresses keep the order they were added in. False
  // for an empty name or text that is not an address.
  bool addAddress(std::string_view name, std::string_view address);
  // Forgets a name: its addresses and its port mappings.
  void removeName(std::string_view name);
  // Connections to (name, port) go to 127.0.0.1:loopbackPort. A name without addresses of its
  // own also resolves to 127.0.0.1 from then on. False for an empty name or an address literal.
  bool mapPort(std::string_view name, std::uint16_t port, std::uint16_t loopbackPort);
  void unmapPort(std::string_view name, std::uint16_t port);

  // The name's addresses, in order; nothing for a name the table does not know.
  std::optional<std::vector<HostAddress>> addressesForName(std::string_view name) const;
  // Where a connection to (name, port) goes: the mapped loopback port, or else the name's
  // first address with the port itself; nothing for a name that does not resolve.
  std::optional<HostEndpoint> endpointForName(std::string_view name, std::uint16_t port) const;

 private:
  struct Entry {
    std::vector<HostAddress> addresses;
    std::map<std::uint16_t, std::uint16_t> ports;
  };
  static std::string normalized(std::string_view name);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace platform
