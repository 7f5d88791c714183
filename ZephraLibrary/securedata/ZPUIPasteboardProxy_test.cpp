// The unfiltered pasteboard proxy: it reaches the platform's own operations while they are
// exchanged, raises the thread's proxy flag around each call, and answers empty values when it
// holds no pasteboard.
#include "securedata/ZPUIPasteboardProxy.h"

#include <gtest/gtest.h>

#include "platform/runtime/Runtime.h"
#include "securedata/ZPMethodSwizzleUtil.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::UIPasteboard;
using platform::UIPasteboardItems;
using zephra::ZPUIPasteboardProxy;

// What the stand-in replacements saw; process-wide, as the runtime class is.
struct Seen {
  int calls = 0;
  bool flagInside = false;
};
Seen& seen() {
  static Seen s;
  return s;
}

class ZPUIPasteboardProxyTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    seen() = Seen{};
    const auto& cls = UIPasteboard::runtimeClass();
    // A filtering replacement, as the clipboard policy installs one: it drops every write of
    // the general pasteboard (the library is not ready, say).
    cls->addMethod<UIPasteboard::Sig::setItems>("test_filteredSetItems:",
                                                [](UIPasteboard&, const std::optional<UIPasteboardItems>&) {
                                                  ++seen().calls;
                                                  seen().flagInside = ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread();
                                                });
    cls->addMethod<UIPasteboard::Sig::numberOfItems>("test_throwingNumberOfItems", [](UIPasteboard&) -> int64_t {
      seen().flagInside = ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread();
      throw platform::Exception("NSInternalInconsistencyException", "test");
    });
  }
  void TearDown() override {
    zephra::ZPMethodSwizzleUtil::setSwizzledMethods(std::nullopt);
    DeviceTest::TearDown();
  }
  static void exchange(const char* a, const char* b) {
    ASSERT_FALSE(platform::runtime::exchangeImplementations(*UIPasteboard::runtimeClass(), a, b));
  }
};

TEST_F(ZPUIPasteboardProxyTest, ReachesThePlatformOperationWhileExchanged) {
  auto proxy = ZPUIPasteboardProxy::proxyForGeneralPasteboard();
  const UIPasteboardItems items{{{"com.example.type", "value"}}};
  exchange("setItems:", "test_filteredSetItems:");

  // Without the exchange record the proxy calls the original selector: the replacement runs,
  // with the flag raised so that a real filter would let the call through.
  proxy->setItems(items);
  EXPECT_EQ(seen().calls, 1);
  EXPECT_TRUE(seen().flagInside);
  EXPECT_EQ(UIPasteboard::generalPasteboard()->numberOfItems(), 0);

  // With the record the proxy takes the alternative and the platform's own write runs.
  zephra::ZPMethodSwizzleUtil::setSwizzledMethods(platform::PropertyList::Dictionary{
      {"UIPasteboard", platform::PropertyList::dictionary({{"setItems:", "test_filteredSetItems:"}})}});
  proxy->setItems(items);
  EXPECT_EQ(seen().calls, 1);
  EXPECT_EQ(UIPasteboard::generalPasteboard()->items(), items);
  // A direct call still meets the filter.
  UIPasteboard::generalPasteboard()->setItems(UIPasteboardItems{});
  EXPECT_EQ(seen().calls, 2);
  EXPECT_FALSE(seen().flagInside);
  EXPECT_EQ(UIPasteboard::generalPasteboard()->items(), items);
  exchange("setItems:", "test_filteredSetItems:");
}

TEST_F(ZPUIPasteboardProxyTest, FlagIsRaisedOnlyDuringTheCallAlsoWhenItThrows) {
  auto proxy = ZPUIPasteboardProxy::proxyForGeneralPasteboard();
  EXPECT_FALSE(ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread());
  exchange("numberOfItems", "test_throwingNumberOfItems");
  EXPECT_THROW(proxy->numberOfItems(), platform::Exception);
  exchange("numberOfItems", "test_throwingNumberOfItems");
  EXPECT_TRUE(seen().flagInside);
  EXPECT_FALSE(ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread());
}

TEST_F(ZPUIPasteboardProxyTest, WithoutAPasteboardEveryCallAnswersEmpty) {
  UIPasteboard::removePasteboardWithName(platform::UIPasteboardNameFind);
  auto proxy = ZPUIPasteboardProxy::proxyForFindPasteboard();
  EXPECT_EQ(proxy->pasteboard(), nullptr);
  proxy->setItems(UIPasteboardItems{{{"a", "b"}}});
  EXPECT_EQ(proxy->numberOfItems(), 0);
  EXPECT_TRUE(proxy->items().empty());
  EXPECT_EQ(proxy->dataForPasteboardTypeInItemSet("a", std::nullopt), std::nullopt);
  EXPECT_FALSE(proxy->containsPasteboardTypes({"a"}));
  EXPECT_FALSE(UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false)) << "not created";
}

}  // namespace

namespace {

TEST_F(ZPUIPasteboardProxyTest, RecordNamingAMissingAlternativeIsALogicError) {
  zephra::ZPMethodSwizzleUtil::setSwizzledMethods(platform::PropertyList::Dictionary{
      {"UIPasteboard", platform::PropertyList::dictionary({{"string", "sb_missing_string"}})}});
  try {
    (void)ZPUIPasteboardProxy::proxyForGeneralPasteboard()->string();
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "Logic error");
    EXPECT_EQ(e.reason(), "Swizzled method sb_missing_string not defined in class UIPasteboard");
  }
  // Selectors the record does not name, and classes it has no entry for, stay as they are.
  EXPECT_EQ(zephra::ZPMethodSwizzleUtil::getAlternativeMethodMethod(*UIPasteboard::runtimeClass(), "items"), "items");
  EXPECT_EQ(ZPUIPasteboardProxy::init(), nullptr);
}

}  // namespace
