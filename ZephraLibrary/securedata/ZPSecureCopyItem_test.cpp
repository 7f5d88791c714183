// The secure copy item: sealing and opening between managed apps of one device, the writers'
// refusals, the readers' fallbacks, and what an app outside the keybag or unmanaged sees.
#include "securedata/ZPSecureCopyItem.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "NSData+Base64.h"
#include "NSData+Crytpo.h"
#include "NSData+Hex.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/SystemLog.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UTType.h"
#include "testing/HandMadeArchive.h"
#include "testing/ZPSecurePasteboardTestSupport.h"

namespace zephra {
namespace {

using platform::Data;
using platform::PropertyList;
using platform::SystemLog;
using platform::UIColor;
using platform::UIPasteboard;
using platform::UIPasteboardItem;
using platform::UIPasteboardItems;
using platform::UIPasteboardValue;
using testsupport::SecurePasteboardTest;

// Each seed is the byte that fills a 32-byte app key, as the derivation test rebuilds it. The two
// must differ: with equal seeds, the wrong-key checks could not tell one app from the other.
constexpr uint8_t kOwnSeed = 0x21;
constexpr uint8_t kViewerSeed = 0x42;

// Searches raw bytes, so it also finds text embedded in an archive or in sealed data. The needle
// must not be empty: an empty one counts as found in any non-empty haystack.
bool contains(const Data& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Gives each test an unlocked key master, the general pasteboard and a clipboard policy with one
// usable reader and one unusable one. Tests then switch identity with becomeApp, or lock and
// unlock the keys, to play both sides of a copy.
class SecureCopyItemTest : public SecurePasteboardTest {
 protected:
  // Runs the base setup first, then delivers the policy, unlocks as this app and takes the
  // pasteboard. A test that delivers another policy changes the keybag only of copies written
  // after that.
  void SetUp() override {
    SecurePasteboardTest::SetUp();
    own = platform::device::Device::current().mainBundleIdentifier();
    viewerKey = pasteboardKeyOf(kViewerId, kViewerSeed);
    // The second entry is a key of 5 bytes where AES-256 needs 32. It makes sealing fail for one
    // reader, so a copy has to succeed without it.
    deliverClipboard(PBZPClipboardWhitelist, PropertyList::Dictionary{{kViewerId, PropertyList(viewerKey)},
                                                                      {"com.example.broken", PropertyList(Data(5, 1))}});
    unlockAs(kOwnSeed);
    pb = general();
  }

  // The opened payload of the current item, as the bytes of its keyed archive.
  Data openedPayload() {
    // Two layers are opened here: the extraction returns the payload key already unsealed with
    // this app's key, while the payload itself is still sealed and needs the second decryption.
    // Any failure ends in empty data.
    Data key, payload, types;
    EXPECT_TRUE(extractFromSecureCopyItemEncryptedPayloadEncryptedPbTypesData(*pb, key, payload, types));
    return nvzpAes256gcmDecryptBundleWithKey(payload, key).value_or(Data{});
  }

  // Reads through the proxy, so the sealed bytes come back unrouted. A missing item gives empty
  // data, so a before-and-after comparison means something only once a copy has been written.
  Data rawItem() const { return ZPUIPasteboardProxy::proxyForGeneralPasteboard()->dataForPasteboardType(kZPSecureCopyPasteboardType).value_or(Data{}); }

  // Taken before any becomeApp call, so it still names the writing app after a test has changed
  // identity.
  std::string own;
  Data viewerKey;
  std::shared_ptr<UIPasteboard> pb;
};

// The reads go from the writer to the viewer, then to an app without an entry, an app with the
// wrong key and finally an unmanaged app. Stopping the library comes last because the steps before
// it need it running.
TEST_F(SecureCopyItemTest, TwoManagedAppsShareACopyAndOthersSeeNoPlaintext) {
  setZpSecureString(*pb, std::string("abc"));
  auto real = ZPUIPasteboardProxy::proxyForGeneralPasteboard();
  // Exactly one type may be visible outside: a plain text type beside the secure one would reveal
  // what kind of content was copied.
  EXPECT_EQ(real->pasteboardTypes(), std::vector<std::string>{kZPSecureCopyPasteboardType});
  const Data item = rawItem();
  EXPECT_FALSE(contains(item, "abc"));
  // The 5-byte policy key is reported and skipped, and the write carries on for the remaining
  // readers.
  EXPECT_TRUE(SystemLog::captured("Could not encrypt secure pasteboard key for com.example.broken."));

  // The item's layout: three parts; the keybag holds this app and the viewer, 80 bytes each.
  auto root = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(item);
  // The checks below dereference the root, so a failed unarchive has to end the test here.
  ASSERT_TRUE(root && root->isDictionary());
  EXPECT_EQ(root->asDictionary()->size(), 3u);
  const auto& keybag = *root->asDictionary()->at(kZPSecureCopyKeybagKey).asDictionary();
  // Three apps were candidates: this one, the viewer and the one with the broken key. The last
  // gets no entry at all, not an empty one, which leaves two.
  ASSERT_EQ(keybag.size(), 2u);
  // The sealed content is the 32-byte payload key, so the sealed form adds 48 bytes. The size does
  // not depend on the length of the copied text.
  EXPECT_EQ(keybag.at(own).asData()->size(), 80u);
  EXPECT_EQ(keybag.at(kViewerId).asData()->size(), 80u);

  EXPECT_EQ(zpSecureString(*pb), "abc");
  EXPECT_EQ(zpSecureValueForPasteboardType(*pb, platform::kUTTypeUTF8PlainText), UIPasteboardValue("abc"));
  // The plain text type is not stored in the item. The value is found because the stored UTF-8
  // plain text type conforms to it.
  EXPECT_EQ(zpSecureValueForPasteboardType(*pb, platform::kUTTypePlainText), UIPasteboardValue("abc"));

  // The viewer, another managed app on the device, pastes it: through the routing too.
  becomeApp(kViewerId, kViewerSeed);
  // The first read calls the secure reader directly. The second uses the platform's own accessor,
  // which must be routed to the same reader and give the same text.
  EXPECT_EQ(zpSecureString(*pb), "abc");
  EXPECT_EQ(pb->string(), "abc");

  // An app outside the keybag finds only the opaque item.
  SystemLog::clearCapture();
  // This app is managed and unlocked, but its identifier has no keybag entry. Its read falls back
  // to the real pasteboard, which holds no text, hence nothing rather than an error.
  becomeApp("com.example.stranger", 0x63);
  EXPECT_EQ(pb->string(), std::nullopt);
  EXPECT_TRUE(SystemLog::captured("Keybag does not have the key for this app. Cannot decrypt payload data."));

  // The viewer's key does not open this app's entry: the right app with the wrong app key.
  becomeApp(kViewerId, 0x64);
  // The keybag entry is found by identifier, but the key derived from seed 0x64 is not the one
  // from 0x42 that sealed it. GCM authenticates the data, so a wrong key gives a failure, not
  // garbage bytes.
  EXPECT_EQ(zpSecureString(*pb), std::nullopt);
  EXPECT_TRUE(SystemLog::captured("Failed to decrypt payload encryption key for this app."));

  // An unmanaged app: no library, no exchange, the platform's own reads.
  Zephra::sharedInstance()->stop();
  EXPECT_EQ(pb->string(), std::nullopt);
  const UIPasteboardItems items = pb->items();
  ASSERT_EQ(items.size(), 1u);
  // Checks type and bytes together: the one item may hold nothing but the secure type, and its
  // data must not contain the text.
  for (const auto& [type, value] : items.front()) {
    EXPECT_EQ(type, kZPSecureCopyPasteboardType);
    ASSERT_TRUE(value.isData());
    EXPECT_FALSE(contains(*value.asData(), "abc"));
  }
}

// What another managed app, or the management client computing the policy's keys, must be able
// to rely on: the own entry opens under HMAC-SHA256(app key, label + bundle identifier), and the
// two sealed parts are keyed archives of the items and of their type lists.
TEST_F(SecureCopyItemTest, TheItemOpensWithTheKeysAndLayoutOtherAppsUse) {
  // The policy's entry for this app's own identifier is not used: its own key is derived.
  deliverClipboard(PBZPClipboardWhitelist,
                   PropertyList::Dictionary{{kViewerId, PropertyList(viewerKey)}, {own, PropertyList(Data(32, 0x99))}});
  // Cleared before the write, so the log checks at the end of the test cover this copy and its
  // read back.
  SystemLog::clearCapture();
  setZpSecureString(*pb, std::string("s3cr3t-clip"));
  auto root = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(rawItem());
  ASSERT_TRUE(root && root->isDictionary());
  const auto& dict = *root->asDictionary();

  // Label and identifier are joined with no separator. The HMAC is computed here with OpenSSL
  // instead of securePasteboardKeyForApp, because an error in that function would be shared by
  // writer and reader and a plain round trip would still pass.
  const std::string label = std::string(ZEPHRA_SECURE_PASTEBOARD_KEY_LABEL) + own;
  const Data appKey(32, kOwnSeed);
  // HMAC-SHA256 yields 32 bytes, exactly the size of this buffer, and that is also the key length
  // AES-256 takes.
  Data ownKey(32);
  unsigned int length = 0;
  ASSERT_NE(HMAC(EVP_sha256(), appKey.data(), static_cast<int>(appKey.size()),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), ownKey.data(), &length),
            nullptr);
  // Opens only if the writer sealed this entry under the derived key. Had it used the 0x99 bytes
  // that the policy lists for this app, the result would be nothing.
  auto payloadKey = nvzpAes256gcmDecryptBundleWithKey(*dict.at(kZPSecureCopyKeybagKey).asDictionary()->at(own).asData(),
                                                      ownKey);
  ASSERT_TRUE(payloadKey);
  EXPECT_EQ(payloadKey->size(), 32u);
  auto viewerEntry = dict.at(kZPSecureCopyKeybagKey).asDictionary()->at(kViewerId).asData();
  // Both entries must hold the same payload key, since the payload is sealed once and shared by
  // its readers.
  EXPECT_EQ(nvzpAes256gcmDecryptBundleWithKey(*viewerEntry, viewerKey), payloadKey);

  // From here on the payload key is used, not an app's pasteboard key. Those keys open keybag
  // entries only.
  auto payload = nvzpAes256gcmDecryptBundleWithKey(*dict.at(kZPSecureCopyPayloadKey).asData(), *payloadKey);
  ASSERT_TRUE(payload);
  auto items = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*payload);
  ASSERT_TRUE(items);
  // One string becomes one item with the same text under two types, so readers asking for either
  // type find it.
  EXPECT_EQ(*items, PropertyList::array({PropertyList::dictionary(
                        {{platform::kUTTypeText, std::string("s3cr3t-clip")}, {platform::kUTTypeUTF8PlainText, std::string("s3cr3t-clip")}})}));

