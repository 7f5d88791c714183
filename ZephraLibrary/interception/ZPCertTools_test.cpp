// The client-certificate rules: which settings make rules and in what order, how a rule scores a
// URL, which rule's credential a lookup returns and how often a container is opened, the PKCS#12
// import, and rebuilds racing lookups.
#include "ZPCertTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "NSData+Base64.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "platform/foundation/SystemLog.h"
#include "testing/device/DeviceFixture.h"
#include "testing/pki/TestPKI.h"

namespace zephra {
namespace {

using platform::PropertyList;
using platform::SystemLog;
using platform::URL;
using testing_support::TestIdentity;
using testing_support::TestPKI;

// The settings of one certificate: its container, rule and pass phrase under number `n`.
void addCertificate(PropertyList::Dictionary& settings, const std::string& n, const TestIdentity& id,
                    const std::string& rule) {
  // All three keys grow from this stem: number "2" fills NV_ZP_CLIENT_CERT_2 and its _RULE and
  // _NV_CERT_PW keys. Using the same number twice on one dictionary overwrites the first
  // certificate.
  const std::string key = "NV_ZP_CLIENT_CERT_" + n;
  settings[key] = nvzpBase64Encode(id.pkcs12);
  settings[key + "_RULE"] = rule;
  settings[key + "_NV_CERT_PW"] = id.passphrase;
}

// Compares the DER bytes of the leaf certificate, so it tells which container was opened and not
// merely that one was. A null credential gives false, which lets a failed lookup fail the same
// expectation.
bool isCredentialOf(const std::shared_ptr<platform::URLCredential>& credential, const TestIdentity& id) {
  return credential && credential->identity() && credential->identity()->certificate()->data() == id.leaf.der;
}

// Gives each test the store of the fixture's device, together with short ways to read its rules
// and to look up a URL.
class ZPCertToolsTest : public testing_support::DeviceTest {
 protected:
  // The base set-up has to run first, because sharedInstance() takes the store from the current
  // device. The log level is lowered because several tests look for verbose lines in the captured
  // log.
  void SetUp() override {
    DeviceTest::SetUp();
    ZPLog::setLogLevel(ZPLOG_DEBUG);
    tools_ = ZPCertTools::sharedInstance();
  }
  // Keeps a missing rule as an empty optional, so a certificate without a _RULE key stays distinct
  // from one whose rule is the empty text.
  std::vector<std::optional<std::string>> ruleTexts() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : *tools_->certRules()) out.push_back(r->matchingRule());
    return out;
  }
  // A text that does not parse as a URL takes the lookup's "Invalid URL" branch, so a null answer
  // alone does not prove that no rule matched.
  std::shared_ptr<platform::URLCredential> lookup(const char* url) {
    return tools_->credentialForURLRequest(URL::URLWithString(url));
  }

  std::shared_ptr<ZPCertTools> tools_;
};

