// The configuration store: import rules, normalization, the managed policy, the host's
// answers, the transitions, persistence (including interrupted saves), save coalescing and
// the configurations report.
#include "ZPAppConfigurations.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Configurations/ZPAuthConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPTunnelingConfig.h"
#include "Configurations/ZPUnknownConfig.h"
#include "NSData+Crytpo.h"
#include "NSData+Keychain.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "ZPAtomicFile.h"
#include "ZPSealedStoreFile.h"
#include "platform/foundation/FaultPoint.h"
#include "testing/ZPConfigurationTestSupport.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "testing/device/CrashProbe.h"

namespace zephra {
namespace {

using namespace testsupport;
using platform::Data;
using platform::RunLoop;
using platform::SystemLog;

// Helpers shared by the store tests, on top of the fixture that supplies makeStore(), store_,
// delegate_, keymaster_ and drain(). Calling makeStore() a second time within a test stands for a
// relaunch: the new store finds whatever files and keychain items the previous one left behind.
class StoreTest : public ConfigurationTest {
 protected:
  // A path that could not be determined counts as a file that does not exist, so a negative check
  // also passes for nullopt.
  static bool exists(const std::optional<std::string>& p) {
    return p && platform::FileManager::defaultManager().fileExistsAtPath(*p);
  }
  static std::optional<Data> legacyKey() {
    return nvzpDataFromKeychainWithServiceAccount(ZPAppConfigurations::kLegacyKeyService, kMainBundleId);
  }
  // The type must be in the store, because the lookup result is dereferenced without a check. On a
  // fresh store that holds for 100 to 106 and 110; types 107, 108 and 109 have to be imported or
  // made first.
  int32_t state(int32_t type) { return store_->getConfigurationOfType(type)->configurationPB()->state(); }
  std::string stateMessage(int32_t type) { return store_->getConfigurationOfType(type)->configurationPB()->stateMessage(); }
  // Serialized envelopes by type id, to compare two stores.
  std::map<std::string, Data> snapshot() {
    // Envelopes are compared as serialized bytes, since two stores never share objects. Equality
    // therefore covers UUID, state, state message and policy body together.
    std::map<std::string, Data> out;
    for (const auto& [k, v] : store_->configurations()) out[k] = v->configurationPB()->data();
    return out;
  }
  // Runs the import rule for a single envelope against what is stored now. It goes around
  // importConfigurations, so no property list is parsed and no managed policy is made along the
  // way; tests that depend on those steps have to use a delivery instead.
  void importOne(const std::shared_ptr<const PBZPConfiguration>& pb, bool notify = true) {
    store_->importConfigurationExistingConfigurationNotify(store_->createConfigurationFromPB(pb),
                                                           store_->getConfigurationOfType(pb->typeId()), notify);
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(StoreTest, FreshInstallMakesTheEightDefaultsAndSavesOnceInLegacyForm) {
  makeStore();
  auto all = store_->configurations();
  std::set<std::string> keys;
  for (const auto& [k, v] : all) {
    keys.insert(k);
    // The UUID "0" marks a configuration the library made itself. The import table relies on it: a
    // delivered "0" over a stored "0" is not skipped, unlike other equal UUIDs.
    EXPECT_EQ(v->configurationPB()->uuid(), "0") << k;
    EXPECT_EQ(v->configurationPB()->state(), PBZPConfigurationStateDefault) << k;
  }
  EXPECT_EQ(keys, (std::set<std::string>{"100", "101", "102", "103", "104", "105", "106", "110"}));
  EXPECT_TRUE(store_->usingLegacySerialization());
  // Creating the store plans the first save but writes nothing yet; the file appears once the 2
  // second delay has run on the main run loop.
  EXPECT_TRUE(ZPAppConfigurations::hasPendingSave());
  EXPECT_FALSE(exists(ZPAppConfigurations::legacySerializationFilepath()));

  RunLoop::main().runFor(2.0);
  EXPECT_TRUE(exists(ZPAppConfigurations::legacySerializationFilepath()));
  EXPECT_FALSE(exists(ZPAppConfigurations::serializationFilepath()));
  ASSERT_TRUE(legacyKey());
  // 32 bytes is the key length of AES-256.
  EXPECT_EQ(legacyKey()->size(), 32u);
  // Defaults enter the store silently: neither the host callbacks nor the auth reaction run for
  // them, even though the default auth state is unauthorized.
  EXPECT_TRUE(delegate_->calls.empty());
  EXPECT_TRUE(authReactions_.empty());

  auto a = store_->getConfiguration<ZPAuthConfig>();
  EXPECT_EQ(a->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  EXPECT_EQ(a->authMessage(), "Attempting to authorize this app for the first time.");
}

// The import outcome: stored state x incoming state x UUID x equivalence (type 106 included).
struct ImportCase {
  const char* name;
  int32_t type;
  PBZPConfigurationState storedState;
  const char* storedUuid;  // nullptr: nothing stored of the type
  PBZPConfigurationState newState;
  const char* newUuid;
  // Selects the incoming policy relative to the stored one; see policyFor for the values.
  bool sameValue;  // the new policy reads the same to the host
  // Judged by object identity: true when the store holds a different object after the import. An
  // import that keeps the old state still swaps the object, so this can be true while expectState
  // equals storedState.
  bool expectStored;
  PBZPConfigurationState expectState;
  // Looks at open-in callbacks alone, so it is false in the rows for type 106 whatever happens
  // there.
  bool expectTold;
  bool expectReaction;  // type 106 only (the passcode reaction)
};

class ImportOutcome : public StoreTest, public ::testing::WithParamInterface<ImportCase> {};

// Seeds the store with one known configuration, or removes the type, then sends one delivery and
// checks five effects: object replaced, resulting state, host told, passcode reaction, and the
// skip message in the log.
TEST_P(ImportOutcome, FollowsTheSkipAndCarryOverRules) {
  const ImportCase& c = GetParam();
  makeStore();
  // A reset configuration is normalized to the class default (open-in 0), so for a reset
  // that should read the same the stored policy is the default one.
  const int32_t storedOpenIn = c.newState == PBZPConfigurationStateReset && c.sameValue ? 0 : 1;
  // Gives the stored policy for true and the delivered one for false. Passcode: 60 against 60 when
  // the value is the same, 60 against 120 when not. Open-in with storedOpenIn 1: 1 against 1, or 1
  // against 0. For a reset with the same value storedOpenIn is 0, giving 0 against 0, which
  // matches what normalization turns any reset into.
  auto policyFor = [&](bool first) -> std::shared_ptr<const GeneratedMessage> {
    if (c.type == 106) return passcode(first || c.sameValue ? 60 : 120);
    return openIn(first || c.sameValue ? storedOpenIn : 1 - storedOpenIn);
  };
  if (c.storedUuid) {
    // Empties the store first, so the seeded configuration is the one entry and no default of
    // another type takes part.
    store_->setConfigurations({});
    auto storedPB = envelope(c.type, c.storedUuid, c.storedState, policyFor(true));
    // The envelope helper takes no state message, so the envelope is copied into a builder to add
    // one. The text serves as a marker: finding it after the import proves that the message was
    // carried over together with the state.
    auto b = PBZPConfiguration::builderWithPrototype(*storedPB);
    b->setStateMessage("stored message");
    auto stored = store_->createConfigurationFromPB(b->build());
    auto map = store_->configurations();
    map[std::to_string(c.type)] = stored;
    store_->setConfigurations(map);
  } else {
    auto map = store_->configurations();
    // The other defaults stay; just this type is missing, so the import finds no existing
    // configuration and `before` is null.
    map.erase(std::to_string(c.type));
    store_->setConfigurations(map);
  }
  auto before = store_->getConfigurationOfType(c.type);
  // Cleared after seeding and right before the delivery, so the counter and the captured log
  // reflect the import alone.
  passcodeReactions_ = 0;
  SystemLog::clearCapture();

  store_->importConfigurations(delivery({envelope(c.type, c.newUuid, c.newState, policyFor(false))}));
  drain();

  auto after = store_->getConfigurationOfType(c.type);
  EXPECT_EQ(after != before, c.expectStored);
  EXPECT_EQ(after->configurationPB()->state(), c.expectState);
  // Filtered by prefix because a delivery also imports a managed policy made by the library, which
  // may produce callbacks of its own.
  const bool told = std::any_of(delegate_->calls.begin(), delegate_->calls.end(),
                                [](const std::string& s) { return s.rfind("openin", 0) == 0; });
  EXPECT_EQ(told, c.expectTold);
  if (c.type == 106) {
    EXPECT_EQ(passcodeReactions_ > 0, c.expectReaction);
  }
  const bool skipped = SystemLog::captured("UUID matches for configuration " + std::to_string(c.type) +
                                           ". Skipping import of configurations");
  // The skip message and the replacement exclude each other: a kept object must have been logged
  // as skipped, and a replaced one must not.
  EXPECT_EQ(skipped, !c.expectStored);
  // The UUID test leaves out the row with nothing stored, which has no message to carry. The
  // message survives even where the state is adjusted, as when a reset over Applied with the same
  // value ends at Default.
  if (c.expectStored && c.sameValue && c.storedUuid) {
    EXPECT_EQ(after->configurationPB()->stateMessage(), "stored message");  // carried over
  }
}

constexpr auto D = PBZPConfigurationStateDefault;
constexpr auto A = PBZPConfigurationStateApplied;
constexpr auto L = PBZPConfigurationStateLocallyGenerated;
constexpr auto R = PBZPConfigurationStateReset;
constexpr auto E = PBZPConfigurationStateError;

// Rules the rows pin down. An equal UUID skips the import, except for a reset over a non-default
// state, a locally generated one over Default, the UUID "0", and a passcode whose value changed.
// When the value is the same the stored state wins, with two adjustments: reset over Applied
// becomes Default, and locally generated over Default becomes Applied. The host is told when the
// value differs or nothing was stored. The passcode reaction also runs for a new UUID with an
// unchanged value.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportOutcome,
    ::testing::Values(
        // name, type, stored state, stored uuid, new state, new uuid, same, stored?, state, told, reaction
        ImportCase{"SameUuidSkipped", 100, A, "u1", D, "u1", true, false, A, false, false},
        ImportCase{"SameUuidSkippedEvenWhenDifferent", 100, A, "u1", D, "u1", false, false, A, false, false},
        ImportCase{"ResetOverAppliedIsNotSkipped", 100, A, "u1", R, "u1", false, true, R, true, false},
        ImportCase{"ResetOverAppliedSameValueGivesDefault", 100, A, "u1", R, "u1", true, true, D, false, false},
        ImportCase{"ResetOverErrorSameValueKeepsError", 100, E, "u1", R, "u2", true, true, E, false, false},
        ImportCase{"ResetOverDefaultSameUuidSkipped", 100, D, "u1", R, "u1", true, false, D, false, false},
        ImportCase{"LocallyGeneratedOverDefaultIsNotSkipped", 100, D, "u1", L, "u1", true, true, A, false, false},
        ImportCase{"LocallyGeneratedOverDefaultNewValueIsTold", 100, D, "u1", L, "u1", false, true, L, true, false},
        ImportCase{"LocallyGeneratedOverAppliedSameUuidSkipped", 100, A, "u1", L, "u1", false, false, A, false, false},
        ImportCase{"NewUuidSameValueKeepsState", 100, E, "u1", D, "u2", true, true, E, false, false},
        ImportCase{"NewUuidNewValueIsTold", 100, A, "u1", D, "u2", false, true, D, true, false},
        ImportCase{"LibraryMadeUuidIsNeverSkipped", 100, A, "0", D, "0", true, true, A, false, false},
        ImportCase{"NothingStoredIsTold", 100, D, nullptr, D, "u1", true, true, D, true, false},
        ImportCase{"PasscodeSameUuidEquivalentSkipped", 106, A, "p1", D, "p1", true, false, A, false, false},
        ImportCase{"PasscodeSameUuidChangedRerunsReaction", 106, A, "p1", D, "p1", false, true, D, false, true},
        ImportCase{"PasscodeNewUuidSameValueKeepsState", 106, A, "p1", D, "p2", true, true, A, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, AResetCarryingAPolicyStoresTheDefaultPolicyAndResetOverAppliedGivesDefault) {
  makeStore();
  importOne(envelope(100, "u1", D, openIn(0)));  // authorized
  store_->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, 100);
  ASSERT_EQ(state(100), A);
  // The delivered policy 3 with a whitelist is first normalized to 0, which equals the stored 0,
  // so this counts as an unchanged value. Without that normalization the policies would differ and
  // the state would end at Reset instead of Default. The equal UUID "u1" does not stop it, because
  // the stored state is Applied.
  importOne(envelope(100, "u1", R, openIn(3, {"x"})));  // reset to default: authorized again
  EXPECT_EQ(store_->getConfiguration<ZPOpenInConfig>()->openInPolicy(), ZPOPENINPOLICY_AUTHORIZED);
  EXPECT_EQ(state(100), D);  // Reset over Applied
}

// ---------------------------------------------------------------------------------------------

TEST_F(StoreTest, NormalizationFillsResetsAndMarksUnknownTypes) {
  makeStore();
  // Reset with a non-default open-in policy: the default policy replaces it.
  auto reset = store_->createConfigurationFromPB(envelope(100, "u", R, openIn(3, {"a"})));
  EXPECT_EQ(std::static_pointer_cast<ZPOpenInConfig>(reset)->openInPolicy(), ZPOPENINPOLICY_AUTHORIZED);
  EXPECT_TRUE(std::static_pointer_cast<ZPOpenInConfig>(reset)->openInWhitelist().empty());
  // Reset auth keeps its own policy.
  auto resetAuth = store_->createConfigurationFromPB(envelope(103, "u", R, auth(1, "hello")));
  EXPECT_EQ(std::static_pointer_cast<ZPAuthConfig>(resetAuth)->authState(), ZPAUTHSTATE_AUTHORIZED);
  EXPECT_EQ(std::static_pointer_cast<ZPAuthConfig>(resetAuth)->authMessage(), "hello");
  // Auth without a body: every field at its message default, not the first-authorization text.
  auto bare = std::static_pointer_cast<ZPAuthConfig>(store_->createConfigurationFromPB(envelope(103, "u", D)));
  EXPECT_EQ(bare->authMessage(), "");
  EXPECT_EQ(bare->checkinIntervalSecs(), 300);
  // Print without a body: the class default (authorized).
  auto print = std::static_pointer_cast<ZPPrintConfig>(store_->createConfigurationFromPB(envelope(102, "u", A)));
  EXPECT_EQ(print->printPolicy(), ZPPRINTPOLICY_AUTHORIZED);
  // The default is written into the envelope as well, not just reported by the accessor, so a
  // saved copy carries an explicit policy body.
  EXPECT_TRUE(print->configurationPB()->hasExtension(PBZPPrintPolicy::extension()));

  // Unknown types 107 and 999: kept as unsupported with the fixed message, never told.
  auto screen = PBZPScreenCapturePolicy::builder()->setPolicyType(PBZPScreenCapturePolicyTypeValue1).build();
  // Both arrive as Applied, and that state is overwritten with Unsupported. 107 has a body and 999
  // has none, which covers an unknown type with and without an extension.
  store_->importConfigurations(delivery({envelope(107, "s", A, screen), envelope(999, "n", A)}));
  drain();
  for (int32_t type : {107, 999}) {
    auto c = store_->getConfigurationOfType(type);
    ASSERT_TRUE(std::dynamic_pointer_cast<ZPUnknownConfig>(c)) << type;
    EXPECT_EQ(c->typeID(), type);
    EXPECT_EQ(c->configurationPB()->state(), PBZPConfigurationStateUnsupported);
    EXPECT_EQ(c->configurationPB()->stateMessage(),
              "This configuration type is unsupported by this version of the Zephra library.");
  }
  // Being unsupported does not cost the configuration its body: the delivered extension stays in
  // the stored envelope.
  EXPECT_TRUE(store_->getConfigurationOfType(107)->configurationPB()->hasExtension(PBZPScreenCapturePolicy::extension()));
  // Managed callbacks are allowed because the delivery itself makes and imports a managed policy;
  // a callback for anything else would mean an unknown type reached the host.
  for (const auto& call : delegate_->calls) EXPECT_EQ(call.rfind("managed", 0), 0u) << call;
}

TEST_F(StoreTest, MalformedEntriesAreSkippedAndLoggedWithoutDroppingTheirNeighbours) {
  makeStore();
  platform::PropertyList::Dictionary dict;
  // The one valid entry, sitting beside three bad ones. Its key "a" is no type id, yet the policy
  // is found under 102: the type is read from the envelope, while the key serves to name an entry
  // in the skip messages.
  dict.emplace("a", envelope(102, "p", D, PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build())->data());
  dict.emplace("b", Data{0x08, 0x64, 0x00});                   // a zero tag: does not parse
  dict.emplace("c", envelope(100, "x", D)->data().size() > 0 ? Data{0x08, 0x65} : Data{});  // no uuid/state
  dict.emplace("d", "not data");
  auto data = platform::PropertyListSerialization::dataWithPropertyList(platform::PropertyList(dict),
                                                                        platform::PropertyListBinaryFormat_v1_0);
  store_->importConfigurations(*data);
  drain();
  EXPECT_EQ(store_->getConfiguration<ZPPrintConfig>()->printPolicy(), ZPPRINTPOLICY_UNAUTHORIZED);
  EXPECT_TRUE(SystemLog::captured("Skipping configuration entry b that does not parse"));
  EXPECT_TRUE(SystemLog::captured("Skipping configuration entry c that does not parse"));
  EXPECT_TRUE(SystemLog::captured("Skipping configuration entry d"));

  // A delivery that is not a property list, or not a dictionary, changes nothing.
  SystemLog::clearCapture();
  auto before = snapshot();
  store_->importConfigurations(platform::dataFromString("garbage"));
  // A well-formed property list whose root is an array, so it gets past the parser and has to be
  // caught by the check for a dictionary.
  auto array = platform::PropertyListSerialization::dataWithPropertyList(platform::PropertyList::array({1}),
                                                                         platform::PropertyListBinaryFormat_v1_0);
  store_->importConfigurations(*array);
  EXPECT_EQ(snapshot(), before);
  const auto lines = SystemLog::capturedLines();
  // One message for the garbage and one for the array. The capture was cleared above, so the
  // skipped entries of the first delivery cannot count.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Internal error: Received invalid configurations") != std::string::npos; }),
            2);
}

// ---------------------------------------------------------------------------------------------

TEST_F(StoreTest, WithoutTheCapabilityTheManagedPolicyIsMadeFromTheAuthStateAndImportedLast) {
  makeStore();
  // The delivered managed policy (unmanaged) is ignored; the auth of the same delivery counts.
  auto unmanaged = PBZPManaged::builder()->setPolicyType(PBZPManagedUnmanaged).build();
  // Auth state 1 makes the library derive a managed policy, contradicting the delivered unmanaged
  // one. Had the delivered policy been taken, the UUID below would be "m" rather than "0".
  store_->importConfigurations(delivery({envelope(110, "m", D, unmanaged), envelope(103, "a", D, auth(1, "ok"))}));
  drain();
  EXPECT_EQ(store_->getConfiguration<ZPManagedConfig>()->managedPolicy(), ZPMANAGEDPOLICY_MANAGED);
  EXPECT_EQ(store_->getConfiguration<ZPManagedConfig>()->configurationPB()->uuid(), "0");
  // Exactly two callbacks, auth before managed. The order matters because the managed policy is
  // computed from the auth state that this same delivery brings.
  ASSERT_EQ(delegate_->calls.size(), 2u);
  EXPECT_EQ(delegate_->calls[0], "auth 1 ok");
  EXPECT_EQ(delegate_->calls[1], "managed 2");

  // An empty delivery still makes and imports it, and requests one save.
  RunLoop::main().runFor(3);
  ASSERT_FALSE(ZPAppConfigurations::hasPendingSave());
  store_->importConfigurations(delivery({}));
  EXPECT_TRUE(ZPAppConfigurations::hasPendingSave());
}

TEST_F(StoreTest, WithTheCapabilityOnlyTheDeliveredManagedPolicyCounts) {
  makeStore();
  store_->importConfigurations(delivery({envelope(109, "c", D, capabilities(PBZPAgentCapabilityManagedPolicy))}));
  // Taken after the capability has arrived, since from then on the library stops making the
  // managed policy itself. The identity check below would fail even for a re-import of an equal
  // policy.
  auto before = store_->getConfigurationOfType(110);
  store_->importConfigurations(delivery({envelope(103, "a", D, auth(1))}));
  EXPECT_EQ(store_->getConfigurationOfType(110), before);  // nothing imported for 110

  auto unmanaged = PBZPManaged::builder()->setPolicyType(PBZPManagedUnmanaged).build();
  store_->importConfigurations(delivery({envelope(110, "m", D, unmanaged)}));
  EXPECT_EQ(store_->getConfiguration<ZPManagedConfig>()->managedPolicy(), ZPMANAGEDPOLICY_UNMANAGED);
  // No host answer is given for 109 in this test, so the Applied state has to come from the
  // configuration itself.
  EXPECT_EQ(state(109), A);  // the capabilities mark themselves applied
}

TEST_F(StoreTest, TwoConfigurationsOfOneTypeInOneDeliveryAreImportedAgainstEachOther) {
  makeStore();
  // Both carry "p1" while the stored default has "0". If each were checked against the store as it
  // was before the delivery, neither would be skipped and the second would win. The existing
  // configuration therefore has to be looked up afresh for each entry.
  store_->importConfigurations(delivery({envelope(102, "p1", D, PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build()),
                                         envelope(102, "p1", D, PBZPPrintPolicy::builder()->build())}));
  // The second has the first's UUID and is skipped.
  EXPECT_EQ(store_->getConfiguration<ZPPrintConfig>()->printPolicy(), ZPPRINTPOLICY_UNAUTHORIZED);
  EXPECT_TRUE(SystemLog::captured("UUID matches for configuration 102"));
}

// ---------------------------------------------------------------------------------------------

TEST_F(StoreTest, HostAnswersMapToConfigurationStates) {
  makeStore();
  // Notable rows: confirming a reset gives Default rather than Applied, and the number 7, which is
  // no known answer, is treated as an error.
  struct Case {
    PBZPConfigurationState stored;
    int32_t answer;
    PBZPConfigurationState expected;
  } cases[] = {{D, ZPPOLICY_UNSUPPORTED, PBZPConfigurationStateUnsupported},
               {D, ZPPOLICY_APPLIED, A},
               {R, ZPPOLICY_APPLIED, D},
               {D, ZPPOLICY_ERROR, E},
               {A, 7, E}};
  for (const auto& c : cases) {
    // Forces the starting state directly, which also wipes the result of the previous round; the
    // host's answer is then mapped from this state.
    store_->setConfigurationStateMessageForConfigurationOfType(c.stored, std::nullopt, 102);
    store_->setStateMessageForConfigurationOfType(c.answer, std::string("why"), 102);
    EXPECT_EQ(state(102), c.expected) << c.answer;
    EXPECT_EQ(stateMessage(102), "why");
  }
  store_->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, 102);
  // An answer without a message removes the earlier "why" instead of leaving it next to the new
  // state.
  EXPECT_FALSE(store_->getConfigurationOfType(102)->configurationPB()->hasStateMessage());

  // Type 108 is not among the defaults, so there is nothing to update: the answer is logged and
  // dropped.
  store_->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, 108);
  EXPECT_TRUE(SystemLog::captured("Attempted to set policy state for a policy that isn't present, type = 108."));
}

TEST_F(StoreTest, ADelegateWithoutTheCallbackMarksThePolicyUnsupported) {
  makeStore();
  // Without an entry for this selector the delegate counts as not implementing the callback.
  delegate_->answers.erase(std::string(kSelPrintPolicyChanged));
  // The policy has to differ from the authorized default; with an equal value the host would not
  // be asked and the missing callback would go unnoticed.
  store_->importConfigurations(delivery({envelope(102, "p", D, PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build())}));
  drain();
  EXPECT_EQ(state(102), PBZPConfigurationStateUnsupported);
  EXPECT_EQ(stateMessage(102), "The application does not support this configuration.");
  EXPECT_TRUE(SystemLog::captured("Received a new print policy, but the app does not support this policy"));
}

// ---------------------------------------------------------------------------------------------

TEST_F(StoreTest, TransitionsSetTheAuthStateWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ZPAppConfigurations&)> run;
    ZPAuthState state;
    std::string message;
    // Whether the host gets the auth callback with exactly this state and message.
    bool told;
    // Whether the other policies go back to their defaults, observed through the print policy;
    // otherState is the state its envelope ends in.
    bool othersReset;
    PBZPConfigurationState otherState;
    // When true the managed policy must end up unmanaged; false makes no check of it.
    bool unmanaged;
  };
  // Print starts as Applied, so transitions that leave it alone expect A. Retiring with notify
  // leaves it at R, since the host is told but gives no answer here, whereas the silent
  // retireAtAppsRequest ends at D.
  const std::vector<Case> cases = {
      {"outOfTouch", [](ZPAppConfigurations& s) { s.goOutOfTouchAndRetire(false); }, ZPAUTHSTATE_UNAUTHORIZED,
       "Unable to reach server to authorize access, so access to this app has been suspended. To restore access, "
       "ensure your device has network access.",
       true, false, A, false},
      {"outOfTouchRetire", [](ZPAppConfigurations& s) { s.goOutOfTouchAndRetire(true); }, ZPAUTHSTATE_RETIRED,
       "Unable to reach server to authorize access, so access to this app has been suspended, and your secure data "
       "has been deleted. To restore access, ensure your device has network access.",
       true, true, R, false},
      {"retireAtAppsRequest", [](ZPAppConfigurations& s) { s.retireAtAppsRequest(); }, ZPAUTHSTATE_RETIRED,
       "The app has deleted your secure data.", false, true, D, false},
      {"retireDueToNoClient", [](ZPAppConfigurations& s) { s.retireDueToNoClient(); }, ZPAUTHSTATE_RETIRED,
       ZPAuthConfig::kNoClientMessage, true, false, A, true},
      {"badFirstCheckinURL", [](ZPAppConfigurations& s) { s.unauthorizeDueToBadFirstCheckinURL(); },
       ZPAUTHSTATE_UNAUTHORIZED, ZPAuthConfig::kBadFirstCheckinURLMessage, true, false, A, true},
      {"guidedAccess", [](ZPAppConfigurations& s) { s.unauthorizeDueToGuidedAccess(); }, ZPAUTHSTATE_UNAUTHORIZED,
       ZPAuthConfig::kGuidedAccessMessage, true, false, A, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture by hand for each row, so files, keychain items and recorded calls of
    // one transition do not reach the next.
    TearDown();
    SetUp();
    makeStore();
    // Authorized and managed, with a non-default print policy that the host applied.
    store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "in")),
                                           envelope(102, "p", D, PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build())}));
    store_->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, 102);
    drain();
    ASSERT_EQ(store_->getConfiguration<ZPManagedConfig>()->managedPolicy(), ZPMANAGEDPOLICY_MANAGED);
    // Drops the callbacks and reactions of the setup, after drain() has delivered the queued ones;
    // everything recorded from here on belongs to the transition.
    delegate_->calls.clear();
    authReactions_.clear();

    c.run(*store_);
    drain();
    auto a = store_->getConfiguration<ZPAuthConfig>();
    EXPECT_EQ(a->authState(), c.state);
    EXPECT_EQ(a->authMessage(), c.message);
    EXPECT_EQ(a->configurationPB()->uuid(), "0");
    // The auth reaction is required in all rows, including retireAtAppsRequest, where the host is
    // not told: the library acts on the new state independently of notifying the app.
    ASSERT_FALSE(authReactions_.empty());
    EXPECT_EQ(authReactions_.back(), c.state);
    const bool toldAuth = std::count(delegate_->calls.begin(), delegate_->calls.end(), "auth " + std::to_string(c.state) + " " + c.message) > 0;
    EXPECT_EQ(toldAuth, c.told);
    auto print = store_->getConfiguration<ZPPrintConfig>();
    // The setup delivered an unauthorized print policy, the opposite of the class default, so
    // authorized here proves a reset.
    EXPECT_EQ(print->printPolicy(), c.othersReset ? ZPPRINTPOLICY_AUTHORIZED : ZPPRINTPOLICY_UNAUTHORIZED);
    EXPECT_EQ(print->configurationPB()->state(), c.otherState);
    if (c.othersReset) {
      // Retiring with notify tells the host about every policy whose default differs.
      EXPECT_EQ(std::count(delegate_->calls.begin(), delegate_->calls.end(), "print 1"), c.told ? 1 : 0);
    }
    if (c.unmanaged) {
      EXPECT_EQ(store_->getConfiguration<ZPManagedConfig>()->managedPolicy(), ZPMANAGEDPOLICY_UNMANAGED);
    }
    if (std::string(c.name) == "retireAtAppsRequest") {
      EXPECT_TRUE(delegate_->calls.empty());
    }
    if (std::string(c.name) == "retireDueToNoClient") {
      EXPECT_TRUE(store_->usingLegacySerialization());
    }
    EXPECT_TRUE(ZPAppConfigurations::hasPendingSave());
  }
}

