// The policy reads behind the facade, the host's acknowledgements and the first-unlock move of
// the last-check-in-attempt record: the readiness guard, what the getters answer once
// configurations arrived, and how each acknowledgement lands on its stored configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPTunnelingConfig.h"
#include "NSData+Keychain.h"
#include "ZPAppConfigurations.h"
#include "ZPCoreSeams.h"
#include "ZPKeymaster.h"
#include "Zephra_impl.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "schema/Zephra.pb.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::SystemLog;

// Claims to implement every selector while its callbacks do nothing, so no library step is skipped
// for lack of a host method and no test depends on what the host did.
class PolicyHost : public ZephraDelegate {
 public:
  bool respondsToSelector(std::string_view) const override { return true; }
  void zephraIsReady(const std::shared_ptr<Zephra>&) override {}
  void zephraAuthStateChangedToWithMessage(const std::shared_ptr<Zephra>&, ZPAuthState, const std::string&) override {}
};

// The type id is used twice: as the envelope's own field and as the number that picks the
// extension the policy is stored under. The policy's class must therefore be the one registered
// for that id, and the id must be registered, because the lookup result is dereferenced directly.
std::shared_ptr<const PBZPConfiguration> envelope(int32_t typeId, const std::string& uuid,
                                                  const std::shared_ptr<const GeneratedMessage>& policy) {
  auto b = PBZPConfiguration::builder();
  b->setTypeId(typeId).setUuid(uuid).setState(PBZPConfigurationStateDefault);
  b->setExtension(*ZephraRoot::extensionRegistry().getExtension(PBZPConfiguration::classTable(), typeId), policy);
  return b->build();
}

class GuardedAccessTest : public testing_support::DeviceTest {
 protected:
  static constexpr const char* kAuthMessage = "Signed in through the console";

  // The seams are reset before the library is created, so state left by an earlier test cannot
  // reach it. The null check is an ASSERT because gtest skips the test body after a fatal failure
  // in SetUp, and the tests dereference the core freely.
  void SetUp() override {
    DeviceTest::SetUp();
    ZephraRoot::initialize();
    ZPCoreSeams::reset();
    Zephra::initWithDelegate(std::make_shared<PolicyHost>());
    zephra = Zephra::sharedInstance();
    core = Zephra_impl::sharedInstance();
    ASSERT_NE(core, nullptr);
  }

  void TearDown() override {
    // Teardown mirrors SetUp: the library stops, queued work is drained, the seams are reset, and
    // the device goes last. The instance is looked up again and checked for null, since SetUp may
    // have failed before creating one.
    if (auto z = Zephra::sharedInstance()) z->stop();
    drain();
    ZPCoreSeams::reset();
    DeviceTest::TearDown();
  }

  // One configuration blob as the bus delivers it: readiness, then the import.
  void deliver(const std::vector<std::shared_ptr<const PBZPConfiguration>>& envelopes) {
    PropertyList::Dictionary dict;
    // Each envelope is filed under its type id in decimal, so type 100 gets the key "100". The
    // envelopes of one delivery must have distinct types: emplace keeps the first entry and
    // ignores a later one with the same key.
    for (const auto& e : envelopes) dict.emplace(std::to_string(e->typeId()), PropertyList(e->data()));
    core->receiveConfigurations(*platform::PropertyListSerialization::dataWithPropertyList(
        PropertyList(std::move(dict)), platform::PropertyListBinaryFormat_v1_0));
    drain();
    // An empty list is a valid delivery and also makes the core ready. A failing ASSERT returns
    // only from this helper, not from the test that called it, so the test carries on with the
    // failure recorded.
    ASSERT_TRUE(core->isReady());
  }

