// The app-interface bus against the management-client stand-in on one simulated device.
#include "ZPAppInterfaceBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "NSData+Keychain.h"
#include "platform/device/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIPasteboard.h"
#include "securedata/ZPUIPasteboardProxy.h"
#include "testing/BusFixture.h"

namespace {

using platform::Data;
using platform::dataFromString;
using platform::PropertyList;
using platform::UIPasteboard;
using testing_support::ManagementClient;
using zephra::ZPAppInterfaceBus;
using zephra::ZPAppInterfaceBus_IOS7;
using zephra::ZPUIPasteboardProxy;

// True when `want` appears in `lines` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // Index of the next wanted line. With lines {a, x, b} and want {a, b} it goes 1, 1, 2 and the
  // result is true. A repeated wanted line needs a separate match for each repeat, and an empty
  // want is true at once. The size test in the loop keeps the index from reading past the end once
  // all are found.
  std::size_t i = 0;
  for (const auto& l : lines) {
    if (i < want.size() && l == want[i]) ++i;
  }
  return i == want.size();
}

// Passing false means that looking for the Find pasteboard does not create it, which matters after
// a test has removed it.
std::shared_ptr<UIPasteboard> findPB() { return UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false); }
std::shared_ptr<UIPasteboard> generalPB() { return UIPasteboard::generalPasteboard(); }

class AppInterfaceBusTest : public testing_support::BusTest {
 protected:
  // A fresh bus that has opened a check-in the client has not answered, and the client's
  // side of an answer to it.
  struct Exchange {
    // What the client received, including the app's public key and the salt that the bus key is
    // derived from.
    ManagementClient::CheckIn checkIn;
    ManagementClient::KeyPair clientKeys;
    Data busKey;
  };
  // Replaces the fixture's bus and delegate, so that recorded calls start from zero and no client
  // key is held yet. The activity delegate is kept, so its records carry over. Auto-answer has to
  // be off before the check-in goes out, or the client would reply before the caller can build its
  // own answer.
  Exchange freshExchange() {
    bus = std::make_shared<ZPAppInterfaceBus_IOS7>();
    delegate = std::make_shared<testing_support::RecordingBusDelegate>();
    bus->setDelegate(delegate);
    bus->setActivityDelegate(activity);
    appDelegate->bus = bus;
    client->setAutoAnswer(false);
    checkIn();
    Exchange e;
    // Cleared here as well as at the end, so that the early return also hands back an empty
    // capture.
    platform::SystemLog::clearCapture();
    // A cancelled confirmation never reaches the client.
    if (client->checkIns().empty()) return e;
    e.checkIn = client->checkIns().back();
    e.clientKeys = ManagementClient::generateKeyPair();
    // Derived from the client's key pair with the public key and salt taken from the check-in. An
    // answer that carries the matching client public key lets the bus reach the same key, so items
    // sealed with this one open there. The dereference relies on the derivation having succeeded.
    e.busKey = *ManagementClient::deriveBusKey(e.clientKeys, e.checkIn.appPubKey, e.checkIn.salt);
    platform::SystemLog::clearCapture();
    return e;
  }
  // A round trip the client answers: both sides then hold the same bus key.
  Data establishedBusKey() {
    // Auto-answer is switched on again because freshExchange may have turned it off. The check-in
    // must come before the trip to the background, during which the exchange completes; only then
    // does the client hold a key for this app to return.
    client->setAutoAnswer(true);
    checkIn();
    backgroundAndBack();
    return *client->busKeyFor(kMainBundleId);
  }
};

TEST_F(AppInterfaceBusTest, GoldenCheckInURLCarriesItsKeysInOrder) {
  client->setAutoAnswer(false);
  checkIn();
  ASSERT_EQ(client->checkIns().size(), 1u);
  const auto& c = client->checkIns().back();
  EXPECT_EQ(c.sourceBundleIdentifier, kMainBundleId);
  // A compressed elliptic-curve point: one byte, 0x02 or 0x03, for the sign of y, then 32 bytes of
  // x.
  ASSERT_EQ(c.appPubKey.size(), 33u);
  EXPECT_TRUE(c.appPubKey[0] == 0x02 || c.appPubKey[0] == 0x03);
  ASSERT_EQ(c.salt.size(), 32u);
  std::string url = c.url.absoluteString();
  // Key and salt differ on each run, so they are swapped for fixed markers before the whole URL is
  // compared. Both take 44 characters in base64: 33 bytes are 11 groups of 3, giving 11 * 4 = 44,
  // and 32 bytes also need 11 groups, the last one padded.
  url.replace(url.find(ManagementClient::base64(c.appPubKey)), 44, "<PUB>");
  url.replace(url.find(ManagementClient::base64(c.salt)), 44, "<SALT>");
  EXPECT_EQ(url,
            "zephra:///checkIn?appPubKey=<PUB>&bks=<SALT>&appName=TWFuYWdlZCBBcHA=&appVersion=NDI=&appShortVersion=MS4y"
            "&libVersion=2.6.1.5&wrapperVersion=&waiting=no&firstTimeCheckin=yes&hasEncryptionKeys=no");
  EXPECT_EQ(delegate->flips, 1);
  EXPECT_FALSE(c.rpt.has_value()) << "no bus key yet, so no reports";
}