TEST_F(StoreTest, SecureFileIOPolicyFollowsCapabilitiesAndAuth) {
  makeStore();
  // With neither the secure services capability nor an authorized state the policy is optional.
  // Type 108 does not exist before this call, so the new one is told to the host and stays at
  // LocallyGenerated until answered.
  store_->updateSecureFileIOPolicy();
  drain();
  auto io = store_->getConfiguration<ZPSecureFileIOConfig>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->secureFileIOPolicy(), ZPSECUREFILEIOPOLICY_OPTIONAL);
  EXPECT_EQ(io->configurationPB()->state(), L);
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"securefileio 0"});

  store_->importConfigurations(delivery({envelope(109, "c", D, capabilities(PBZPAgentCapabilitySecureServices)),
                                         envelope(103, "a", D, auth(1))}));
  // Moves 108 to Applied before the next update. That makes the final check meaningful: a kept
  // Applied can be told apart from the LocallyGenerated state a newly made policy starts with.
  store_->setStateMessageForConfigurationOfType(ZPPOLICY_APPLIED, std::nullopt, 108);
  drain();
  delegate_->calls.clear();
  store_->updateSecureFileIOPolicy();
  drain();
  io = store_->getConfiguration<ZPSecureFileIOConfig>();
  EXPECT_EQ(io->secureFileIOPolicy(), ZPSECUREFILEIOPOLICY_REQUIRED);
  EXPECT_EQ(io->configurationPB()->state(), A);  // the stored state stays
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"securefileio 1"});
}

