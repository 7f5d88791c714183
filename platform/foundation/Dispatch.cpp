// Dispatch queues over run loops and a small thread pool.
#include "platform/foundation/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"

namespace platform::dispatch {
namespace {

// The device's global queue: a few threads, started on first use. Shutting the device down
// lets the threads finish what is queued (and what that queues in turn), then joins them;
// work handed to a queue after its device was shut down is not run, as nothing runs in a
// process that has ended.
class GlobalQueue : public device::DeviceService {
 public:
  static constexpr int kThreads = 4;

  static GlobalQueue& current() { return device::Device::current().service<GlobalQueue>(); }

  ~GlobalQueue() override { shutdown(); }

  void async(std::function<void()> fn) {
    {
      std::scoped_lock lock(mutex_);
      if (stopping_ && alive_ == 0) return;
      if (!stopping_ && threads_.empty()) {
        alive_ = kThreads;
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
      }
      tasks_.push_back(std::move(fn));
      ++outstanding_;
    }
    cv_.notify_one();
  }

  bool waitIdle(double timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return outstanding_ == 0; });
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    // A task that shuts its own device down cannot wait for the queue it runs on: the threads
    // end by themselves once the work is done.
    const bool onOwnThread = std::any_of(threads.begin(), threads.end(),
                                         [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    for (auto& t : threads) {
      if (onOwnThread) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty() || (stopping_ && outstanding_ == 0); });
        if (tasks_.empty()) {
          --alive_;
          return;
        }
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
      fn = nullptr;
      bool lastOne = false;
      {
        std::scoped_lock lock(mutex_);
        lastOne = --outstanding_ == 0;
      }
      if (lastOne) {
        idle_.notify_all();
        // Threads that wait for the queue to empty before they end.
        cv_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  long outstanding_ = 0;
  bool stopping_ = false;
  int alive_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

void mainAsync(std::function<void()> fn) { RunLoop::main().perform(std::move(fn), RunLoop::kCommonModes); }

void mainAfter(double seconds, std::function<void()> fn) {
  RunLoop::main().addTimer(Timer::timer(seconds, false, std::move(fn)), RunLoop::kCommonModes);
}

void mainSync(const std::function<void()>& fn) {
  if (RunLoop::isMainThread()) {
    fn();
    return;
  }
  Semaphore done;
  mainAsync([&] {
    fn();
    done.signal();
  });
  done.wait();
}

void globalAsync(std::function<void()> fn) { GlobalQueue::current().async(std::move(fn)); }

bool waitForGlobalIdle(double timeoutSeconds) { return GlobalQueue::current().waitIdle(timeoutSeconds); }

void Semaphore::signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore at once (a
  // semaphore on the waiter's stack, as mainSync's), and must not do so while it is notified.
  std::scoped_lock lock(mutex_);
  ++value_;
  cv_.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
  std::unique_lock lock(mutex_);
  if (timeoutSeconds < 0) {
    cv_.wait(lock, [&] { return value_ > 0; });
  } else if (!cv_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return value_ > 0; })) {
    return false;
  }
  --value_;
  return true;
}

}  // namespace platform::dispatch