  auto types = nvzpAes256gcmDecryptBundleWithKey(*dict.at(kZPSecureCopyPbTypesKey).asData(), *payloadKey);
  ASSERT_TRUE(types);
  auto lists = platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*types);
  ASSERT_TRUE(lists && lists->isArray());
  ASSERT_EQ(lists->asArray()->size(), 1u);
  std::vector<std::string> got;
  for (const auto& t : *lists->asArray()->front().asArray()) got.push_back(*t.asString());
  // The order of types within a list is not part of the layout, so the names are sorted before
  // they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{platform::kUTTypeText, platform::kUTTypeUTF8PlainText}));

  // Neither the copied text nor a key reaches the log.
  EXPECT_EQ(zpSecureString(*pb), "s3cr3t-clip");
  EXPECT_FALSE(SystemLog::captured("s3cr3t-clip"));
  // Keys are raw bytes, so the log is searched for the two spellings in which they could be
  // printed, hexadecimal and Base64.
  for (const Data& key : {ownKey, *payloadKey, viewerKey}) {
    EXPECT_FALSE(SystemLog::captured(nvzpHex(key).value_or("-")));
    EXPECT_FALSE(SystemLog::captured(nvzpBase64Encode(key)));
  }
}

// Nothing is not a payload: it leaves the pasteboard as it was instead of clearing it.
TEST_F(SecureCopyItemTest, SettingNoItemsIsRefused) {
  setZpSecureString(*pb, std::string("kept"));
  // Each copy is sealed under a fresh key, so even writing the same text again would change these
  // bytes. Equal bytes afterwards therefore prove that nothing was written.
  const Data before = rawItem();
  SystemLog::clearCapture();
  setZpSecureItems(*pb, std::nullopt);
  EXPECT_TRUE(SystemLog::captured("Payload array contains invalid data. Not writing data to pasteboard."));
  EXPECT_EQ(rawItem(), before);
  EXPECT_EQ(zpSecureString(*pb), "kept");
}