TEST_F(AppInterfaceBusTest, CheckInAddsActivityAndAnsweredKeysReadYes) {
  Data key = establishedBusKey();
  ASSERT_EQ(key.size(), 32u);
  // A key other than the bus key, so that opening the activity value with it further down shows
  // which of the two sealed it.
  activity->key = bytes(0x11);
  activity->last = 1767225000.0;
  // The last two arguments are false, yet the URL is expected to say yes for firstTimeCheckin and
  // hasEncryptionKeys. The two values therefore do not simply repeat what the caller passed.
  bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      true, true, dataFromString("reports"), "A", "1", "1", std::string("3.1"), false, false);
  // The call only queues the opening of the URL; the client has received nothing until the run
  // loop has been drained.
  drain();
  const auto& c = client->checkIns().back();
  std::vector<std::string> keys;
  // The names are collected in the order the URL carries them, so the comparison below fails on a
  // changed order as well as on a missing or extra key. The activity and reports values come last.
  for (const auto& [k, v] : c.query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appPubKey", "bks", "appName", "appVersion", "appShortVersion",
                                            "libVersion", "wrapperVersion", "waiting", "firstTimeCheckin",
                                            "hasEncryptionKeys", "lat", "rpt"}));
  EXPECT_EQ(c.waiting, "yes");
  EXPECT_EQ(c.firstTimeCheckin, "yes");
  EXPECT_EQ(c.hasEncryptionKeys, "yes");
  EXPECT_EQ(c.wrapperVersion, "3.1");
  auto lat = ManagementClient::open(*c.lat, bytes(0x11));
  ASSERT_TRUE(lat);
  auto plist = platform::PropertyListSerialization::propertyListWithData(*lat);
  ASSERT_TRUE(plist && plist->find("lastActivityClockTime"));
  EXPECT_EQ(plist->find("lastActivityClockTime")->asDate(), 1767225000.0);
  EXPECT_EQ(c.openedReports, dataFromString("reports"));
}

TEST_F(AppInterfaceBusTest, PendingCheckInGate) {
  client->uninstall();
  checkIn();
  EXPECT_FALSE(bus->isCheckInRequested()) << "without a client nothing changes";
  EXPECT_TRUE(lines().empty());

  client = ManagementClient::install();
  client->setAutoAnswer(false);
  // One request with fixed arguments, sent three times below: accepted, refused while the first is
  // pending, and accepted again after the app has been in the background.
  auto call = [&] {
    bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
        false, false, std::nullopt, "A", "1", "1", std::nullopt, false, true);
  };
  call();
  EXPECT_TRUE(bus->isCheckInRequested());
  call();
  // Exactly one refusal is expected: the first call raises the flag without this line, and the
  // second meets the flag before the run loop has had a turn.
  const auto captured = lines();
  EXPECT_EQ(std::count(captured.begin(), captured.end(),
                       "[Zephra:Debug] Ignoring checkin request because one has already been requested"),
            1);
  drain();  // the switch to the client sends the app to the background
  EXPECT_EQ(client->checkIns().size(), 1u);
  EXPECT_FALSE(bus->isCheckInRequested());
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Debug] Checkin has initiated"));
  // The app must be in front again for the third request; the flag was already lowered when it
  // went to the background.
  app->becomeActive();
  call();
  drain();
  EXPECT_EQ(client->checkIns().size(), 2u);
}

// One row of the table of answers: how to build the URL, and what the bus must return, deliver and
// log for it.
struct RefusalCase {
  const char* name;
  // Builds the answer URL text and the sender from the exchange's pieces.
  std::function<std::pair<std::string, std::optional<std::string>>(const std::map<std::string, std::string>&)> make;
  // Whether the bus treats the URL as its own, not whether it accepts the content: most refused
  // answers still return true, while a wrong scheme or path returns false.
  bool result;
  // How many times the delegate must have received the app key and shared key pair, the first
  // unlock key and the configurations.
  std::size_t aksk, fk, cfg;
  // Whether the bus must hold a client public key afterwards. It starts without one, so true means
  // that the answer got far enough to be adopted even if a later step refused it.
  bool clientKeyReplaced;
  // Lines that must appear in this order; others may come between, so a row names only those that
  // matter to it.
  std::vector<std::string> lines;
};

