// Dispatch queues: the main queue (the main run loop), the device's global queue on real threads,
// delayed main-queue blocks and a counting semaphore.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform::dispatch {

// Runs `fn` on the main thread, asynchronously, in the run loop's common modes.
void mainAsync(std::function<void()> fn);
// Runs `fn` on the main thread after `seconds` (follows the clock, virtual or real).
void mainAfter(double seconds, std::function<void()> fn);
// Runs `fn` on the main thread and waits for it; runs it at once on the main thread.
void mainSync(const std::function<void()>& fn);
// Runs `fn` on a thread of the current device's global queue; nothing, once that device was shut down.
void globalAsync(std::function<void()> fn);
// Tests: waits until the global queue has run everything queued so far (and what that
// queued in turn). Returns false when it is still busy after `timeoutSeconds` of real time.
bool waitForGlobalIdle(double timeoutSeconds = 10);

class Semaphore {
 public:
  explicit Semaphore(long value = 0) : value_(value) {}
  void signal();
  // Waits at most `timeoutSeconds` (real time; negative waits for ever); false on time-out.
  bool wait(double timeoutSeconds = -1);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long value_;
};

}  // namespace platform::dispatch