TEST_F(SecureCopyItemTest, WritersBuildTheirItemsAndRefuseOtherKinds) {
  // List writers drop elements of another kind and keep the rest: of "a", "b" and the number 5,
  // two items remain. The single-value writers further down refuse the whole write instead.
  setZpSecureStrings(*pb, std::vector<UIPasteboardValue>{UIPasteboardValue("a"), UIPasteboardValue("b"),
                                                         UIPasteboardValue(PropertyList(5))});
  EXPECT_EQ(zpSecureNumberOfItems(*pb), 2);
  EXPECT_EQ(zpSecureStrings(*pb), (std::vector<std::string>{"a", "b"}));
  // An absent item set means all items, not none.
  EXPECT_TRUE(zpSecureContainsPasteboardTypesInItemSet(*pb, {platform::kUTTypeText}, std::nullopt));
  EXPECT_FALSE(zpSecureContainsPasteboardTypesInItemSet(*pb, {platform::kUTTypeURL}, std::nullopt));
  EXPECT_EQ(zpSecureItemSetWithPasteboardTypes(*pb, {platform::kUTTypeUTF8PlainText}), (platform::IndexSet{0, 1}));
  // Index 7 lies beyond the two items and is ignored, so the set {1, 7} yields one type list and
  // no error.
  EXPECT_EQ(zpSecurePasteboardTypesForItemSet(*pb, platform::IndexSet{1, 7})->size(), 1u);

  const Data before = rawItem();
  setZpSecureString(*pb, UIPasteboardValue(PropertyList(5)));
  EXPECT_TRUE(SystemLog::captured("Data type is not NSString. Will not write to pasteboard."));
  // The URL writer wants a URL object and does not parse a string, although conversion on reading
  // does turn a string into a URL.
  setZpSecureURL(*pb, UIPasteboardValue("not a url object"));
  EXPECT_TRUE(SystemLog::captured("Data type is not NSURL. Will not write to pasteboard."));
  zpSecureSetDataForPasteboardType(*pb, std::nullopt, "com.example.bytes");
  EXPECT_TRUE(SystemLog::captured("Data type is not NSData. Will not write to pasteboard."));
  // The empty value sits inside an array, so validation has to look into nested values, not only
  // at the item's top level.
  setZpSecureItems(*pb, UIPasteboardItems{{{"com.example.list", UIPasteboardValue(PropertyList::array({PropertyList()}))}}});
  EXPECT_TRUE(SystemLog::captured("Payload array contains invalid data. Not writing data to pasteboard."));
  EXPECT_EQ(rawItem(), before) << "refused writes leave the pasteboard as it was";

  // Adding keeps what is there.
  setZpSecureString(*pb, std::string("first"));
  // The earlier text item stays at index 0 and the bytes follow as a second item, which is why the
  // string read below still gives "first".
  zpSecureAddItems(*pb, UIPasteboardItems{{{"com.example.bytes", Data{1, 2, 3}}}});
  EXPECT_EQ(zpSecureNumberOfItems(*pb), 2);
  EXPECT_EQ(zpSecureString(*pb), "first");
  // The text item has no value of this type and contributes no placeholder: two items give one
  // result.
  EXPECT_EQ(zpSecureDataForPasteboardTypeInItemSet(*pb, "com.example.bytes", std::nullopt),
            (std::vector<Data>{Data{1, 2, 3}}));
  EXPECT_EQ(zpSecureItems(*pb).size(), 2u);
}

