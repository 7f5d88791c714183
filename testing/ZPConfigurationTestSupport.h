// Test support for the configuration store and the policy classes: a recording host delegate,
// hooks that stand in for the facade and the core, and envelope builders. Header-only, so the
// core and the policy-class test programs both use it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "ZPAppConfigurations.h"
#include "ZPConfigurationHooks.h"
#include "ZPKeymaster.h"
#include "platform/foundation/PropertyList.h"
#include "testing/device/DeviceFixture.h"

namespace zephra::testsupport {

// Records every callback as a line ("print 0", "auth 2 <message>", ...).
class RecordingDelegate : public ZPPolicyDelegate {
 public:
  // These are the selectors the delegate claims to answer, one for each of the seven callbacks
  // below. A test can erase one to play a host that lacks that method. The callbacks themselves
  // don't consult this set, so a call made without asking first is still recorded.
  std::set<std::string> answers = {
      std::string(kSelAuthStateChanged),      std::string(kSelManagedPolicyChanged),
      std::string(kSelConfigChanged),         std::string(kSelOpenInPolicyChanged),
      std::string(kSelPasteboardPolicyChanged), std::string(kSelPrintPolicyChanged),
      std::string(kSelSecureFileIOPolicyChanged)};
  std::vector<std::string> calls;
  // Filled only by the open-in callback, so the nth entry belongs to the nth "openin" line in
  // calls, not to the nth line overall.
  std::vector<std::set<std::string>> whitelists;

  bool respondsToSelector(std::string_view selector) const override { return answers.count(std::string(selector)) > 0; }
  void zephraAuthStateChangedToWithMessage(ZPAuthState s, const std::string& m) override {
    // An empty message leaves a trailing space: state 2 with no message is recorded as "auth 2 ".
    calls.push_back("auth " + std::to_string(s) + " " + m);
  }
  void zephraManagedPolicyChangedTo(ZPManagedPolicy p) override { calls.push_back("managed " + std::to_string(p)); }
  void zephraConfigChangedTo(const platform::PropertyList::Dictionary& c) override {
    // Only the number of top-level entries is kept, so two different configurations of equal size
    // give the same line.
    calls.push_back("config " + std::to_string(c.size()));
  }
  void zephraOpenInPolicyChangedToWhitelist(ZPOpenInPolicy p, const std::set<std::string>& w) override {
    calls.push_back("openin " + std::to_string(p));
    whitelists.push_back(w);
  }
  void zephraPasteboardPolicyChangedTo(ZPPasteboardPolicy p) override { calls.push_back("pasteboard " + std::to_string(p)); }
  void zephraPrintPolicyChangedTo(ZPPrintPolicy p) override { calls.push_back("print " + std::to_string(p)); }
  void zephraSecureFileIOPolicyChangedTo(ZPSecureFileIOPolicy p) override {
    calls.push_back("securefileio " + std::to_string(p));
  }
};

// A fresh device, a recording delegate, and hooks that count the core's reactions and hand
// the policy classes the store under test.
class ConfigurationTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A store made now (as at launch) with the fixture's key master.
  std::shared_ptr<ZPAppConfigurations> makeStore();
  // Hands the key master a first-unlock key (the check-in answer's fk).
  void giveFirstUnlockKey();

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<ZPKeymaster> keymaster_;
  // Null until makeStore runs. The coreConfigurations hook reads this member at each call, so it
  // hands out whichever store is current.
  std::shared_ptr<ZPAppConfigurations> store_;
  std::vector<ZPAuthState> authReactions_;
  int passcodeReactions_ = 0;
  int stackHandOvers_ = 0;
};

// Envelopes and deliveries.
inline void ConfigurationTest::SetUp() {
  DeviceTest::SetUp();
  keymaster_ = ZPKeymaster::makeIsolatedInstance();
  ZPLog::setLogLevel(ZPLOG_DEBUG);
  ZPConfigurationHooks hooks;
  // The hook holds the delegate weakly, so a test that drops delegate_ makes currentDelegate
  // return null, as when a host's delegate has gone away.
  std::weak_ptr<RecordingDelegate> weakDelegate = delegate_;
  hooks.currentDelegate = [weakDelegate]() -> std::shared_ptr<ZPPolicyDelegate> { return weakDelegate.lock(); };
  hooks.coreConfigurations = [this] { return store_; };
  hooks.authConfigChangedTo = [this](const std::shared_ptr<ZPAuthConfig>& c) { authReactions_.push_back(c->authState()); };
  hooks.passcodeConfigChangedTo = [this](const std::shared_ptr<ZPPasscodeConfig>&) { ++passcodeReactions_; };
  hooks.alternativeStackSetupPolicy = [this](const std::shared_ptr<const PBZPTunnelingPolicy>&) { ++stackHandOvers_; };
  // The hooks are in force before a test calls makeStore. No store is made here, so a test can
  // first prepare the device or the key master.
  ZPConfigurationHooks::install(std::move(hooks));
}