  // One policy for each type id from 100 to 105, with values the tests can recognise when they
  // read them back. Type 108, secure file I/O, is left out because the library supplies that
  // configuration itself.
  std::vector<std::shared_ptr<const PBZPConfiguration>> policySet() const {
    auto openIn = PBZPDocumentInteractionPolicy::builder();
    openIn->setPolicyType(PBZPDocumentInteractionWhitelist)
        .addWhitelistAppIdentifiers("com.example.viewer")
        .addWhitelistAppIdentifiers("com.example.editor");
    auto clipboard = PBZPClipboardPolicy::builder();
    clipboard->setPolicyType(PBZPClipboardWhitelist).addWhitelistAppIdentifiers("com.example.viewer");
    auto print = PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build();
    auto auth = PBZPAuthPolicy::builder()
                    ->setPolicyType(PBZPAuthAuthorized)
                    .setAuthMessage(kAuthMessage)
                    .setLastSuccessfulCheckinSse(1700000000)
                    .build();
    auto rule = PBZPTunnelingPolicy_PBRule::builder()
                    ->setDomainRegexPattern(".*\\.example\\.com")
                    .setPort(443)
                    .setService("intranet")
                    .build();
    auto tunneling = PBZPTunnelingPolicy::builder();
    tunneling->addRules(rule);
    // The second entry is a setting for the library. It is here so that the read test can show
    // that config() hands the host only serverURL.
    auto settings = PropertyList::dictionary({{"serverURL", "https://intranet.example.com"}, {"NV_ZP_LOG_LEVEL", "5"}});
    auto appConfig = PBZPAppConfigPolicy::builder()
                         ->setConfiguration(*platform::PropertyListSerialization::dataWithPropertyList(
                             settings, platform::PropertyListBinaryFormat_v1_0))
                         .build();
    return {envelope(100, "open-in-1", openIn->build()), envelope(101, "clipboard-1", clipboard->build()),
            envelope(102, "print-1", print),          envelope(103, "auth-1", auth),
            envelope(104, "tunnel-1", tunneling->build()), envelope(105, "app-config-1", appConfig)};
  }

  // Gives null when the store has no configuration of the type, so callers assert on the result
  // once before they compare its fields.
  std::shared_ptr<const PBZPConfiguration> storedEnvelope(int32_t typeId) const {
    auto object = core->configurations()->getConfigurationOfType(typeId);
    return object ? object->configurationPB() : nullptr;
  }

  std::shared_ptr<Zephra> zephra;
  std::shared_ptr<Zephra_impl> core;
};

// Every guarded read, as the host and the other subsystems make it.
struct GuardedRead {
  // Must match the getter's name exactly, because the expected exception reason is built from it:
  // "authState" gives "Method authState called before recovering the first unlock key".
  const char* name;
  std::function<void(Zephra&)> read;
};
// The results are thrown away, since only whether a read raises matters here. The table runs twice
// in the guard test, before and after readiness, so a getter added here is checked both ways.
const GuardedRead kGuardedReads[] = {
    {"managedPolicy", [](Zephra& z) { z.managedPolicy(); }},
    {"authState", [](Zephra& z) { z.authState(); }},
    {"authMessage", [](Zephra& z) { z.authMessage(); }},
    {"config", [](Zephra& z) { z.config(); }},
    {"openInPolicy", [](Zephra& z) { z.openInPolicy(); }},
    {"openInWhitelist", [](Zephra& z) { z.openInWhitelist(); }},
    {"pasteboardPolicy", [](Zephra& z) { z.pasteboardPolicy(); }},
    {"printPolicy", [](Zephra& z) { z.printPolicy(); }},
    {"secureFileIOPolicy", [](Zephra& z) { z.secureFileIOPolicy(); }},
    {"zpTunnelingConfigForAssistdesk", [](Zephra& z) { z.zpTunnelingConfigForAssistdesk(); }},
};