// Sends each kind of value through sealing and back. Each write replaces the item before it, so
// every read has to follow its own write.
TEST_F(SecureCopyItemTest, URLsImagesDataAndValuesRoundTrip) {
  auto url = platform::URL::URLWithString("https://example.com/a?b=c");
  ASSERT_TRUE(url);
  setZpSecureURL(*pb, UIPasteboardValue(*url));
  EXPECT_EQ(zpSecureURL(*pb), url);
  EXPECT_EQ(zpSecureString(*pb), "https://example.com/a?b=c") << "a URL item also carries its text";

  // Two pixels of four bytes each, both opaque, so no colour is lost to a zero alpha and the bytes
  // can be compared exactly.
  auto image = platform::UIImage::imageWithRGBA(2, 1, Data{255, 0, 0, 255, 0, 255, 0, 255});
  ASSERT_NE(image, nullptr);
  setZpSecureImages(*pb, std::vector<UIPasteboardValue>{UIPasteboardValue(image), UIPasteboardValue("skipped")});
  auto read = zpSecureImage(*pb);
  ASSERT_NE(read, nullptr);
  // The reader builds a new image from the archive, so the pixels are compared, not the pointers.
  EXPECT_EQ(read->rgba(), image->rgba());
  EXPECT_EQ(zpSecureImages(*pb)->size(), 1u);

  zpSecureSetDataForPasteboardType(*pb, Data{9, 8, 7}, "com.example.bytes");
  // A custom type outside the platform's type lists gets no conversion, so the bytes return as
  // they were stored.
  EXPECT_EQ(zpSecureDataForPasteboardType(*pb, "com.example.bytes"), (Data{9, 8, 7}));
  zpSecureSetValueForPasteboardType(*pb, UIPasteboardValue(PropertyList::dictionary({{"k", 1}})), "com.example.value");
  EXPECT_EQ(zpSecureValueForPasteboardType(*pb, "com.example.value"),
            UIPasteboardValue(PropertyList::dictionary({{"k", 1}})));
  // Values stored with the whole items writer come back as stored, URL objects included.
  setZpSecureItems(*pb, UIPasteboardItems{{{platform::kUTTypeURL, UIPasteboardValue(*url)}}});
  EXPECT_EQ(zpSecureItems(*pb), (UIPasteboardItems{{{platform::kUTTypeURL, UIPasteboardValue(*url)}}}));
}

