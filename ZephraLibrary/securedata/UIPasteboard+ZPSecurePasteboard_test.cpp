// Routing of copy and paste by the clipboard policy: the exchange and its undoing, what each
// policy does to writes and reads of the general pasteboard, the pasteboards left alone, the
// proxy's road to the platform, and the bus's own items under the exchange.
#include "securedata/UIPasteboard+ZPSecurePasteboard.h"

#include <gtest/gtest.h>

#include <functional>

#include "ZPAppInterfaceBus.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/UIImage.h"
#include "securedata/ZPMethodSwizzleUtil.h"
#include "testing/ZPSecurePasteboardTestSupport.h"

namespace zephra {
namespace {

using platform::SystemLog;
using platform::UIPasteboard;
using platform::UIPasteboardItem;
using platform::UIPasteboardItems;
using testsupport::SecurePasteboardTest;

// Checks the pasteboard swap from both ends: the method table before and after it, and what copies
// and pastes do under each policy. In the routing tests general() is the host's view, subject to
// the replacements, while realGeneral() sets up and inspects what the pasteboard really holds. A
// typical test puts a known value there, delivers a policy, acts through general() and compares
// the two views. Named and Find pasteboards serve as controls that the policy must not affect.
// Several tests depend on the core not being ready yet, so they act before any unlock.
platform::IndexSet IndexSetOf(std::size_t i) { return platform::IndexSet{i}; }

// The table entry of every exchanged selector, to tell an exchanged table from the platform's.
std::vector<platform::runtime::Implementation> currentEntries() {
  // Entries follow the order of the selector list, so index i means the same operation in every
  // snapshot. The lookup is dereferenced directly and needs each selector to exist.
  std::vector<platform::runtime::Implementation> out;
  for (const auto& sel : ZPPasteboardExchangedSelectors()) out.push_back(*UIPasteboard::runtimeClass()->lookup(sel));
  return out;
}

TEST(PasteboardExchange, SecondInitExchangesBackAndTheRecordNamesEveryAlternative) {
  // The pair of calls leaves the replacements registered but the table in its platform state,
  // which makes the snapshot below a true baseline.
  UIPasteboardMethodSwizzleInit(nullptr);  // adds the replacements; exchanged now
  UIPasteboardMethodSwizzleInit(nullptr);  // and back
  const auto platformEntries = currentEntries();

  // An unrelated entry is put in beforehand to show that the installer sets its own key without
  // replacing the dictionary.
  platform::PropertyList::Dictionary record{{"NSURLSession", platform::PropertyList::dictionary({{"a", "b"}})}};
  UIPasteboardMethodSwizzleInit(&record);
  const auto exchanged = currentEntries();
  for (std::size_t i = 0; i < exchanged.size(); ++i) {
    const std::string& sel = ZPPasteboardExchangedSelectors()[i];
    // Both halves of the swap are checked: the plain name must no longer hold the platform's
    // entry, and the "sb_" name must now hold exactly that entry.
    EXPECT_FALSE(exchanged[i] == platformEntries[i]) << sel;
    EXPECT_TRUE(*UIPasteboard::runtimeClass()->lookup("sb_" + sel) == platformEntries[i]) << sel;
  }
  ASSERT_EQ(record.count("UIPasteboard"), 1u);
  EXPECT_EQ(record.count("NSURLSession"), 1u) << "entries of other classes stay";
  const auto& entry = *record["UIPasteboard"].asDictionary();
  EXPECT_EQ(entry.size(), 29u);
  EXPECT_EQ(*entry.at("setString:").asString(), "sb_setString:");
  EXPECT_EQ(*entry.at("valuesForPasteboardType:inItemSet:").asString(), "sb_valuesForPasteboardType:inItemSet:");
  EXPECT_EQ(entry.count("pasteboardTypes"), 0u);

  // The fourth call in this test. An even number of swaps restores the table, so the shared class
  // is handed on unswapped to whichever test runs next.
  UIPasteboardMethodSwizzleInit(nullptr);
  const auto restored = currentEntries();
  for (std::size_t i = 0; i < restored.size(); ++i) EXPECT_TRUE(restored[i] == platformEntries[i]);
}

// Starts each routing test with "before" on the general pasteboard, so a dropped write shows up as
// that text surviving, and with a named pasteboard as a control.
class PasteboardRoutingTest : public SecurePasteboardTest {
 protected:
  void SetUp() override {
    SecurePasteboardTest::SetUp();
    // Written through realGeneral() because the same write through general() would be dropped: the
    // core is not ready at this point.
    realGeneral()->setString(std::string("before"));
    named = UIPasteboard::pasteboardWithNameCreate("com.example.named", true);
  }
  std::shared_ptr<UIPasteboard> named;
};

TEST_F(PasteboardRoutingTest, BeforeReadinessWritesToTheGeneralPasteboardAreDropped) {
  ASSERT_FALSE(core->isReady());
  general()->setString(std::string("copied"));
  general()->setItems(UIPasteboardItems{{{"public.text", "x"}}});
  general()->addItems(UIPasteboardItems{{{"public.text", "y"}}});
  EXPECT_EQ(general()->string(), "before");
  // A count of one shows that addItems: was dropped as well; the text alone would not rule out a
  // second item.
  EXPECT_EQ(general()->numberOfItems(), 1);
  named->setString(std::string("copied"));
  EXPECT_EQ(named->string(), "copied");
}

// The exchange reaches every public operation: before readiness each writer of the general
// pasteboard is dropped (a named pasteboard still takes it), and once a stop has undone the
// exchange the same call writes.
TEST_F(PasteboardRoutingTest, EveryWriterOfTheGeneralPasteboardIsExchanged) {
  using Write = std::function<void(UIPasteboard&)>;
  const platform::URL url = *platform::URL::URLWithString("https://example.com/a");
  // One RGBA pixel takes four bytes, hence the buffer of four.
  const auto image = platform::UIImage::imageWithRGBA(1, 1, platform::Data(4, 0x7f));
  const std::vector<std::pair<const char*, Write>> writers = {
      {"addItems:", [](UIPasteboard& pb) { pb.addItems(UIPasteboardItems{{{"public.text", "w"}}}); }},
      {"setData:forPasteboardType:",
       [](UIPasteboard& pb) { pb.setDataForPasteboardType(platform::Data{1, 2}, "com.example.raw"); }},
      {"setImage:", [&](UIPasteboard& pb) { pb.setImage(platform::UIPasteboardValue(image)); }},
      {"setImages:", [&](UIPasteboard& pb) { pb.setImages(std::vector<platform::UIPasteboardValue>{image}); }},
      {"setItems:", [](UIPasteboard& pb) { pb.setItems(UIPasteboardItems{{{"public.text", "w"}}}); }},
      {"setString:", [](UIPasteboard& pb) { pb.setString(std::string("w")); }},
      {"setStrings:", [](UIPasteboard& pb) { pb.setStrings(std::vector<platform::UIPasteboardValue>{"w", "x"}); }},
      {"setURL:", [&](UIPasteboard& pb) { pb.setURL(platform::UIPasteboardValue(url)); }},
      {"setURLs:", [&](UIPasteboard& pb) { pb.setURLs(std::vector<platform::UIPasteboardValue>{url}); }},
      {"setValue:forPasteboardType:",
       [](UIPasteboard& pb) { pb.setValueForPasteboardType(std::string("w"), "public.text"); }},
  };
  ASSERT_NE(image, nullptr);
  ASSERT_FALSE(core->isReady());
  for (const auto& [selector, write] : writers) {
    SCOPED_TRACE(selector);
    // Reset on every round, so a write that got through for one selector cannot become the
    // baseline for the next.
    realGeneral()->setString(std::string("before"));
    const auto before = realGeneral()->items();
    write(*general());
    EXPECT_EQ(realGeneral()->items(), before);
    // The named pasteboard gets the same text as the general one, so the snapshot taken from the
    // general pasteboard also serves as its baseline below.
    named->setString(std::string("before"));
    write(*named);
    EXPECT_NE(named->items(), before);
  }
  // The same closures run again after the stop, now expecting a change. Without this half, a
  // writer that never changes anything would pass the first loop.
  Zephra::sharedInstance()->stop();  // undoes the exchange
  for (const auto& [selector, write] : writers) {
    SCOPED_TRACE(selector);
    realGeneral()->setString(std::string("before"));
    const auto before = realGeneral()->items();
    write(*general());
    EXPECT_NE(realGeneral()->items(), before);
  }
}

// Under the managed-apps-only policy the real pasteboard holds only the secure item, so a reader
// that was not exchanged would find nothing copied; every one sees the content through it.
TEST_F(PasteboardRoutingTest, EveryReaderOfTheGeneralPasteboardIsExchanged) {
  unlockAs(0x11);
  deliverClipboard(PBZPClipboardWhitelist);
  const std::string text = platform::UIPasteboardTypeUTF8PlainText;
  const std::string raw = "com.example.raw";
  const platform::Data bytes{1, 2, 3};
  // One item with three representations, so each reader below has a definite answer: text is found
  // in item 0, there is one string and one URL, and the raw type yields exactly the three bytes.
  general()->setItems(UIPasteboardItems{{{text, "copied"}, {"public.url", "https://example.com/a"}, {raw, bytes}}});
  // Fixes the premise: the content is not on the real pasteboard in plain types, so a reader that
  // finds it must have gone through the secure item.
  ASSERT_EQ(realGeneral()->pasteboardTypes(), std::vector<std::string>{kZPSecureCopyPasteboardType});
  const std::vector<std::pair<const char*, std::function<bool(UIPasteboard&)>>> readers = {
      {"containsPasteboardTypes:", [&](UIPasteboard& pb) { return pb.containsPasteboardTypes({text}); }},
      {"containsPasteboardTypes:inItemSet:",
       [&](UIPasteboard& pb) { return pb.containsPasteboardTypesInItemSet({text}, IndexSetOf(0)); }},
      {"dataForPasteboardType:", [&](UIPasteboard& pb) { return pb.dataForPasteboardType(raw) == bytes; }},
      {"dataForPasteboardType:inItemSet:",
       [&](UIPasteboard& pb) {
         // No item set is given, so the query covers all items; with a single item the answer is a
         // list of one.
         return pb.dataForPasteboardTypeInItemSet(raw, std::nullopt) == std::vector<platform::Data>{bytes};
       }},
      {"itemSetWithPasteboardTypes:",
       [&](UIPasteboard& pb) { return pb.itemSetWithPasteboardTypes({text}) == IndexSetOf(0); }},
      {"items", [&](UIPasteboard& pb) { return pb.items().size() == 1 && pb.items()[0].count(text) == 1; }},
      {"string", [](UIPasteboard& pb) { return pb.string() == "copied"; }},
      {"strings", [](UIPasteboard& pb) { return pb.strings() == std::vector<std::string>{"copied"}; }},
      {"URL", [](UIPasteboard& pb) { return pb.URL() && pb.URL()->absoluteString() == "https://example.com/a"; }},
      {"URLs", [](UIPasteboard& pb) { return pb.URLs() && pb.URLs()->size() == 1; }},
      {"valueForPasteboardType:",
       [&](UIPasteboard& pb) { return pb.valueForPasteboardType(text) == platform::UIPasteboardValue("copied"); }},
      {"valuesForPasteboardType:inItemSet:",
       [&](UIPasteboard& pb) {
         // The optional is tested before its size, so a reader that returns nothing fails the
         // expectation instead of dereferencing an empty value.
         auto v = pb.valuesForPasteboardTypeInItemSet(text, std::nullopt);
         return v && v->size() == 1 && (*v)[0] == platform::UIPasteboardValue("copied");
       }},
  };
  for (const auto& [selector, read] : readers) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(read(*general()));
  }
}

TEST_F(PasteboardRoutingTest, EachPolicyRoutesCopyAndPasteOfTheGeneralPasteboard) {
  unlockAs(0x11);
  struct Case {
    PBZPClipboardPolicyType type;
    const char* name;
    std::optional<std::string> realAfterCopy;  // nothing: the secure item
    std::optional<std::string> pasted;
  };
  // Unauthorized drops the write but still reads, so both columns keep "before". Authorized
  // changes the real pasteboard, so both show "copied". Whitelist leaves no plain text on the real
  // one, yet the host pastes "copied".
  const Case cases[] = {
      {PBZPClipboardUnauthorized1, "unauthorized", "before", "before"},
      {PBZPClipboardAuthorized, "authorized", "copied", "copied"},
      {PBZPClipboardWhitelist, "whitelist", std::nullopt, "copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before each policy is delivered; otherwise the text copied in an earlier round
    // could pass for the result of this one.
    realGeneral()->setString(std::string("before"));
    deliverClipboard(c.type);
    general()->setString(std::string("copied"));
    if (c.realAfterCopy) {
      EXPECT_EQ(realGeneral()->string(), *c.realAfterCopy);
    } else {
      EXPECT_EQ(realGeneral()->pasteboardTypes(), std::vector<std::string>{kZPSecureCopyPasteboardType});
      EXPECT_EQ(realGeneral()->string(), std::nullopt) << "no plaintext on the real pasteboard";
    }
    EXPECT_EQ(general()->string(), c.pasted);
    // Named and Find pasteboards always take the platform's own operations.
    named->setString(std::string("named"));
    EXPECT_EQ(named->pasteboardTypes(), std::vector<std::string>{platform::UIPasteboardTypeUTF8PlainText});
    EXPECT_EQ(named->string(), "named");
    auto find = UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false);
    ASSERT_NE(find, nullptr);
    find->setString(std::string("found"));
    // Read through the proxy, which goes to the platform, to confirm that the text written by the
    // plain call really landed there.
    EXPECT_EQ(ZPUIPasteboardProxy::proxyForFindPasteboard()->string(), "found");
  }
}

TEST_F(PasteboardRoutingTest, UnauthorizedPassesNothingThroughAndStillReads) {
  deliverClipboard(PBZPClipboardUnauthorized2);
  general()->setString(std::string("copied"));
  EXPECT_EQ(general()->string(), "before");
  // An empty optional is let through ahead of the policy test, so this write reaches the platform
  // even though the one above was dropped; the item count falls from one to zero.
  general()->setString(std::nullopt);  // nothing clears, as the platform does
  EXPECT_EQ(realGeneral()->numberOfItems(), 0);
}

TEST_F(PasteboardRoutingTest, WhitelistTypeQueriesOfTheGeneralPasteboard) {
  unlockAs(0x11);
  deliverClipboard(PBZPClipboardWhitelist);
  general()->setString(std::string("abc"));
  // pasteboardTypes is never routed: it shows the real item; containsPasteboardTypes is.
  EXPECT_EQ(general()->pasteboardTypes(), std::vector<std::string>{kZPSecureCopyPasteboardType});
  EXPECT_TRUE(general()->containsPasteboardTypes({platform::UIPasteboardTypeUTF8PlainText}));
  // The swapped query answers from the content inside the secure item, where the wrapper's own
  // type does not appear, although pasteboardTypes has just listed it.
  EXPECT_FALSE(general()->containsPasteboardTypes({kZPSecureCopyPasteboardType}));
  EXPECT_EQ(general()->numberOfItems(), 1);
}

TEST_F(PasteboardRoutingTest, TheProxyReachesTheRealPasteboardUnderEveryPolicy) {
  unlockAs(0x11);
  // A private type is used so that the value read back can only be the raw item just written, not
  // something unpacked from a secure item.
  for (auto type : {PBZPClipboardUnauthorized1, PBZPClipboardAuthorized, PBZPClipboardWhitelist}) {
    SCOPED_TRACE(static_cast<int>(type));
    deliverClipboard(type);
    realGeneral()->setItems(UIPasteboardItems{{{"com.example.private", "raw"}}});
    EXPECT_EQ(realGeneral()->items(), (UIPasteboardItems{{{"com.example.private", "raw"}}}));
    EXPECT_EQ(realGeneral()->numberOfItems(), 1);
    // The flag must not outlast the proxy's call: left set, it would let later direct writes on
    // this thread skip the policy.
    EXPECT_FALSE(ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread());
  }
  // Through the facade too.
  auto proxy = Zephra::sharedInstance()->proxyForPasteboard(general());
  ASSERT_NE(proxy, nullptr);
  proxy->setString(std::string("facade"));
  EXPECT_EQ(realGeneral()->string(), "facade");
}

TEST_F(PasteboardRoutingTest, WithoutTheRecordTheProxyFlagStillLetsCallsThrough) {
  // With the record gone, only the thread's flag can carry the call. The core is not ready, so
  // without that flag the replacement would drop the write and "before" would remain.
  ZPMethodSwizzleUtil::setSwizzledMethods(std::nullopt);
  ASSERT_FALSE(core->isReady());
  realGeneral()->setString(std::string("through the replacement"));
  EXPECT_EQ(realGeneral()->string(), "through the replacement");
}

TEST_F(PasteboardRoutingTest, StopUndoesTheExchange) {
  // After the stop a replacement still in place would drop the write below, so reading back "after
  // stop" shows that the platform's operation runs again.
  Zephra::sharedInstance()->stop();
  general()->setString(std::string("after stop"));
  EXPECT_EQ(general()->string(), "after stop");
  EXPECT_FALSE(ZPMethodSwizzleUtil::swizzledMethods());
}

TEST_F(PasteboardRoutingTest, TheBusItemsStayPlainUnderTheExchange) {
  auto bus = std::dynamic_pointer_cast<ZPAppInterfaceBus_IOS7>(core->appInterfaceBus());
  ASSERT_NE(bus, nullptr);
  const std::string type = "com.norvale.zephra.configurations.com.example.managedapp";
  const platform::Data blob{1, 2, 3, 4};
  // The empty optional comes first and stands for a core that is not ready; that round has to
  // precede the others because they unlock it. Here type_ is the policy, while type is the
  // pasteboard type of the item.
  for (auto type_ : {std::optional<PBZPClipboardPolicyType>{}, std::optional{PBZPClipboardUnauthorized1},
                     std::optional{PBZPClipboardWhitelist}}) {
    if (type_) {
      unlockAs(0x11);
      deliverClipboard(*type_);
    }
    // Clears the general pasteboard so that the blob found there below was written in this round.
    realGeneral()->setItems(UIPasteboardItems{});
    bus->saveToSystemPasteboardsDataType(blob, type);
    // Reading back through the bus alone would not show how the bytes are stored, so the two
    // checks after it look for the same plain blob on the general and the Find pasteboards.
    EXPECT_EQ(bus->retrieveDataFromSystemPasteboards(type), blob);
    EXPECT_EQ(realGeneral()->dataForPasteboardType(type), blob);
    EXPECT_EQ(ZPUIPasteboardProxy::proxyForFindPasteboard()->dataForPasteboardType(type), blob);
  }
}

}  // namespace
}  // namespace zephra
