// Condition objects over a mutex and a condition variable.
#include "platform/foundation/Condition.h"

#include <chrono>

#include "platform/foundation/Clock.h"

namespace platform {

void Condition::lock() { mutex_.lock(); }
void Condition::unlock() { mutex_.unlock(); }
bool Condition::tryLock() { return mutex_.try_lock(); }

void Condition::wait() { cv_.wait(mutex_); }

bool Condition::waitFor(double seconds) {
  if (!(seconds > 0)) return false;
  // Long enough to be "forever" without overflowing the clock's arithmetic.
  if (seconds > 1e9) seconds = 1e9;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return cv_.wait_for(mutex_, d) == std::cv_status::no_timeout;
}

bool Condition::waitUntilDate(double wallSeconds) {
  // The deadline is a wall time; wait for the real time that remains until it.
  return waitFor(wallSeconds - Clock::now());
}

void Condition::signal() { cv_.notify_one(); }
void Condition::broadcast() { cv_.notify_all(); }

std::string Condition::name() const {
  std::scoped_lock lock(nameMutex_);
  return name_;
}

void Condition::setName(std::string name) {
  std::scoped_lock lock(nameMutex_);
  name_ = std::move(name);
}

}  // namespace platform
