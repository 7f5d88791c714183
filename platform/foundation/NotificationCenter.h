// The notification centre: named notifications posted to observers, synchronously on the
// posting thread.
//
// Observers may be added and removed from any thread and from inside a callback. An
// observer removed before or during a post that has not reached it yet is not called.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using NotificationUserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  // The sender; observers that filter on an object compare its address.
  std::shared_ptr<void> object;
  NotificationUserInfo userInfo;
};

// Returned by addObserverForName; hand it to removeObserver. A default token is no observer.
struct NotificationObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const NotificationObserverToken&) const = default;
};

class NotificationCenter {
 public:
  // One per process.
  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // name: nothing observes every name; object: null observes every sender.
  NotificationObserverToken addObserverForName(std::optional<std::string> name, const void* object,
                                               std::function<void(const Notification&)> fn);
  void removeObserver(NotificationObserverToken token);

  void postNotification(const Notification& notification);
  void postNotificationName(const std::string& name, std::shared_ptr<void> object = nullptr,
                            NotificationUserInfo userInfo = {});

  std::size_t observerCount() const;

 private:
  struct Observer {
    uint64_t id;
    std::optional<std::string> name;
    const void* object;
    std::function<void(const Notification&)> fn;
    std::atomic<bool> removed{false};
  };
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
  uint64_t nextId_ = 1;
};

}  // namespace platform