// ---------------------------------------------------------------------------------------------
// Persistence

TEST_F(StoreTest, FirstUnlockMovesToTheSealedFileAndARelaunchReadsItBack) {
  makeStore();
  RunLoop::main().runFor(2.0);
  store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "hi")), envelope(100, "o", D, openIn(3, {"b", "a"}))}));
  RunLoop::main().runFor(2.0);
  // Taken after the delivery has been saved; both later relaunches, the legacy one and the sealed
  // one, must reproduce these bytes.
  auto legacySnapshot = snapshot();

  // A relaunch in legacy mode reads the legacy file back.
  makeStore();
  EXPECT_EQ(snapshot(), legacySnapshot);
  RunLoop::main().runFor(2.0);

  // The key master needs the key before firstUnlocked() is called, since the sealed file is
  // written under it.
  giveFirstUnlockKey();
  store_->firstUnlocked();
  // The mode flips at once, but the files follow with the next save, which is why the checks of
  // the files come after another 2 seconds.
  EXPECT_FALSE(store_->usingLegacySerialization());
  RunLoop::main().runFor(2.0);
  EXPECT_FALSE(exists(ZPAppConfigurations::legacySerializationFilepath()));
  EXPECT_FALSE(legacyKey());
  ASSERT_TRUE(exists(ZPAppConfigurations::serializationFilepath()));
  auto sealed = platform::dataWithContentsOfFile(*ZPAppConfigurations::serializationFilepath());
  auto key = store_->serializationKey();
  ASSERT_TRUE(sealed && key);
  // Opens the file independently of the store, showing that it is an AES-GCM bundle under the key
  // that serializationKey() reports.
  EXPECT_TRUE(nvzpAes256gcmDecryptBundleWithKey(*sealed, *key));

  // Relaunch: a new process starts without fk and runs on defaults without touching the file.
  auto withKey = keymaster_;
  // A key master without the first-unlock key. The old one is set aside because it still holds the
  // key that opens the file.
  keymaster_ = ZPKeymaster::makeIsolatedInstance();
  makeStore();
  EXPECT_FALSE(store_->usingLegacySerialization());
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_UNAUTHORIZED);
  RunLoop::main().runFor(2.0);
  // The full save delay has passed and the bytes are unchanged. Saving in this condition would
  // replace the delivered policies with defaults before they could ever be read.
  EXPECT_EQ(*platform::dataWithContentsOfFile(*ZPAppConfigurations::serializationFilepath()), *sealed);
  // ... until the first-unlock key arrives and the whole file replaces the defaults.
  keymaster_ = withKey;
  makeStore();
  EXPECT_EQ(snapshot(), legacySnapshot);
}

