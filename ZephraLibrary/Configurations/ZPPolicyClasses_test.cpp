// The policy classes: the mapping of wire values to public values, equivalence, the host
// callbacks and their logs, the derived values, and the envelope checks.
#include <gtest/gtest.h>

#include "Configurations/ZPAppConfigConfig.h"
#include "Configurations/ZPManagedConfig.h"
#include "Configurations/ZPOpenInConfig.h"
#include "Configurations/ZPPasscodeConfig.h"
#include "Configurations/ZPPasteboardConfig.h"
#include "Configurations/ZPPrintConfig.h"
#include "Configurations/ZPSecureFileIOConfig.h"
#include "Configurations/ZPUnknownConfig.h"
#include "ZPAgentCapabilitiesConfig.h"
#include "testing/ZPConfigurationTestSupport.h"
#include "platform/foundation/SystemLog.h"

namespace zephra {
namespace {

using namespace testsupport;
using platform::Data;
using platform::PropertyList;
using platform::SystemLog;

// Holds the object in a shared_ptr because notifyApp() of the policy classes calls
// shared_from_this(), which needs such an owner. setConfigurationPB() can refuse an envelope and
// only log it, so a test that expects a value must pass an envelope carrying the extension of C.
template <class C>
std::shared_ptr<C> make(const std::shared_ptr<const PBZPConfiguration>& pb) {
  auto c = std::make_shared<C>();
  c->setConfigurationPB(pb);
  return c;
}

// A policy message whose field 1 carries `wire` on the wire (out-of-range values end in the
// unknown fields, exactly as a delivery would bring them).
template <class P>
std::shared_ptr<const P> withWireValue(int32_t wire) {
  // 0x08 is the protobuf tag of field 1 with the varint wire type: (1 << 3) | 0.
  Data bytes{0x08};
  // A negative enum value is sign-extended to 64 bits on the wire, so -1 becomes ten varint bytes,
  // nine of 0xFF and a last 0x01.
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(wire));
  // Seven bits go out per byte, lowest group first. The loop tests at its end so that 0 still
  // yields one byte: wire 0 gives 08 00 and wire 5 gives 08 05.
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    // v has already been shifted here, so the high bit is set exactly when more bytes follow.
    bytes.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  // Going through the parser rather than a builder lets the parser itself decide what happens to a
  // number outside the enumeration.
  return P::parseFromData(bytes);
}

// Adds nothing to the shared fixture, which supplies the store, the recording delegate and
// drain(); the separate name only groups these tests.
class PolicyTest : public ConfigurationTest {};

// Sends the same seven wire numbers through six policy classes and compares the public value of
// each. Wire 2 shows why the columns differ: the print field cannot hold it and reads 0, which
// means authorized (1), while the encryption field reads its default 1, which means optional (0).
TEST_F(PolicyTest, WireValuesMapToPublicValues) {
  struct Row {
    int32_t wire;
    int32_t openIn, pasteboard, print, secureIO, managed, authState;
  };
  // A value outside its enumeration's range does not parse into the field, which then reads
  // its default (0; 1 for the encryption policy).
  const Row rows[] = {
      {0, 1, 1, 1, 1, 0, 0}, {1, 0, 0, 0, 0, 1, 1}, {2, 0, 0, 1, 0, 2, 2}, {3, 2, 0, 1, 0, 0, 0},
      {4, 1, 2, 1, 0, 0, 0}, {5, 1, 1, 1, 0, 0, 0}, {-1, 1, 1, 1, 0, 0, 0},
  };
  for (const auto& r : rows) {
    // Six expectations share each pass of the loop, so a failure message needs the wire number to
    // tell which row broke.
    SCOPED_TRACE(r.wire);
    EXPECT_EQ(make<ZPOpenInConfig>(envelope(100, "u", PBZPConfigurationStateDefault, withWireValue<PBZPDocumentInteractionPolicy>(r.wire)))->openInPolicy(), r.openIn);
    EXPECT_EQ(make<ZPPasteboardConfig>(envelope(101, "u", PBZPConfigurationStateDefault, withWireValue<PBZPClipboardPolicy>(r.wire)))->pasteboardPolicy(), r.pasteboard);
    EXPECT_EQ(make<ZPPrintConfig>(envelope(102, "u", PBZPConfigurationStateDefault, withWireValue<PBZPPrintPolicy>(r.wire)))->printPolicy(), r.print);
    // The numbering is reversed for encryption: wire 0 is the required policy, public value 1, and
    // the other rows end as optional, public value 0.
    EXPECT_EQ(make<ZPSecureFileIOConfig>(envelope(108, "u", PBZPConfigurationStateDefault, withWireValue<PBZPEncryptionPolicy>(r.wire)))->secureFileIOPolicy(), r.secureIO);
    EXPECT_EQ(make<ZPManagedConfig>(envelope(110, "u", PBZPConfigurationStateDefault, withWireValue<PBZPManaged>(r.wire)))->managedPolicy(), r.managed);
    EXPECT_EQ(make<ZPAuthConfig>(envelope(103, "u", PBZPConfigurationStateDefault, withWireValue<PBZPAuthPolicy>(r.wire)))->authState(), r.authState);
  }
  // Message defaults: open-in, clipboard and print authorized, encryption optional, managed unknown.
  EXPECT_EQ(make<ZPOpenInConfig>(envelope(100, "u", PBZPConfigurationStateDefault, ZPOpenInConfig::defaultExtension()))->openInPolicy(), ZPOPENINPOLICY_AUTHORIZED);
  // An empty encryption message differs from an explicit 0: the first row above gives required,
  // while a field that is not set reads 1 and gives optional.
  EXPECT_EQ(make<ZPSecureFileIOConfig>(envelope(108, "u", PBZPConfigurationStateDefault, ZPSecureFileIOConfig::defaultExtension()))->secureFileIOPolicy(), ZPSECUREFILEIOPOLICY_OPTIONAL);
  EXPECT_EQ(ZPOpenInConfig::classTypeID(), 100);
  EXPECT_EQ(ZPManagedConfig::classTypeID(), 110);
  EXPECT_EQ(ZPAgentCapabilitiesConfig::classTypeID(), 109);
}

// Covers both uses of the whitelist: comparing two policies, and the value handed to the host once
// the posted callback runs.
TEST_F(PolicyTest, OpenInWhitelistIsASetAndTheCallbackCarriesIt) {
  makeStore();
  auto a = make<ZPOpenInConfig>(envelope(100, "a", PBZPConfigurationStateDefault, openIn(3, {"b.app", "a.app"})));
  // Three entries in another order, one of them repeated, reduce to the same two-element set as in
  // a, so neither order nor duplicates count as a change for the host.
  auto b = make<ZPOpenInConfig>(envelope(100, "b", PBZPConfigurationStateDefault, openIn(3, {"a.app", "b.app", "a.app"})));
  auto c = make<ZPOpenInConfig>(envelope(100, "c", PBZPConfigurationStateDefault, openIn(3, {"a.app"})));
  EXPECT_TRUE(a->isExternallyEquivalentTo(b));
  EXPECT_FALSE(a->isExternallyEquivalentTo(c));
  // Comparing with no configuration gives false instead of a crash.
  EXPECT_FALSE(a->isExternallyEquivalentTo(nullptr));

  a->notifyApp();
  EXPECT_TRUE(delegate_->calls.empty());  // posted, not sent in place
  // Runs the posted work, so the delegate has recorded the call before the checks below.
  drain();
  // Wire value 3 is public value 2, which is what the record shows. ASSERT stops the test here on
  // a mismatch, because the next line reads whitelists[0].
  ASSERT_EQ(delegate_->calls, std::vector<std::string>{"openin 2"});
  EXPECT_EQ(delegate_->whitelists[0], (std::set<std::string>{"a.app", "b.app"}));
  EXPECT_TRUE(SystemLog::captured("Notifying app of new open in policy"));
  EXPECT_TRUE(SystemLog::captured("Open in policy is now whitelist"));
  EXPECT_TRUE(SystemLog::captured("Open in whitelist is now"));
}

// The delegate is asked again when the posted callback runs, not only when it is posted. The order
// matters: notifyApp() while the callback is still accepted, then the change of delegate, then
// drain().
TEST_F(PolicyTest, APostedCallbackIsDroppedWhenTheDelegateNoLongerTakesIt) {
  makeStore();
  auto print = make<ZPPrintConfig>(envelope(102, "p", PBZPConfigurationStateDefault, PBZPPrintPolicy::builder()->build()));
  print->notifyApp();
  delegate_->answers.clear();  // the host swaps in a delegate without the callback
  drain();
  EXPECT_TRUE(delegate_->calls.empty());

  // The answers are still empty from the step above, so this delegate does not take the auth
  // callback either.
  auto auth1 = make<ZPAuthConfig>(envelope(103, "a", PBZPConfigurationStateDefault, auth(1, "x")));
  auth1->notifyApp();  // the required auth callback: a delegate without it is left alone
  drain();
  EXPECT_TRUE(delegate_->calls.empty());
}

// Covers two guards against mixed-up types: setConfigurationPB() refuses an envelope without the
// right policy, and isExternallyEquivalentTo() refuses a configuration of another class.
TEST_F(PolicyTest, WrongEnvelopesAndComparisonsAcrossTypesAreLogged) {
  auto print = make<ZPPrintConfig>(envelope(102, "p", PBZPConfigurationStateDefault, PBZPPrintPolicy::builder()->build()));
  // Kept to show that a refused envelope leaves the earlier one in place, as the very same object.
  auto before = print->configurationPB();
  auto wrong = PBZPConfiguration::builder();
  // The type id 102 is right and only the extension is wrong, so the refusal must come from
  // looking at the policy carried, not at the number.
  wrong->setTypeId(102).setUuid("q").setState(PBZPConfigurationStateDefault).setExtension(PBZPDocumentInteractionPolicy::extension(), openIn(1));
  print->setConfigurationPB(wrong->build());  // no print policy
  EXPECT_EQ(print->configurationPB(), before);
  EXPECT_TRUE(SystemLog::captured("Internal error: Set incorrect extension type in"));
  // The message names the file that sourceFile() returns. That method is defined in the header,
  // where __FILE__ gives the header's name; either name is accepted, so moving the method does not
  // break the test.
  EXPECT_TRUE(SystemLog::captured("ZPPrintConfig.cpp") || SystemLog::captured("ZPPrintConfig.h"));

  auto other = make<ZPOpenInConfig>(envelope(100, "o", PBZPConfigurationStateDefault, openIn(1)));
  // The type check has to come before the comparison, which casts without checking and would
  // otherwise treat an open-in object as a print one.
  EXPECT_FALSE(print->isExternallyEquivalentTo(other));
  EXPECT_TRUE(SystemLog::captured("Internal error: Compared to incorrect configuration type in"));
}

// Follows the keys through three cases: readable, absent and unreadable. They change nothing the
// host is told about, so two policies that differ only in keys count as equivalent.
TEST_F(PolicyTest, PasteboardKeysAreDecodedButDoNotTakePartInEquivalence) {
  // One app with a 32-byte key, each byte 9, so that the decoded dictionary can be compared whole
  // with what went in.
  PropertyList::Dictionary keys{{"com.other.app", Data(32, 9)}};
  auto plist = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(keys), platform::PropertyListBinaryFormat_v1_0);
  auto withKeys = make<ZPPasteboardConfig>(envelope(
      101, "k", PBZPConfigurationStateDefault, PBZPClipboardPolicy::builder()->setSecurePasteboardKeys(*plist).build()));
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_TRUE(withKeys->securePasteboardKeysDict());
  EXPECT_EQ(*withKeys->securePasteboardKeysDict(), keys);