TEST_F(SecureCopyItemTest, LockedKeysAndForeignItemsFallBackToTheRealPasteboard) {
  setZpSecureString(*pb, std::string("sealed"));
  // Locking leaves the sealed item on the pasteboard but takes away the key that opens it, so
  // writers and readers must both act without secure services.
  ZPKeymaster::sharedInstance()->lock();
  const Data before = rawItem();
  setZpSecureString(*pb, std::string("new"));
  EXPECT_TRUE(SystemLog::captured("Secure services are unavailable. Will not write to the pasteboard."));
  EXPECT_EQ(rawItem(), before);
  EXPECT_EQ(zpSecureString(*pb), std::nullopt) << "the real pasteboard holds no text";
  // The type lists are sealed too, so while locked the answer is the outer type of the real
  // pasteboard, not the text types inside.
  EXPECT_EQ(zpSecurePasteboardTypes(*pb), std::vector<std::string>{kZPSecureCopyPasteboardType});

  // Needed before the next checks: with the keys still locked, readers would fall back before
  // looking at the item, and the unarchiving message would not appear.
  unlockAs(kOwnSeed);
  auto real = ZPUIPasteboardProxy::proxyForGeneralPasteboard();
  // Written through the proxy so that the bytes land as they are. Going through the routed
  // pasteboard would seal them into a valid item.
  real->setDataForPasteboardType(Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
                                 kZPSecureCopyPasteboardType);
  // The item cannot be unarchived, so the count comes from the real pasteboard, which holds this
  // one entry.
  EXPECT_EQ(zpSecureNumberOfItems(*pb), 1);
  EXPECT_TRUE(SystemLog::captured("Failed to unarchive pasteboard data for type: com.norvale.zephra.securecopy"));
  real->setString(std::string("plain"));
  // Setting plain text replaces the content, secure item included. A reader that finds no secure
  // item must still return ordinary text.
  EXPECT_EQ(zpSecureString(*pb), "plain");
  EXPECT_TRUE(SystemLog::captured("No data found in the pasteboard for data type: com.norvale.zephra.securecopy"));
}