TEST_F(StoreTest, CleaningOnFirstLaunchRemovesBothFilesAndTheLegacyKey) {
  makeStore();
  RunLoop::main().runFor(2.0);
  ASSERT_TRUE(exists(ZPAppConfigurations::legacySerializationFilepath()) && legacyKey());
  // Plants a sealed file beside the real legacy one, so both exist at once. Its content is no
  // valid bundle: cleaning deletes by path and does not need to open anything.
  ASSERT_TRUE(platform::dataWriteToFile(Data(64, 1), *ZPAppConfigurations::serializationFilepath(), 0));
  ZPAppConfigurations::cleanOnFirstLaunch();
  EXPECT_FALSE(exists(ZPAppConfigurations::legacySerializationFilepath()));
  EXPECT_FALSE(exists(ZPAppConfigurations::serializationFilepath()));
  EXPECT_FALSE(legacyKey());
}

TEST_F(StoreTest, CorruptedOrTruncatedFilesReadAsMissingAndAreLogged) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "sealed");
    TearDown();
    SetUp();
    makeStore();
    if (!legacy) {
      giveFirstUnlockKey();
      store_->firstUnlocked();
    }
    store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "hi"))}));
    // Writes immediately instead of waiting for the timer, so the file to be damaged holds the
    // delivered auth state and not the defaults.
    store_->serializeNow();
    auto path = legacy ? ZPAppConfigurations::legacySerializationFilepath() : ZPAppConfigurations::serializationFilepath();
    for (int variant = 0; variant < 2; ++variant) {
      auto bytes = *platform::dataWithContentsOfFile(*path);
      if (variant == 0) {
        // Corrupted. The legacy form has no integrity check: a garbled block in the middle can
        // still read as a property list under the random key of the save, so there the flip
        // goes into the first block, which holds the property list's magic.
        bytes[legacy ? 0 : bytes.size() / 2] ^= 0x01;
      } else {
        bytes.resize(bytes.size() / 3);  // truncated
      }
      ASSERT_TRUE(platform::dataWriteToFile(bytes, *path, 0));
      SystemLog::clearCapture();
      makeStore();
      EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authState(), ZPAUTHSTATE_UNAUTHORIZED) << variant;
      // Exactly the eight defaults: a file that does not open contributes no entries at all,
      // rather than some of them.
      EXPECT_EQ(store_->configurations().size(), 8u);
      EXPECT_TRUE(SystemLog::captured("Stored configurations do not open")) << variant;
    }
  }
}