  auto without = make<ZPPasteboardConfig>(envelope(101, "n", PBZPConfigurationStateDefault, PBZPClipboardPolicy::builder()->build()));
  EXPECT_FALSE(without->securePasteboardKeysDict());
  // Both messages leave the policy type unset and so read as authorized; the keys are the only
  // difference.
  EXPECT_TRUE(withKeys->isExternallyEquivalentTo(without));

  // Three bytes that are no property list, next to a valid policy type. Unreadable keys cost only
  // the keys: the envelope is still kept and its whitelist setting still applies.
  auto broken = make<ZPPasteboardConfig>(envelope(
      101, "b", PBZPConfigurationStateDefault,
      PBZPClipboardPolicy::builder()->setPolicyType(PBZPClipboardWhitelist).setSecurePasteboardKeys(Data{1, 2, 3}).build()));
  EXPECT_FALSE(broken->securePasteboardKeysDict());
  EXPECT_EQ(broken->pasteboardPolicy(), ZPPASTEBOARDPOLICY_WHITELIST);
  EXPECT_TRUE(SystemLog::captured("Unable to extract secure pasteboard keys from clipboard policy."));
}

// Separates the two views of the settings: appConfigInternal() returns all that was delivered, and
// appConfig() leaves out the keys the library uses itself. Equivalence and the host callback go by
// the second view.
TEST_F(PolicyTest, AppConfigHidesTheLibrarysOwnKeysFromTheHost) {
  // Four of the six entries are hidden from the host. NV_ZP_CLIENT_CERT_X stays visible although
  // it starts like the certificate keys, because it has a letter where those have a number; a
  // plain prefix match would wrongly remove it.
  PropertyList::Dictionary settings{{"NV_ZP_LOG_LEVEL", 5},
                                    {"NV_ZP_CLIENT_CERT_1", "cert"},
                                    {"NV_ZP_CLIENT_CERT_1_RULE", "rule"},
                                    {"NV_ZP_CLIENT_CERT_12_NV_CERT_PW", "pw"},
                                    {"NV_ZP_CLIENT_CERT_X", "kept"},
                                    {"serverURL", "https://example.test"}};
  auto bytes = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(settings), platform::PropertyListXMLFormat_v1_0);
  auto policy = [](const Data& d) { return PBZPAppConfigPolicy::builder()->setConfiguration(d).build(); };
  auto config = make<ZPAppConfigConfig>(envelope(105, "c", PBZPConfigurationStateDefault, policy(*bytes)));
  EXPECT_EQ(config->appConfigInternal(), settings);
  auto visible = config->appConfig();
  // Six entries less the log level and the three numbered certificate keys leaves two.
  EXPECT_EQ(visible.size(), 2u);
  EXPECT_TRUE(visible.count("NV_ZP_CLIENT_CERT_X"));
  EXPECT_TRUE(visible.count("serverURL"));

  // A change of the library's keys only is not a change for the host.
  settings["NV_ZP_ENABLE_LOGGING_TO_FILE"] = true;
  // One hidden key has been added and another gets a new value, while both visible entries stay as
  // they were.
  settings["NV_ZP_CLIENT_CERT_1_RULE"] = "other";
  // The first policy was written as XML and this one is binary, so the result can only be equal if
  // the decoded settings are compared and not the bytes.
  auto bytes2 = platform::PropertyListSerialization::dataWithPropertyList(PropertyList(settings), platform::PropertyListBinaryFormat_v1_0);
  EXPECT_TRUE(config->isExternallyEquivalentTo(make<ZPAppConfigConfig>(envelope(105, "d", PBZPConfigurationStateDefault, policy(*bytes2)))));

  // Empty, unreadable and non-dictionary settings read as no settings.
  EXPECT_TRUE(make<ZPAppConfigConfig>(envelope(105, "e", PBZPConfigurationStateDefault, policy({})))->appConfigInternal().empty());
  EXPECT_TRUE(make<ZPAppConfigConfig>(envelope(105, "f", PBZPConfigurationStateDefault, policy(Data{1, 2})))->appConfigInternal().empty());
  EXPECT_TRUE(SystemLog::captured("Internal error: Failed to deserialize app config, error"));
  // A well-formed property list with an array at the top: it decodes without error but still
  // cannot serve as settings.
  auto array = platform::PropertyListSerialization::dataWithPropertyList(PropertyList::array({1}), platform::PropertyListBinaryFormat_v1_0);
  EXPECT_TRUE(make<ZPAppConfigConfig>(envelope(105, "g", PBZPConfigurationStateDefault, policy(*array)))->appConfigInternal().empty());

  // The host's callback carries the redacted settings; the Debug line names their keys only,
  // never a value (the host may keep passwords and tokens there).
  makeStore();
  config->notifyApp();
  drain();
  EXPECT_EQ(delegate_->calls, std::vector<std::string>{"config 2"});
  // Counts the matching lines, since the checks in the loop would pass without testing anything if
  // no such line had been logged.
  int debugLines = 0;
  for (const auto& line : SystemLog::capturedLines()) {
    if (line.find("New configuration is") == std::string::npos) continue;
    ++debugLines;
    EXPECT_NE(line.find("serverURL"), std::string::npos) << line;
    EXPECT_NE(line.find("NV_ZP_CLIENT_CERT_X"), std::string::npos) << line;
    // The search is case-sensitive, so the value "cert" does not match the upper-case CERT in the
    // key name that the line must contain.
    for (const char* value : {"https://example.test", "kept", "pw", "cert", "rule"}) {
      EXPECT_EQ(line.find(value), std::string::npos) << line;
    }
  }
  EXPECT_EQ(debugLines, 1);
}