TEST_F(GuardedAccessTest, GuardedReadsRaiseBeforeReadinessAndReleaseTheLock) {
  for (const auto& g : kGuardedReads) {
    SCOPED_TRACE(g.name);
    try {
      g.read(*zephra);
      // Reached only when the read returned normally, which before readiness is the failure being
      // looked for.
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "ZPPropertyAccessException");
      EXPECT_EQ(e.reason(), std::string("Method ") + g.name + " called before recovering the first unlock key");
    }
    // The lock left with the exception: another thread can take it at once.
    bool taken = false;
    // The attempt is made on a second thread because a try on this one would prove nothing: a
    // recursive lock would let its owner in again. The join comes before the flag is read, so the
    // plain bool needs no synchronisation of its own.
    std::thread other([&] {
      taken = core->lock().try_lock();
      if (taken) core->lock().unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
  }

  // Not guarded: the availability of secure services follows the key master.
  auto keymaster = ZPKeymaster::sharedInstance();
  ASSERT_TRUE(keymaster->isLocked());
  EXPECT_EQ(zephra->secureServicesAvailability(), ZPSECURESERVICES_UNAVAILABLE);
  // Both keys are 32 bytes and not zero, as the key master requires. A wrong length or two
  // all-zero keys would be ignored and the next expectation would fail.
  keymaster->unlockWithAKSK(Data(32, 0x11), Data(32, 0x22));
  EXPECT_EQ(zephra->secureServicesAvailability(), ZPSECURESERVICES_AVAILABLE);
  keymaster->lock();
  EXPECT_EQ(zephra->secureServicesAvailability(), ZPSECURESERVICES_UNAVAILABLE);

  // Acknowledgements before readiness are dropped without a word.
  auto authBefore = storedEnvelope(103);
  // An auth configuration is already stored before anything is delivered, which gives the early
  // acknowledgements something they could wrongly change.
  ASSERT_NE(authBefore, nullptr);
  zephra->authStateAppliedMessage(ZPPOLICY_UNSUPPORTED, "early");
  zephra->authStateAppliedMessage(ZPPOLICY_APPLIED, "early");
  zephra->printPolicyAppliedMessage(ZPPOLICY_ERROR, "early");
  EXPECT_EQ(storedEnvelope(103)->state(), authBefore->state());
  EXPECT_FALSE(storedEnvelope(103)->hasStateMessage());
  EXPECT_NE(storedEnvelope(102)->state(), PBZPConfigurationStateError);
  // After readiness, an unsupported auth state is answered with an error line that contains this
  // text. Its absence shows that the early call was dropped before that check was reached.
  EXPECT_FALSE(SystemLog::captured("authStateApplied"));

  // Once ready, nothing raises.
  deliver({});
  // The empty delivery brought no policies, so this also shows that the getters cope with whatever
  // the store holds at that point.
  for (const auto& g : kGuardedReads) EXPECT_NO_THROW(g.read(*zephra)) << g.name;
}

TEST_F(GuardedAccessTest, ReadsAnswerTheStoredPolicies) {
  deliver(policySet());
  auto store = core->configurations();

  EXPECT_EQ(zephra->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(zephra->authMessage(), std::optional<std::string>(kAuthMessage));
  EXPECT_EQ(zephra->openInPolicy(), ZPOPENINPOLICY_WHITELIST);
  // The identifiers were added as viewer, then editor. The comparison is between sets, so the
  // order of adding does not matter.
  EXPECT_EQ(zephra->openInWhitelist(), (std::set<std::string>{"com.example.editor", "com.example.viewer"}));
  EXPECT_EQ(zephra->pasteboardPolicy(), ZPPASTEBOARDPOLICY_WHITELIST);
  EXPECT_EQ(zephra->printPolicy(), ZPPRINTPOLICY_UNAUTHORIZED);
  // The host sees its own settings, not the library's.
  EXPECT_EQ(zephra->config(),
            std::optional<PropertyList::Dictionary>(
                PropertyList::Dictionary{{"serverURL", PropertyList("https://intranet.example.com")}}));
  auto tunneling = zephra->zpTunnelingConfigForAssistdesk();
  ASSERT_NE(tunneling, nullptr);
  // Compares pointers: the getter must hand out the stored object itself, not an equal copy.
  EXPECT_EQ(tunneling, store->getConfiguration<ZPTunnelingConfig>());
  EXPECT_EQ(tunneling->configurationPB()->uuid(), "tunnel-1");
  // The library makes these two itself: the getters answer whatever the store holds.
  auto managed = store->getConfiguration<ZPManagedConfig>();
  auto secureIO = store->getConfiguration<ZPSecureFileIOConfig>();
  ASSERT_NE(managed, nullptr);
  ASSERT_NE(secureIO, nullptr);
  EXPECT_EQ(zephra->managedPolicy(), managed->managedPolicy());
  EXPECT_EQ(zephra->secureFileIOPolicy(), secureIO->secureFileIOPolicy());

  // A change of a stored policy is seen by the next read.
  auto openIn = PBZPDocumentInteractionPolicy::builder()->setPolicyType(PBZPDocumentInteractionAuthorized).build();
  deliver({envelope(100, "open-in-2", openIn)});
  EXPECT_EQ(zephra->openInPolicy(), ZPOPENINPOLICY_AUTHORIZED);
  // A stored policy without a whitelist answers with an empty set, which is different from the
  // nullopt expected further down when no policy is stored at all.
  EXPECT_EQ(zephra->openInWhitelist(), std::optional<std::set<std::string>>(std::set<std::string>{}));

  // With no policy of a type stored, the answer is 0 or nothing.
  store->setConfigurations({});
  // Emptying the store does not undo readiness, so these reads answer with defaults instead of
  // raising.
  EXPECT_EQ(zephra->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(zephra->authMessage(), std::nullopt);
  EXPECT_EQ(zephra->config(), std::nullopt);
  EXPECT_EQ(zephra->openInPolicy(), ZPOPENINPOLICY_UNAUTHORIZED);
  EXPECT_EQ(zephra->openInWhitelist(), std::nullopt);
  EXPECT_EQ(zephra->managedPolicy(), ZPMANAGEDPOLICY_UNKNOWN);
  EXPECT_EQ(zephra->zpTunnelingConfigForAssistdesk(), nullptr);
}

TEST_F(GuardedAccessTest, AcknowledgementsLandOnTheirPolicies) {
  deliver(policySet());
  using Ack = void (Zephra::*)(ZPPolicyState, const std::string&);
  struct Row {
    const char* name;
    Ack ack;
    int32_t typeId;
  };
  // Type 108 is absent from policySet() but can still be acknowledged, because the library's own
  // secure file I/O configuration is in the store.
  const Row rows[] = {
      {"config", &Zephra::configAppliedMessage, 105},
      {"openIn", &Zephra::openInPolicyAppliedMessage, 100},
      {"pasteboard", &Zephra::pasteboardPolicyAppliedMessage, 101},
      {"print", &Zephra::printPolicyAppliedMessage, 102},
      {"secureFileIO", &Zephra::secureFileIOPolicyAppliedMessage, 108},
      {"authState", &Zephra::authStateAppliedMessage, 103},
  };
  // The order matters, as the stored state carries over from one step to the next. The value 7
  // must be stored as an error, just like ZPPOLICY_ERROR, and only the message tells the two steps
  // apart. The unsupported state comes last, so the refused auth acknowledgement meets a record
  // that already holds an error and a message.
  const struct {
    ZPPolicyState state;
    PBZPConfigurationState stored;
  } states[] = {{ZPPOLICY_APPLIED, PBZPConfigurationStateApplied},
                {ZPPOLICY_ERROR, PBZPConfigurationStateError},
                {static_cast<ZPPolicyState>(7), PBZPConfigurationStateError},
                {ZPPOLICY_UNSUPPORTED, PBZPConfigurationStateUnsupported}};
  for (const auto& row : rows) {
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(s.state));
      const std::string message = std::string(row.name) + " answered " + std::to_string(s.state);
      auto before = storedEnvelope(row.typeId);
      ASSERT_NE(before, nullptr);
      // Clears earlier lines so that the log expectation below can be met only by this
      // acknowledgement.
      SystemLog::clearCapture();
      ((*zephra).*row.ack)(s.state, message);
      auto after = storedEnvelope(row.typeId);
      if (row.typeId == 103 && s.state == ZPPOLICY_UNSUPPORTED) {
        // Every app must support every auth state: refused, logged, nothing recorded.
        EXPECT_TRUE(SystemLog::captured(
            "[Zephra:Error] Application called -authStateApplied:message: with ZPPOLICY_UNSUPPORTED. All "
            "applications must support all authStates."));
        // By now the auth record holds the error state and the message "authState answered 7" from
        // the previous step, and the refusal must leave both as they are.
        EXPECT_EQ(after->state(), before->state());
        EXPECT_EQ(after->stateMessage(), before->stateMessage());
        continue;
      }
      EXPECT_EQ(after->state(), s.stored);
      EXPECT_EQ(after->stateMessage(), message);
      // The same uuid shows that the acknowledgement updated the delivered configuration and did
      // not put another in its place.
      EXPECT_EQ(after->uuid(), before->uuid());
    }
  }
}

TEST_F(GuardedAccessTest, FirstUnlockMovesTheAttemptRecordToItsSealedFile) {
  // No "LLCA" file at creation: the record lives in the legacy keychain item.
  ASSERT_TRUE(core->usingLegacySerialization());
  core->setLocalLastCheckinAttemptSSE(1700000123);
  // Shows that the write really reached the legacy item. Without this, finding the item gone after
  // the move would prove nothing.
  ASSERT_TRUE(nvzpDataFromKeychainWithServiceAccount(Zephra_impl::kLastCheckinAttemptService, kMainBundleId));
  // The first-unlock key arrives (the key master tells the core only on its first arrival in
  // the process, so the move is also run here directly; it is idempotent).
  ZPKeymaster::sharedInstance()->receiveFK(Data(32, 0x6D));
  core->firstUnlocked();

  // The core and the configuration store each report their own serialization mode, and the first
  // unlock must switch both.
  EXPECT_FALSE(core->usingLegacySerialization());
  EXPECT_FALSE(core->configurations()->usingLegacySerialization());
  EXPECT_EQ(nvzpDataFromKeychainWithServiceAccount(Zephra_impl::kLastCheckinAttemptService, kMainBundleId),
            std::nullopt);
  auto path = core->localLastCheckinAttemptFilepath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  // The legacy item is gone by now, so the value must have been carried over before that item was
  // deleted.
  EXPECT_EQ(core->localLastCheckinAttemptSSE(), 1700000123u);
}

}  // namespace
}  // namespace zephra
