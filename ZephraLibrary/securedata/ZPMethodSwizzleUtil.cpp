// The exchange record, held whole and swapped whole so that a reader on another thread always
// sees either the old or the new record.
#include "ZPMethodSwizzleUtil.h"

#include <memory>
#include <mutex>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Format.h"

namespace zephra {
namespace {

using Record = platform::PropertyList::Dictionary;

// Maps a class name and selector to an alternative method name through a nested dictionary held
// behind one mutex. setSwizzledMethods replaces the shared pointer under the lock; lookups copy it
// under the lock and then read their snapshot unlocked. A lookup falls back to the given selector
// when the record has no usable entry.
std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Record>& recordSlot() {
  static std::shared_ptr<const Record> record;
  return record;
}

std::shared_ptr<const Record> currentRecord() {
  std::scoped_lock lock(recordMutex());
  return recordSlot();
}

}  // namespace

void ZPMethodSwizzleUtil::setSwizzledMethods(std::optional<Record> methods) {
  std::shared_ptr<const Record> next = methods ? std::make_shared<const Record>(std::move(*methods)) : nullptr;
  std::scoped_lock lock(recordMutex());
  // next now holds the old record and, being declared before the lock, is destroyed after it, so a
  // large dictionary is not freed with the mutex held.
  recordSlot().swap(next);
}

std::optional<Record> ZPMethodSwizzleUtil::swizzledMethods() {
  auto record = currentRecord();
  if (!record) return std::nullopt;
  return *record;
}

std::string ZPMethodSwizzleUtil::getAlternativeMethodMethod(const platform::runtime::Class& cls,
                                                            std::string_view selector) {
  const std::string original(selector);
  auto record = currentRecord();
  if (!record) return original;
  auto entry = record->find(cls.name());
  if (entry == record->end() || !entry->second.isDictionary()) return original;
  const auto& methods = *entry->second.asDictionary();
  auto alternative = methods.find(selector);
  if (alternative == methods.end() || !alternative->second.isString()) return original;
  const std::string& name = *alternative->second.asString();
  // The metaclass check finds class methods, the second one instance methods; a recorded name that
  // neither has throws instead of falling back.
  if (cls.metaclass()->respondsToSelector(name) || cls.respondsToSelector(name)) return name;
  throw platform::Exception("Logic error",
                            platform::format("Swizzled method %@ not defined in class %@", name, cls.name()));
}

}  // namespace zephra