// Another managed app's item, every archive of it laid out by hand: a URL object relative to a
// base URL, its text, and a value of a class no pasteboard value holds, which is left out.
TEST_F(SecureCopyItemTest, ReadsAnItemAnotherAppBuiltInTheStandardLayout) {
  using testing_support::archiveClass;
  using testing_support::handMadeArchive;
  // In a keyed archive a uid is an index into the object list, and index 0 is "$null". Inserting
  // or moving an entry in the lists below means renumbering the references to it.
  const auto uid = [](uint64_t i) { return PropertyList::uid(i); };
  const Data payload = handMadeArchive(PropertyList::array({
      "$null",
      PropertyList::dictionary({{"NS.objects", PropertyList::array({uid(2)})}, {"$class", uid(13)}}),
      PropertyList::dictionary({{"NS.keys", PropertyList::array({uid(3), uid(4), uid(5)})},
                                {"NS.objects", PropertyList::array({uid(6), uid(9), uid(10)})},
                                {"$class", uid(14)}}),
      "public.url",
      "public.text",
      "public.rtf",
      PropertyList::dictionary({{"NS.base", uid(7)}, {"NS.relative", uid(8)}, {"$class", uid(12)}}),
      PropertyList::dictionary({{"NS.base", uid(0)}, {"NS.relative", uid(11)}, {"$class", uid(12)}}),
      "shared/item?id=7",
      "https://example.com/shared/item?id=7",
      PropertyList::dictionary({{"NSString", uid(9)}, {"$class", uid(15)}}),
      "https://example.com/",
      archiveClass("NSURL"),
      archiveClass("NSMutableArray", {"NSArray"}),
      archiveClass("NSMutableDictionary", {"NSDictionary"}),
      archiveClass("NSAttributedString"),
  }));
  // An array of type lists, one for each item: entry 1 holds entry 2, which names the three types.
  // It lists the rich text type even though that value will be dropped on reading.
  const Data types = handMadeArchive(PropertyList::array({
      "$null",
      PropertyList::dictionary({{"NS.objects", PropertyList::array({uid(2)})}, {"$class", uid(6)}}),
      PropertyList::dictionary({{"NS.objects", PropertyList::array({uid(3), uid(4), uid(5)})}, {"$class", uid(6)}}),
      "public.url", "public.text", "public.rtf", archiveClass("NSArray")}));
  // The test plays the writer here, so it picks the payload key itself and seals it under the
  // pasteboard key of this app, the reader.
  const Data payloadKey(32, 0x6b);
  const Data ownKey = securePasteboardKeyForApp(own).value_or(Data{});
  // The outer dictionary pairs the three names at 2, 3 and 4 with the keybag at 5 and the sealed
  // parts at 8 and 9. The keybag holds one entry, this app's identifier at 6 with its sealed key
  // at 7.
  const Data item = handMadeArchive(PropertyList::array({
      "$null",
      PropertyList::dictionary({{"NS.keys", PropertyList::array({uid(2), uid(3), uid(4)})},
                                {"NS.objects", PropertyList::array({uid(5), uid(8), uid(9)})},
                                {"$class", uid(10)}}),
      kZPSecureCopyKeybagKey, kZPSecureCopyPayloadKey, kZPSecureCopyPbTypesKey,
      PropertyList::dictionary({{"NS.keys", PropertyList::array({uid(6)})},
                                {"NS.objects", PropertyList::array({uid(7)})},
                                {"$class", uid(10)}}),
      own,
      PropertyList(*nvzpAes256gcmEncryptBundleWithKey(payloadKey, ownKey)),
      PropertyList(*nvzpAes256gcmEncryptBundleWithKey(payload, payloadKey)),
      PropertyList(*nvzpAes256gcmEncryptBundleWithKey(types, payloadKey)),
      archiveClass("NSDictionary"),
  }));
  realGeneral()->setDataForPasteboardType(item, kZPSecureCopyPasteboardType);
  SystemLog::clearCapture();

  EXPECT_EQ(zpSecureURL(*pb), platform::URL::URLWithString("https://example.com/shared/item?id=7"));
  EXPECT_EQ(zpSecureString(*pb), "https://example.com/shared/item?id=7");
  // One value of an unsupported class must not make the whole payload unreadable, so the failure
  // message has to be absent.
  EXPECT_FALSE(SystemLog::captured("Failed to unarchive the payload data."));
  const UIPasteboardItems items = zpSecureItems(*pb);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].count("public.rtf"), 0u) << "a value no pasteboard value holds is left out";
  EXPECT_EQ(zpSecureContainsPasteboardTypes(*pb, {"public.rtf"}), true) << "the type lists are the writer's";
}