// The hooks go first because their lambdas capture this fixture and read store_. The store is then
// released before the device fixture is taken down.
inline void ConfigurationTest::TearDown() {
  ZPConfigurationHooks::reset();
  store_.reset();
  DeviceTest::TearDown();
}

inline std::shared_ptr<ZPAppConfigurations> ConfigurationTest::makeStore() {
  // The new store is built before the old one is replaced, so a hook call during create still sees
  // the previous store, or null the first time. Calling this again acts as a relaunch with the
  // same key master.
  store_ = ZPAppConfigurations::create(keymaster_);
  return store_;
}

inline void ConfigurationTest::giveFirstUnlockKey() {
  platform::Data fk(32, 0x5A);
  keymaster_->receiveFK(fk);
}

// The typeId fills the envelope's type field and also selects the extension that carries the
// policy, so the policy's message class must be the one registered under that number.
inline std::shared_ptr<const PBZPConfiguration> envelope(int32_t typeId, const std::string& uuid, PBZPConfigurationState state,
                                                  std::shared_ptr<const GeneratedMessage> policy = nullptr) {
  auto b = PBZPConfiguration::builder();
  b->setTypeId(typeId).setUuid(uuid).setState(state);
  if (policy) {
    const ExtensionField* field = ZephraRoot::extensionRegistry().getExtension(PBZPConfiguration::classTable(), typeId);
    // When the registry has no extension for typeId, the policy is dropped silently and the
    // envelope is still built with its type, uuid and state.
    if (field) b->setExtension(*field, policy);
  }
  return b->build();
}

inline std::shared_ptr<const PBZPDocumentInteractionPolicy> openIn(int32_t type, std::vector<std::string> whitelist = {}) {
  auto b = PBZPDocumentInteractionPolicy::builder();
  b->setPolicyType(PBZPDocumentInteractionPolicyType(type));
  for (auto& w : whitelist) b->addWhitelistAppIdentifiers(w);
  return b->build();
}

inline std::shared_ptr<const PBZPAuthPolicy> auth(int32_t type, const std::string& message = "") {
  // The message is set even when it is the default empty string, rather than the field being left
  // out.
  return PBZPAuthPolicy::builder()->setPolicyType(PBZPAuthPolicyType(type)).setAuthMessage(message).build();
}

inline std::shared_ptr<const PBZPPasscodePolicy> passcode(int32_t timeout, bool withActivityRecord = true) {
  auto b = PBZPPasscodePolicy::builder();
  b->setRequired(PBZPPasscodeRequired).setInactivityTimeoutSecs(timeout);
  // The pasteboard name and its 16-byte key are set together or not at all.
  if (withActivityRecord) b->setActivityPasteboardName("activity").setActivityPasteboardKey(platform::Data(16, 7));
  return b->build();
}

inline std::shared_ptr<const PBZPAgentCapabilitiesPolicy> capabilities(int32_t bits) {
  return PBZPAgentCapabilitiesPolicy::builder()->setCapabilities(bits).build();
}

inline platform::Data delivery(const std::vector<std::shared_ptr<const PBZPConfiguration>>& envelopes) {
  platform::PropertyList::Dictionary dict;
  int i = 0;
  // Keys come from the position, not the uuid, so envelopes with equal uuids stay separate
  // entries. Counting from 10 gives "entry10", "entry11" and so on, whose text order matches the
  // vector's order for up to 90 envelopes. An empty vector yields a serialized empty dictionary.
  for (const auto& e : envelopes) dict.emplace("entry" + std::to_string(10 + i++), e->data());
  return *platform::PropertyListSerialization::dataWithPropertyList(platform::PropertyList(std::move(dict)),
                                                                    platform::PropertyListBinaryFormat_v1_0);
}

}  // namespace zephra::testsupport