TEST_F(StoreTest, StoredEntriesThatDoNotParseAreSkipped) {
  makeStore();
  platform::PropertyList::Dictionary dict;
  dict.emplace("103", envelope(103, "a", D, auth(1, "kept"))->data());
  dict.emplace("102", Data{0x00, 0x01});
  auto plaintext = platform::PropertyListSerialization::dataWithPropertyList(platform::PropertyList(dict),
                                                                             platform::PropertyListBinaryFormat_v1_0);
  // The test plays the part of a legacy save: it stores a key of its own in the keychain and
  // encrypts the file under it, so the next store opens this file instead of one the library
  // wrote.
  Data key(32, 3);
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(key, ZPAppConfigurations::kLegacyKeyService,
                                                                  kMainBundleId, platform::security::kSecAttrAccessibleAlways));
  ASSERT_TRUE(platform::dataWriteToFile(*nvzpAesEncryptWithKey(*plaintext, key),
                                        *ZPAppConfigurations::legacySerializationFilepath(), 0));
  makeStore();
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authMessage(), "kept");
  // Defaults are filled in after loading, for the types the file did not yield, so a broken entry
  // costs its own type and leaves 103 intact.
  EXPECT_TRUE(store_->getConfigurationOfType(102));  // the default took the broken entry's place
  EXPECT_TRUE(SystemLog::captured("Skipping configuration entry 102 that does not parse"));
}

