// The tunnelling policy class: the dictionaries request interception reads, the hand-over to
// the alternative stack, the redacted Debug line, and its imports through the store.
#include "Configurations/ZPTunnelingConfig.h"

#include <gtest/gtest.h>

#include "testing/ZPConfigurationTestSupport.h"
#include "platform/foundation/SystemLog.h"

namespace zephra {
namespace {

using namespace testsupport;
using platform::Data;
using platform::PropertyList;
using platform::SystemLog;

// Only pattern, port and gateway id vary between tests; the service name is fixed and checked once
// below.
std::shared_ptr<const PBZPTunnelingPolicy_PBRule> rule(const std::string& pattern, int32_t port, int64_t warden) {
  return PBZPTunnelingPolicy_PBRule::builder()->setDomainRegexPattern(pattern).setPort(port).setService("svc").setWardenId(warden).build();
}

// Certificate bytes, port 8443 and protocol version 2 are fixed, so two gateways with the same id
// can be told apart by host name alone.
std::shared_ptr<const PBZPTunnelingPolicy_PBWardenInfo> warden(int64_t id, const std::string& host) {
  return PBZPTunnelingPolicy_PBWardenInfo::builder()
      ->setId(id)
      .setWardenCert(Data{0x30, 0x82})
      .setExternalHostname(host)
      .setExternalPort(8443)
      .setProtocolVersion(2)
      .build();
}

class TunnelingTest : public ConfigurationTest {};

// Traces one policy from message to dictionaries, then checks the empty default and the
// replacement of tables while a reader still holds the old ones.
TEST_F(TunnelingTest, ThePolicyBecomesDictionariesInPolicyOrder) {
  auto policy = PBZPTunnelingPolicy::builder()
                    ->addRules(rule("a\\.test", 443, 7))
                    .addRules(rule("b\\.test", 0, 7))
                    .addWardens(warden(7, "gw-old"))
                    .addWardens(warden(-1, "gw-neg"))
                    .addWardens(warden(7, "gw-new"))
                    .addHeaderLines(PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey("X-A").setHeaderValue("1").build())
                    .build();
  ZPTunnelingConfig t;
  t.setConfigurationPB(envelope(104, "t", PBZPConfigurationStateDefault, policy));
  ASSERT_EQ(t.rules()->size(), 2u);
  EXPECT_EQ(*(*t.rules())[0].find(domainRegexPatternKey), PropertyList("a\\.test"));
  // Port 0 is passed on as it came and is not replaced by a default port.
  EXPECT_EQ((*t.rules())[1].find(portKey)->integerValue(), 0);
  EXPECT_EQ((*t.rules())[1].find(wardenIDKey)->integerValue(), 7);
  EXPECT_EQ((*t.rules())[0].find(serviceKey)->stringValue(), "svc");
  // Three gateways were added, but two share the id 7, so the dictionary has two entries.
  ASSERT_EQ(t.wardens()->size(), 2u);
  const auto& gw = *t.wardens()->at("7").asDictionary();
  EXPECT_EQ(gw.at(kExternalHostnameKey).stringValue(), "gw-new");  // the later one wins
  EXPECT_EQ(gw.at(kExternalPortKey).integerValue(), 8443);
  EXPECT_EQ(gw.at(protocolVersionKey).integerValue(), 2);
  EXPECT_EQ(*gw.at(kWardenCertKey).asData(), (Data{0x30, 0x82}));
  // The keys are the ids written as signed decimal text, so a negative id keeps its minus sign.
  EXPECT_TRUE(t.wardens()->count("-1"));
  ASSERT_EQ(t.headerLines()->size(), 1u);
  EXPECT_EQ((*t.headerLines())[0].find(headerValueKey)->stringValue(), "1");
  // One accepted envelope means one hand-over of the policy to the alternative stack.
  EXPECT_EQ(stackHandOvers_, 1);

  // The default tunnels nothing: empty collections, not missing ones.
  ZPTunnelingConfig d;
  d.setConfigurationPB(envelope(104, "0", PBZPConfigurationStateDefault, ZPTunnelingConfig::defaultExtension()));
  // ASSERT guards the next line, which dereferences all three pointers.
  ASSERT_TRUE(d.rules() && d.wardens() && d.headerLines());
  EXPECT_TRUE(d.rules()->empty() && d.wardens()->empty() && d.headerLines()->empty());

  // A reader that holds the old tables keeps them when new ones are installed.
  auto held = t.rules();
  t.setConfigurationPB(envelope(104, "t2", PBZPConfigurationStateDefault, ZPTunnelingConfig::defaultExtension()));
  EXPECT_EQ(held->size(), 2u);
  EXPECT_TRUE(t.rules()->empty());
}

// Redaction works on a copy made for the log, so the test checks both sides: the secrets are
// missing from the log and still available from the object.
TEST_F(TunnelingTest, TheDebugLineLeavesOutTheClientIdentityAndTheHeaderValues) {
  auto header = PBZPTunnelingPolicy_PBHeaderLine::builder()->setHeaderKey("X-Gateway-Auth").setHeaderValue("Bearer tok3n-value").build();
  auto policy = PBZPTunnelingPolicy::builder()
                    ->setClientCert(platform::dataFromString("PKCS12-SECRET-BYTES"))
                    .setClientCertPassword("hunter2-pass")
                    .addHeaderLines(header)
                    .addWardens(warden(3, "gw.example.test"))
                    .build();
  ZPTunnelingConfig t;
  t.setConfigurationPB(envelope(104, "t", PBZPConfigurationStateDefault, policy));
  EXPECT_EQ(t.clientCertPasssword(), "hunter2-pass");
  EXPECT_EQ(t.clientCert(), platform::dataFromString("PKCS12-SECRET-BYTES"));
  ASSERT_TRUE(SystemLog::captured("Setting tunneling PB to"));
  // The gateway host shows that the line really describes the policy; an empty description would
  // pass the searches for secrets too.
  EXPECT_TRUE(SystemLog::captured("gw.example.test"));
  EXPECT_TRUE(SystemLog::captured("X-Gateway-Auth")) << "the header's name stays";
  EXPECT_EQ((*t.headerLines())[0].find(headerValueKey)->stringValue(), "Bearer tok3n-value")
      << "only the line is redacted, not the policy";
  // Looks through all captured lines, so a secret logged by some other step would be found as
  // well.
  for (const auto& line : SystemLog::capturedLines()) {
    EXPECT_EQ(line.find("tok3n-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2-pass"), std::string::npos) << line;
    // The fields are cleared rather than masked, so not even their name appears in the
    // description.
    EXPECT_EQ(line.find("clientCert"), std::string::npos) << line;
    EXPECT_EQ(line.find(platform::dataDescription(platform::dataFromString("PKCS12"))), std::string::npos) << line;
  }
}

// The accessor goes by whether the field is present, not by its length: unset gives nullopt, and a
// field set to "" gives an empty string.
TEST_F(TunnelingTest, AMissingPassPhraseIsNotAnEmptyOne) {
  ZPTunnelingConfig t;
  t.setConfigurationPB(envelope(104, "t", PBZPConfigurationStateDefault, PBZPTunnelingPolicy::builder()->build()));
  EXPECT_EQ(t.clientCertPasssword(), std::nullopt);
  t.setConfigurationPB(envelope(104, "t2", PBZPConfigurationStateDefault,
                                PBZPTunnelingPolicy::builder()->setClientCertPassword("").build()));
  EXPECT_EQ(t.clientCertPasssword(), std::optional<std::string>(""));
}

// Imports the same policy twice under different UUIDs. The class reports no two configurations as
// equivalent, so the second import is treated as new even though its rules are identical.
TEST_F(TunnelingTest, EachDeliveryIsStoredAppliedAndHandedToTheStackButNeverTold) {
  makeStore();
  auto policy = PBZPTunnelingPolicy::builder()->addRules(rule("x", 1, 1)).build();
  for (const char* uuid : {"t1", "t2"}) {
    // Reset in each pass, so the count below covers a single delivery.
    stackHandOvers_ = 0;
    auto before = store_->getConfigurationOfType(104);
    store_->importConfigurations(delivery({envelope(104, uuid, PBZPConfigurationStateDefault, policy)}));
    drain();
    auto after = store_->getConfiguration<ZPTunnelingConfig>();
    // The store holds a new object after each import instead of updating the one it had.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->configurationPB()->state(), PBZPConfigurationStateApplied);
    EXPECT_EQ(after->rules()->size(), 1u);
    EXPECT_EQ(stackHandOvers_, 2);  // once when made, once when marked applied
  }
  EXPECT_TRUE(delegate_->calls.size() <= 1u);  // only the managed policy made on the first delivery
  // rfind with position 0 matches only at the start of the string, so each recorded call must
  // begin with "managed".
  for (const auto& call : delegate_->calls) EXPECT_EQ(call.rfind("managed", 0), 0u);

  // A configuration without the tunnelling policy is refused and changes nothing.
  auto t = store_->getConfiguration<ZPTunnelingConfig>();
  auto wrong = PBZPConfiguration::builder();
  // The type id is right but no extension is set, and the missing extension is what
  // setConfigurationPB() refuses.
  wrong->setTypeId(104).setUuid("w").setState(PBZPConfigurationStateDefault);
  t->setConfigurationPB(wrong->build());
  // The refusal returns before the base class is called, so the tables built from the last good
  // policy remain.
  EXPECT_EQ(t->rules()->size(), 1u);
  EXPECT_TRUE(SystemLog::captured("Internal error: Set incorrect extension type in"));
}

}  // namespace
}  // namespace zephra
