// Host-name lookups of the diagnostics over the platform's host objects.
#include "interception/ZPDNSLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/Host.h"

namespace zephra {

namespace {

// The host objects of lookups under way. A host reports nothing once released, so something
// must hold it until it answers; holding it here rather than in its own callback leaves no
// cycle behind when the answer never comes (the device shut down first).
class LookupsInFlight {
 public:
  void add(const std::shared_ptr<platform::Host>& host) {
    std::scoped_lock lock(mutex_);
    hosts_.insert(host);
  }
  void remove(const std::shared_ptr<platform::Host>& host) {
    std::shared_ptr<platform::Host> last;  // released outside the lock
    std::scoped_lock lock(mutex_);
    if (auto it = hosts_.find(host); it != hosts_.end()) {
      last = *it;
      hosts_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<platform::Host>> hosts_;
};

std::optional<std::string> firstIPv4Address(const std::optional<std::vector<platform::Data>>& addresses) {
  if (!addresses) return std::nullopt;
  for (const auto& address : *addresses) {
    if (address.size() < sizeof(sockaddr_in)) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, address.data(), sizeof sin);
    if (sin.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

void ZPDNSLookup::lookUpHostnameCompletionHandler(const std::string& hostname, CompletionHandler completionHandler) {
  if (hostname.empty()) {
    completionHandler(std::nullopt);
    return;
  }
  auto host = platform::Host::createWithName(hostname);
  if (!host) {
    completionHandler(std::nullopt);
    return;
  }
  auto& inFlight = platform::device::Device::current().service<LookupsInFlight>();
  std::weak_ptr<platform::RunLoop> loop = platform::RunLoop::current().weak_from_this();
  auto finish = [&inFlight, loop](const std::shared_ptr<platform::Host>& h) {
    h->setClient(nullptr);
    if (auto l = loop.lock()) h->unscheduleFromRunLoop(*l, platform::RunLoop::kDefaultMode);
    inFlight.remove(h);
  };

  host->setClient([completionHandler, finish](const std::shared_ptr<platform::Host>& h, platform::HostInfoType,
                                              const platform::StreamError& error) {
    completionHandler(error.domain != 0 ? std::nullopt : firstIPv4Address(h->addressing()));
    finish(h);
  });
  host->scheduleWithRunLoop(platform::RunLoop::current(), platform::RunLoop::kDefaultMode);
  inFlight.add(host);
  if (!host->startInfoResolution(platform::HostInfoAddresses, nullptr)) {
    finish(host);
    completionHandler(std::nullopt);
  }
}

}  // namespace zephra