// What this app writes reads in other apps: the URL as an NSURL object, the colour as the
// keyed archive of a UIColor, and nothing of a class tag of our own.
TEST_F(SecureCopyItemTest, URLsAndColoursAreWrittenInTheStandardLayout) {
  const auto url = *platform::URL::URLWithString("https://example.com/a?b=c");
  setZpSecureURL(*pb, UIPasteboardValue(url));
  const Data archive = openedPayload();
  EXPECT_FALSE(contains(archive, "ZPArchivedClass"));
  const PropertyList plist = *platform::PropertyListSerialization::propertyListWithData(archive);
  const PropertyList::Array& objects = *plist.find("$objects")->asArray();
  // Follows a reference to its object. A uid outside the list throws, which fails the test instead
  // of reading a wrong entry.
  const auto at = [&](const PropertyList& ref) -> const PropertyList& { return objects.at(*ref.asUID()); };
  // Goes from the top-level root reference to the array of items and on to its first item.
  const PropertyList& itemObject = at(at(*plist.find("$top")->find("root")).find("NS.objects")->asArray()->at(0));
  const PropertyList::Array& keys = *itemObject.find("NS.keys")->asArray();
  const PropertyList* urlRef = nullptr;
  // Keys and values are parallel lists, so the position of the URL type in one gives its value in
  // the other. The item also carries text, so that position cannot be assumed.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (at(keys[i]) == PropertyList(platform::kUTTypeURL)) urlRef = &itemObject.find("NS.objects")->asArray()->at(i);
  }
  ASSERT_TRUE(urlRef);
  const PropertyList& urlObject = at(*urlRef);
  EXPECT_EQ(*at(*urlObject.find("$class")).find("$classname"), PropertyList("NSURL"));
  // Index 0 means no base, so the full address must stand in the relative part. A reader then
  // needs nothing else to rebuild the URL.
  EXPECT_EQ(*urlObject.find("NS.base"), PropertyList::uid(0));
  EXPECT_EQ(at(*urlObject.find("NS.relative")), PropertyList(url.absoluteString()));

  // The components 0, 0.5 and 1 are exact in binary floating point, so the colour can be compared
  // for equality after archiving.
  const UIColor teal(0, 0.5, 0.5, 1);
  setZpSecureColor(*pb, UIPasteboardValue(std::make_shared<UIColor>(teal)));
  const UIPasteboardItems items = zpSecureItems(*pb);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].count(platform::UIPasteboardTypeColor), 1u);
  // The single-colour writer stores archived bytes, so the raw items show data here. A colour
  // passed to the whole items writer comes back as a colour object instead.
  const Data* colourData = items[0].at(platform::UIPasteboardTypeColor).asData();
  ASSERT_TRUE(colourData);
  auto stored = UIColor::colorWithArchivedData(*colourData);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, teal);
  ASSERT_TRUE(zpSecureColor(*pb));
  EXPECT_EQ(*zpSecureColor(*pb), teal);
}

