// Dispatch queues over run loops and a small thread pool.
#include "platform/foundation/Dispatch.h"

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace platform::dispatch {
namespace {

class GlobalQueue {
 public:
  static GlobalQueue& shared() {
    // Never destroyed: its threads live as long as the process.
    static GlobalQueue* q = new GlobalQueue(4);
    return *q;
  }

  void async(std::function<void()> fn) {
    {
      std::scoped_lock lock(mutex_);
      tasks_.push_back(std::move(fn));
      ++outstanding_;
    }
    cv_.notify_one();
  }

  bool waitIdle(double timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return outstanding_ == 0; });
  }

 private:
  explicit GlobalQueue(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
      fn = nullptr;
      std::scoped_lock lock(mutex_);
      if (--outstanding_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  long outstanding_ = 0;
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

void globalAsync(std::function<void()> fn) { GlobalQueue::shared().async(std::move(fn)); }

bool waitForGlobalIdle(double timeoutSeconds) { return GlobalQueue::shared().waitIdle(timeoutSeconds); }

void Semaphore::signal() {
  {
    std::scoped_lock lock(mutex_);
    ++value_;
  }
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