// Two passcode policies are equivalent only if both carry the activity record and their settings
// agree; equal settings without the record do not suffice.
TEST_F(PolicyTest, PasscodeEquivalenceNeedsTheActivityRecordOnBothSides) {
  // Builds a passcode configuration from a timeout, the presence of the record and a mechanism. A
  // mechanism of -1 leaves that field unset, which differs on the wire from setting it to 0.
  auto p = [](int32_t timeout, bool record, int mechanism = -1) {
    auto b = PBZPPasscodePolicy::builder();
    // The support message is finished and constant, so its fields are copied into a new builder
    // that can take one more.
    b->mergeFrom(*passcode(timeout, record));
    if (mechanism >= 0) b->setCurrentAuthMechanism(PBZPAuthMechanism(mechanism));
    return make<ZPPasscodeConfig>(envelope(106, "p", PBZPConfigurationStateDefault, b->build()));
  };
  EXPECT_TRUE(p(60, true)->isExternallyEquivalentTo(p(60, true)));
  EXPECT_FALSE(p(60, true)->isExternallyEquivalentTo(p(61, true)));
  // Both sides have the same timeout of 60, yet the result is false because neither has a record.
  EXPECT_FALSE(p(60, false)->isExternallyEquivalentTo(p(60, false)));
  // The side without a mechanism reads 0 and the other 1, so they differ although timeout and
  // record match.
  EXPECT_FALSE(p(60, true)->isExternallyEquivalentTo(p(60, true, 1)));
  EXPECT_EQ(p(60, true)->currentAuthMechanism(), 0);
  EXPECT_EQ(p(60, true, 0)->currentAuthMechanism(), 0);
  EXPECT_EQ(p(60, true, 1)->currentAuthMechanism(), 1);
  EXPECT_EQ(p(60, true)->passcodeRequirement(), 1);
  EXPECT_EQ(p(60, true)->inactivityTimeout(), 60);
  // Without the record there is no pasteboard name to give, and the accessor returns an empty
  // result.
  EXPECT_FALSE(p(60, false)->activityPasteboardName());

  // The reaction runs inside the call, so its count can be checked without drain().
  p(60, true)->notifyInternally();
  EXPECT_EQ(passcodeReactions_, 1);
}

