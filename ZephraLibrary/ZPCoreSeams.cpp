// The core's hooks: one process-wide set, replaced under a lock.
#include "ZPCoreSeams.h"

namespace zephra {

namespace {
std::mutex& seamsMutex() {
  static std::mutex m;
  return m;
}
ZPCoreSeams& seamsStorage() {
  static ZPCoreSeams s;
  return s;
}
}  // namespace

ZPCoreSeams ZPCoreSeams::current() {
  std::scoped_lock lock(seamsMutex());
  return seamsStorage();
}

void ZPCoreSeams::update(const std::function<void(ZPCoreSeams&)>& edit) {
  std::scoped_lock lock(seamsMutex());
  edit(seamsStorage());
}

void ZPCoreSeams::install(ZPCoreSeams seams) {
  std::scoped_lock lock(seamsMutex());
  seamsStorage() = std::move(seams);
}

void ZPCoreSeams::reset() { install(ZPCoreSeams{}); }

}  // namespace zephra
