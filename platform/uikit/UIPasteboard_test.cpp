// Pasteboards: the server's named pasteboards, items and item sets, typed values, and the
// operation table through which the 29 operations can be exchanged.
#include "platform/uikit/UIPasteboard.h"

#include <gtest/gtest.h>

#include "platform/runtime/Runtime.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::UIPasteboard;
using platform::UIPasteboardItems;
using platform::UIPasteboardValue;

// Writes to pasteboards and reads them back through the public calls, covering lookup and removal
// by name, selection by item index, typed values and the swapping of operations. Within a test the
// steps build on each other: the content left by one step is what the next ones expect, so a step
// can't be moved alone. Reads that find nothing are compared with exact results, which keeps an
// empty list apart from no list.
class UIPasteboardTest : public testing_support::DeviceTest {};

TEST_F(UIPasteboardTest, NamedPasteboardsAreLookedUpCreatedAndRemoved) {
  EXPECT_TRUE(UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false));
  EXPECT_EQ(UIPasteboard::generalPasteboard(), UIPasteboard::generalPasteboard());
  EXPECT_FALSE(UIPasteboard::pasteboardWithNameCreate("custom", false));
  auto pb = UIPasteboard::pasteboardWithNameCreate("custom", true);
  ASSERT_TRUE(pb);
  EXPECT_EQ(UIPasteboard::pasteboardWithNameCreate("custom", false), pb);
  // Content is stored first so that the empty read after the removal shows that the value is gone,
  // not that it was never there.
  pb->setString("kept");
  UIPasteboard::removePasteboardWithName("custom");
  UIPasteboard::removePasteboardWithName("custom");  // again: nothing
  EXPECT_FALSE(UIPasteboard::pasteboardWithNameCreate("custom", false));
  EXPECT_FALSE(pb->isValid());
  EXPECT_EQ(pb->string(), std::nullopt);
  pb->setString("lost");
  EXPECT_EQ(pb->numberOfItems(), 0);
  EXPECT_EQ(pb->dataForPasteboardTypeInItemSet("x", std::nullopt), std::nullopt);
  auto fresh = UIPasteboard::pasteboardWithNameCreate("custom", true);
  // The old object is still held by pb, so the new one can't reuse its address and the pointers
  // differ for certain.
  EXPECT_NE(fresh, pb);
  EXPECT_EQ(fresh->numberOfItems(), 0);
  EXPECT_NE(UIPasteboard::pasteboardWithUniqueName()->name(), UIPasteboard::pasteboardWithUniqueName()->name());
}

