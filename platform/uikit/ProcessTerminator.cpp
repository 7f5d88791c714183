// Ends the app's process (or, in tests, records that it was asked to).
#include "platform/uikit/ProcessTerminator.h"

#include <cstdio>
#include <cstdlib>

#include "platform/device/Device.h"

namespace platform {

// Counts a request to end the process, then either runs the action a test installed or flushes the
// streams and exits. Count, last status and action belong to one object per device and share its
// mutex, so the query methods see both values of a request updated together.
void ProcessTerminator::terminate(int status) {
  auto& self = device::Device::current().service<ProcessTerminator>();
  std::function<void(int)> action;
  {
    std::scoped_lock lock(self.mutex_);
    ++self.count_;
    self.lastStatus_ = status;
    action = self.action_;
  }
  // Runs on a copy with the lock released, since an action that asks for terminationCount() would
  // otherwise lock the same non-recursive mutex again.
  if (action) {
    action(status);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void ProcessTerminator::setActionForTesting(std::function<void(int)> action) {
  auto& self = device::Device::current().service<ProcessTerminator>();
  std::scoped_lock lock(self.mutex_);
  self.action_ = std::move(action);
}

int ProcessTerminator::terminationCount() {
  auto& self = device::Device::current().service<ProcessTerminator>();
  std::scoped_lock lock(self.mutex_);
  return self.count_;
}

int ProcessTerminator::lastStatus() {
  auto& self = device::Device::current().service<ProcessTerminator>();
  std::scoped_lock lock(self.mutex_);
  return self.lastStatus_;
}

}  // namespace platform