// Runs each settings table through a rebuild and compares the rule texts in list order, which
// shows both the key filter and the sort.
TEST_F(ZPCertToolsTest, CertificateKeysMakeRulesOrderedByTheirNumber) {
  using Rules = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    PropertyList::Dictionary settings;
    Rules rules;
  };
  // In the numbering case the text order of the keys would be 0100, 1, 10, 2; the expected order
  // is 1, 2, 10, 100, so leading zeros must not count.
  const Case cases[] = {
      {"one certificate",
       {{"NV_ZP_CLIENT_CERT_1", "AAAA"}, {"NV_ZP_CLIENT_CERT_1_RULE", "a.test"}, {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", "pw"}},
       {"a.test"}},
      {"no digits, letters, lower case",
       {{"NV_ZP_CLIENT_CERT_X", "AAAA"},
        {"NV_ZP_CLIENT_CERT_", "AAAA"},
        {"nv_zp_client_cert_1", "AAAA"},
        {"NV_ZP_CLIENT_CERT_1 ", "AAAA"},
        {"XNV_ZP_CLIENT_CERT_1", "AAAA"}},
       {}},
      {"by number, not by text",
       {{"NV_ZP_CLIENT_CERT_10", "AAAA"},
        {"NV_ZP_CLIENT_CERT_10_RULE", "ten.test"},
        {"NV_ZP_CLIENT_CERT_2", "AAAA"},
        {"NV_ZP_CLIENT_CERT_2_RULE", "two.test"},
        {"NV_ZP_CLIENT_CERT_1", "AAAA"},
        {"NV_ZP_CLIENT_CERT_1_RULE", "one.test"},
        {"NV_ZP_CLIENT_CERT_0100", "AAAA"},
        {"NV_ZP_CLIENT_CERT_0100_RULE", "hundred.test"}},
       {"one.test", "two.test", "ten.test", "hundred.test"}},
      {"a certificate without its rule key", {{"NV_ZP_CLIENT_CERT_3", "AAAA"}}, {std::nullopt}},
      {"rule and pass-phrase keys alone", {{"NV_ZP_CLIENT_CERT_1_RULE", "a.test"}, {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", "p"}}, {}},
      {"empty settings", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each rebuild replaces whatever came before.
    PropertyList::Dictionary before{{"NV_ZP_CLIENT_CERT_9", "AAAA"}, {"NV_ZP_CLIENT_CERT_9_RULE", "old.test"}};
    // The old.test rule makes the cases with no expected rules meaningful: the list can only come
    // out empty if the rebuild really replaced it.
    tools_->receiveNewInternalAppConfig(&before);
    tools_->receiveNewInternalAppConfig(&c.settings);
    EXPECT_EQ(ruleTexts(), c.rules);
  }
  // Holds the empty list left by the last case while two more rebuilds follow, one of which
  // publishes a rule.
  auto rule = tools_->certRules();
  PropertyList::Dictionary one{{"NV_ZP_CLIENT_CERT_1", "AAAA"}, {"NV_ZP_CLIENT_CERT_1_NV_CERT_PW", "pw"}};
  tools_->receiveNewInternalAppConfig(&one);
  ASSERT_EQ(tools_->certRules()->size(), 1u);
  EXPECT_EQ(tools_->certRules()->front()->encodedCert(), "AAAA");
  EXPECT_EQ(tools_->certRules()->front()->certPassword(), "pw");
  // A rebuild only stores the container text; opening it is left to the first lookup that selects
  // the rule. That is why "AAAA" will do as a container here.
  EXPECT_FALSE(tools_->certRules()->front()->credential());
  tools_->receiveNewInternalAppConfig(nullptr);
  EXPECT_TRUE(tools_->certRules()->empty());
  // A published list is never changed by a later rebuild.
  EXPECT_TRUE(rule->empty());
}

// Calls the scorer directly, so the store needs no rules and the score itself can be checked, not
// just the winner of a lookup.
TEST_F(ZPCertToolsTest, ScoreTable) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* path;
    std::optional<std::string> rule;
    uint64_t score;
  };
  // 16 characters, all ASCII, so size() equals the UTF-16 length that the scorer counts. A rule
  // without a path adds 1 for "/", giving 17; "/app" gives 20 and "/app/" gives 21.
  const uint64_t host = std::string("www.example.test").size();
  const Case cases[] = {
      // Schemes: none written means https; the scheme is compared exactly.
      {"https", "www.example.test", "/", "www.example.test", host + 1},
      {"http", "www.example.test", "/", "www.example.test", 0},
      {"http", "www.example.test", "/", "http://www.example.test", host + 1},
      {"https", "www.example.test", "/", "http://www.example.test", 0},
      {"https", "www.example.test", "/", "HTTPS://www.example.test", 0},
      // Host: letter case counts, a star prefix covers any labels before the rest.
      {"https", "www.example.test", "/", "WWW.EXAMPLE.TEST", 0},
      {"https", "www.example.test", "/", "*.example.test", host + 1},
      {"https", "a.b.c.example.test", "/", "*.example.test", std::string("a.b.c.example.test").size() + 1},
      {"https", "example.test", "/", "*.example.test", 0},
      {"https", "wwwXexample.test", "/", "www.example.test", 0},  // a dot is a dot
      {"https", "www.example.test.evil", "/", "www.example.test", 0},
      {"https", "x.www.example.test", "/", "www.example.test", 0},
      // Paths.
      {"https", "www.example.test", "/app", "www.example.test/app", host + 4},
      {"https", "www.example.test", "/app/x", "www.example.test/app", host + 4},
      {"https", "www.example.test", "/app/x", "www.example.test/app/", host + 5},
      {"https", "www.example.test", "/apple", "www.example.test/app", 0},
      {"https", "www.example.test", "/ap", "www.example.test/app", 0},
      {"https", "www.example.test", "/anything/at/all", "www.example.test", host + 1},
      // Rules that cannot match.
      {"https", "www.example.test", "/", std::nullopt, 0},
      {"https", "www.example.test", "/", "", 0},
      {"https", "www.example.test", "/", "www.(example.test", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + c.path + " rule " + c.rule.value_or("(none)"));
    EXPECT_EQ(tools_->scoreMatchBetweenRequestSchemeRequestHostRequestPathAndMatchingRule(c.scheme, c.host, c.path,
                                                                                          c.rule),
              c.score);
  }
  // The warning comes from the row with the unbalanced parenthesis, whose host cannot be made into
  // an expression. The other zero rows fail a comparison or have no usable rule text.
  EXPECT_TRUE(SystemLog::captured("Unable to convert client side cert rule into regular expression."));
}

// Uses three different identities, so the certificate in the answer reveals which rule was chosen.
TEST_F(ZPCertToolsTest, TheLongestMatchingPathWinsAndTheEarlierRuleAmongEquals) {
  PropertyList::Dictionary settings;
  addCertificate(settings, "1", TestPKI::deviceIdentity(), "site.test");
  addCertificate(settings, "2", TestPKI::emptyPassphraseIdentity(), "site.test/app");
  addCertificate(settings, "3", TestPKI::expiredDeviceIdentity(), "site.test/app");
  tools_->receiveNewInternalAppConfig(&settings);

  // With a host of 9 characters, rule 1 scores 9 + 1 = 10 and rules 2 and 3 score 9 + 4 = 13. Rule
  // 2 wins the tie because it comes first in the list.
  EXPECT_TRUE(isCredentialOf(lookup("https://site.test/app/x"), TestPKI::emptyPassphraseIdentity()));
  // Only rule 1 covers /other; the /app rules score 0.
  EXPECT_TRUE(isCredentialOf(lookup("https://site.test/other"), TestPKI::deviceIdentity()));
  EXPECT_TRUE(isCredentialOf(lookup("https://site.test"), TestPKI::deviceIdentity()));  // no path reads as "/"
  // The rules name no scheme and so stand for https; plain http matches none of them, even with
  // the right host and path.
  EXPECT_FALSE(lookup("http://site.test/app"));
  EXPECT_TRUE(SystemLog::captured("No matching client cert rules found"));

  // The credential is made once and kept until the next rebuild.
  auto first = lookup("https://site.test/app");
  // Compares pointers: another path under the same rule must give the very same credential object,
  // not an equal one made anew.
  EXPECT_EQ(lookup("https://site.test/app/y"), first);
  // Index 1 is certificate number 2, as the list is sorted by number and starts at 0.
  EXPECT_EQ(tools_->certRules()->at(1)->credential(), first);
  EXPECT_EQ(first->persistence(), platform::NSURLCredentialPersistenceForSession);
  tools_->receiveNewInternalAppConfig(&settings);
  auto again = lookup("https://site.test/app");
  EXPECT_TRUE(isCredentialOf(again, TestPKI::emptyPassphraseIdentity()));
  // The settings were the same, but the rebuild made new rule objects without credentials. As
  // first still keeps the old object alive, the new one cannot sit at the same address, so the
  // pointer comparison is sound.
  EXPECT_NE(again, first);
}

// Each case breaks the import in a different way, yet all must end in the same status and the same
// single attempt per rebuild.
TEST_F(ZPCertToolsTest, AFailedImportIsKeptAsFailedUntilTheNextRebuild) {
  struct Case {
    const char* what;
    std::string encoded;
    std::optional<std::string> password;
  };
  const auto& wrong = TestPKI::wrongPassphraseIdentity();
  const Case cases[] = {
      {"wrong pass phrase", nvzpBase64Encode(wrong.pkcs12), wrong.passphrase},
      {"no pass phrase for a protected container", nvzpBase64Encode(TestPKI::deviceIdentity().pkcs12), std::nullopt},
      {"truncated container", nvzpBase64Encode(TestPKI::truncatedIdentity().pkcs12), TestPKI::truncatedIdentity().passphrase},
      {"not Base64 of a container", "%%% not a container %%%", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below are per case, so lines from the case before must go first.
    SystemLog::clearCapture();
    PropertyList::Dictionary settings{{"NV_ZP_CLIENT_CERT_1", c.encoded}, {"NV_ZP_CLIENT_CERT_1_RULE", "site.test"}};
    // For the case without a pass phrase the key is left out altogether, so the import runs with
    // the empty one.
    if (c.password) settings["NV_ZP_CLIENT_CERT_1_NV_CERT_PW"] = *c.password;
    tools_->receiveNewInternalAppConfig(&settings);

    EXPECT_FALSE(lookup("https://site.test/a"));
    // The path differs but the rule is the same, so this lookup must stop at the kept failure
    // without opening the container.
    EXPECT_FALSE(lookup("https://site.test/b"));
    // One line for two lookups: the second logs that the rule could not be imported before, which
    // is a different text and is not counted.
    EXPECT_EQ(SystemLog::capturedCount("(-[ZPCertTools credentialForURLRequest:]) Failed to extract identity and trust: -26275"), 1u);
    EXPECT_EQ(tools_->certRules()->front()->importFailure(), platform::security::errSecDecode);
    // A rebuild forgets the failure: the next lookup opens the container again.
    tools_->receiveNewInternalAppConfig(&settings);
    EXPECT_FALSE(lookup("https://site.test/a"));
    // Two in total since the capture was cleared, one for each rebuild.
    EXPECT_EQ(SystemLog::capturedCount("Failed to extract identity and trust: -26275"), 2u);
  }
  // The pass phrases never reach the log.
  for (const auto& line : SystemLog::capturedLines()) EXPECT_EQ(line.find(wrong.passphrase), std::string::npos) << line;
}

TEST_F(ZPCertToolsTest, LookupsWithoutRulesOrWithoutAURL) {
  // Nothing has been imported on this device yet, so the lookup ends at the empty list before any
  // scoring.
  EXPECT_FALSE(lookup("https://site.test/"));
  EXPECT_TRUE(SystemLog::captured("No client cert rules to match against"));
  PropertyList::Dictionary settings;
  addCertificate(settings, "1", TestPKI::deviceIdentity(), "site.test");
  tools_->receiveNewInternalAppConfig(&settings);
  // A rule is in place by now, so the null answer is due to the missing URL alone.
  EXPECT_FALSE(tools_->credentialForURLRequest(std::nullopt));
  EXPECT_TRUE(SystemLog::captured("Invalid URL, so no client cert rule found"));
  // Neither the pass phrase nor the container reaches a log line on a successful import.
  ASSERT_TRUE(lookup("https://site.test/"));
  EXPECT_TRUE(SystemLog::captured("Matching client cert rule found"));
  const std::string encoded = nvzpBase64Encode(TestPKI::deviceIdentity().pkcs12);
  for (const auto& line : SystemLog::capturedLines()) {
    EXPECT_EQ(line.find(TestPKI::deviceIdentity().passphrase), std::string::npos) << line;
    // The first 24 Base64 characters stand for 18 bytes of the container. Searching for this piece
    // also finds a container that was logged only in part.
    EXPECT_EQ(line.find(encoded.substr(0, 24)), std::string::npos) << line;
  }
}

// Needs no device fixture, because the import helper is a free function that keeps no state.
TEST(ExtractIdentityAndTrust, StatusAndOutPlaces) {
  struct Case {
    const char* what;
    const TestIdentity* id;
    platform::security::OSStatus status;
  };
  const Case cases[] = {
      {"good", &TestPKI::deviceIdentity(), 0},
      {"empty pass phrase", &TestPKI::emptyPassphraseIdentity(), 0},
      {"wrong pass phrase", &TestPKI::wrongPassphraseIdentity(), -26275},
      {"truncated", &TestPKI::truncatedIdentity(), -26275},
      {"huge iteration count", &TestPKI::hugeIterationIdentity(), -26275},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared afresh for each case, so a value found after the call was written by that call and
    // not left over from an earlier one.
    platform::security::IdentityRef identity;
    platform::security::TrustRef trust;
    EXPECT_EQ(extractIdentityAndTrust(c.id->pkcs12, c.id->passphrase, &identity, &trust), c.status);
    // Covers both directions: success must fill the two places, and failure must leave them empty.
    EXPECT_EQ(identity != nullptr, c.status == 0);
    EXPECT_EQ(trust != nullptr, c.status == 0);
    if (identity) {
      EXPECT_EQ(identity->certificate()->data(), c.id->leaf.der);
    }
    // Without out-places the status is the same.
    EXPECT_EQ(extractIdentityAndTrust(c.id->pkcs12, c.id->passphrase, nullptr, nullptr), c.status);
  }
  // No bytes at all count as a container that cannot be decoded, with the same status as a wrong
  // pass phrase.
  EXPECT_EQ(extractIdentityAndTrust(platform::Data{}, "", nullptr, nullptr), -26275);
}

// Checks the path a configuration import takes: from the installed hook to the store of the
// current device.
TEST_F(ZPCertToolsTest, TheCoreHookRebuildsTheSharedStore) {
  const ZPCoreSeams saved = ZPCoreSeams::current();
  ZPCoreSeams::reset();
  // Shows that the reset removed the hook, so the one read below can only come from
  // installCoreSeams().
  EXPECT_FALSE(ZPCoreSeams::current().receiveNewInternalAppConfig);
  ZPCertTools::installCoreSeams();
  auto hook = ZPCoreSeams::current().receiveNewInternalAppConfig;
  // Puts the saved hooks back before the first ASSERT, which leaves the test at once when it fails
  // and would otherwise leave changed hooks for later tests. The copy in hook stays usable.
  ZPCoreSeams::install(saved);
  ASSERT_TRUE(hook);
  PropertyList::Dictionary settings;
  addCertificate(settings, "1", TestPKI::deviceIdentity(), "site.test");
  hook(settings);
  EXPECT_EQ(ZPCertTools::sharedInstance()->certRules()->size(), 1u);
  // Empty settings must clear the store through the hook as well, not leave the rule from the call
  // before.
  hook({});
  EXPECT_TRUE(ZPCertTools::sharedInstance()->certRules()->empty());
}

// Three threads look up one URL in a loop while this thread rebuilds the store, and each answer
// that is not the expected identity is counted.
TEST_F(ZPCertToolsTest, RebuildsWhileLookupsRunAreNeverSeenHalfDone) {
  // The loops would otherwise write verbose lines for every lookup.
  ZPLog::setLogLevel(ZPLOG_ERROR);
  PropertyList::Dictionary a;
  addCertificate(a, "1", TestPKI::deviceIdentity(), "site.test");
  addCertificate(a, "2", TestPKI::emptyPassphraseIdentity(), "site.test/app");
  // Publishes a full list before the readers start; the store begins empty, and a lookup then
  // would be counted as wrong.
  tools_->receiveNewInternalAppConfig(&a);

  std::atomic<bool> stop{false};
  // The readers only count, and the verdict is left to the main thread once they have ended.
  std::atomic<int> wrong{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  auto url = URL::URLWithString("https://site.test/app/x");
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Under either list the answer for /app/x is the empty-pass-phrase identity: a half-built
        // list (the /app rule missing) would give the other one.
        if (!isCredentialOf(tools_->credentialForURLRequest(url), TestPKI::emptyPassphraseIdentity())) ++wrong;
        ++lookups;
      }
    });
  }
  // Equal content in a second dictionary: the right answer never changes, so a different one can
  // only come from the rebuild itself.
  PropertyList::Dictionary c = a;
  // Every rebuild brings rules without credentials, so readers are also importing containers while
  // lists are being swapped.
  for (int i = 0; i < 40; ++i) tools_->receiveNewInternalAppConfig(i % 2 ? &a : &c);
  while (lookups < 30) std::this_thread::yield();
  // Set only after at least 30 lookups by all readers together, so the test cannot pass without
  // the readers having done any work.
  stop = true;
  // The threads use locals of this test by reference, so they must end before the test returns and
  // before the count is judged.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zephra