TEST_F(UIPasteboardTest, ItemsAndItemSets) {
  auto pb = UIPasteboard::generalPasteboard();
  int64_t before = pb->changeCount();
  // Item 0 has a, item 1 has b and c, item 2 has b; the later addItems puts d at index 3.
  pb->setItems(UIPasteboardItems{{{"a", "1"}}, {{"b", platform::Data{1, 2}}, {"c", "3"}}, {{"b", "4"}}});
  pb->addItems(std::nullopt);
  pb->addItems(UIPasteboardItems{{{"d", "5"}}});
  EXPECT_EQ(pb->numberOfItems(), 4);
  // A change is counted per call, not per item: setItems with three items adds one, addItems with
  // none adds nothing, and the last addItems adds one.
  EXPECT_EQ(pb->changeCount(), before + 2);
  EXPECT_EQ(pb->itemSetWithPasteboardTypes({"b"}), (platform::IndexSet{1, 2}));
  EXPECT_EQ(pb->itemSetWithPasteboardTypes({"zz"}), platform::IndexSet{});
  EXPECT_EQ(pb->dataForPasteboardTypeInItemSet("b", std::nullopt),
            (std::vector<platform::Data>{{1, 2}, platform::dataFromString("4")}));
  // Index 9 is past the four items and is skipped, so only item 2 answers.
  EXPECT_EQ(pb->dataForPasteboardTypeInItemSet("b", platform::IndexSet{2, 9}),
            (std::vector<platform::Data>{platform::dataFromString("4")}));
  EXPECT_EQ(pb->dataForPasteboardType("b"), std::nullopt) << "only the first item is asked";
  EXPECT_EQ(pb->dataForPasteboardType("a"), platform::dataFromString("1"));
  EXPECT_TRUE(pb->containsPasteboardTypes({"a", "x"}));
  EXPECT_FALSE(pb->containsPasteboardTypes({"b"}));
  EXPECT_TRUE(pb->containsPasteboardTypesInItemSet({"d"}, std::nullopt));
  EXPECT_FALSE(pb->containsPasteboardTypesInItemSet({"d"}, platform::IndexSet{0, 1}));
  EXPECT_EQ(pb->pasteboardTypes(), std::vector<std::string>{"a"});
  // at(0) is a position in the result, not an item index: the set {1} yields one list, that of
  // item 1.
  EXPECT_EQ(pb->pasteboardTypesForItemSet(platform::IndexSet{1})->at(0), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(pb->valuesForPasteboardTypeInItemSet("c", std::nullopt)->size(), 1u);
  pb->setItems(std::nullopt);
  EXPECT_EQ(pb->numberOfItems(), 0);
}

TEST_F(UIPasteboardTest, TypedWritersAndReaders) {
  auto pb = UIPasteboard::generalPasteboard();
  pb->setString("hello");
  EXPECT_EQ(pb->string(), "hello");
  EXPECT_EQ(pb->pasteboardTypes(), std::vector<std::string>{platform::UIPasteboardTypeUTF8PlainText});
  pb->setString(UIPasteboardValue(platform::PropertyList(3)));  // not a string: nothing written
  EXPECT_EQ(pb->string(), "hello");
  // The number in the middle is dropped and the strings around it keep their order, giving two
  // strings from three values.
  pb->setStrings(std::vector<UIPasteboardValue>{"a", UIPasteboardValue(platform::PropertyList(1)), "b"});
  EXPECT_EQ(pb->strings(), (std::vector<std::string>{"a", "b"}));
  auto url = *platform::URL::URLWithString("https://example.com/x");
  pb->setURL(url);
  EXPECT_EQ(pb->URL(), url);
  // The URL replaced both string items, so no text is left to read.
  EXPECT_EQ(pb->string(), std::nullopt);
  pb->setValueForPasteboardType(UIPasteboardValue("https://example.com/y"), platform::UIPasteboardTypeURL);
  EXPECT_EQ(pb->URL()->absoluteString(), "https://example.com/y") << "a string under the URL type reads as a URL";
  pb->setDataForPasteboardType(std::nullopt, "t");
  EXPECT_EQ(pb->numberOfItems(), 1) << "no data writes nothing";
  pb->setDataForPasteboardType(platform::Data{9}, "t");
  EXPECT_EQ(pb->items().size(), 1u);
  EXPECT_EQ(pb->valueForPasteboardType("t"), UIPasteboardValue(platform::Data{9}));
  // None clears, unlike the value of the wrong kind above, which left the content alone.
  pb->setString(std::nullopt);
  EXPECT_EQ(pb->numberOfItems(), 0) << "no string clears the pasteboard";
  EXPECT_EQ(pb->image(), nullptr);
  EXPECT_EQ(pb->colors(), std::nullopt);
}

TEST_F(UIPasteboardTest, OperationsGoThroughTheExchangeableTable) {
  const auto& cls = UIPasteboard::runtimeClass();
  ASSERT_EQ(UIPasteboard::exchangeableSelectors().size(), 29u);
  for (const auto& sel : UIPasteboard::exchangeableSelectors()) EXPECT_TRUE(cls->respondsToSelector(sel)) << sel;
  // The replacement gets its own selector, so that after the exchange the platform's
  // implementation can still be reached under that name.
  cls->addMethod<UIPasteboard::Sig::string>("test_string", [](UIPasteboard&) { return std::optional<std::string>("swapped"); });
  auto pb = UIPasteboard::generalPasteboard();
  pb->setString("real");
  // The result converts to false when the exchange succeeds.
  ASSERT_FALSE(platform::runtime::exchangeImplementations(*cls, "string", "test_string"));
  EXPECT_EQ(pb->string(), "swapped");
  EXPECT_EQ(platform::runtime::invoke<UIPasteboard::Sig::string>(*cls, "test_string", *pb), "real");
  // Exchanging the same pair a second time puts both implementations back.
  ASSERT_FALSE(platform::runtime::exchangeImplementations(*cls, "string", "test_string"));
  EXPECT_EQ(pb->string(), "real");
}

}  // namespace