// The legacy form has no integrity check, so the file left by a save cut off between storing
// its key and the rename can unpad under the new key; the finished temporary file still wins,
// and a temporary file of a save that never stored its key is dropped.
TEST_F(StoreTest, ALegacyFileThatUnpadsButDoesNotReadGivesWayToTheFinishedTemporaryFile) {
  makeStore();
  RunLoop::main().runFor(2.0);
  platform::PropertyList::Dictionary dict;
  dict.emplace("103", envelope(103, "a", D, auth(1, "from the temporary file"))->data());
  auto plaintext = platform::PropertyListSerialization::dataWithPropertyList(platform::PropertyList(dict),
                                                                             platform::PropertyListBinaryFormat_v1_0);
  // Key 4 plays the key the interrupted save had already stored. The three files written below
  // then cover a main file that decrypts but is no property list, a leftover under a key nobody
  // stored (9), and the finished temporary file under key 4.
  Data key(32, 4);
  ASSERT_TRUE(nvzpStoreInKeychainWithServiceAccountAccessibility(key, ZPAppConfigurations::kLegacyKeyService,
                                                                  kMainBundleId, platform::security::kSecAttrAccessibleAlways));
  const std::string path = *ZPAppConfigurations::legacySerializationFilepath();
  ASSERT_TRUE(platform::dataWriteToFile(*nvzpAesEncryptWithKey(platform::dataFromString("no property list"), key), path, 0));
  ASSERT_TRUE(platform::dataWriteToFile(*nvzpAesEncryptWithKey(*plaintext, Data(32, 9)), path + ".tmp-0a0a", 0));
  ASSERT_TRUE(platform::dataWriteToFile(*nvzpAesEncryptWithKey(*plaintext, key), path + ".tmp-1b1b", 0));
  makeStore();
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authMessage(), "from the temporary file");
  // Nothing is left over: the readable temporary file was adopted, and the one under the other key
  // was removed instead of being tried again at each launch.
  EXPECT_TRUE(ZPAtomicFile::temporariesOf(path).empty());
  // With no temporary file left, this launch can get the message from the main path alone, so
  // adoption must have moved the file there.
  makeStore();
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authMessage(), "from the temporary file") << "adopted for good";
}

