// A condition with its own lock, as the platform's condition objects: lock, wait for a
// signal (with or without a deadline), signal one or all waiters.
//
// wait() and the timed waits must be called with the lock held; they return with it held.
// As with any condition, a wake-up may be spurious: re-check the predicate in a loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace platform {

class Condition {
 public:
  Condition() = default;
  explicit Condition(std::string name) : name_(std::move(name)) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void lock();
  void unlock();
  bool tryLock();
  void wait();
  // Waits until the wall time (seconds since 1970, from platform::Clock); false when the
  // time passed without a signal.
  bool waitUntilDate(double wallSeconds);
  // Waits at most this many seconds; false on time-out.
  bool waitFor(double seconds);
  void signal();
  void broadcast();

  std::string name() const;
  void setName(std::string name);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  mutable std::mutex nameMutex_;
  std::string name_;
};

}  // namespace platform
