// The process-wide handler of the fault points.
#include "platform/foundation/FaultPoint.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace platform::faultpoint {

namespace {

std::atomic<bool> gArmed{false};

std::mutex& handlerLock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Handler>& handler() {
  static std::shared_ptr<const Handler> h;
  return h;
}

}  // namespace

void setHandlerForTesting(Handler h) {
  std::lock_guard<std::mutex> g(handlerLock());
  handler() = h ? std::make_shared<const Handler>(std::move(h)) : nullptr;
  gArmed.store(handler() != nullptr, std::memory_order_relaxed);
}

bool fails(std::string_view point) {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard<std::mutex> g(handlerLock());
    h = handler();
  }
  // Called outside the lock: a handler may end the process or take its time.
  if (!h || !(*h)(point)) return false;
  errno = EIO;
  return true;
}

}  // namespace platform::faultpoint
