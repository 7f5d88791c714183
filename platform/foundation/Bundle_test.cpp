// Bundles (Info.plist, resources, strings tables) and date formatting.
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/device/Device.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/FileManager.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

// Fixture for the bundle tests. Each test works on the fixture's current device, so the folder is
// looked up anew on every call and not stored. The DateFormatter test at the end needs no device
// and uses plain TEST.
class BundleTest : public testing_support::DeviceTest {
 protected:
  std::filesystem::path bundleDir() const { return device::Device::current().bundleDirectory(kMainBundleId); }
  // The ASSERT macros return from this helper only, so after a failed write the calling test still
  // runs on and fails at its own expectations too.
  void writeInfo(const PropertyList& info, PropertyListFormat format) {
    auto bytes = PropertyListSerialization::dataWithPropertyList(info, format);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(dataWriteToFile(*bytes, (bundleDir() / "Info.plist").string(), NSDataWritingAtomic));
  }
};

TEST_F(BundleTest, InfoDictionaryAndIdentifier) {
  auto main = Bundle::mainBundle();
  // No Info.plist has been written yet, so the dictionary is empty and the identifier comes from
  // the device's fallback.
  EXPECT_TRUE(main->infoDictionary().empty());
  EXPECT_EQ(main->bundleIdentifier(), kMainBundleId);

  writeInfo(PropertyList::dictionary({{"CFBundleIdentifier", "com.example.fromplist"},
                                      {"CFBundleName", "Managed"},
                                      {"CFBundleVersion", "12"}}),
            PropertyListXMLFormat_v1_0);
  // The bundle object was fetched and read before the file existed, so this passes only if it
  // notices the new file.
  EXPECT_EQ(main->bundleIdentifier(), "com.example.fromplist");
  EXPECT_EQ(*main->objectForInfoDictionaryKey("CFBundleName")->asString(), "Managed");
  EXPECT_FALSE(main->objectForInfoDictionaryKey("CFBundleDisplayName"));

  // A rewritten Info.plist is picked up.
  writeInfo(PropertyList::dictionary({{"CFBundleVersion", "13"}}), PropertyListBinaryFormat_v1_0);
  // The second write replaces the whole file and switches from XML to binary, so reading must not
  // depend on one format.
  EXPECT_EQ(*Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion")->asString(), "13");
  EXPECT_EQ(Bundle::mainBundle()->bundlePath(), bundleDir().string());
}

TEST_F(BundleTest, ResourcesAndResourceBundles) {
  auto main = Bundle::mainBundle();
  // Looked up before the folder exists; the same object must find it below, so a miss may not be
  // remembered.
  EXPECT_FALSE(main->pathForResource("ZephraResources", "bundle"));
  ASSERT_TRUE(FileManager::defaultManager().createDirectoryAtPath((bundleDir() / "ZephraResources.bundle").string(), true));
  ASSERT_TRUE(FileManager::defaultManager().createFileAtPath((bundleDir() / "Icon.png").string(), Data{1}));
  EXPECT_EQ(main->pathForResource("ZephraResources", "bundle"), (bundleDir() / "ZephraResources.bundle").string());
  EXPECT_EQ(main->pathForResource("Icon", "png"), (bundleDir() / "Icon.png").string());
  EXPECT_EQ(main->pathForResource("Icon.png", ""), (bundleDir() / "Icon.png").string());
  // A name that already ends in the type must not be looked up as "Icon.png.png" only.
  EXPECT_EQ(main->pathForResource("Icon.png", "png"), (bundleDir() / "Icon.png").string());
  EXPECT_FALSE(main->pathForResource("../Icon", "png"));
  EXPECT_FALSE(Bundle::bundleWithPath((root_ / "none").string()));
  auto nested = Bundle::bundleWithPath(*main->pathForResource("ZephraResources", "bundle"));
  ASSERT_TRUE(nested);
  // The nested folder has no Info.plist either, but the device's identifier stands in for the main
  // bundle only.
  EXPECT_FALSE(nested->bundleIdentifier());
}

TEST_F(BundleTest, LocalizedStrings) {
  auto main = Bundle::mainBundle();
  // With no strings table at all, the key comes back unchanged, punctuation included.
  EXPECT_EQ(main->localizedStringForKey("Failed to load URL (Error code: 503)", "", ""),
            "Failed to load URL (Error code: 503)");
  EXPECT_EQ(main->localizedStringForKey("k", "fallback", ""), "fallback");
  std::filesystem::create_directories(bundleDir() / "en.lproj");
  // After C++ unescaping the file holds \"Welt\" with backslashes and the escape \U20AC, so the
  // strings parser itself has to decode both.
  ASSERT_TRUE(dataWriteToFile(dataFromString("/* comment */\n\"Hello\" = \"Hallo \\\"Welt\\\"\";\n"
                                             "// line comment\n\"Euro\" = \"\\U20AC\";\n"),
                              (bundleDir() / "en.lproj" / "Localizable.strings").string(), 0));
  EXPECT_EQ(main->localizedStringForKey("Hello", "", ""), "Hallo \"Welt\"");
  // U+20AC is the three bytes e2 82 ac in UTF-8.
  EXPECT_EQ(main->localizedStringForKey("Euro", "", ""), "\xe2\x82\xac");
  EXPECT_EQ(main->localizedStringForKey("Other", "", ""), "Other");
  EXPECT_FALSE(parseStringsTable("\"a\" = \"b\""));  // missing ';'
  // The closing quote is absent, so the semicolon belongs to the unfinished text and the table is
  // malformed.
  EXPECT_FALSE(parseStringsTable("\"a\" = \"b;"));
}

TEST(DateFormatter, FormatsInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // A single H prints the hour without a leading zero, so 07:08:09 becomes 7:08:09.
  DateFormatter f("yyyy-MM-dd H:mm:ss");
  // 2024-05-06 07:08:09 UTC.
  EXPECT_EQ(f.stringFromDate(1714979289.0), "2024-05-06 7:08:09");
  EXPECT_EQ(TimeZone::localTimeZone().secondsFromGMT(), 0);
  // Berlin is on summer time in May, two hours ahead of UTC: 7:08:09 becomes 9:08:09 and the
  // offset is 7200.
  f.setTimeZone(*TimeZone::timeZoneWithName("Europe/Berlin"));
  EXPECT_EQ(f.stringFromDate(1714979289.0), "2024-05-06 9:08:09");
  EXPECT_EQ(TimeZone::timeZoneWithName("Europe/Berlin")->secondsFromGMTForDate(1714979289.0), 7200);
  EXPECT_FALSE(TimeZone::timeZoneWithName("Not/AZone"));
  // Parsing reads the text in the formatter's own zone, so 9:08:09 in Berlin leads back to the
  // same instant.
  auto back = f.dateFromString("2024-05-06 9:08:09");
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(*back, 1714979289.0);
  EXPECT_FALSE(f.dateFromString("garbage"));
  // A variable that was unset is removed again, not left as an empty string, and tzset makes the C
  // library take up the change.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace platform
