// A whole check-in round trip between the app's bus and the management-client stand-in on one
// simulated device: the check-in URL goes out, the client answers from its own bundle
// identifier, both sides hold the same bus key, the keys and configurations reach the app, and
// the next check-in's reports are opened by the client with the previous key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ZPAppInterfaceBus.h"
#include "platform/device/URLRouting.h"
#include "testing/BusFixture.h"

namespace {

using platform::Data;
using testing_support::ManagementClient;

std::string hex(const Data& d, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class CheckInRoundTripTest : public testing_support::BusTest {};

TEST_F(CheckInRoundTripTest, KeysConfigurationsAndReportsTravelBothWays) {
  const Data ak = bytes(0xA7), sk = bytes(0x5C), fk = bytes(0xF1);
  const Data configurations = platform::dataFromString("configuration envelopes");
  client->setKeys(ak, sk);
  client->setFirstUnlockKey(fk);
  client->setConfigurations(configurations);
  client->setLeaveConfigurationsOnPasteboards(true);

  // First check-in of the run: no bus key yet, so the reports go nowhere.
  checkIn(platform::dataFromString("reports of run 1"));
  ASSERT_EQ(client->checkIns().size(), 1u);
  EXPECT_FALSE(client->checkIns()[0].rpt);
  EXPECT_EQ(client->readReportsItem(kMainBundleId), std::nullopt);

  // The answer came back from the client's own bundle identifier and was taken whole.
  ASSERT_EQ(appDelegate->urls.size(), 1u);
  EXPECT_EQ(appDelegate->urls[0].second, ManagementClient::kDefaultBundleId);
  EXPECT_EQ(appDelegate->answers, std::vector<bool>{true});
  auto firstKey = client->busKeyFor(kMainBundleId);
  ASSERT_TRUE(firstKey);
  const std::string firstAnswer = client->lastAnswer().value_or("");
  EXPECT_EQ(bus->busKey(), firstKey) << "both sides derived the same bus key";
  ASSERT_EQ(delegate->aksk.size(), 1u);
  EXPECT_EQ(delegate->aksk[0], std::make_pair(ak, sk));
  EXPECT_EQ(delegate->fks, std::vector<Data>{fk});
  ASSERT_EQ(delegate->configurations.size(), 1u);
  EXPECT_EQ(delegate->configurations[0], configurations);
  EXPECT_EQ(app->applicationState(), platform::UIApplicationStateActive);
  EXPECT_EQ(platform::device::URLRouting::current().foregroundApp(), kMainBundleId);

  // The configurations item the client left is readable with the shared key.
  bus->readConfigurations();
  EXPECT_EQ(delegate->configurations.back(), configurations);

  // Resigning active writes the reports under the shared key.
  bus->writeReports(platform::dataFromString("reports at resign"));
  EXPECT_EQ(client->readReportsItem(kMainBundleId), platform::dataFromString("reports at resign"));

  // The next check-in seals its reports under the previous key; the client opens them with it.
  backgroundAndBack();
  client->setAutoAnswer(false);
  checkIn(platform::dataFromString("reports of run 2"));
  ASSERT_EQ(client->checkIns().size(), 2u);
  EXPECT_EQ(client->checkIns()[1].openedReports, platform::dataFromString("reports of run 2"));
  EXPECT_EQ(client->readReportsItem(kMainBundleId), platform::dataFromString("reports of run 2"));
  EXPECT_NE(bus->busKey(), firstKey) << "the new key pair and salt are of no use before the answer";
  ASSERT_TRUE(client->answerLastCheckIn());
  drain();
  auto secondKey = client->busKeyFor(kMainBundleId);
  EXPECT_NE(secondKey, firstKey);
  EXPECT_EQ(bus->busKey(), secondKey);
  EXPECT_EQ(delegate->aksk.size(), 2u);
  EXPECT_TRUE(bus->isReadyToTerminate());

  // Nothing secret reached the log at the Debug level, in any form: neither the keys nor the
  // bus keys, nor the keys of the exchange, nor the sealed values of the answers.
  std::vector<Data> secrets{ak, sk, fk, *firstKey, *secondKey};
  for (const auto& c : client->checkIns()) secrets.push_back(c.appPubKey);
  std::vector<std::string> sealedTexts;
  for (const std::string& answer : {firstAnswer, client->lastAnswer().value_or("")}) {
    auto url = platform::URL::URLWithString(answer);
    ASSERT_TRUE(url && url->query());
    std::size_t start = 0;
    const std::string query = *url->query();
    while (start < query.size()) {
      std::size_t amp = std::min(query.find('&', start), query.size());
      std::string piece = query.substr(start, amp - start);
      std::string value = piece.substr(piece.find('=') + 1);
      sealedTexts.push_back(value);
      secrets.push_back(ManagementClient::unbase64(value));
      start = amp + 1;
    }
  }
  ASSERT_GE(sealedTexts.size(), 10u);
  const auto lines = platform::SystemLog::capturedLines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& s : secrets) {
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(line.find(ManagementClient::base64(s)), std::string::npos) << line;
      EXPECT_EQ(line.find(hex(s, false)), std::string::npos) << line;
      EXPECT_EQ(line.find(hex(s, true)), std::string::npos) << line;
      EXPECT_EQ(line.find(std::string(s.begin(), s.end())), std::string::npos) << line;
    }
    for (const auto& t : sealedTexts) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

TEST_F(CheckInRoundTripTest, AnswerFromAnotherAppIsRefused) {
  // An app outside the accepted set that claims the client's scheme answers instead.
  client->uninstall();
  client = ManagementClient::install("com.example.impostor");
  client->setKeys(bytes(1), bytes(2));
  checkIn();
  ASSERT_EQ(appDelegate->urls.size(), 1u);
  EXPECT_EQ(appDelegate->urls[0].second, "com.example.impostor");
  EXPECT_EQ(appDelegate->answers, std::vector<bool>{true});
  EXPECT_EQ(delegate->deliveries(), 0u);
  EXPECT_FALSE(bus->hasClientPublicKey());
  EXPECT_TRUE(platform::SystemLog::captured(
      "[Zephra:Verbose] Source application com.example.impostor is not a valid source apps."));
}

}  // namespace