TEST_F(AppInterfaceBusTest, RefusedAnswersTable) {
  const std::string S = appScheme();
  const std::string sender = ManagementClient::kDefaultBundleId;
  // With a full stop. The "bad cfg" row expects the same words without one, as that refusal comes
  // from a different place.
  const std::string invalid = "[Zephra:Error] Invalid " + S + ": URL.";
  const std::string received = "[Zephra:Verbose] Received " + S + ": URL.";
  auto url = [S](const std::string& query) { return S + ":///appConfigurationsUpdated?" + query; };
  using P = std::map<std::string, std::string>;
  // Pairs a URL with the accepted sender, so that only the two sender rows have to spell theirs
  // out.
  auto from = [sender](std::string u) { return std::make_pair(std::move(u), std::optional<std::string>(sender)); };

  // The rows follow the stages of an answer. Scheme, path, sender, malformed or repeated pieces
  // and wrong lengths are refused before the client key is taken, so clientKeyReplaced is false.
  // Failures to open a sealed value come after it, so it is true. A bad fk also holds back the ak
  // and sk of the same URL, giving 0, 0, 0, whereas a bad cfg comes after the keys have been
  // delivered, giving 1, 1, 0. An empty cfg is enough to have the answer processed but delivers
  // nothing.
  std::vector<RefusalCase> cases = {
      {"accepted control", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("sk") + "&" + p.at("fk") + "&" + p.at("cfg"))); },
       true, 1, 1, 1, true, {received}},
      {"scheme letter case", [&](const P& p) { return from("ZP" + std::string(kMainBundleId) + ":///appConfigurationsUpdated?" + p.at("pub")); },
       false, 0, 0, 0, false, {"[Zephra:Verbose] URL scheme ZP" + std::string(kMainBundleId) + " is not valid."}},
      {"wrong path", [&](const P& p) { return from(S + ":///somethingElse?" + p.at("pub")); }, false, 0, 0, 0, false, {received}},
      {"sender not accepted", [&](const P& p) { return std::make_pair(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("sk")), std::optional<std::string>("com.example.other")); },
       true, 0, 0, 0, false,
       {received, "[Zephra:Verbose] Source application com.example.other is not a valid source apps.", invalid}},
      {"no sender", [&](const P& p) { return std::make_pair(url(p.at("pub")), std::optional<std::string>()); },
       true, 0, 0, 0, false, {received, invalid}},
      {"piece without =", [&](const P& p) { return from(url(p.at("pub") + "&junk")); }, true, 0, 0, 0, false, {invalid}},
      {"duplicate clientPubKey", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("pub"))); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Client public key already exists.", invalid}},
      {"duplicate ak", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("ak"))); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Multiple encrypted app key in the URL.", invalid}},
      {"duplicate cfg", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("cfg") + "&" + p.at("cfg"))); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Multiple encrypted config data in the URL.", invalid}},
      {"duplicate lat", [&](const P& p) { return from(url(p.at("pub") + "&lat=AAAA&lat=AAAA")); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Multiple encrypted activity data in the URL.", invalid}},
      {"ak of 79 bytes", [&](const P& p) { return from(url(p.at("pub") + "&ak=" + ManagementClient::base64(Data(79, 1)) + "&" + p.at("sk"))); },
       true, 0, 0, 0, false, {"[Zephra:Debug] Incorrect encrypted app key data length.", invalid}},
      {"sk of 81 bytes", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&sk=" + ManagementClient::base64(Data(81, 1)))); },
       true, 0, 0, 0, false, {"[Zephra:Debug] Incorrect encrypted shared key data length.", invalid}},
      {"fk of 48 bytes", [&](const P& p) { return from(url(p.at("pub") + "&fk=" + ManagementClient::base64(Data(48, 1)))); },
       true, 0, 0, 0, false, {"[Zephra:Debug] Incorrect encrypted first unlock key data length.", invalid}},
      {"ak without sk", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("cfg"))); }, true, 0, 0, 0, true,
       {invalid}},
      {"ak and sk not under the bus key", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("badak") + "&" + p.at("badsk"))); },
       true, 0, 0, 0, true, {invalid}},
      {"bad fk", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("sk") + "&" + p.at("badfk") + "&" + p.at("cfg"))); },
       true, 0, 0, 0, true, {invalid}},
      {"bad cfg", [&](const P& p) { return from(url(p.at("pub") + "&" + p.at("ak") + "&" + p.at("sk") + "&" + p.at("fk") + "&" + p.at("badcfg"))); },
       true, 1, 1, 0, true,
       {"[Zephra:Debug] Missing configurations data", "[Zephra:Error] Invalid " + S + ": URL"}},
      {"empty cfg still counts", [&](const P& p) { return from(url(p.at("pub") + "&cfg=")); }, true, 0, 0, 0, true,
       {"[Zephra:Debug] Missing configurations data"}},
      {"no clientPubKey", [&](const P& p) { return from(url(p.at("ak") + "&" + p.at("sk"))); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Missing client public key in the URL.", invalid}},
      {"no query", [&](const P&) { return from(S + ":///appConfigurationsUpdated"); }, true, 0, 0, 0, false,
       {"[Zephra:Debug] Missing client public key in the URL.", invalid}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new bus and delegate for each row; without them the expected counts would add up over the
    // table, and a client key adopted by one row would show in the next.
    Exchange e = freshExchange();
    // As long as a real bus key, so the "bad" pieces have the normal sealed length and fail at
    // opening, not at the length check.
    Data wrong(32, 0x5A);
    auto b = [](const std::optional<Data>& d) { return ManagementClient::base64(*d); };
    // Built inside the loop because each exchange has its own keys. The rows hold functions for
    // the same reason: they pick pieces by name once these exist.
    P pieces{{"pub", "clientPubKey=" + ManagementClient::base64(e.clientKeys.publicKey)},
             {"ak", "ak=" + b(ManagementClient::seal(bytes(0xA1), e.busKey))},
             {"sk", "sk=" + b(ManagementClient::seal(bytes(0xB2), e.busKey))},
             {"fk", "fk=" + b(ManagementClient::seal(bytes(0xC3), e.busKey))},
             {"cfg", "cfg=" + b(ManagementClient::seal(dataFromString("configurations"), e.busKey))},
             {"badak", "ak=" + b(ManagementClient::seal(bytes(0xA1), wrong))},
             {"badsk", "sk=" + b(ManagementClient::seal(bytes(0xB2), wrong))},
             {"badfk", "fk=" + b(ManagementClient::seal(bytes(0xC3), wrong))},
             {"badcfg", "cfg=" + b(ManagementClient::seal(dataFromString("configurations"), wrong))}};
    auto [text, from] = tc.make(pieces);
    auto parsed = platform::URL::URLWithString(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(bus->handleURLSourceApplication(*parsed, from), tc.result);
    EXPECT_EQ(delegate->aksk.size(), tc.aksk);
    EXPECT_EQ(delegate->fks.size(), tc.fk);
    EXPECT_EQ(delegate->configurations.size(), tc.cfg);
    EXPECT_EQ(bus->hasClientPublicKey(), tc.clientKeyReplaced);
    // Compares a subsequence and prints the whole capture on failure, since a missing line alone
    // would not show where the answer stopped.
    EXPECT_TRUE(inOrder(lines(), tc.lines)) << ::testing::PrintToString(lines());
    // In this table the rows that deliver the key pair also deliver a first unlock key, which is
    // why fks[0] is read here too. A new row with ak and sk but no fk would need its own
    // condition.
    if (tc.aksk == 1) {
      EXPECT_EQ(delegate->aksk[0], std::make_pair(bytes(0xA1), bytes(0xB2)));
      EXPECT_EQ(delegate->fks[0], bytes(0xC3));
    }
    if (tc.cfg == 1) {
      EXPECT_EQ(delegate->configurations[0], dataFromString("configurations"));
    }
  }
}

TEST_F(AppInterfaceBusTest, AnswerActivityIsOpenedWithTheActivityKey) {
  Exchange e = freshExchange();
  // Set to something other than the bus key, so that the two answers below differ only in the key
  // that sealed the record.
  activity->key = bytes(0x33);
  auto record = PropertyList::dictionary({{"lastActivityClockTime", PropertyList::date(1767000000.0)},
                                          {"userLoggedOut", PropertyList(true)}});
  auto plain = platform::PropertyListSerialization::dataWithPropertyList(record, platform::PropertyListBinaryFormat_v1_0);
  std::string text = appScheme() + ":///appConfigurationsUpdated?clientPubKey=" +
                     ManagementClient::base64(e.clientKeys.publicKey) + "&lat=" +
                     ManagementClient::base64(*ManagementClient::seal(*plain, bytes(0x33)));
  // No ak, sk or cfg is sent: the activity value by itself is enough for the answer to be
  // processed.
  EXPECT_TRUE(bus->handleURLSourceApplication(*platform::URL::URLWithString(text), std::string(ManagementClient::kDefaultBundleId)));
  ASSERT_EQ(activity->received.size(), 1u);
  EXPECT_EQ(std::get<0>(activity->received[0]), 1767000000.0);
  EXPECT_EQ(std::get<2>(activity->received[0]), true);

  // Under the bus key instead: refused with the line without a full stop.
  std::string wrong = appScheme() + ":///appConfigurationsUpdated?clientPubKey=" +
                      ManagementClient::base64(e.clientKeys.publicKey) + "&lat=" +
                      ManagementClient::base64(*ManagementClient::seal(*plain, e.busKey));
  // Still true, because the URL belongs to the bus even when its content is refused. The count
  // below stays at 1, so nothing from the unopened record reaches the activity delegate.
  EXPECT_TRUE(bus->handleURLSourceApplication(*platform::URL::URLWithString(wrong), std::string(ManagementClient::kDefaultBundleId)));
  EXPECT_EQ(activity->received.size(), 1u);
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Error] Invalid " + appScheme() + ": URL"));
}

TEST_F(AppInterfaceBusTest, ConfigurationsItemFindWinsAndOldKeysGiveNothing) {
  Data key = establishedBusKey();
  const std::string type = ZPAppInterfaceBus_IOS7::configurationsType();
  // Both items have the same type and open with the same key, so only the text tells which
  // pasteboard was read.
  findPB()->setItems(platform::UIPasteboardItems{{{type, *ManagementClient::seal(dataFromString("find"), key)}}});
  generalPB()->setItems(platform::UIPasteboardItems{{{type, *ManagementClient::seal(dataFromString("general"), key)}}});
  bus->readConfigurations();
  EXPECT_EQ(delegate->configurations.back(), dataFromString("find"));
  EXPECT_TRUE(platform::SystemLog::captured(
      "[Zephra:Debug] (-[ZPAppInterfaceBus_IOS7 readConfigurations]) Configurations decrypted successfully."));

  // With Find emptied, the same call has to fall back to the item still lying on the general
  // pasteboard.
  findPB()->setItems(platform::UIPasteboardItems{});
  bus->readConfigurations();
  EXPECT_EQ(delegate->configurations.back(), dataFromString("general"));

  // A new round trip changes the bus key: the old item no longer opens.
  establishedBusKey();
  bus->readConfigurations();
  // The delegate is told about the failure with an empty value; it is not left with the earlier
  // configurations as its last word.
  EXPECT_EQ(delegate->configurations.back(), std::nullopt);
  EXPECT_TRUE(platform::SystemLog::captured(
      "[Zephra:Debug] (-[ZPAppInterfaceBus_IOS7 readConfigurations]) Failed to decrypt configurations."));
}

TEST_F(AppInterfaceBusTest, ReportsReplaceTheFirstItemOfTheirTypeOnBothPasteboards) {
  establishedBusKey();
  // Stands for something the user copied. The bus shares this pasteboard with other apps, so its
  // writes must leave foreign items in place.
  generalPB()->setItems(platform::UIPasteboardItems{{{"public.utf8-plain-text", "copied"}}});
  findPB()->setItems(platform::UIPasteboardItems{});
  // The first write finds no item of its type and appends one; the second finds that item and
  // replaces it.
  bus->writeReports(dataFromString("first"));
  bus->writeReports(dataFromString("second"));
  auto items = generalPB()->items();
  // The copied item plus one reports item. Appending twice would give 3, and overwriting the whole
  // list would give 1.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].count("public.utf8-plain-text"), 1u);
  EXPECT_EQ(items[1].count(ZPAppInterfaceBus_IOS7::reportsType()), 1u);
  EXPECT_EQ(findPB()->numberOfItems(), 1);
  EXPECT_EQ(client->readReportsItem(kMainBundleId), dataFromString("second"));

  // Without a Find pasteboard the general one is still written and read.
  UIPasteboard::removePasteboardWithName(platform::UIPasteboardNameFind);
  bus->writeReports(dataFromString("third"));
  EXPECT_EQ(client->readReportsItem(kMainBundleId), dataFromString("third"));
}

// Which pasteboard each write and read of the bus reaches, in order, seen through the
// platform's own operations.
std::vector<std::string>& pasteboardTrace() {
  static std::vector<std::string> trace;
  return trace;
}

TEST_F(AppInterfaceBusTest, PasteboardWriteAndReadOrder) {
  auto cls = UIPasteboard::runtimeClass();
  using Sig = UIPasteboard::Sig;
  auto label = [](UIPasteboard& pb) { return std::string(pb.isGeneral() ? "general" : "find"); };
  // The label helper is captured by value because the method stays on the class after this test's
  // locals are gone.
  cls->addMethod<Sig::setItems>("test_traceSetItems:", [label](UIPasteboard& pb, const std::optional<platform::UIPasteboardItems>& i) {
    pasteboardTrace().push_back("write " + label(pb));
    // While the implementations are exchanged, the test_ name leads to the platform's own method.
    // Calling "setItems:" here would run this tracer again without end.
    platform::runtime::invoke<Sig::setItems>(*UIPasteboard::runtimeClass(), "test_traceSetItems:", pb, i);
  });
  cls->addMethod<Sig::dataForPasteboardTypeInItemSet>(
      "test_traceDataForPasteboardType:inItemSet:",
      [label](UIPasteboard& pb, const std::string& type, const std::optional<platform::IndexSet>& set) {
        pasteboardTrace().push_back("read " + label(pb));
        return platform::runtime::invoke<Sig::dataForPasteboardTypeInItemSet>(
            *UIPasteboard::runtimeClass(), "test_traceDataForPasteboardType:inItemSet:", pb, type, set);
      });
  // Exchanging the same pair twice restores the original state, so one helper serves to install
  // and to remove the tracers. A false result means that the exchange reported no error.
  auto swap = [&] {
    EXPECT_FALSE(platform::runtime::exchangeImplementations(*cls, "setItems:", "test_traceSetItems:"));
    EXPECT_FALSE(platform::runtime::exchangeImplementations(*cls, "dataForPasteboardType:inItemSet:",
                                                            "test_traceDataForPasteboardType:inItemSet:"));
  };
  // Tracing is on only around the step, so the writes that prepare a case are not recorded. The
  // trace is returned as a copy, since the next call clears the shared one.
  auto traced = [&](const std::function<void()>& step) {
    pasteboardTrace().clear();
    swap();
    step();
    swap();
    return pasteboardTrace();
  };
  using V = std::vector<std::string>;
  Data key = establishedBusKey();
  activity->name = "act";
  activity->key = bytes(0x66);

  EXPECT_EQ(traced([&] { bus->writeReports(dataFromString("r")); }), (V{"write find", "write general"}));
  // The reverse of the reports order just above: activity goes to the general pasteboard first,
  // and its reads below follow the same order.
  EXPECT_EQ(traced([&] { bus->writeActivityClockTimeAbsoluteTime(10.0, 0); }), (V{"write general", "write find"}));
  EXPECT_EQ(traced([&] { bus->readActivity(); }), (V{"read general", "read find"}));
  // The record written above is not logged out, so neither pasteboard can settle the question
  // alone and both have to be read.
  EXPECT_EQ(traced([&] { bus->isUserLoggedOut(); }), (V{"read general", "read find"}));
  // The configurations item: the Find pasteboard first, the general one only when Find has none.
  const std::string type = ZPAppInterfaceBus_IOS7::configurationsType();
  findPB()->setItems(platform::UIPasteboardItems{{{type, *ManagementClient::seal(dataFromString("f"), key)}}});
  EXPECT_EQ(traced([&] { bus->readConfigurations(); }), (V{"read find"}));
  findPB()->setItems(platform::UIPasteboardItems{});
  EXPECT_EQ(traced([&] { bus->readConfigurations(); }), (V{"read find", "read general"}));
  // A check-in with reports writes them before it opens the client.
  EXPECT_EQ(traced([&] { checkIn(dataFromString("r2")); }), (V{"write find", "write general"}));
}

TEST_F(AppInterfaceBusTest, CreatingTheBusDeletesTheKeychainItemsOfEarlierExchanges) {
  // In the order the constructor deletes them; the list of expected lines below is built from it
  // and depends on that order.
  const std::vector<std::string> services{"com.norvale.zephra.AppKey",     "com.norvale.zephra.ClientKey",
                                          "com.norvale.zephra.AppPrivKey", "com.norvale.zephra.AppPubKey",
                                          "com.norvale.zephra.ClientPubKey", "com.norvale.zephra.BusKeySalt"};
  for (const auto& s : services) {
    // Stored under the app's bundle identifier, the account the constructor uses; under another
    // account the deletions would miss them.
    ASSERT_TRUE(zephra::nvzpStoreInKeychainWithServiceAccountAccessibility(bytes(7), s, kMainBundleId,
                                                                          platform::security::kSecAttrAccessibleAfterFirstUnlock));
  }
  platform::SystemLog::clearCapture();
  auto fresh = std::make_shared<ZPAppInterfaceBus_IOS7>();
  for (const auto& s : services) EXPECT_FALSE(zephra::nvzpDataFromKeychainWithServiceAccount(s, kMainBundleId)) << s;
  // A deletion that succeeds logs nothing. This also leaves the capture empty for the exact
  // comparison after the second construction.
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
  // The stored items are removed, not loaded: a new bus has no key until an exchange has
  // completed.
  EXPECT_FALSE(fresh->busKey());

  // None left: one Debug line per missing item, legacy ones first, and the bus is made all the same.
  auto again = std::make_shared<ZPAppInterfaceBus_IOS7>();
  std::vector<std::string> want;
  for (const auto& s : services) {
    want.push_back("[Zephra:Debug] Unable to delete item with service " + s + ", account " + kMainBundleId +
                   ", result=-25300");
  }
  // Compared in full, so an additional line or a different order fails as well.
  EXPECT_EQ(lines(), want);
}

TEST_F(AppInterfaceBusTest, FailedReplaceLogsOnlyCountsAndTypes) {
  establishedBusKey();
  generalPB()->setItems(platform::UIPasteboardItems{{{"public.utf8-plain-text", "my copied password"}}});
  // Puts a reports item on both pasteboards, so that the next write takes the path that replaces
  // an item and not the one that appends.
  bus->writeReports(dataFromString("first"));
  // The pasteboard changes between the two reads: the item list comes back empty.
  auto cls = UIPasteboard::runtimeClass();
  // Only the item list is made empty; the search for the reports item still finds its position.
  // Replacing at that position in an empty list is then out of bounds.
  cls->addMethod<UIPasteboard::Sig::items>("test_emptyItems", [](UIPasteboard&) { return platform::UIPasteboardItems{}; });
  ASSERT_FALSE(platform::runtime::exchangeImplementations(*cls, "items", "test_emptyItems"));
  platform::SystemLog::clearCapture();
  bus->writeReports(dataFromString("second"));
  // Exchanged back before the assertions on the log, because a failed ASSERT leaves the test and
  // the empty list would stay in force for later tests.
  ASSERT_FALSE(platform::runtime::exchangeImplementations(*cls, "items", "test_emptyItems"));

  const std::string type = ZPAppInterfaceBus_IOS7::reportsType();
  std::vector<std::string> errors;
  for (const auto& l : lines()) {
    // A search from the end limited to position 0 matches only at the start, which makes it a
    // prefix test.
    if (l.rfind("[Zephra:Error]", 0) == 0) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 14u) << "seven lines for each pasteboard";
  // The first seven lines belong to Find, which is written first and has its reports item at index
  // 0. On the general pasteboard the item comes after the copied text, at index 1.
  EXPECT_EQ(errors[0], "[Zephra:Error] updatedItems setObject threw exception index beyond bounds");
  EXPECT_EQ(errors[3], "[Zephra:Error] type is " + type);
  EXPECT_EQ(errors[4], "[Zephra:Error] dict is 1 items: [0] " + type);
  EXPECT_EQ(errors[5], "[Zephra:Error] index is 0, updatedItems.count is 0");
  EXPECT_EQ(errors[6], "[Zephra:Error] updatedItems is 0 items:");
  // Checked on lines of every level, not just errors: item types may be logged, but what the user
  // copied must not be.
  for (const auto& l : lines()) EXPECT_EQ(l.find("my copied password"), std::string::npos) << l;
  EXPECT_EQ(client->readReportsItem(kMainBundleId), dataFromString("first")) << "the write was abandoned";
}

TEST_F(AppInterfaceBusTest, ActivityItemAppendsThenReplaces) {
  activity->name = "com.norvale.activity";
  activity->key = bytes(0x44);
  // Two unrelated items on each pasteboard, so the activity item has to end up third, at index 2.
  generalPB()->setItems(platform::UIPasteboardItems{{{"a", "1"}}, {{"b", "2"}}});
  findPB()->setItems(platform::UIPasteboardItems{{{"a", "1"}}, {{"b", "2"}}});
  bus->writeActivityClockTimeAbsoluteTime(1000.0, 5);
  bus->writeActivityClockTimeAbsoluteTime(2000.0, 5);
  for (auto pb : {generalPB(), findPB()}) {
    auto items = pb->items();
    // Two writes but only one item more: 2 + 1 = 3. The later date, 2000, shows that the second
    // write replaced the first.
    ASSERT_EQ(items.size(), 3u);
    auto sealed = items[2].at(ZPAppInterfaceBus_IOS7::kActivityType).asData();
    ASSERT_TRUE(sealed);
    auto plist = platform::PropertyListSerialization::propertyListWithData(*ManagementClient::open(*sealed, bytes(0x44)));
    EXPECT_EQ(plist->find("lastActivityClockTime")->asDate(), 2000.0);
    EXPECT_EQ(plist->find("userLoggedOut")->asBoolean(), false);
  }
}

TEST_F(AppInterfaceBusTest, ActivityChoiceTable) {
  struct Rec {
    double date;
    bool loggedOut;
  };
  struct Row {
    // An empty value means that this pasteboard holds no activity record.
    std::optional<Rec> general, find;
    std::optional<double> date;
    std::optional<bool> loggedOut;
  };
  // A logged-out record wins over one that is not, even when it is older: 100 logged out beats
  // 200. When neither is logged out the later date wins, whichever pasteboard holds it. When both
  // are, the row expects the 100 from Find and not the 300 from the general pasteboard. A single
  // record is taken as it is, and no record gives two empty values.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {Rec{100, false}, Rec{200, false}, 200, false},
      {Rec{300, false}, Rec{200, false}, 300, false},
      {Rec{100, true}, Rec{200, false}, 100, true},
      {Rec{300, false}, Rec{100, true}, 100, true},
      {Rec{300, true}, Rec{100, true}, 100, true},
      {Rec{100, false}, std::nullopt, 100, false},
      {std::nullopt, Rec{100, false}, 100, false},
  };
  activity->name = "act";
  activity->key = bytes(0x55);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    generalPB()->setItems(platform::UIPasteboardItems{});
    findPB()->setItems(platform::UIPasteboardItems{});
    // Written straight to one pasteboard, because writeActivityClockTimeAbsoluteTime puts the same
    // record on both and could not set up rows where they differ.
    if (r.general) bus->writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForGeneralPasteboard(), bytes(0x55), r.general->date, r.general->loggedOut);
    if (r.find) bus->writeToPasteboardKeyLastActivityClockTimeUserLoggedOut(ZPUIPasteboardProxy::proxyForFindPasteboard(), bytes(0x55), r.find->date, r.find->loggedOut);
    bus->readActivity();
    // The delegate is called once for each row, the one without records included, so the count
    // after row i is i + 1.
    ASSERT_EQ(activity->received.size(), i + 1);
    EXPECT_EQ(std::get<0>(activity->received.back()), r.date);
    EXPECT_EQ(std::get<1>(activity->received.back()), 0u);
    EXPECT_EQ(std::get<2>(activity->received.back()), r.loggedOut);
    // Logged out on either pasteboard is enough, and with no record on either the answer is false.
    EXPECT_EQ(bus->isUserLoggedOut(), (r.general && r.general->loggedOut) || (r.find && r.find->loggedOut));
  }
  activity->key.reset();
  EXPECT_TRUE(bus->isUserLoggedOut()) << "without the policy's key the user counts as logged out";
}