// A save that fails at any step, or a process that dies there, leaves the previous file or the
// new one readable under the key the keychain holds, in both modes. The step that fails or
// dies is a fault point; a dying process is a forked child that ends on the spot.
TEST_F(StoreTest, InterruptedSavesLeaveTheOldOrTheNewFileReadable) {
  struct Case {
    const char* point;
    bool legacyOnly;
    const char* afterFailure;  // the auth message a relaunch reads
    // nullptr means that the result depends on the mode: "new" for legacy, "old" for sealed.
    const char* afterCrash;
  };
  // The rows follow the steps of a save. Up to the rename the main path still holds the old file;
  // after it the new file is in place, so a failing folder sync already reads "new". The modes
  // part at the rename: a legacy save has stored its new key by then, so after a crash the old
  // file no longer opens, while the sealed file keeps its key and the old file stays readable.
  const Case cases[] = {
      {ZPAtomicFile::kCreate, false, "old", "old"},
      {ZPAtomicFile::kWrite, false, "old", "old"},
      {ZPAtomicFile::kSync, false, "old", "old"},
      {ZPAtomicFile::kSyncTemporaryEntry, false, "old", "old"},
      {ZPSealedStoreFile::kCommitLegacyKey, true, "old", "old"},
      // Legacy: a failed rename puts the old key back; a crash there leaves the new key stored,
      // and the finished temporary file is adopted.
      {ZPAtomicFile::kRename, false, "old", nullptr},
      {ZPAtomicFile::kSyncFolder, false, "new", "new"},
  };
  for (bool legacy : {true, false}) {
    for (bool crash : {false, true}) {
      for (const auto& c : cases) {
        if (c.legacyOnly && !legacy) continue;
        SCOPED_TRACE(std::string(legacy ? "legacy " : "sealed ") + (crash ? "crash at " : "failure at ") + c.point);
        TearDown();
        SetUp();
        makeStore();
        if (!legacy) {
          giveFirstUnlockKey();
          store_->firstUnlocked();
        }
        store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "old"))}));
        // Puts a complete "old" file on disk. The "new" message then exists in memory alone until
        // the interrupted save, so the message read back tells which file survived.
        store_->serializeNow();
        store_->importConfigurations(delivery({envelope(103, "b", D, auth(1, "new"))}));
        if (crash) {
          // The save runs in a forked child, so its changes to disk and keychain remain while the
          // memory of this process is untouched. The outcome is asserted, because a point that was
          // never reached would prove nothing.
          ASSERT_EQ(testing_support::crashAt(c.point, [&] { store_->serializeNow(); }),
                    testing_support::CrashProbeOutcome::CrashedAtPoint);
        } else {
          // Scoped to this block, so the fault is gone before the relaunch below opens the files.
          testing_support::FailingPoint failing(c.point);
          store_->serializeNow();
        }
        makeStore();
        const char* expected = crash ? c.afterCrash : c.afterFailure;
        if (expected == nullptr) expected = legacy ? "new" : "old";
        EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authMessage(), expected);
      }
    }
  }
}

// A failed rename of a legacy save whose old key cannot be put back either keeps the new key
// and the new file beside the old one: the next launch reads the new one.
TEST_F(StoreTest, ALegacyKeyThatCannotBePutBackKeepsTheNewFileReadable) {
  makeStore();
  store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "old"))}));
  store_->serializeNow();
  store_->importConfigurations(delivery({envelope(103, "b", D, auth(1, "new"))}));
  // Returning true makes a point fail. The rename fails first, and then so does putting the old
  // key back, leaving the keychain with the new key; the old main file cannot be opened with it.
  platform::faultpoint::setHandlerForTesting([](std::string_view point) {
    return point == ZPAtomicFile::kRename || point == ZPSealedStoreFile::kRestoreLegacyKey;
  });
  store_->serializeNow();
  // Has to be removed before the relaunch, which needs a working rename to adopt the temporary
  // file.
  platform::faultpoint::setHandlerForTesting(nullptr);
  EXPECT_TRUE(SystemLog::captured("Unable to save configurations"));
  makeStore();
  EXPECT_EQ(store_->getConfiguration<ZPAuthConfig>()->authMessage(), "new");
}

// Moving to the sealed file at the first unlock, and back to the legacy file for lack of a
// client, keep the configurations through a crash at any step: before the save 2 s later, or at
// any step of it. Uninterrupted, the files and keys are those of the new mode only.
TEST_F(StoreTest, ModeChangesKeepTheConfigurationsThroughACrashAtEveryStep) {
  // A fresh device whose store holds delivered policies, saved in the mode that is left; the
  // key master already has the first-unlock key.
  auto startIn = [&](bool sealedFile) {
    TearDown();
    SetUp();
    makeStore();
    if (sealedFile) {
      giveFirstUnlockKey();
      store_->firstUnlocked();
    }
    store_->importConfigurations(delivery({envelope(103, "a", D, auth(1, "kept")),
                                           envelope(102, "p", D, PBZPPrintPolicy::builder()->setPolicyType(PBZPPrintUnauthorized).build())}));
    RunLoop::main().runFor(2.0);
    // Needed when starting in legacy mode, where firstUnlocked() is the change under test and must
    // find the key.
    giveFirstUnlockKey();
  };
  auto changeMode = [&](bool toLegacy) {
    if (toLegacy) {
      store_->retireDueToNoClient();
    } else {
      store_->firstUnlocked();
    }
  };
  std::vector<const char*> points(ZPAtomicFile::kFaultPoints.begin(), ZPAtomicFile::kFaultPoints.end());
  points.push_back(ZPSealedStoreFile::kCommitLegacyKey);
  // Stands for a process that ends after the mode changed in memory but before anything was
  // written. The old file must still be there and be picked up, although its mode had been left.
  points.push_back(nullptr);  // the process ends before the save is due
  for (bool toLegacy : {false, true}) {
    for (const char* point : points) {
      // The sealed file has no key of its own to commit.
      if (!toLegacy && point == ZPSealedStoreFile::kCommitLegacyKey) continue;
      SCOPED_TRACE(std::string(toLegacy ? "no client, " : "first unlock, ") + (point ? point : "before the save"));
      startIn(toLegacy);
      auto change = [&] {
        changeMode(toLegacy);
        // Runs the delay so that the planned save reaches the fault point. Without a point the
        // child ends here with the save still pending.
        if (point) RunLoop::main().runFor(2.0);
      };
      // For the null point a name is passed that no step reports, so the probe has to finish
      // normally instead of crashing.
      ASSERT_EQ(testing_support::crashAt(point ? point : "the process ends here", change),
                point ? testing_support::CrashProbeOutcome::CrashedAtPoint
                      : testing_support::CrashProbeOutcome::FinishedBeforePoint);
      // The relaunch: the next check-in answer brings the first-unlock key again.
      makeStore();
      // The delivered print policy is the opposite of the default, so unauthorized cannot come
      // from a store that fell back to defaults.
      EXPECT_EQ(store_->getConfiguration<ZPPrintConfig>()->printPolicy(), ZPPRINTPOLICY_UNAUTHORIZED)
          << "the delivered policies survive";
      const std::string message = store_->getConfiguration<ZPAuthConfig>()->authMessage();
      // Losing the client also changes the auth message, so the old file reads "kept" and the new
      // one the no-client text; either is valid depending on the step. The first unlock changes no
      // content, so there both files read "kept".
      EXPECT_TRUE(message == "kept" || (toLegacy && message == ZPAuthConfig::kNoClientMessage)) << message;
    }
    // Uninterrupted: the old mode's file stays until the new one is saved, then only the new
    // mode's file and key remain.
    startIn(toLegacy);
    changeMode(toLegacy);
    // Right after the change just the old mode's file exists. Deleting it at this moment, before
    // the new one is written, would lose the configurations if the process ended within the 2
    // seconds.
    EXPECT_EQ(exists(ZPAppConfigurations::serializationFilepath()), toLegacy);
    EXPECT_EQ(exists(ZPAppConfigurations::legacySerializationFilepath()), !toLegacy);
    RunLoop::main().runFor(2.0);
    EXPECT_EQ(exists(ZPAppConfigurations::serializationFilepath()), !toLegacy);
    EXPECT_EQ(exists(ZPAppConfigurations::legacySerializationFilepath()), toLegacy);
    // The legacy key shares the fate of the legacy file: it is removed once the sealed file is
    // saved, and made again on the way back.
    EXPECT_EQ(legacyKey().has_value(), toLegacy);
  }
}

