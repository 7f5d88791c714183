// The process-wide association table, keyed by object ownership.
#include "platform/runtime/AssociatedObject.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace platform::runtime::detail {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::weak_ptr<const void>, std::map<std::string, std::any, std::less<>>,
           std::owner_less<std::weak_ptr<const void>>>
      entries;
  size_t sweepAt = 16;  // the size at which dead objects' entries are next swept out
};

Table& table() {
  static auto* t = new Table();  // never destroyed: late destructors may still look values up
  return *t;
}

}  // namespace

void setAssociated(const std::weak_ptr<const void>& owner, std::string_view key, std::any value) {
  // Values of dead objects are moved out and released after the lock is let go, since a
  // value's destructor may itself touch associations.
  std::vector<std::any> released;
  {
    Table& t = table();
    std::scoped_lock g(t.mutex);
    if (t.entries.size() >= t.sweepAt) {
      for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (it->first.expired()) {
          for (auto& [k, v] : it->second) released.push_back(std::move(v));
          it = t.entries.erase(it);
        } else {
          ++it;
        }
      }
      t.sweepAt = std::max<size_t>(16, t.entries.size() * 2);
    }
    if (owner.expired()) return;
    auto& values = t.entries[owner];
    if (value.has_value()) {
      auto it = values.find(key);
      if (it != values.end()) {
        released.push_back(std::move(it->second));
        it->second = std::move(value);
      } else {
        values.emplace(std::string(key), std::move(value));
      }
    } else if (auto it = values.find(key); it != values.end()) {
      released.push_back(std::move(it->second));
      values.erase(it);
    }
  }
}

std::any getAssociated(const std::weak_ptr<const void>& owner, std::string_view key) {
  Table& t = table();
  std::scoped_lock g(t.mutex);
  auto it = t.entries.find(owner);
  if (it == t.entries.end() || it->first.expired()) return {};
  auto v = it->second.find(key);
  return v == it->second.end() ? std::any() : v->second;
}

}  // namespace platform::runtime::detail