struct WatchdogCase {
  const char* name;
  platform::device::OpenURLScript script;
  ZPAppInterfaceBus_IOS7::WatchdogState state;
  // How many terminations this row must add, not the running total.
  int terminations;
};

TEST_F(AppInterfaceBusTest, OpenURLWatchdogTable) {
  using namespace platform::device;
  const std::vector<WatchdogCase> cases = {
      {"no dialog", {OpenURLConfirmationNone}, ZPAppInterfaceBus_IOS7::WatchdogDone, 0},
      {"user opens", {OpenURLConfirmationAccept, 0.4}, ZPAppInterfaceBus_IOS7::WatchdogDone, 0},
      {"user cancels", {OpenURLConfirmationCancel, 0.4}, ZPAppInterfaceBus_IOS7::WatchdogEnded, 1},
      {"user cancels and leaves", {OpenURLConfirmationCancelThenLeave, 0.4, 0.2}, ZPAppInterfaceBus_IOS7::WatchdogEnded, 1},
  };
  const std::string aborting = "[Zephra:Status] User canceled critical openURL. Aborting.";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The terminator counts over the whole process, so each row is judged by the difference from
    // this value.
    int before = platform::ProcessTerminator::terminationCount();
    // An earlier row may have left the app in the background, and the watchdog scenario starts
    // from an active app.
    app->becomeActive();
    // Must be in place before freshExchange, whose check-in opens the URL and uses up the script.
    URLRouting::current().scriptConfirmation(tc.script);
    Exchange e = freshExchange();
    (void)e;
    // Well beyond the latest ending in the table: a dialog dismissed after 0.4 s plus the one
    // second of waiting gives 1.4 s.
    advance(3.0);
    EXPECT_EQ(bus->watchdogState(), tc.state);
    EXPECT_EQ(platform::ProcessTerminator::terminationCount() - before, tc.terminations);
    EXPECT_EQ(platform::SystemLog::captured(aborting), tc.terminations == 1);
    // Whatever the outcome, no timer may be left that could end the app later.
    EXPECT_FALSE(bus->hasUserPressedCancelTimer());
  }
}

