// The host table.
#include "platform/urlloading/HostTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/device/Device.h"

namespace platform {

std::optional<HostAddress> HostAddress::fromString(std::string_view text) {
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The size is tested first because
  // front() and back() need text that is not empty.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return HostAddress{AF_INET, out};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes
    // "::1", so operator== and the duplicate check in addAddress() can compare text.
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return HostAddress{AF_INET6, out};
  }
  return std::nullopt;
}

Data HostAddress::socketAddress(std::uint16_t port) const {
  if (family == AF_INET) {
    // Zeroing the whole structure also clears its padding, so equal addresses and ports give equal
    // bytes.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &sa.sin_addr);
    Data d(sizeof sa);
    std::memcpy(d.data(), &sa, sizeof sa);
    return d;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text.c_str(), &sa.sin6_addr);
  Data d(sizeof sa);
  std::memcpy(d.data(), &sa, sizeof sa);
  return d;
}

HostTable& HostTable::forCurrentDevice() { return device::Device::current().service<HostTable>(); }

HostTable::HostTable() {
  addAddress("localhost", "127.0.0.1");
  addAddress("localhost", "::1");
}

std::string HostTable::normalized(std::string_view name) {
  // One dot is dropped: "ORIGIN.Test." becomes "origin.test", and "." becomes empty, which
  // addAddress() and mapPort() refuse. Only ASCII letters are folded, whatever the locale.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool HostTable::addAddress(std::string_view name, std::string_view address) {
  std::string key = normalized(name);
  auto parsed = HostAddress::fromString(address);
  // This comes before entries_[key], which would create an entry even for a refused address.
  if (key.empty() || !parsed) return false;
  std::scoped_lock lock(mutex_);
  auto& list = entries_[key].addresses;
  // A duplicate keeps its first place in the order and still counts as success.
  if (std::find(list.begin(), list.end(), *parsed) == list.end()) list.push_back(*parsed);
  return true;
}

void HostTable::removeName(std::string_view name) {
  std::scoped_lock lock(mutex_);
  entries_.erase(normalized(name));
}

bool HostTable::mapPort(std::string_view name, std::uint16_t port, std::uint16_t loopbackPort) {
  std::string key = normalized(name);
  // endpointForName() looks at mappings before literals, so a mapped literal would no longer stand
  // for itself.
  if (key.empty() || HostAddress::fromString(key)) return false;
  std::scoped_lock lock(mutex_);
  entries_[key].ports[port] = loopbackPort;
  return true;
}

void HostTable::unmapPort(std::string_view name, std::uint16_t port) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(normalized(name));
  // The entry stays when its last mapping goes; with no addresses either, it resolves like an
  // unknown name.
  if (it != entries_.end()) it->second.ports.erase(port);
}

std::optional<std::vector<HostAddress>> HostTable::addressesForName(std::string_view name) const {
  std::string key = normalized(name);
  // Literals are answered before the table is read, so an entry under the same text cannot change
  // them.
  if (auto literal = HostAddress::fromString(key)) return std::vector<HostAddress>{*literal};
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (!it->second.addresses.empty()) return it->second.addresses;
  if (!it->second.ports.empty()) return std::vector<HostAddress>{HostAddress{AF_INET, kLoopbackAddress}};
  return std::nullopt;
}

std::optional<HostEndpoint> HostTable::endpointForName(std::string_view name, std::uint16_t port) const {
  {
    // The block releases the lock before addressesForName() takes it again; holding it across that
    // call would deadlock.
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(normalized(name));
    if (it != entries_.end()) {
      auto mapped = it->second.ports.find(port);
      if (mapped != it->second.ports.end()) return HostEndpoint{kLoopbackAddress, mapped->second};
    }
  }
  auto addresses = addressesForName(name);
  if (!addresses || addresses->empty()) return std::nullopt;
  return HostEndpoint{addresses->front().text, port};
}

}  // namespace platform
