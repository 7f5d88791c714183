// Values attached to an object under a key, for objects the attaching code does not own
// (a pasteboard keeps its proxy this way). The object must be held by a std::shared_ptr.
//
// An association lives as long as its object: it is keyed by the object's ownership, not its
// address, so a new object at a reused address never sees an old value, and the values of a
// destroyed object are released by a later set (the table is swept as it grows). A value that holds its object strongly keeps
// the object alive, as a retained association does.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::runtime {

namespace detail {
void setAssociated(const std::weak_ptr<const void>& owner, std::string_view key, std::any value);
std::any getAssociated(const std::weak_ptr<const void>& owner, std::string_view key);
}  // namespace detail

// Attaches (or, with an empty std::any, removes) the value under the key.
template <class T>
void setAssociatedObject(const std::shared_ptr<T>& object, std::string_view key, std::any value) {
  detail::setAssociated(std::weak_ptr<const void>(std::shared_ptr<const void>(object)), key,
                        std::move(value));
}

// The value under the key as V, or null/empty when there is none or it is of another type.
template <class V, class T>
std::optional<V> getAssociatedObject(const std::shared_ptr<T>& object, std::string_view key) {
  std::any v =
      detail::getAssociated(std::weak_ptr<const void>(std::shared_ptr<const void>(object)), key);
  if (auto* p = std::any_cast<V>(&v)) return *p;
  return std::nullopt;
}

}  // namespace platform::runtime