// Follows the envelopes that the library makes for itself, both new ones and ones based on a
// stored configuration. Each has the UUID "0"; the state is LocallyGenerated for a new one and
// taken over from the stored one otherwise.
TEST_F(PolicyTest, SecureFileIOAndManagedFactories) {
  auto required = ZPSecureFileIOConfig::createDefaultPolicy(true);
  EXPECT_EQ(required->uuid(), "0");
  EXPECT_EQ(required->state(), PBZPConfigurationStateLocallyGenerated);
  // The factory returns an envelope only, so it is loaded into a configuration to read the public
  // value: true is written as wire 0, which reads as required.
  EXPECT_EQ(make<ZPSecureFileIOConfig>(required)->secureFileIOPolicy(), ZPSECUREFILEIOPOLICY_REQUIRED);
  EXPECT_EQ(make<ZPSecureFileIOConfig>(ZPSecureFileIOConfig::createDefaultPolicy(false))->secureFileIOPolicy(),
            ZPSECUREFILEIOPOLICY_OPTIONAL);

  // Starts as required (wire 0) and Applied, so the update to false must change the policy, while
  // a state that survives can only come from this envelope.
  auto applied = make<ZPSecureFileIOConfig>(envelope(108, "s", PBZPConfigurationStateApplied, withWireValue<PBZPEncryptionPolicy>(0)));
  auto updated = ZPSecureFileIOConfig::updatePolicyAllowSecureIO(applied, false);
  EXPECT_EQ(updated->state(), PBZPConfigurationStateApplied);
  EXPECT_EQ(updated->uuid(), "0");
  EXPECT_EQ(make<ZPSecureFileIOConfig>(updated)->secureFileIOPolicy(), ZPSECUREFILEIOPOLICY_OPTIONAL);

  // The default managed policy reads as unknown, so both managed and unmanaged below are real
  // changes made by the factory.
  auto stored = make<ZPManagedConfig>(envelope(110, "m", PBZPConfigurationStateApplied, ZPManagedConfig::defaultExtension()));
  auto managed = ZPManagedConfig::createManagedConfigBasedUponManaged(stored, true);
  EXPECT_EQ(managed->uuid(), "0");
  EXPECT_EQ(managed->state(), PBZPConfigurationStateApplied);
  EXPECT_EQ(make<ZPManagedConfig>(managed)->managedPolicy(), ZPMANAGEDPOLICY_MANAGED);
  EXPECT_EQ(make<ZPManagedConfig>(ZPManagedConfig::createManagedConfigBasedUponManaged(stored, false))->managedPolicy(),
            ZPMANAGEDPOLICY_UNMANAGED);
}

