// Ends the app's process. Library code that must end the app (the user refused a critical
// switch to the management client, say) calls terminate(); tests replace the action so that
// the process survives and the request can be checked.
#pragma once

#include <functional>
#include <mutex>

namespace platform {

class ProcessTerminator {
 public:
  // Ends the process with a normal exit and `status`, after flushing standard output and
  // error, unless a test installed another action for the current device.
  static void terminate(int status = 0);

  // Tests: replaces the action for the current device (a fresh device has the real one).
  static void setActionForTesting(std::function<void(int)> action);
  // How often terminate() was called on the current device, and the last status.
  static int terminationCount();
  static int lastStatus();

  ProcessTerminator() = default;

 private:
  std::mutex mutex_;
  std::function<void(int)> action_;
  int count_ = 0;
  int lastStatus_ = 0;
};

}  // namespace platform
