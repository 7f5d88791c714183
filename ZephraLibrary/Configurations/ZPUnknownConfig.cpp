// The holder of configurations of unknown type ids.
#include "ZPUnknownConfig.h"

namespace zephra {

// Keeps one shared message behind a mutex, so each getter sees either the old pointer or the new
// one; the type id is -1 until a message is set.
int32_t ZPUnknownConfig::typeID() const {
  std::lock_guard<std::mutex> g(mutex_);
  return configurationPB_ ? configurationPB_->typeId() : -1;
}

std::shared_ptr<const PBZPConfiguration> ZPUnknownConfig::configurationPB() const {
  std::lock_guard<std::mutex> g(mutex_);
  return configurationPB_;
}

void ZPUnknownConfig::setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) {
  std::lock_guard<std::mutex> g(mutex_);
  configurationPB_ = pb;
}

}  // namespace zephra
