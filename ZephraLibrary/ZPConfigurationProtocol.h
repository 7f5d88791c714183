// What every policy class offers the configuration store: its type id, whether a new
// configuration looks the same to the host as the stored one, the host callback, the
// library's own reaction, and the envelope it wraps.
//
// Policy objects are shared between the main thread (imports, state changes) and the
// URL-loading and pasteboard threads (reads), so each keeps what it holds behind its own lock
// and hands out shared, immutable values: a reader gets either the values from before a
// change or those after it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZPLog.h"
#include "schema/Zephra.pb.h"

namespace zephra {

// Building the envelopes that the store and the policy classes make.
namespace envelopes {

inline std::shared_ptr<const PBZPConfiguration> make(int32_t typeId, const std::string& uuid,
                                                     PBZPConfigurationState state, const ExtensionField* field = nullptr,
                                                     std::shared_ptr<const GeneratedMessage> policy = nullptr) {
  auto b = PBZPConfiguration::builder();
  b->setTypeId(typeId).setUuid(uuid).setState(state);
  if (field && policy) b->setExtension(*field, std::move(policy));
  return b->build();
}

inline std::shared_ptr<const PBZPConfiguration> make(int32_t typeId, const std::string& uuid,
                                                     PBZPConfigurationState state, const ExtensionField& field,
                                                     std::shared_ptr<const GeneratedMessage> policy) {
  return make(typeId, uuid, state, &field, std::move(policy));
}

// A copy of the envelope with the policy replaced (and the UUID, when given).
inline std::shared_ptr<const PBZPConfiguration> withPolicy(const PBZPConfiguration& pb, const ExtensionField& field,
                                                           std::shared_ptr<const GeneratedMessage> policy,
                                                           const std::optional<std::string>& uuid) {
  auto b = PBZPConfiguration::builderWithPrototype(pb);
  if (uuid) b->setUuid(*uuid);
  b->clearExtension(field).setExtension(field, std::move(policy));
  return b->build();
}

// A copy of the envelope with the state and state message replaced (none clears the message).
inline std::shared_ptr<const PBZPConfiguration> withState(const PBZPConfiguration& pb, PBZPConfigurationState state,
                                                          const std::optional<std::string>& message) {
  auto b = PBZPConfiguration::builderWithPrototype(pb);
  b->setState(state);
  if (message) {
    b->setStateMessage(*message);
  } else {
    b->clearStateMessage();
  }
  return b->build();
}

}  // namespace envelopes

class ZPConfigurationProtocol : public std::enable_shared_from_this<ZPConfigurationProtocol> {
 public:
  virtual ~ZPConfigurationProtocol() = default;

  virtual int32_t typeID() const = 0;
  // False for null and for an object of another type id.
  virtual bool isExternallyEquivalentTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const = 0;
  // Tells the host (asynchronously on the main queue), or marks the configuration
  // unsupported when the host's delegate does not take this policy.
  virtual void notifyApp() = 0;
  // The library's own reaction to this policy.
  virtual void notifyInternally() = 0;
  virtual std::shared_ptr<const PBZPConfiguration> configurationPB() const = 0;
  virtual void setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) = 0;

  // The class-side extension field, reached through an instance (null for an unknown type).
  // Each class also has the static operations classTypeID(), extensionField() and
  // defaultExtension().
  virtual const ExtensionField* extensionFieldOfClass() const = 0;
};

// The part of the pattern that every typed policy class shares: the envelope check, the
// envelope and its policy kept together, and the class-side type id and extension field.
template <class Policy>
class ZPPolicyConfig : public ZPConfigurationProtocol {
 public:
  using PolicyType = Policy;

  static int32_t classTypeID() { return Policy::extension().fieldNumber(); }
  static const TypedExtensionField<Policy>& extensionField() { return Policy::extension(); }

  int32_t typeID() const override { return classTypeID(); }
  const ExtensionField* extensionFieldOfClass() const override { return &Policy::extension(); }

  std::shared_ptr<const PBZPConfiguration> configurationPB() const override {
    std::lock_guard<std::mutex> g(mutex_);
    return configurationPB_;
  }

  void setConfigurationPB(const std::shared_ptr<const PBZPConfiguration>& pb) override {
    if (!pb || !pb->hasExtension(Policy::extension())) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Set incorrect extension type in %s", sourceFile());
      return;
    }
    std::shared_ptr<const Policy> policy = pb->getExtension(Policy::extension());
    willKeep(pb, policy);
    std::lock_guard<std::mutex> g(mutex_);
    configurationPB_ = pb;
    policy_ = policy;
    didKeepLocked();
  }

 protected:
  // The policy message taken from the envelope (null before the first envelope).
  std::shared_ptr<const Policy> policy() const {
    std::lock_guard<std::mutex> g(mutex_);
    return policy_;
  }
  // The source file named in this class's internal-error lines.
  virtual const char* sourceFile() const = 0;
  // Hooks for what a class derives from its policy: willKeep runs before the new envelope is
  // published (outside the lock; it may log), didKeepLocked with the lock held.
  virtual void willKeep(const std::shared_ptr<const PBZPConfiguration>& pb,
                        const std::shared_ptr<const Policy>& policy) {}
  virtual void didKeepLocked() {}
  // The comparison guard of every class: null gives false, another type id logs and gives false.
  bool comparableTo(const std::shared_ptr<ZPConfigurationProtocol>& other) const {
    if (!other) return false;
    if (other->typeID() != typeID()) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Internal error: Compared to incorrect configuration type in %s",
                                sourceFile());
      return false;
    }
    return true;
  }

  mutable std::mutex mutex_;

 private:
  std::shared_ptr<const PBZPConfiguration> configurationPB_;
  std::shared_ptr<const Policy> policy_;
};

}  // namespace zephra