TEST_F(AppInterfaceBusTest, WatchdogGivesTheUserOneSecondAfterTheDialog) {
  using namespace platform::device;
  // Cancelled: the app is active again after 0.5 s and stays so; it ends 1.0 s later.
  URLRouting::current().scriptConfirmation({OpenURLConfirmationCancel, 0.5});
  freshExchange();
  // The dialog is still showing, so the one-second wait has not begun.
  EXPECT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogSwitching);
  platform::Clock::advance(0.5);
  drain();
  ASSERT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogConfirming);
  // Together with the next step this brackets the deadline. The timer started at 0.5 s and is due
  // at 1.5 s: at 1.45 s the app must still run, and at 1.55 s it must have ended.
  platform::Clock::advance(0.95);
  drain();
  EXPECT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogConfirming);
  EXPECT_EQ(platform::ProcessTerminator::terminationCount(), 0);
  platform::Clock::advance(0.1);
  drain();
  EXPECT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogEnded);
  EXPECT_EQ(platform::ProcessTerminator::terminationCount(), 1);

  // The user leaves within the second (the switch goes ahead): the timer is dropped, no trace.
  backgroundAndBack();
  URLRouting::current().scriptConfirmation({OpenURLConfirmationCancel, 0.5});
  freshExchange();
  platform::Clock::advance(0.5);
  drain();
  ASSERT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogConfirming);
  // Half of the second is used up, so the timer is still running when the app goes to the
  // background.
  platform::Clock::advance(0.5);
  drain();
  app->enterBackground();
  EXPECT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogDone);
  EXPECT_FALSE(bus->hasUserPressedCancelTimer());
  // Far past the moment the dropped timer was due. The count stays at 1, which is the termination
  // from the first half of the test.
  platform::Clock::advance(2.0);
  drain();
  EXPECT_EQ(platform::ProcessTerminator::terminationCount(), 1);
  // freshExchange cleared the capture, so the line logged in the first half does not count here.
  EXPECT_FALSE(platform::SystemLog::captured("[Zephra:Status] User canceled critical openURL. Aborting."));
}

