// Host-name resolution objects: resolve a name's addresses on a worker thread and report to a
// client callback on the run loop the object is scheduled on.
//
// Names resolve through the device's host table (HostTable.h), never through the system's
// resolver. Use: createWithName(), setClient(), scheduleWithRunLoop(), then
// startInfoResolution(HostInfoAddresses). The client is called once, on that run loop and in
// one of the scheduled modes, with an empty StreamError on success (addressing() then holds the
// addresses) or the error. A host that is not scheduled when the answer arrives keeps it until
// it is scheduled; one that was unscheduled, cancelled or released reports nothing. The client
// may unschedule the host, remove itself and drop the host from inside the callback.
//
// Without a client, startInfoResolution() resolves at once on the calling thread.
//
// The worker threads belong to the device (a DeviceService), so shutting the device down
// joins them; a resolution still under way then reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/Device.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/RunLoopSchedule.h"

namespace platform {

class RunLoop;
class RunLoopThread;

enum HostInfoType : int32_t {
  HostInfoAddresses = 0,
  HostInfoNames = 1,
  HostInfoReachability = 2,
};

// Error domains of a StreamError, as the platform numbers them.
inline constexpr long kStreamErrorDomainPOSIX = 1;
inline constexpr long kStreamErrorDomainNetDB = 12;

// An error as a (domain, code) pair; domain 0 means no error. A name that does not resolve
// gives kStreamErrorDomainNetDB with EAI_NONAME.
struct StreamError {
  long domain = 0;
  std::int32_t error = 0;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  using ClientCallback =
      std::function<void(const std::shared_ptr<Host>& host, HostInfoType type, const StreamError& error)>;

  // Null for an empty name.
  static std::shared_ptr<Host> createWithName(std::string_view name);

  const std::string& name() const { return name_; }
  // Replaces the client; nullptr removes it.
  void setClient(ClientCallback client);
  void scheduleWithRunLoop(RunLoop& loop, const std::string& mode);
  void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode);

  // Starts resolving the addresses (HostInfoAddresses is the only type resolved). With a
  // client the answer comes later on the scheduled run loop; without one, the resolution is
  // done when this returns and the result says whether it succeeded. False, with `error` set
  // when given, for another type, while a resolution is under way, or after the device shut
  // down.
  bool startInfoResolution(HostInfoType type, StreamError* error);
  // Stops a resolution under way; its answer is dropped.
  void cancelInfoResolution(HostInfoType type);

  // The resolved addresses, each a socket address of its family with port 0 (a sockaddr_in of
  // 16 bytes for IPv4, a sockaddr_in6 of 28 bytes for IPv6); nothing until a resolution has
  // succeeded.
  std::optional<std::vector<Data>> addressing() const;

  explicit Host(std::string name);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  struct Answer {
    std::optional<std::vector<Data>> addresses;
    StreamError error;
  };
  static Answer resolve(device::Device& device, const std::string& name);
  void finish(std::uint64_t generation, Answer answer);
  void postReportLocked();
  void report(const std::shared_ptr<RunLoop>& loop);

  const std::string name_;
  mutable std::mutex mutex_;
  ClientCallback client_;
  RunLoopSchedule schedule_;
  std::optional<std::vector<Data>> addresses_;
  StreamError answerError_;
  bool resolving_ = false;
  bool answerPending_ = false;  // an answer that the client has not been told yet
  std::uint64_t generation_ = 0;  // tells a cancelled resolution's late answer apart
};

// The device's resolver thread: runs the resolutions that Host objects start.
class HostResolver : public device::DeviceService {
 public:
  explicit HostResolver(device::Device& device);
  ~HostResolver() override;

  // Runs `work` with this device on the resolver thread. False after shutdown.
  bool submit(std::function<void(device::Device&)> work);
  void shutdown() override;

 private:
  device::Device& device_;
  std::mutex mutex_;
  std::unique_ptr<RunLoopThread> thread_;  // started by the first resolution
  bool stopped_ = false;
};

}  // namespace platform