TEST_F(SecureCopyItemTest, ColourWritersTakeColoursAndRefuseOtherKinds) {
  const auto red = std::make_shared<UIColor>(1, 0, 0, 1);
  const auto clear = std::make_shared<UIColor>(0, 0, 0, 0);
  // The string between the two colours is dropped and the order of the others is kept. The second
  // colour has four zero components, which checks that a fully transparent colour is not mistaken
  // for a missing one.
  setZpSecureColors(*pb, std::vector<UIPasteboardValue>{UIPasteboardValue(red), UIPasteboardValue("skipped"),
                                                        UIPasteboardValue(clear)});
  EXPECT_EQ(zpSecureNumberOfItems(*pb), 2);
  auto colours = zpSecureColors(*pb);
  ASSERT_TRUE(colours);
  ASSERT_EQ(colours->size(), 2u);
  EXPECT_EQ(*colours->at(0), *red);
  EXPECT_EQ(*colours->at(1), *clear);

  const Data before = rawItem();
  SystemLog::clearCapture();
  setZpSecureColor(*pb, UIPasteboardValue("red"));
  EXPECT_TRUE(SystemLog::captured("Data type is not UIColor. Will not write to pasteboard."));
  EXPECT_EQ(rawItem(), before);
  // A colour among the whole items travels as its instance and comes back equal.
  setZpSecureItems(*pb, UIPasteboardItems{{{"com.example.swatch", UIPasteboardValue(red)}}});
  EXPECT_EQ(zpSecureItems(*pb), (UIPasteboardItems{{{"com.example.swatch", UIPasteboardValue(red)}}}));
}

// Uses no fixture: the lookup and the conversion work on the values passed in and need neither a
// pasteboard nor keys.
TEST(SecureCopyValues, ConversionAndTypeLookup) {
  using platform::kUTTypePlainText;
  using platform::kUTTypeUTF8PlainText;
  const UIPasteboardItem item{{kUTTypeUTF8PlainText, UIPasteboardValue("x")}, {"com.example.other", Data{1}}};
  EXPECT_EQ(getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(item, kUTTypePlainText), UIPasteboardValue("x"));
  EXPECT_EQ(getDataFromPayloadDictionaryForUTITypeEqualOrConformingTo(item, "public.url"), std::nullopt);
  EXPECT_TRUE(platform::UTTypeConformsTo(platform::kUTTypePNG, platform::kUTTypeImage));
  // Conformance runs from the specific type to the general one. Text is broader than plain text,
  // so asking for plain text must not match a value stored only as text.
  EXPECT_FALSE(platform::UTTypeConformsTo(platform::kUTTypeText, kUTTypePlainText));

  // An absent output means the conversion yields nothing for that type, as opposed to handing back
  // the input unchanged.
  struct Case {
    UIPasteboardValue in;
    const char* type;
    std::optional<UIPasteboardValue> out;
  };
  // The number 3 shows that the rules differ by type: as text it gives nothing, as a URL it comes
  // back as it is. The bytes 1 and 2 are neither an image nor an archived colour and give nothing
  // for those types, but pass unchanged under an unlisted one.
  const Case cases[] = {
      {UIPasteboardValue(Data{'h', 'i'}), kUTTypeUTF8PlainText, UIPasteboardValue("hi")},
      {UIPasteboardValue(""), kUTTypeUTF8PlainText, std::nullopt},
      {UIPasteboardValue(PropertyList(3)), kUTTypeUTF8PlainText, std::nullopt},
      {UIPasteboardValue("https://example.com/"), "public.url",
       UIPasteboardValue(*platform::URL::URLWithString("https://example.com/"))},
      {UIPasteboardValue(PropertyList(3)), "public.url", UIPasteboardValue(PropertyList(3))},
      {UIPasteboardValue(Data{1, 2}), "public.png", std::nullopt},
      {UIPasteboardValue(Data{1, 2}), "com.apple.uikit.color", std::nullopt},
      {UIPasteboardValue(platform::UIColor(1, 1, 0, 1).archivedData()), "com.apple.uikit.color",
       UIPasteboardValue(std::make_shared<platform::UIColor>(1, 1, 0, 1))},
      {UIPasteboardValue(Data{1, 2}), "com.example.any", UIPasteboardValue(Data{1, 2})},
  };
  for (const auto& c : cases) {
    // Adds the type and input to a failure message, since the rows share one check.
    SCOPED_TRACE(std::string(c.type) + " " + c.in.description());
    EXPECT_EQ(resolveObjectTypeForPasteboardType(c.in, c.type), c.out);
  }
}

}  // namespace
}  // namespace zephra