TEST_F(AppInterfaceBusTest, StopDisarmsTheWatchdog) {
  using namespace platform::device;
  URLRouting::current().scriptConfirmation({OpenURLConfirmationCancel, 0.2});
  freshExchange();
  // The dialog closes at 0.2 s, so the timer is due at 1.2 s and stop comes in between, at 0.5 s.
  advance(0.5);  // the dialog was dismissed: the 1.0 s timer runs
  ASSERT_EQ(bus->watchdogState(), ZPAppInterfaceBus_IOS7::WatchdogConfirming);
  ASSERT_TRUE(bus->hasUserPressedCancelTimer());
  bus->stop();
  advance(3.0);
  EXPECT_EQ(platform::ProcessTerminator::terminationCount(), 0);
  EXPECT_FALSE(bus->hasUserPressedCancelTimer());

  // A check-in queued just before stop opens nothing and arms nothing.
  backgroundAndBack();
  bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      false, false, std::nullopt, "A", "1", "1", std::nullopt, false, true);
  // Taken after the request but before the run loop runs, so the comparison below shows whether
  // the queued opening still happened.
  std::size_t opened = URLRouting::current().history().size();
  bus->stop();
  drain();
  EXPECT_EQ(URLRouting::current().history().size(), opened);
}

TEST_F(AppInterfaceBusTest, DisplayMessage) {
  using namespace platform::device;
  EXPECT_TRUE(bus->displayMessage("Passcode expired"));
  EXPECT_TRUE(bus->isCheckInRequested());
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Debug] Opening URL: zephra:///showMessage?message="
                                            "UGFzc2NvZGUgZXhwaXJlZA==&appName=TWFuYWdlZCBBcHA="));
  // Until the app has been in the background, neither a check-in nor another message goes out.
  bus->checkinWaitingForResultForceReportsAppNameAppVersionAppShortVersionWrapperVersionFirstTimeCheckinHasEncryptionKeys(
      false, false, std::nullopt, "A", "1", "1", std::nullopt, false, true);
  EXPECT_TRUE(platform::SystemLog::captured(
      "[Zephra:Debug] Ignoring checkin request because one has already been requested"));
  // Refused by the flag alone: the client is installed and could have opened the URL.
  EXPECT_FALSE(bus->displayMessage("again"));
  drain();
  // The client saw one message and no check-in, so the refused requests were dropped and not kept
  // for later.
  EXPECT_EQ(client->checkIns().size(), 0u);
  ASSERT_EQ(client->shownMessages().size(), 1u);
  EXPECT_EQ(client->shownMessages()[0], std::make_pair(std::string("Passcode expired"), std::string("Managed App")));
  EXPECT_FALSE(bus->isCheckInRequested()) << "the switch to the client cleared the flag";

  // Without a client the refusal comes before the flag is raised, unlike the refusal by the system
  // further down.
  client->uninstall();
  EXPECT_FALSE(bus->displayMessage("no client"));
  EXPECT_FALSE(bus->isCheckInRequested());

  client = ManagementClient::install();
  // The client is installed, so the check whether the URL can be opened passes and the opening
  // itself fails. That is the path that ends the app.
  URLRouting::current().scriptConfirmation(OpenURLConfirmationSystemRefusal);
  EXPECT_FALSE(bus->displayMessage("refused"));
  EXPECT_TRUE(platform::SystemLog::captured(
      "[Zephra:Error] Unable to dispay message because openURL failed, probably because the user has failed too many "
      "device passcode attempts. Exiting the app."));
  // The simulated terminator only counts and returns, which is how displayMessage could still give
  // its false result.
  EXPECT_EQ(platform::ProcessTerminator::terminationCount(), 1);
}