TEST_F(StoreTest, SavesAreCoalescedToOneWriteTwoSecondsAfterTheFirstRequest) {
  makeStore();
  // Gets the save planned by creating the store out of the way before counting starts.
  RunLoop::main().runFor(2.0);
  std::atomic<int> writes{0};
  platform::faultpoint::setHandlerForTesting([&](std::string_view point) {
    // A save creates its temporary file once, so passing this point counts one write. Returning
    // false lets the step proceed.
    if (point == ZPAtomicFile::kCreate) ++writes;
    return false;
  });
  // Steps that binary fractions hold exactly, so the virtual clock lands on the fire date.
  for (int i = 0; i < 10; ++i) {
    // Ten requests at 0 to 1.125 s. Later ones do not push the timer back: the write comes 2 s
    // after the first, whereas a restarted timer would fire at 3.125 s.
    store_->requestSerialize();
    RunLoop::main().runFor(0.125);
  }
  EXPECT_EQ(writes, 0);  // 1.25 s after the first request
  RunLoop::main().runFor(0.625);
  EXPECT_EQ(writes, 0);  // 1.875 s
  RunLoop::main().runFor(0.125);
  EXPECT_EQ(writes, 1);  // 2.0 s
  RunLoop::main().runFor(5);
  EXPECT_EQ(writes, 1);

  // willExit flushes a pending save at once, and does nothing without one.
  store_->requestSerialize();
  // Writes synchronously and cancels the planned save; the count is 2 without the run loop
  // turning, and it stays at 2 after the 3 seconds below.
  store_->willExit();
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(ZPAppConfigurations::hasPendingSave());
  store_->willExit();
  RunLoop::main().runFor(3);
  EXPECT_EQ(writes, 2);
}

TEST_F(StoreTest, TheConfigurationsReportCarriesNoPolicyBodies) {
  makeStore();
  const Data cert = platform::dataFromString("CLIENT-IDENTITY-BYTES");
  auto tunnel = PBZPTunnelingPolicy::builder()->setClientCert(cert).setClientCertPassword("s3cret-pass").build();
  auto screen = PBZPScreenCapturePolicy::builder()->setPolicyType(PBZPScreenCapturePolicyTypeValue1).build();
  // A mismatched envelope: type 103 that also carries the tunnelling policy.
  auto mixed = PBZPConfiguration::builderWithPrototype(*envelope(103, "m", D, auth(1, "auth-body-text")));
  // Adds a second extension that does not belong to type 103. Removing just the body that matches
  // the type id would leave the certificate and its password in the report.
  mixed->setExtension(PBZPTunnelingPolicy::extension(), tunnel);
  store_->importConfigurations(delivery({envelope(104, "t", D, tunnel), envelope(107, "s", D, screen), mixed->build()}));

  Data bytes = store_->generateConfigurationsReport();
  // Parsing with the registry matters: extensions that are not registered would end up among the
  // unknown fields, and the check for empty extensions would then pass for any report.
  auto report = PBZPReport::parseFromData(bytes, ZephraRoot::extensionRegistry());
  EXPECT_EQ(report->typeId(), 101);
  EXPECT_EQ(report->consolidationRule(), PBZPReportConsolidationRuleSnapshot);
  auto body = report->getExtension(PBZPAppConfigurationsReport::extension());
  std::set<int32_t> types;
  for (const auto& c : body->configurations()) {
    types.insert(c->typeId());
    if (c->typeId() == 107) {
      // The exception to stripping: an unsupported type keeps its extension in the report.
      EXPECT_TRUE(c->hasExtension(PBZPScreenCapturePolicy::extension()));
    } else {
      EXPECT_TRUE(c->extensions().empty()) << c->typeId();
    }
  }
  // The eight defaults plus the unsupported 107; unknown types are reported as well.
  EXPECT_EQ(types, (std::set<int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 110}));
  const std::string text = platform::stringFromData(bytes);
  // Searching the raw bytes works because protobuf writes strings and byte fields verbatim, so a
  // leaked value would show up wherever it was nested.
  EXPECT_EQ(text.find("CLIENT-IDENTITY-BYTES"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(text.find("auth-body-text"), std::string::npos);
}

TEST_F(StoreTest, ReadersOnOtherThreadsSeeWholeObjectsWhileTheMainThreadImports) {
  makeStore();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // The reader polls type 104 without a lock of its own. It takes rules and wardens from one
  // shared reference, which stays alive even when the main thread replaces the object in between.
  std::thread reader([&] {
    while (!stop) {
      auto t = std::dynamic_pointer_cast<ZPTunnelingConfig>(store_->getConfigurationOfType(104));
      if (t) {
        auto rules = t->rules();
        auto wardens = t->wardens();
        if (rules && wardens) {
          // A rule without its warden key would mean that the reader saw an object before it was
          // completely built.
          for (const auto& r : *rules) ASSERT_TRUE(r.find(wardenIDKey));
          ++reads;
        }
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The port changes on each round along with the UUID, so no import is skipped and the object
    // is replaced 200 times under the reader.
    auto rule = PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("h").setPort(i).setService("s").setWardenId(1).build();
    auto policy = PBZPTunnelingPolicy::builder()->addRules(rule).build();
    store_->importConfigurations(delivery({envelope(104, "t" + std::to_string(i), D, policy)}));
  }
  // The reader uses locals of this test by reference, so it has to be stopped and joined before
  // they go out of scope.
  stop = true;
  reader.join();
  // Guards against passing for nothing: at least one read must have seen a policy with both rules
  // and wardens.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zephra
