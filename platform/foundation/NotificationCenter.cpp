// The notification centre. Posting copies the observer list under the lock and calls the
// observers outside it, so a callback may add or remove observers (or post) freely.
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationObserverToken NotificationCenter::addObserverForName(std::optional<std::string> name, const void* object,
                                                                 std::function<void(const Notification&)> fn) {
  auto obs = std::make_shared<Observer>();
  obs->name = std::move(name);
  obs->object = object;
  obs->fn = std::move(fn);
  std::scoped_lock lock(mutex_);
  obs->id = nextId_++;
  observers_.push_back(obs);
  return NotificationObserverToken{obs->id};
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
  if (!token) return;
  std::scoped_lock lock(mutex_);
  auto it = std::find_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o->id == token.id; });
  if (it == observers_.end()) return;
  (*it)->removed = true;
  observers_.erase(it);
}

void NotificationCenter::postNotification(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::scoped_lock lock(mutex_);
    for (const auto& o : observers_) {
      if (o->name && *o->name != notification.name) continue;
      if (o->object != nullptr && o->object != notification.object.get()) continue;
      targets.push_back(o);
    }
  }
  for (const auto& o : targets) {
    // Removed by an earlier observer of this same post, or by another thread.
    if (o->removed.load()) continue;
    if (o->fn) o->fn(notification);
  }
}

void NotificationCenter::postNotificationName(const std::string& name, std::shared_ptr<void> object,
                                              NotificationUserInfo userInfo) {
  postNotification(Notification{name, std::move(object), std::move(userInfo)});
}

std::size_t NotificationCenter::observerCount() const {
  std::scoped_lock lock(mutex_);
  return observers_.size();
}

}  // namespace platform