TEST_F(AppInterfaceBusTest, PasscodeExtensionResult) {
  using D = PropertyList::Dictionary;
  // Three results that must lead to a check-in: one that asks for it although both keys are
  // present, one that is missing, and one whose ak is 31 bytes long.
  bus->postPasscodeExtensionResult(D{{"checkInRequired", PropertyList(true)}, {"ak", bytes(1)}, {"sk", bytes(2)}});
  bus->postPasscodeExtensionResult(std::nullopt);
  bus->postPasscodeExtensionResult(D{{"ak", bytes(1, 31)}, {"sk", bytes(2)}});
  EXPECT_EQ(delegate->checkinRequests.size(), 3u);
  EXPECT_TRUE(delegate->aksk.empty());
  EXPECT_TRUE(platform::SystemLog::captured("[Zephra:Status] Passcode extension authentication failed, switching to client."));

  // The accepted result delivers the keys, records the user as not logged out and starts activity
  // once. The received count of 1 also shows that the three failures recorded no activity.
  bus->postPasscodeExtensionResult(D{{"checkInRequired", PropertyList(false)}, {"ak", bytes(1)}, {"sk", bytes(2)}});
  ASSERT_EQ(delegate->aksk.size(), 1u);
  EXPECT_EQ(delegate->aksk[0], std::make_pair(bytes(1), bytes(2)));
  ASSERT_EQ(activity->received.size(), 1u);
  EXPECT_EQ(std::get<2>(activity->received[0]), false);
  EXPECT_EQ(activity->starts, 1);
  EXPECT_EQ(delegate->checkinRequests.size(), 3u);
}