// A type without a class of its own keeps its envelope and takes its type id from there.
TEST_F(PolicyTest, UnknownConfigurationsAreKeptAsTheyCame) {
  ZPUnknownConfig unknown;
  EXPECT_EQ(unknown.typeID(), -1);
  EXPECT_EQ(ZPUnknownConfig::classTypeID(), -1);
  // With no extension to look for, the envelope below is accepted although it carries no policy.
  EXPECT_EQ(ZPUnknownConfig::extensionField(), nullptr);
  unknown.setConfigurationPB(envelope(107, "s", PBZPConfigurationStateApplied));
  // The object now reports the id of its envelope; the static classTypeID() has no envelope to
  // read and is -1.
  EXPECT_EQ(unknown.typeID(), 107);
  auto same = std::make_shared<ZPUnknownConfig>();
  same->setConfigurationPB(envelope(107, "s", PBZPConfigurationStateApplied));
  // Type, UUID and state are the same on both sides, and the answer is still false.
  EXPECT_FALSE(unknown.isExternallyEquivalentTo(same));
}

// The envelope arrives in the Default state and is Applied as soon as importConfigurations()
// returns, with no host callback to wait for and so no drain().
TEST_F(PolicyTest, AgentCapabilitiesRecordThemselvesApplied) {
  makeStore();
  store_->importConfigurations(delivery({envelope(109, "c", PBZPConfigurationStateDefault, capabilities(7))}));
  auto caps = store_->getConfiguration<ZPAgentCapabilitiesConfig>();
  EXPECT_EQ(caps->capabilities(), 7);
  EXPECT_EQ(caps->configurationPB()->state(), PBZPConfigurationStateApplied);
  EXPECT_FALSE(caps->configurationPB()->hasStateMessage());
}

}  // namespace
}  // namespace zephra
