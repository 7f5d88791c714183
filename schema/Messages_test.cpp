// The generated message classes against known bytes, texts and the proto2 rules they follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "schema/TestBytes.h"
#include "schema/ZephraRoot.h"

namespace zephra {
namespace {

using testing_bytes::hex;
using testing_bytes::raised;
using testing_bytes::toHex;

// Pins down the wire bytes, texts and failure names of the generated message classes by building
// messages, serializing them, parsing them back and comparing. The lookup here hands out the
// registry of the schema root; parses that take it turn extension bodies into typed policies or
// reports, while parses without it leave them as unknown fields. Two tables drive the parsing
// cases, one for input that must parse and one for input that must be refused, and both go through
// type-erased parse functions. The remaining tests cover builders, merging, description, hashing,
// and reading shared messages from several threads. Messages are immutable and shared, so the
// tests hold them by shared pointer and change them only through builders.
const ExtensionRegistry& registry() { return ZephraRoot::extensionRegistry(); }

// Fills in uuid and state because build() throws when a required field is missing, so callers vary
// just the type id and the body. The type id and the extension are independent arguments: nothing
// here checks that 104 goes with the tunnelling policy, so a caller has to pair them. The builder
// lives in a temporary until the end of the full expression, which is why the chain must end in
// build() within the same statement.
std::shared_ptr<const PBZPConfiguration> envelope(std::int32_t typeId, const ExtensionField& ext,
                                                  std::shared_ptr<const GeneratedMessage> policy) {
  return PBZPConfiguration::builder()
      ->setTypeId(typeId)
      .setUuid("0")
      .setState(PBZPConfigurationStateDefault)
      .setExtension(ext, std::move(policy))
      .build();
}

// ---- golden bytes --------------------------------------------------------------------------

TEST(GoldenBytes, ConfigurationWithEmptyTunnelingPolicy) {
  auto config = envelope(104, PBZPTunnelingPolicy::extension(), PBZPTunnelingPolicy::builder()->build());
  // 08 68 is field 1 with 104, 12 01 30 is field 2 with the one-character string "0", and 20 00 is
  // field 4 with state 0. C2 06 is the two-byte tag 834 = 104 * 8 + 2, a length-delimited field
  // 104, and the final 00 is the length of the empty policy. That makes 2 + 3 + 2 + 3 = 10 bytes.
  const auto golden = hex("08 68 12 01 30 20 00 C2 06 00");
  EXPECT_EQ(toHex(config->data()), toHex(golden));
  EXPECT_EQ(config->serializedSize(), 10);

  auto parsed = PBZPConfiguration::parseFromData(golden, registry());
  EXPECT_EQ(parsed->typeId(), 104);
  EXPECT_EQ(parsed->uuid(), "0");
  // The state on the wire is 0, so this holds only because presence is tracked apart from the
  // value.
  EXPECT_TRUE(parsed->hasState());
  EXPECT_TRUE(parsed->hasExtension(PBZPTunnelingPolicy::extension()));
  EXPECT_TRUE(parsed->isEqual(*config));
  EXPECT_EQ(parsed->hash(), config->hash());
  EXPECT_EQ(PBZPTunnelingPolicy::extension().fieldNumber(), 104);
}

TEST(GoldenBytes, AuthPolicyAloneAndInItsEnvelope) {
  auto auth = PBZPAuthPolicy::builder()->setPolicyType(PBZPAuthAuthorized).setCheckinIntervalSecs(600).build();
  // 600 does not fit in seven bits: 600 = 88 + 4 * 128, so the low group is written as D8 (88 with
  // the continuation bit) and the rest as 04.
  EXPECT_EQ(toHex(auth->data()), "08 01 10 D8 04");
  auto config = envelope(103, PBZPAuthPolicy::extension(), auth);
  // The policy's five bytes appear unchanged behind tag BA 06 (103 * 8 + 2 = 826) and the length
  // 05.
  EXPECT_EQ(toHex(config->data()), "08 67 12 01 30 20 00 BA 06 05 08 01 10 D8 04");

  auto parsed = PBZPConfiguration::parseFromData(config->data(), registry());
  auto policy = parsed->getExtension(PBZPAuthPolicy::extension());
  EXPECT_EQ(policy->policyType(), PBZPAuthAuthorized);
  EXPECT_EQ(policy->checkinIntervalSecs(), 600);
  EXPECT_TRUE(policy->isEqual(*auth));
}

TEST(GoldenBytes, GatewayReportAndCheckin) {
  auto gateway = PBZPTunnelingPolicy_PBWardenInfo::builder()->setId(7).setExternalPort(443).build();
  // The id is field 1 and the port field 4; 443 = 59 + 3 * 128 gives BB 03.
  EXPECT_EQ(toHex(gateway->data()), "08 07 20 BB 03");
  EXPECT_EQ(PBZPTunnelingPolicy_PBWardenInfo::parseFromData(hex("08 07 20 BB 03"))->externalPort(), 443);

  auto version = PBZPAppVersionReport::builder()->setAppVersion("1.0").build();
  auto report = PBZPReport::builder()
                    ->setTypeId(PBZPAppVersionReport::extension().fieldNumber())
                    .setConsolidationRule(PBZPReportConsolidationRuleSnapshot)
                    .setExtension(PBZPAppVersionReport::extension(), version)
                    .build();
  // The type id 100 (64) is also the extension's field number, since the builder above takes it
  // from the extension. Its tag A2 06 is 802 = 100 * 8 + 2, followed by length 5 and the version
  // string as field 1.
  const auto golden = hex("08 64 10 01 A2 06 05 0A 03 31 2E 30");
  EXPECT_EQ(toHex(report->data()), toHex(golden));
  auto parsed = PBZPReport::parseFromData(golden, registry());
  EXPECT_TRUE(parsed->hasExtension(PBZPAppVersionReport::extension()));
  EXPECT_EQ(parsed->getExtension(PBZPAppVersionReport::extension())->appVersion(), "1.0");
  // Without the registry the body stays unknown field 100 and is written back unchanged.
  auto bare = PBZPReport::parseFromData(golden);
  EXPECT_FALSE(bare->hasExtension(PBZPAppVersionReport::extension()));
  EXPECT_TRUE(bare->unknownFields().hasField(100));
  EXPECT_EQ(bare->data(), golden);

  // These four strings are required, so this is the smallest check-in that build() accepts; the
  // tags 0A, 12, 1A and 22 are fields 1 to 4, length-delimited.
  auto checkin = PBZPAppCheckin::builder()->setAppKey("a").setAppName("b").setAppVersion("c").setLibVersion("d").build();
  EXPECT_EQ(toHex(checkin->data()), "0A 01 61 12 01 62 1A 01 63 22 01 64");
}

// ---- parsing edge cases, as a table ----------------------------------------------------------

// Parses `input` as one message class (with the registry) and gives its bytes written back.
using Parse = std::function<std::shared_ptr<const GeneratedMessage>(const platform::Data&)>;
// Hides the concrete class M behind one function type, so that a single table can mix message
// classes. The registry is passed for every class, which matters to the envelopes, whose
// extensions would otherwise remain unknown fields.
template <class M>
Parse parser() {
  return [](const platform::Data& d) -> std::shared_ptr<const GeneratedMessage> {
    return M::parseFromData(d, ZephraRoot::extensionRegistry());
  };
}

// One row of input that must parse. The loop compares the bytes first and calls `check` last, so a
// check can look at fields without repeating the byte comparison.
struct ParseCase {
  const char* what;
  Parse parse;
  const char* input;
  const char* writtenBack;  // expected serialization of the parsed message; null: same as input
  // Receives the base class and casts with as<M>(); an empty function is allowed and skipped.
  std::function<void(const GeneratedMessage&)> check;
};

// The cast is unchecked. M must be the class given to parser<M>() in the same row, or the
// reference is to an object of another type and using it is undefined behaviour.
template <class M>
const M& as(const GeneratedMessage& m) {
  return static_cast<const M&>(m);
}

// Each row shows what parsing does to a value: kept in its field, moved to the unknown fields,
// merged, or replaced. Unknown fields are written after the declared ones, so a row whose value
// moves needs its own expected bytes, while a row with null promises an exact round trip.
TEST(ParseEdgeCases, ValuesAreKeptOrWrittenBackAsTheRulesSay) {
  const std::vector<ParseCase> cases = {
      {"auth policyType 3 is out of range: unknown, after the declared fields", parser<PBZPAuthPolicy>(),
       "08 03 10 05", "10 05 08 03",
       [](const GeneratedMessage& m) {
         // Value 3 is not an accepted policy type, so the field counts as absent, but the number
         // is not lost: it is stored as a varint of unknown field 1. On writing, field 2 (10 05)
         // comes first and the stored 08 03 follows.
         EXPECT_FALSE(as<PBZPAuthPolicy>(m).hasPolicyType());
         EXPECT_EQ(as<PBZPAuthPolicy>(m).policyType(), 0);
         ASSERT_TRUE(m.unknownFields().hasField(1));
         EXPECT_EQ(m.unknownFields().field(1)->varints, std::vector<std::uint64_t>{3});
       }},
      {"auth policyType -1 in ten bytes comes back in ten bytes", parser<PBZPAuthPolicy>(),
       "08 FF FF FF FF FF FF FF FF FF 01", nullptr,
       [](const GeneratedMessage& m) { EXPECT_FALSE(as<PBZPAuthPolicy>(m).hasPolicyType()); }},
      {"a five-byte -1 is kept sign-extended", parser<PBZPManaged>(), "08 FF FF FF FF 0F",
       "08 FF FF FF FF FF FF FF FF FF 01",
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPManaged>(m).policyType(), 0); }},
      {"managed 3 is unknown", parser<PBZPManaged>(), "08 03", nullptr,
       [](const GeneratedMessage& m) { EXPECT_FALSE(as<PBZPManaged>(m).hasPolicyType()); }},
      {"managed 2 is valid", parser<PBZPManaged>(), "08 02", nullptr,
       [](const GeneratedMessage& m) {
         EXPECT_TRUE(as<PBZPManaged>(m).hasPolicyType());
         EXPECT_EQ(as<PBZPManaged>(m).policyType(), PBZPManagedManaged);
       }},
      {"encryption 2 is unknown and reads the declared default 1", parser<PBZPEncryptionPolicy>(), "08 02", nullptr,
       [](const GeneratedMessage& m) {
         // An absent enumeration reads its declared default, which is 1 for this class and not 0,
         // so rejecting 2 leaves the policy at Optional.
         EXPECT_FALSE(as<PBZPEncryptionPolicy>(m).hasPolicyType());
         EXPECT_EQ(as<PBZPEncryptionPolicy>(m).policyType(), PBZPEncryptionOptional);
       }},
      {"encryption 0 is present", parser<PBZPEncryptionPolicy>(), "08 00", nullptr,
       [](const GeneratedMessage& m) {
         // 0 is a real value of this enumeration and differs from the default 1, so it must be
         // stored as present; treating zero as unset would turn Required into Optional.
         EXPECT_TRUE(as<PBZPEncryptionPolicy>(m).hasPolicyType());
         EXPECT_EQ(as<PBZPEncryptionPolicy>(m).policyType(), PBZPEncryptionRequired);
       }},
      {"document interaction 4", parser<PBZPDocumentInteractionPolicy>(), "08 04", nullptr,
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPDocumentInteractionPolicy>(m).policyType(), 0); }},
      {"clipboard 5", parser<PBZPClipboardPolicy>(), "08 05", nullptr,
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPClipboardPolicy>(m).policyType(), 0); }},
      {"print 2", parser<PBZPPrintPolicy>(), "08 02", nullptr,
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPPrintPolicy>(m).policyType(), 0); }},
      {"an out-of-range element of a repeated enumeration moves behind the list", parser<PBZPPasscodePolicy>(),
       "58 00 58 05 58 01", "58 00 58 01 58 05",
       [](const GeneratedMessage& m) {
         // 58 is field 11 as a varint. 0 and 1 are accepted into the list, 5 goes to unknown field
         // 11, so 0, 5, 1 comes back as 0, 1, 5.
         EXPECT_EQ(as<PBZPPasscodePolicy>(m).authMechanisms(), (std::vector<std::int32_t>{0, 1}));
         EXPECT_EQ(m.unknownFields().field(11)->varints, std::vector<std::uint64_t>{5});
       }},
      {"a packed enumeration run is not read and comes back unchanged", parser<PBZPPasscodePolicy>(), "5A 02 00 01",
       nullptr,
       [](const GeneratedMessage& m) {
         // 5A is the same field 11 but length-delimited. The parser expects one varint per
         // element, so the whole run stays a single unknown value of two bytes and the list is
         // empty.
         EXPECT_TRUE(as<PBZPPasscodePolicy>(m).authMechanisms().empty());
         EXPECT_EQ(m.unknownFields().field(11)->lengthDelimited.size(), 1u);
       }},
      {"an auth policy that carries interval 0 has it", parser<PBZPAuthPolicy>(), "10 00", nullptr,
       [](const GeneratedMessage& m) {
         EXPECT_TRUE(as<PBZPAuthPolicy>(m).hasCheckinIntervalSecs());
         // An absent interval would read 300, so the explicit 0 has to win over the default.
         EXPECT_EQ(as<PBZPAuthPolicy>(m).checkinIntervalSecs(), 0);
       }},
      {"the last of two scalars wins", parser<PBZPAuthPolicy>(), "10 01 10 02", "10 02",
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPAuthPolicy>(m).checkinIntervalSecs(), 2); }},
      {"two occurrences of a message field merge", parser<PBZPReports>(), "0A 03 0A 01 61 0A 00", "0A 03 0A 01 61",
       [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPReports>(m).app()->identifier(), "a"); }},
      {"a later message field's fields win", parser<PBZPReports>(), "0A 03 0A 01 61 0A 03 0A 01 62",
       "0A 03 0A 01 62", [](const GeneratedMessage& m) { EXPECT_EQ(as<PBZPReports>(m).app()->identifier(), "b"); }},
      {"a second extension replaces the first", parser<PBZPConfiguration>(),
       "08 67 12 01 30 20 00 BA 06 02 08 01 BA 06 02 10 05", "08 67 12 01 30 20 00 BA 06 02 10 05",
       [](const GeneratedMessage& m) {
         // Repeated extensions differ from the repeated `app` field in the rows above: the second
         // body takes the place of the first instead of merging with it. The policy type sent in
         // the first body is therefore gone and only the interval 5 remains.
         auto auth = as<PBZPConfiguration>(m).getExtension(PBZPAuthPolicy::extension());
         EXPECT_FALSE(auth->hasPolicyType());
         EXPECT_EQ(auth->checkinIntervalSecs(), 5);
       }},
      {"field 111 stays unknown", parser<PBZPConfiguration>(), "08 6F 12 01 30 20 00 FA 06 02 08 01", nullptr,
       [](const GeneratedMessage& m) {
         // FA 06 is the tag of field 111, and the registered configuration extensions run from 100
         // to 110, so the body has no class to be parsed as.
         EXPECT_TRUE(as<PBZPConfiguration>(m).extensions().empty());
         EXPECT_TRUE(m.unknownFields().hasField(111));
       }},
      {"a policy extension in another wire type stays unknown", parser<PBZPConfiguration>(),
       "08 67 12 01 30 20 00 B8 06 01", nullptr,
       [](const GeneratedMessage& m) {
         // B8 06 is field 103 as a varint. The number is registered, but for a message, so the
         // wire type has to match too before the extension is used.
         EXPECT_FALSE(as<PBZPConfiguration>(m).hasExtension(PBZPAuthPolicy::extension()));
       }},
      {"type 103 carrying its policy under 104 gives the default auth policy", parser<PBZPConfiguration>(),
       "08 67 12 01 30 20 00 C2 06 00", nullptr,
       [](const GeneratedMessage& m) {
         // The type id does not steer which extension is looked up. Field 104 is parsed as the
         // tunnelling policy, and asking for the auth policy yields the shared default instance,
         // the very same pointer, rather than null.
         const auto& c = as<PBZPConfiguration>(m);
         EXPECT_FALSE(c.hasExtension(PBZPAuthPolicy::extension()));
         EXPECT_EQ(c.getExtension(PBZPAuthPolicy::extension()), PBZPAuthPolicy::defaultInstance());
       }},
      {"report field 100 is the version report", parser<PBZPReport>(), "08 64 10 01 A2 06 02 0A 00", nullptr,
       [](const GeneratedMessage& m) {
         // Number 100 is also registered for configurations, as the document interaction policy.
         // The class being extended is part of the lookup, so inside a report it means the version
         // report.
         EXPECT_TRUE(as<PBZPReport>(m).hasExtension(PBZPAppVersionReport::extension()));
         // 0A 00 is an empty string that was sent, which counts as present.
         EXPECT_TRUE(as<PBZPReport>(m).getExtension(PBZPAppVersionReport::extension())->hasAppVersion());
       }},
      {"screen capture policy in its envelope", parser<PBZPConfiguration>(), "08 6B 12 01 30 20 00 DA 06 02 08 01",
       nullptr,
       [](const GeneratedMessage& m) {
         // The tag DA 06 is 858 = 107 * 8 + 2, matching the type id 6B = 107.
         EXPECT_EQ(as<PBZPConfiguration>(m).getExtension(PBZPScreenCapturePolicy::extension())->policyType(), 1);
       }},
      {"a bool carrying 2 reads true and is written as 01", parser<PBZPAppCheckin>(),
       "0A 00 12 00 1A 00 22 00 30 02", "0A 00 12 00 1A 00 22 00 30 01",
       [](const GeneratedMessage& m) { EXPECT_TRUE(as<PBZPAppCheckin>(m).waiting()); }},
      {"a response with an empty client key parses", parser<PBZPAppCheckinResponse>(), "0A 00 12 01 61", nullptr,
       [](const GeneratedMessage& m) { EXPECT_TRUE(as<PBZPAppCheckinResponse>(m).hasClientKey()); }},
      {"a negative time-zone offset takes ten bytes", parser<PBZPAppAnalyticsReport_PBZPAppSessionInformation>(),
       "18 F0 E3 FF FF FF FF FF FF FF 01", nullptr,
       [](const GeneratedMessage& m) {
         // Negative 32-bit values are sign-extended to 64 bits before they are written, and 64
         // bits need ten groups of seven.
         EXPECT_EQ(as<PBZPAppAnalyticsReport_PBZPAppSessionInformation>(m).timezoneOffset(), -3600);
       }},
      {"unknown fields of every wire type come back grouped per number", parser<PBZPPrintPolicy>(),
       "A0 06 05 A8 06 01 AD 06 01 02 03 04 A9 06 01 02 03 04 05 06 07 08 A0 06 07 A3 06 08 01 A4 06",
       "A0 06 05 A0 06 07 A3 06 08 01 A4 06 A8 06 01 AD 06 01 02 03 04 A9 06 01 02 03 04 05 06 07 08",
       [](const GeneratedMessage& m) {
         // Values are collected per field number, so the second varint of field 100 moves up
         // beside the first, and the group of field 100 follows them. Field 101 comes after that
         // with its varint, 32-bit and 64-bit values. The interleaving of the input is not
         // preserved; the order among values of one number and kind is.
         EXPECT_EQ(m.unknownFields().field(100)->varints, (std::vector<std::uint64_t>{5, 7}));
         EXPECT_EQ(m.unknownFields().field(100)->groups.size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const GeneratedMessage> m;
    // An ASSERT is needed because m would still be null after a throw and is dereferenced below;
    // it ends the whole test, so later rows are not run.
    ASSERT_NO_THROW(m = c.parse(hex(c.input)));
    // The expected text goes through hex and toHex as well, so spacing or letter case in the table
    // cannot cause a mismatch.
    const std::string expected = toHex(hex(c.writtenBack ? c.writtenBack : c.input));
    EXPECT_EQ(toHex(m->data()), expected);
    // The second call takes a different path from the first, since the size is known by then; both
    // must give the same bytes.
    EXPECT_EQ(toHex(m->data()), expected) << "again, at its remembered size";
    EXPECT_EQ(static_cast<std::size_t>(m->serializedSize()), m->data().size());
    if (c.check) c.check(*m);
  }
}

// One row of input that must be refused. `name` and `reason` are compared as exact strings with
// the two halves of what raised() returns, so an empty reason means the exception carries an empty
// one and is not a wildcard.
struct FailureCase {
  const char* what;
  Parse parse;
  const char* input;
  const char* name;
  const char* reason;
};

// Separates two kinds of failure: bytes that cannot be read as a message, and bytes that read well
// but leave a required field unset somewhere, possibly deep inside an extension or a list.
TEST(ParseEdgeCases, FailuresCarryTheirNameAndReason) {
  const char* IPB = "InvalidProtocolBuffer";
  const char* UM = "UninitializedMessage";
  // The low three bits of a tag give the wire type: 0C is an end group, 0E and 0F are types 6 and
  // 7. In 2A FF FF FF FF 0F the length is -1 as a 32-bit number, while ending in 07 makes it
  // 2147483647, positive but far past the end. An enumeration value out of range, such as state 6
  // or rule 0, goes to the unknown fields, so a required field that carries it is reported as
  // missing and not as malformed.
  const std::vector<FailureCase> cases = {
      {"tag 0", parser<PBZPAuthPolicy>(), "00", IPB, "Invalid Tag"},
      {"tag 0 after a field", parser<PBZPAuthPolicy>(), "10 01 00", IPB, "Invalid Tag"},
      {"field number 0, length-delimited", parser<PBZPAuthPolicy>(), "02 00", IPB, "Invalid Tag"},
      {"field number 0, fixed 32-bit", parser<PBZPAuthPolicy>(), "05 00 00 00 00", IPB, "Invalid Tag"},
      {"field number 0 inside an extension", parser<PBZPConfiguration>(), "08 67 12 01 30 20 00 BA 06 02 01 00", IPB,
       "Invalid Tag"},
      {"end group at the top level", parser<PBZPAuthPolicy>(), "0C", IPB, "Invalid End Tag"},
      {"end group inside an embedded message", parser<PBZPConfiguration>(), "08 67 12 01 30 20 00 BA 06 01 0C", IPB,
       "Invalid End Tag"},
      {"a group closed under another number", parser<PBZPAuthPolicy>(), "A3 06 AC 06", IPB, "Invalid End Tag"},
      {"wire type 6", parser<PBZPAuthPolicy>(), "0E", IPB, ""},
      {"wire type 7", parser<PBZPAuthPolicy>(), "0F 00", IPB, ""},
      {"an eleven-byte varint", parser<PBZPAuthPolicy>(), "10 FF FF FF FF FF FF FF FF FF FF 01", IPB, "malformedVarint"},
      {"a negative length", parser<PBZPAuthPolicy>(), "2A FF FF FF FF 0F", IPB, "negativeSize"},
      {"a varint cut off", parser<PBZPAuthPolicy>(), "10 80", IPB, "truncatedMessage"},
      {"a value missing", parser<PBZPAuthPolicy>(), "10", IPB, "truncatedMessage"},
      {"a length past the end", parser<PBZPAuthPolicy>(), "2A 05 61", IPB, "truncatedMessage"},
      {"a huge length is refused before anything is allocated", parser<PBZPAuthPolicy>(), "2A FF FF FF FF 07", IPB,
       "truncatedMessage"},
      {"an embedded length past its enclosing message", parser<PBZPConfiguration>(),
       "08 68 12 01 30 20 00 C2 06 02 0A 09", IPB, "truncatedMessage"},
      {"fixed 64-bit cut off", parser<PBZPAuthPolicy>(), "A1 06 01 02", IPB, "truncatedMessage"},
      {"a group never closed", parser<PBZPAuthPolicy>(), "A3 06 08 01", IPB, "truncatedMessage"},
      {"a configuration without uuid", parser<PBZPConfiguration>(), "08 67 20 00", UM, ""},
      {"a configuration whose only state is 6", parser<PBZPConfiguration>(), "08 67 12 01 30 20 06", UM, ""},
      {"a tunnelling rule without its port", parser<PBZPConfiguration>(),
       "08 68 12 01 30 20 00 C2 06 08 22 06 0A 01 61 1A 01 62", UM, ""},
      {"a gateway without its id", parser<PBZPConfiguration>(), "08 68 12 01 30 20 00 C2 06 04 2A 02 20 01", UM, ""},
      {"a header line without its value", parser<PBZPConfiguration>(), "08 68 12 01 30 20 00 C2 06 05 0A 03 0A 01 61",
       UM, ""},
      {"a report whose rule is 0", parser<PBZPReport>(), "08 66 10 00", UM, ""},
      {"a report without rule", parser<PBZPReport>(), "08 66", UM, ""},
      {"a configurations report whose configuration lacks uuid", parser<PBZPReport>(),
       "08 65 10 01 AA 06 06 0A 04 08 67 20 00", UM, ""},
      {"app configurations without app", parser<PBZPAppConfigurations>(), "", UM, ""},
      {"app configurations whose configuration lacks state", parser<PBZPAppConfigurations>(),
       "0A 03 0A 01 61 12 05 08 67 12 01 30", UM, ""},
      {"reports whose app lacks its identifier", parser<PBZPReports>(), "0A 00", UM, ""},
      {"a check-in without libVersion", parser<PBZPAppCheckin>(), "0A 00 12 00 1A 00", UM, ""},
      {"a response with only ak and sk", parser<PBZPAppCheckinResponse>(), "12 01 61 1A 01 62", UM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Decoded outside the lambda, so that a typing error in the table cannot pass for the expected
    // parse failure.
    const platform::Data input = hex(c.input);
    auto failure = raised([&] { c.parse(input); });
    // An empty result means nothing was thrown; stopping here keeps the lines below from reading
    // an empty optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, c.name);
    EXPECT_EQ(failure->second, c.reason);
  }
}

// Unknown groups nest like messages: 64 levels parse, the 65th is refused.
TEST(ParseEdgeCases, GroupNestingIsLimitedTo64Levels) {
  // Opens `depth` groups and then closes them all, so they sit inside one another instead of side
  // by side. Each level costs four bytes.
  auto nested = [](int depth) {
    platform::Data d;
    for (int i = 0; i < depth; ++i) d.insert(d.end(), {0xA3, 0x06});  // start group 100
    for (int i = 0; i < depth; ++i) d.insert(d.end(), {0xA4, 0x06});  // end group 100
    return d;
  };
  EXPECT_NO_THROW(PBZPAuthPolicy::parseFromData(nested(64)));
  // Writing nested unknown groups must also reproduce them exactly at the deepest level that
  // parses.
  EXPECT_EQ(PBZPAuthPolicy::parseFromData(nested(64))->data(), nested(64));
  auto failure = raised([&] { PBZPAuthPolicy::parseFromData(nested(65)); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second, "Recursion Limit Exceeded");
  // The levels of the envelope and its policy count too.
  auto inConfiguration = [&](int depth) {
    // Type id, uuid and state make the envelope complete; the trailing BA 06 is the tag of the
    // auth policy, whose length and body are appended next.
    platform::Data config = hex("08 67 12 01 30 20 00 BA 06");
    const auto inner = nested(depth);
    // Writes the length as a varint, seven bits at a time with the low group first, setting the
    // high bit on every byte but the last. 63 levels are 252 bytes and give FC 01; 64 levels are
    // 256 bytes and give 80 02. The loop has no condition because the test sits after the push, so
    // even a zero length would write one byte.
    for (std::size_t v = inner.size();; v >>= 7) {
      config.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    config.insert(config.end(), inner.begin(), inner.end());
    return config;
  };
  // Sitting inside the envelope uses up one level: 63 groups still fit here, where 64 fit in a
  // policy parsed alone.
  EXPECT_NO_THROW(PBZPConfiguration::parseFromData(inConfiguration(63), registry()));
  EXPECT_EQ(raised([&] { PBZPConfiguration::parseFromData(inConfiguration(64), registry()); })->second,
            "Recursion Limit Exceeded");
}

TEST(ParseEdgeCases, StreamsAreLimitedTo64MiBButWholeDataIsNot) {
  // One bytes field of just over 64 MiB.
  const std::size_t payload = CodedInputStream::kStreamSizeLimit;
  platform::Data data = {0x0A};
  // The same varint loop as for the nested groups; 64 MiB is 2 to the 26th and gives the four
  // bytes 80 80 80 20.
  for (std::size_t v = payload; ; v >>= 7) {
    data.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  data.resize(data.size() + payload, 'x');
  // Data already in memory has no such limit, so the same bytes parse here and are refused just
  // below when they come from a stream.
  EXPECT_EQ(PBZPAppConfigPolicy::parseFromData(data)->configuration().size(), payload);
  std::istringstream stream(std::string(data.begin(), data.end()));
  auto failure = raised([&] { PBZPAppConfigPolicy::parseFromInputStream(stream); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, "InvalidProtocolBuffer");
  EXPECT_EQ(failure->second, "sizeLimitExceeded");
  // The second escape ends before the x because x is not a hexadecimal digit, so these are three
  // bytes: the tag, length 1 and the letter. There is no zero byte, which would have cut the
  // string short.
  std::istringstream small("\x0A\x01x");
  EXPECT_EQ(PBZPAppConfigPolicy::parseFromInputStream(small)->configuration(), platform::dataFromString("x"));
}

// ---- builders, defaults and has-flags --------------------------------------------------------

TEST(Builders, DeclaredDefaultsAndClearing) {
  // Empty input is valid for a class without required fields and gives a message whose getters all
  // answer with defaults.
  auto passcode = PBZPPasscodePolicy::parseFromData({});
  EXPECT_EQ(passcode->minimumLength(), 4);
  EXPECT_TRUE(passcode->allowResetPasscodeWithUserCredentials());
  EXPECT_EQ(passcode->inactivityTimeoutSecs(), 0);
  EXPECT_FALSE(passcode->hasMinimumLength());
  EXPECT_FALSE(passcode->hasAllowResetPasscodeWithUserCredentials());
  // Defaults are supplied on reading and never stored, so nothing is written for them.
  EXPECT_TRUE(passcode->data().empty());

  auto b = PBZPPasscodePolicy::builder();
  // Clearing brings back the declared default, 4 and true here, and not zero or false.
  b->setMinimumLength(8).clearMinimumLength().setAllowResetPasscodeWithUserCredentials(false)
      .clearAllowResetPasscodeWithUserCredentials();
  EXPECT_EQ(b->minimumLength(), 4);
  EXPECT_FALSE(b->hasMinimumLength());
  EXPECT_TRUE(b->allowResetPasscodeWithUserCredentials());
  EXPECT_EQ(PBZPEncryptionPolicy::builder()->setPolicyType(PBZPEncryptionRequired).clearPolicyType().policyType(),
            PBZPEncryptionOptional);
  EXPECT_EQ(PBZPEncryptionPolicy::defaultInstance()->policyType(), PBZPEncryptionOptional);

  // A value equal to its default is still written; after clear it is not, and 300 is back.
  auto auth = PBZPAuthPolicy::builder();
  auth->setCheckinIntervalSecs(300);
  // 300 = 44 + 2 * 128, hence AC 02.
  EXPECT_EQ(toHex(auth->build()->data()), "10 AC 02");
  auth->clearCheckinIntervalSecs();
  EXPECT_EQ(auth->checkinIntervalSecs(), 300);
  EXPECT_TRUE(auth->build()->data().empty());

  // An enumeration set through a setter takes any value and is written in five bytes.
  auto managed = PBZPManaged::builder()->setPolicyType(static_cast<PBZPManagedPolicyType>(-1)).build();
  // The setter path writes -1 as a 32-bit number in five bytes, unlike a parsed -1, which is held
  // as an unknown 64-bit varint and takes ten. Code that compares bytes has to know which way the
  // value came in.
  EXPECT_EQ(toHex(managed->data()), "08 FF FF FF FF 0F");

  auto s = PBZPAppAnalyticsReport_PBZPAppSessionInformation::builder()
               ->setSessionStartTime(1700000000)
               .setSessionDurationSecs(12)
               .setTimezoneOffset(3600)
               .build();
  // The declared default is -1, so an unset traffic count can be told from a measured 0 even
  // without the has-flag.
  EXPECT_EQ(s->httpTrafficBytes(), -1);
  EXPECT_FALSE(s->hasHttpTrafficBytes());
  // The start time is set first but is field 2, so the duration (08 0C) is written ahead of it:
  // order follows field numbers, not setter calls.
  EXPECT_EQ(toHex(s->data()), "08 0C 10 80 E2 CF AA 06 18 90 1C");

  auto caps = PBZPAgentCapabilitiesPolicy::parseFromData(hex("08 08"));
  // This field is a set of bits and is not checked against named values: 8 is kept as a known
  // field although none of the three named flags is in it.
  EXPECT_EQ(caps->capabilities() & (PBZPAgentCapabilitySecureServices | PBZPAgentCapabilityManagedPolicy |
                                     PBZPAgentCapabilityPasscodeExtension),
            0);
  EXPECT_EQ(caps->capabilities(), 8);
}

// The field is itself called hasEncryptionKeys, so its presence test becomes hasHasEncryptionKeys
// and the plain name returns the value. Confusing the two turns an explicit false into a missing
// field.
TEST(Builders, FieldNamedLikeAPresenceTest) {
  // The setters return a reference into the builder, so the holder has to stay in scope for as
  // long as b is used.
  auto holder = PBZPAppCheckin::builder();
  auto& b = holder->setAppKey("a").setAppName("b").setAppVersion("c").setLibVersion("d");
  b.setHasEncryptionKeys(false);
  EXPECT_TRUE(b.hasHasEncryptionKeys());
  EXPECT_FALSE(b.hasEncryptionKeys());
  // 40 00 is field 8 with false: an explicit false is written.
  EXPECT_EQ(toHex(b.build()->data()), "0A 01 61 12 01 62 1A 01 63 22 01 64 40 00");
  b.clearHasEncryptionKeys();
  EXPECT_FALSE(b.hasHasEncryptionKeys());
  EXPECT_EQ(toHex(b.build()->data()), "0A 01 61 12 01 62 1A 01 63 22 01 64");
  b.setHasEncryptionKeys(true);
  // Booleans are described as 1 or 0, not as true or false.
  EXPECT_EQ(b.build()->description(), "appKey: a\nappName: b\nappVersion: c\nlibVersion: d\nhasEncryptionKeys: 1\n");
}

TEST(Builders, RequiredFieldsAtEveryLevel) {
  // The rule has a default of 1 but must still be set.
  auto reportHolder = PBZPReport::builder();
  auto& report = reportHolder->setTypeId(100).setExtension(PBZPAppVersionReport::extension(),
                                                                    PBZPAppVersionReport::builder()->build());
  // The getter answers 1 although nothing was set, so reading the rule does not tell whether
  // build() will succeed.
  EXPECT_EQ(report.consolidationRule(), PBZPReportConsolidationRuleSnapshot);
  // A refused build leaves the builder usable: the rule is added to the same object below and the
  // next build passes.
  EXPECT_EQ(raised([&] { report.build(); })->first, "UninitializedMessage");
  report.setConsolidationRule(PBZPReportConsolidationRuleSnapshot);
  EXPECT_NO_THROW(report.build());

  // The rule has no port. buildPartial() skips the check for required fields, which is how an
  // incomplete message can be made at all.
  auto rule = PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("a").setService("s").buildPartial();
  auto policy = PBZPTunnelingPolicy::builder()->addRules(rule).buildPartial();
  // The policy sets no required field of its own wrongly; the answer comes from descending into
  // its list of rules.
  EXPECT_FALSE(policy->isInitialized());
  auto configHolder = PBZPConfiguration::builder();
  auto& config = configHolder->setTypeId(104).setUuid("0").setState(PBZPConfigurationStateDefault)
                     .setExtension(PBZPTunnelingPolicy::extension(), policy);
  // All the envelope's own fields are set, so the failure comes from the incomplete rule two
  // levels down, reached through the extension.
  EXPECT_EQ(raised([&] { config.build(); })->first, "UninitializedMessage");

  auto missingUuid = PBZPConfiguration::builder()->setTypeId(103).setState(PBZPConfigurationStateDefault).buildPartial();
  auto bodyHolder = PBZPAppConfigurationsReport::builder();
  auto& body = bodyHolder->addConfigurations(missingUuid);
  EXPECT_EQ(raised([&] { body.build(); })->first, "UninitializedMessage");

  auto reportsHolder = PBZPReports::builder();
  // A present but incomplete `app` makes the outer message incomplete as well.
  auto& reports = reportsHolder->setApp(PBZPAppIdentification::builder()->buildPartial());
  EXPECT_FALSE(reports.isInitialized());
  // Replaces the incomplete value with one built from the given builder, which is enough to make
  // the outer message complete.
  reports.setAppBuilder(*PBZPAppIdentification::builder()->setIdentifier("com.example").clone());
  EXPECT_TRUE(reports.isInitialized());

  // A report rebuilt through a partial build keeps its invalid rule as an unknown field.
  auto partial = PBZPReport::builder()->mergeFromData(hex("08 66 10 00")).buildPartial();
  EXPECT_EQ(toHex(partial->data()), "08 66 10 00");
  EXPECT_FALSE(partial->hasConsolidationRule());
}

// Builders may be reused after build(), so each built message must be cut off from what the
// builder does next; the same holds for toBuilder() and clone().
TEST(Builders, BuiltMessagesNeverChange) {
  auto b = PBZPAuthPolicy::builder();
  b->setAuthMessage("first");
  auto first = b->build();
  b->setAuthMessage("second");
  auto second = b->build();
  EXPECT_EQ(first->authMessage(), "first");
  EXPECT_EQ(second->authMessage(), "second");
  // The tag 2A, the length 05 and five letters make 7.
  EXPECT_EQ(first->serializedSize(), 7);
  b->clear();
  EXPECT_FALSE(b->hasAuthMessage());
  auto copy = second->toBuilder();
  copy->setAuthMessage("third");
  EXPECT_EQ(second->authMessage(), "second");
  // The clone is taken before the original is cleared, so it must keep its own text.
  auto cloned = copy->clone();
  copy->clearAuthMessage();
  EXPECT_EQ(cloned->authMessage(), "third");
}

TEST(Builders, RepeatedFieldOperations) {
  auto h1 = PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey("k1").setHeaderValue("v1").build();
  auto h2 = PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey("k2").setHeaderValue("v2").build();
  auto b = PBZPTunnelingPolicy::builder();
  b->addHeaderLines(h1).addHeaderLines(h2);
  EXPECT_EQ(b->headerLinesAtIndex(1)->headerKey(), "k2");
  const std::shared_ptr<const PBZPTunnelingPolicy_PBHeaderLine> both[] = {h2, h1};
  // The pointer and count form replaces the list, so k2 is now first; it does not append to the
  // two lines added before.
  b->setHeaderLinesValues(both, 2);
  EXPECT_EQ(b->headerLines()[0]->headerKey(), "k2");
  b->setHeaderLinesArray({h1});
  EXPECT_EQ(b->headerLines().size(), 1u);
  auto policy = b->build();
  // An index equal to the list's size is refused by exception; there is one element here, so only
  // index 0 is valid.
  EXPECT_EQ(raised([&] { policy->headerLinesAtIndex(1); })->first, "NSRangeException");
  b->clearHeaderLines();
  EXPECT_TRUE(b->headerLines().empty());
  // A null element is refused before the list changes, since every later write would follow it.
  b->addHeaderLines(h1);
  EXPECT_EQ(raised([&] { b->addHeaderLines(nullptr); })->first, "NSInvalidArgumentException");
  // The null comes after a valid element, so a setter that copied while checking would leave h2
  // behind. The byte comparison below shows that the list still holds just h1.
  EXPECT_TRUE(raised([&] { b->setHeaderLinesArray({h2, nullptr}); }));
  const std::shared_ptr<const PBZPTunnelingPolicy_PBHeaderLine> withNull[] = {nullptr};
  EXPECT_TRUE(raised([&] { b->setHeaderLinesValues(withNull, 1); }));
  EXPECT_EQ(toHex(b->build()->data()), "0A 08 0A 02 6B 31 12 02 76 31");

  const std::int32_t mechanisms[] = {0, 1, 1};
  auto passcode = PBZPPasscodePolicy::builder()->setAuthMechanismsValues(mechanisms, 3).build();
  // Equal elements are kept, and each is written with its own tag, not as one packed run.
  EXPECT_EQ(toHex(passcode->data()), "58 00 58 01 58 01");
  EXPECT_EQ(passcode->authMechanismsAtIndex(2), 1);
}

// Each list is written whole, one record per element, in the order added. The rule with port 80
// takes 8 bytes and the one with 443 takes 9, since 443 needs a second varint byte, so the lengths
// in front of them differ.
TEST(Builders, TunnelingPolicyWritesItsListsInFieldOrder) {
  auto b = PBZPTunnelingPolicy::builder();
  for (const char* k : {"a", "b"}) {
    b->addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey(k).setHeaderValue(k).build());
  }
  b->setClientCert(hex("01 02")).setClientCertPassword("pw");
  for (int port : {80, 443}) {
    b->addRules(PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("h").setPort(port).setService("s").build());
  }
  for (int id : {1, 2, 3}) b->addWardens(PBZPTunnelingPolicy_PBWardenInfo::builder()->setId(id).build());
  EXPECT_EQ(toHex(b->build()->data()),
            "0A 06 0A 01 61 12 01 61 0A 06 0A 01 62 12 01 62 12 02 01 02 1A 02 70 77 "
            "22 08 0A 01 68 10 50 1A 01 73 22 09 0A 01 68 10 BB 03 1A 01 73 2A 02 08 01 2A 02 08 02 2A 02 08 03");
}

// ---- merging --------------------------------------------------------------------------------

TEST(Merging, MergeFromRules) {
  // The default instance changes nothing, not even the unknown fields.
  auto withUnknown = PBZPAuthPolicy::parseFromData(hex("08 03 10 05"));
  auto b = withUnknown->toBuilder();
  b->mergeFrom(PBZPAuthPolicy::defaultInstance());
  EXPECT_TRUE(b->build()->isEqual(*withUnknown));

  // Present fields are copied, lists appended, unknown values appended per number.
  auto other = PBZPPasscodePolicy::parseFromData(hex("18 06 58 01 58 07"));
  auto p = PBZPPasscodePolicy::parseFromData(hex("18 05 28 3C 58 00 58 09"))->toBuilder();
  p->mergeFrom(other);
  // The minimum length 5 is overwritten by 6 and the value 3C, absent in the other message, stays.
  // The list becomes 0 then 1, and the rejected values become 9 then 7, the receiver's own first
  // in both cases.
  EXPECT_EQ(toHex(p->build()->data()), "18 06 28 3C 58 00 58 01 58 09 58 07");

  // An auth policy rebuilt the way the auth policy class does it.
  auto source = PBZPAuthPolicy::parseFromData(hex("08 01 10 3C 18 02 20 03 2A 01 6D 30 06 38 07 40 08 48 09"));
  auto rebuilt = PBZPAuthPolicy::builder()
                     ->mergeFrom(source)
                     .clearCheckinIntervalSecs()
                     .clearLastSuccessfulCheckinAbsoluteTime()
                     .clearLastCheckinAttemptAbsoluteTime()
                     .clearLastSuccessfulCheckinSse()
                     .clearLastCheckinAttemptSse()
                     .build();
  EXPECT_EQ(toHex(rebuilt->data()), "08 01 18 02 20 03 2A 01 6D");
  // The source had 60; after the clear the getter falls back to the declared 300 and not to the
  // merged value.
  EXPECT_EQ(rebuilt->checkinIntervalSecs(), 300);

  // mergeX merges into a present value, and takes the value when the field holds the default.
  auto app = PBZPAppIdentification::builder()->setIdentifier("a").build();
  auto reports = PBZPReports::builder();
  reports->mergeApp(app);
  // Compares pointers: with nothing to merge into, the builder takes the given message itself and
  // makes no copy.
  EXPECT_EQ(reports->app(), app);
  // This fragment lacks its required identifier, so it needs buildPartial(). The merge keeps
  // identifier "a" from before and adds field 2 from here.
  reports->mergeApp(PBZPAppIdentification::builder()->mergeFromData(hex("10 01")).buildPartial());
  EXPECT_EQ(toHex(reports->app()->data()), "0A 01 61 10 01");
}

TEST(Merging, EnvelopesCopyExtensionsAndReplaceBodies) {
  // Field 102 is an empty analytics body and B8 17 is field 375, unknown to the report; the update
  // below must carry both over.
  auto withUnknown = PBZPReport::parseFromData(hex("08 66 10 02 B2 06 00 B8 17 01"), registry());
  ASSERT_TRUE(withUnknown->hasExtension(PBZPAppAnalyticsReport::extension()));
  auto session = PBZPAppAnalyticsReport_PBZPAppSessionInformation::builder()->setSessionDurationSecs(1).build();
  // setExtension replaces the whole body, so adding a session means copying the old body into a
  // builder first. Leaving out that merge would lose the sessions already there.
  auto body = PBZPAppAnalyticsReport::builder()
                  ->mergeFrom(withUnknown->getExtension(PBZPAppAnalyticsReport::extension()))
                  .addSessions(session)
                  .build();
  auto updated = PBZPReport::builder()->mergeFrom(withUnknown).setExtension(PBZPAppAnalyticsReport::extension(), body).build();
  // The body grows from length 0 to 4, and the unknown field 375 still follows it.
  EXPECT_EQ(toHex(updated->data()), "08 66 10 02 B2 06 04 0A 02 08 01 B8 17 01");

  auto config = envelope(103, PBZPAuthPolicy::extension(), PBZPAuthPolicy::builder()->setPolicyType(PBZPAuthAuthorized).build());
  auto changed = PBZPConfiguration::builder()
                     ->mergeFrom(config)
                     .clearExtension(PBZPAuthPolicy::extension())
                     .setExtension(PBZPAuthPolicy::extension(), PBZPAuthPolicy::builder()->setPolicyType(PBZPAuthRetired).build())
                     .setState(PBZPConfigurationStateApplied)
                     .setStateMessage("ok")
                     .build();
  EXPECT_EQ(changed->getExtension(PBZPAuthPolicy::extension())->policyType(), PBZPAuthRetired);
  // The new envelope was merged from this one, which still holds its first policy, so the two do
  // not share changes.
  EXPECT_EQ(config->getExtension(PBZPAuthPolicy::extension())->policyType(), PBZPAuthAuthorized);
  EXPECT_EQ(changed->uuid(), "0");
}

TEST(Merging, ExtensionsOfAnotherTypeAreRefused) {
  auto config = envelope(103, PBZPAuthPolicy::extension(), PBZPAuthPolicy::builder()->build());
  const char* reason = "Trying to use an extension for another type";
  // The version report extends reports, not configurations. The refusal comes even on a plain
  // read, where a default instance might have been expected.
  EXPECT_EQ(raised([&] { config->getExtension(PBZPAppVersionReport::extension()); })->second, reason);
  auto b = config->toBuilder();
  EXPECT_EQ(raised([&] { b->setExtension(PBZPAppVersionReport::extension(), PBZPAppVersionReport::defaultInstance()); })->first,
            "IllegalArgument");
  // This extension has number 103, the same as the auth policy that is present. It is refused all
  // the same, so the check goes by the extended class and not by the number.
  EXPECT_EQ(raised([&] { b->clearExtension(PBZPAppNorvaleReport::extension()); })->second, reason);
  EXPECT_EQ(raised([&] { b->getExtension(PBZPAppNorvaleReport::extension()); })->second, reason);
}

// ---- registry and root ------------------------------------------------------------------------

TEST(Registry, EnvelopeWithoutTheRegistryKeepsThePolicyBytes) {
  const auto bytes = hex("08 68 12 01 30 20 00 C2 06 07 2A 05 08 07 20 BB 03");
  auto bare = PBZPConfiguration::parseFromData(bytes);
  EXPECT_EQ(bare->typeId(), 104);
  EXPECT_FALSE(bare->hasExtension(PBZPTunnelingPolicy::extension()));
  // Without the registry the getter does not parse the stored bytes on demand; it returns the
  // default policy although field 104 is in the unknown fields.
  EXPECT_EQ(bare->getExtension(PBZPTunnelingPolicy::extension()), PBZPTunnelingPolicy::defaultInstance());
  EXPECT_EQ(bare->data(), bytes);

  // A registry filled separately must serve as well as the root's own, and messages parsed through
  // either compare equal.
  ExtensionRegistry second;
  ZephraRoot::registerAllExtensions(second);
  EXPECT_EQ(second.size(), 16u);
  auto viaSecond = PBZPConfiguration::parseFromData(bytes, second);
  auto viaRoot = PBZPConfiguration::parseFromData(bytes, registry());
  EXPECT_TRUE(viaSecond->isEqual(*viaRoot));
  EXPECT_EQ(viaRoot->getExtension(PBZPTunnelingPolicy::extension())->wardensAtIndex(0)->externalPort(), 443);
  // The two would serialize to the same bytes, yet they are not equal: one holds a typed policy
  // and the other unknown bytes.
  EXPECT_FALSE(viaRoot->isEqual(*bare));
}

// Numbers 100 to 104 occur twice, once for configurations and once for reports, so the lookup
// needs the extended class beside the number.
TEST(Registry, SixteenExtensionsByClassAndNumber) {
  const std::vector<std::pair<const ExtensionField*, std::int32_t>> fields = {
      {&PBZPDocumentInteractionPolicy::extension(), 100}, {&PBZPClipboardPolicy::extension(), 101},
      {&PBZPPrintPolicy::extension(), 102},              {&PBZPAuthPolicy::extension(), 103},
      {&PBZPTunnelingPolicy::extension(), 104},          {&PBZPAppConfigPolicy::extension(), 105},
      {&PBZPPasscodePolicy::extension(), 106},           {&PBZPScreenCapturePolicy::extension(), 107},
      {&PBZPEncryptionPolicy::extension(), 108},         {&PBZPAgentCapabilitiesPolicy::extension(), 109},
      {&PBZPManaged::extension(), 110},                  {&PBZPAppVersionReport::extension(), 100},
      {&PBZPAppConfigurationsReport::extension(), 101},  {&PBZPAppAnalyticsReport::extension(), 102},
      {&PBZPAppNorvaleReport::extension(), 103},         {&PBZPAgentConfigurationsReport::extension(), 104},
  };
  for (const auto& [field, number] : fields) {
    EXPECT_EQ(field->fieldNumber(), number);
    // Compares addresses: the registry hands back the same extension object that the class
    // exposes.
    EXPECT_EQ(registry().getExtension(field->extendedClass(), number), field);
    EXPECT_EQ(field->defaultValue(), field->messageClass().defaultInstance());
    EXPECT_FALSE(field->isRepeated() || field->isPacked() || field->isMessageSetWireFormat());
  }
  // Classes are told apart by the address of their table, so there must be one table object for
  // reports.
  EXPECT_EQ(&PBZPAppVersionReport::extension().extendedClass(), &PBZPReport::classTable());
}

// ---- description, equality, hash ---------------------------------------------------------------

TEST(Description, TextsAsWritten) {
  // The input has every part that the text treats specially: nested messages, a certificate and a
  // password, and two unknown fields, 3 and 375. The policy is 37 bytes, hence the length 25.
  auto config = PBZPConfiguration::parseFromData(
      hex("08 68 12 01 30 18 01 20 02 C2 06 25 0A 06 0A 01 4B 12 01 56 12 02 01 02 1A 02 70 77 "
          "22 08 0A 01 68 10 50 1A 01 73 2A 09 08 07 12 02 AB CD 20 BB 03 B8 17 01"),
      registry());
  // The policy's lines stand at the envelope's own level with no heading for the extension. Field
  // 2 and 3 of the policy, the client certificate and its password, are not printed, whereas a
  // warden's certificate is, as hexadecimal. Unknown fields come last, as number and value.
  EXPECT_EQ(config->description(),
            "typeId: 104\n"
            "uuid: 0\n"
            "state: 2\n"
            "headerLines {\n"
            "  headerKey: K\n"
            "  headerValue: V\n"
            "}\n"
            "rules {\n"
            "  domainRegexPattern: h\n"
            "  port: 80\n"
            "  service: s\n"
            "}\n"
            "wardens {\n"
            "  id: 7\n"
            "  wardenCert: <abcd>\n"
            "  externalPort: 443\n"
            "}\n"
            "3: 1\n"
            "375: 1\n");
  std::string indented;
  // The text is appended to the given string, with the prefix put before each line.
  PBZPAuthPolicy::parseFromData(hex("08 02 2A 02 68 69"))->writeDescriptionTo(indented, "> ");
  EXPECT_EQ(indented, "> policyType: 2\n> authMessage: hi\n");
  EXPECT_EQ(PBZPPrintPolicy::defaultInstance()->description(), "");
}

TEST(Description, EqualityAndHash) {
  auto base = PBZPTunnelingPolicy::builder()->setClientCert(hex("01")).setClientCertPassword("one").build();
  auto other = base->toBuilder()->setClientCertPassword("two").build();
  // The password is left out of the text, so equal descriptions do not mean equal messages;
  // isEqual does compare it.
  EXPECT_EQ(base->description(), other->description());
  EXPECT_FALSE(base->isEqual(*other));
  EXPECT_TRUE(base->isEqual(*base->toBuilder()->build()));
  EXPECT_EQ(base->hash(), base->toBuilder()->build()->hash());

  auto absent = PBZPPasscodePolicy::builder()->build();
  auto present = PBZPPasscodePolicy::builder()->setMinimumLength(4).build();
  // Both read a minimum length of 4, but only one has it set, and presence is part of equality.
  EXPECT_FALSE(absent->isEqual(*present));
  EXPECT_EQ(toHex(present->data()), "18 04");
  // Two empty messages of different classes are unequal.
  EXPECT_FALSE(PBZPPrintPolicy::defaultInstance()->isEqual(*PBZPManaged::defaultInstance()));

  const auto& empty = *PBZPPrintPolicy::defaultInstance();
  EXPECT_TRUE(empty.data().empty());
  // Fixes the hash recipe for a message with no fields: start with 7, multiply by 31 and add the
  // hash of the unknown fields.
  EXPECT_EQ(empty.hash(), 7u * 31u + empty.unknownFields().hash());
  // Envelopes fold their extensions in before the unknown fields.
  EXPECT_EQ(PBZPConfiguration::defaultInstance()->hash(), (7u * 31u + 0u) * 31u + UnknownFieldSet().hash());

  auto a = PBZPAuthPolicy::parseFromData(hex("08 01 B8 17 01"));
  auto b = PBZPAuthPolicy::parseFromData(hex("08 01 B8 17 02"));
  // The two differ only in the value of unknown field 375, which takes part in equality.
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_TRUE(a->isEqual(*PBZPAuthPolicy::parseFromData(a->data())));
  EXPECT_EQ(a->hash(), PBZPAuthPolicy::parseFromData(a->data())->hash());
}

// The fuzzer's seeds are real envelopes (all but the one kept for its invalid rule).
TEST(GoldenBytes, FuzzSeedsParse) {
  // Found relative to this source file, so the test needs the source tree when it runs. A missing
  // directory makes the iterator throw and the test fail.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "../fuzz/corpus/schema_parse_fuzz";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const platform::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = entry.path().filename().string();
    ++seeds;
    // Tested before the prefix, because this name starts with "report-" too and would otherwise be
    // expected to parse.
    if (name == "report-invalid-rule") {
      EXPECT_TRUE(raised([&] { PBZPReport::parseFromData(bytes, registry()); }));
    } else if (name.rfind("report-", 0) == 0) {
      auto m = PBZPReport::parseFromData(bytes, registry());
      // Compares messages and not bytes, since a seed may hold fields in an order that writing
      // does not keep.
      EXPECT_TRUE(PBZPReport::parseFromData(m->data(), registry())->isEqual(*m));
    } else {
      auto m = PBZPConfiguration::parseFromData(bytes, registry());
      EXPECT_TRUE(PBZPConfiguration::parseFromData(m->data(), registry())->isEqual(*m));
    }
  }
  // An empty directory would otherwise pass without having checked a single seed.
  EXPECT_GT(seeds, 0);
}

// ---- writing and parsed lists ------------------------------------------------------------

std::shared_ptr<const PBZPConfiguration> tunnelingEnvelope(int rules, std::size_t certBytes) {
  auto b = PBZPTunnelingPolicy::builder();
  for (int i = 0; i < rules; ++i) {
    b->addRules(PBZPTunnelingPolicy_PBRule::builder()
                    ->setDomainRegexPattern("*.host" + std::to_string(i) + ".example.com")
                    .setPort(i % 3 == 0 ? -1 : 443)
                    .setService(std::string(static_cast<std::size_t>(i % 20), 's'))
                    .build());
  }
  b->setClientCert(platform::Data(certBytes, 0x5A)).setClientCertPassword("pass phrase");
  return envelope(104, PBZPTunnelingPolicy::extension(), b->build());
}

// A first serialization finds the sizes as it writes; a later one writes into a result of the
// size found. Both, the stream form and the size asked for first must agree, from a handful of
// bytes to past the size at which the writer's buffer is given back.
TEST(Writing, EverySerializationOfAMessageAgrees) {
  // The certificate sizes 127 and 128 lie on either side of the point where a length prefix grows
  // from one byte to two; the last pair carries 3 MiB.
  for (const auto& [rules, certBytes] : std::vector<std::pair<int, std::size_t>>{
           {0, 0}, {1, 0}, {4, 1}, {5, 127}, {17, 128}, {300, 20000}, {2, 3u << 20}}) {
    SCOPED_TRACE(std::to_string(rules) + " rules, " + std::to_string(certBytes) + " certificate bytes");
    const platform::Data bytes = tunnelingEnvelope(rules, certBytes)->data();

    // Parsed afresh so that no size is remembered yet; the first data() call then has to find it
    // while writing.
    auto first = PBZPConfiguration::parseFromData(bytes, registry());
    EXPECT_EQ(first->data(), bytes);
    EXPECT_EQ(first->data(), bytes) << "again, at its remembered size";
    EXPECT_EQ(static_cast<std::size_t>(first->serializedSize()), bytes.size());

    // Another fresh message, this time asked for its size before anything is written, so the
    // stream form below starts from a known size.
    auto sizedFirst = PBZPConfiguration::parseFromData(bytes, registry());
    EXPECT_EQ(static_cast<std::size_t>(sizedFirst->serializedSize()), bytes.size());
    // One byte is already there, to show that the stream writer appends and leaves earlier content
    // alone.
    platform::Data streamed = {0xEE};
    {
      CodedOutputStream out(streamed);
      sizedFirst->writeToCodedOutputStream(out);
    }
    // Must stop the test on a mismatch, because the comparison below walks through as many bytes
    // as `bytes` has and would run past a shorter result.
    ASSERT_EQ(streamed.size(), bytes.size() + 1);
    EXPECT_EQ(streamed[0], 0xEE);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), streamed.begin() + 1));
  }
}

// The elements of a parsed list are made in blocks that they own together: one kept alone
// stays valid after its list, its policy and its envelope are gone.
TEST(Parsing, ElementsOfAParsedListOutliveTheirMessage) {
  const platform::Data bytes = tunnelingEnvelope(300, 0)->data();
  // Declared outside the block, so they are the only owners left from the parse once `parsed` and
  // `policy` go out of scope.
  std::shared_ptr<const PBZPTunnelingPolicy_PBRule> early, late;
  {
    auto parsed = PBZPConfiguration::parseFromData(bytes, registry());
    auto policy = parsed->getExtension(PBZPTunnelingPolicy::extension());
    ASSERT_EQ(policy->rules().size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(policy->rulesAtIndex(i)->domainRegexPattern(), "*.host" + std::to_string(i) + ".example.com");
    early = policy->rulesAtIndex(3);
    late = policy->rulesAtIndex(299);
  }
  EXPECT_EQ(early->domainRegexPattern(), "*.host3.example.com");
  // 3 is divisible by 3, so this rule got port -1; 299 is not, so the late one has 443, and 299 %
  // 20 gives its 19 letters.
  EXPECT_EQ(early->port(), -1);
  EXPECT_EQ(late->domainRegexPattern(), "*.host299.example.com");
  EXPECT_EQ(late->service(), std::string(19, 's'));
  EXPECT_EQ(toHex(late->data()), toHex(PBZPTunnelingPolicy_PBRule::builder()
                                             ->setDomainRegexPattern("*.host299.example.com")
                                             .setPort(443)
                                             .setService(std::string(19, 's'))
                                             .build()
                                             ->data()));

  // Elements of two lists in turn still land in their own lists, in order.
  auto record = [](std::uint8_t tag, const platform::Data& body) {
    platform::Data r = {tag, static_cast<std::uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  auto rule = [](int port) {
    return PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("h").setPort(port).setService("s").build()->data();
  };
  const platform::Data gateway = PBZPTunnelingPolicy_PBWardenInfo::builder()->setId(9).build()->data();
  platform::Data mixed;
  // Tag 22 is a rule and 2A a warden. Their records alternate so that each list is interrupted
  // while it grows, and the ports 1, 2, 3 show whether order is kept.
  for (const auto& r : {record(0x22, rule(1)), record(0x2A, gateway), record(0x22, rule(2)), record(0x22, rule(3)),
                        record(0x2A, gateway)})
    mixed.insert(mixed.end(), r.begin(), r.end());
  auto policy = PBZPTunnelingPolicy::parseFromData(mixed);
  ASSERT_EQ(policy->rules().size(), 3u);
  ASSERT_EQ(policy->wardens().size(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy->rulesAtIndex(i)->port(), i + 1);

  // A list cut off inside an element fails whole.
  platform::Data cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  EXPECT_TRUE(raised([&] { PBZPConfiguration::parseFromData(cut, registry()); }));
}

TEST(Concurrency, SharedMessagesAreReadFromManyThreads) {
  auto b = PBZPTunnelingPolicy::builder();
  for (int i = 0; i < 50; ++i) {
    b->addRules(PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern("h").setPort(i).setService("s").build());
  }
  std::shared_ptr<const PBZPTunnelingPolicy> policy = b->build();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // Growing it inside the threads would move the elements while others write.
  std::vector<std::int32_t> sizes(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the
    // policy is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      sizes[t] = policy->serializedSize();
      (void)policy->description();
      (void)policy->rulesAtIndex(7)->port();
    });
  }
  for (auto& t : threads) t.join();
  // Checked after the join, so every size has been written by then.
  for (auto s : sizes) EXPECT_EQ(static_cast<std::size_t>(s), policy->data().size());

  // The first serialization of a parsed message, on several threads at once.
  const platform::Data bytes = policy->data();
  // A new parse has not been serialized yet, so all eight threads may find it without a remembered
  // size and work it out at the same time; each must still get the full bytes.
  auto parsed = PBZPTunnelingPolicy::parseFromData(bytes);
  std::vector<platform::Data> written(8);
  // The joined thread objects have to go before the vector is used again, or the second join loop
  // would meet threads that can no longer be joined.
  threads.clear();
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { written[t] = parsed->data(); });
  for (auto& t : threads) t.join();
  for (const auto& w : written) EXPECT_EQ(w, bytes);
}

}  // namespace
}  // namespace zephra