TEST_F(AppInterfaceBusTest, ReadyToTerminateAndRetire) {
  EXPECT_FALSE(bus->isReadyToTerminate());
  establishedBusKey();
  // The bus becomes ready once a round trip has given it a bus key, and retire takes away both the
  // key and the readiness.
  EXPECT_TRUE(bus->isReadyToTerminate());
  EXPECT_EQ(bus->busKey(), client->busKeyFor(kMainBundleId));
  bus->retire();
  EXPECT_FALSE(bus->busKey());
  EXPECT_FALSE(bus->isReadyToTerminate());
}

TEST_F(AppInterfaceBusTest, ClassSideAndLogicErrors) {
  // Overrides nothing, so the call reaches the base class's own method, which throws.
  struct Bare : ZPAppInterfaceBus {};
  Bare bare;
  try {
    bare.readConfigurations();
    // Reached only if the call returned normally; without it a missing exception would let the
    // test pass.
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "Logic error");
    EXPECT_EQ(e.reason(), "Must use subclass of ZPAppInterfaceBus");
  }
  EXPECT_THROW(ZPAppInterfaceBus::busSpecificCleanOnFirstLaunch(), platform::Exception);
  EXPECT_EQ(ZPAppInterfaceBus::busClassForSystemVersion("6.1.3"), zephra::ZPAppInterfaceBusClassPreIOS7);
  EXPECT_EQ(ZPAppInterfaceBus::busClassForSystemVersion("7.0"), zephra::ZPAppInterfaceBusClassIOS7);
  // Guards against comparing versions as text, where "10.3" would sort before "7.0" and select the
  // older class.
  EXPECT_EQ(ZPAppInterfaceBus::busClassForSystemVersion("10.3"), zephra::ZPAppInterfaceBusClassIOS7);
  EXPECT_EQ(ZPAppInterfaceBus::busClass(), zephra::ZPAppInterfaceBusClassIOS7);
  EXPECT_TRUE(ZPAppInterfaceBus::isAppScheme(*platform::URL::URLWithString(appScheme() + "://x")));
  EXPECT_FALSE(ZPAppInterfaceBus::isAppScheme(*platform::URL::URLWithString("ZPcom.example.managedapp://x")));
  // The identifier placeholders are expected unfilled: these are patterns for types, not the types
  // of one app.
  EXPECT_EQ(ZPAppInterfaceBus::zpPasteboardTypePrefixes(),
            (std::set<std::string>{"com.norvale.zephra.datatype.activity", "com.norvale.zephra.configurations.%@",
                                   "com.norvale.zephra.Reports.%@"}));
  EXPECT_EQ(zephra::ZPAcceptedClientBundleIdentifiers().size(), 13u);
  // The bus class follows the system version the device reports.
  platform::device::Device::current().setSystemVersion("6.1");
  EXPECT_EQ(ZPAppInterfaceBus::busClass(), zephra::ZPAppInterfaceBusClassPreIOS7);
}

TEST_F(AppInterfaceBusTest, FirstLaunchRemovesLegacyNamedPasteboards) {
  // Run once with nothing to remove, then again below with both pasteboards present.
  ZPAppInterfaceBus::cleanOnFirstLaunch();  // absent pasteboards are fine
  UIPasteboard::pasteboardWithNameCreate(std::string("ZephraConfigs:") + kMainBundleId, true);
  UIPasteboard::pasteboardWithNameCreate(std::string("ZephraReports:") + kMainBundleId, true);
  ZPAppInterfaceBus::cleanOnFirstLaunch();
  // Passing false is essential: a lookup that may create would bring the pasteboard back and hide
  // whether it was removed.
  EXPECT_FALSE(UIPasteboard::pasteboardWithNameCreate(std::string("ZephraConfigs:") + kMainBundleId, false));
  EXPECT_FALSE(UIPasteboard::pasteboardWithNameCreate(std::string("ZephraReports:") + kMainBundleId, false));
}

}  // namespace
