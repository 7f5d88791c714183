// The app icon choice, the display name and the backup-excluded folders.
#include "ZPAppIcon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Directory.h"
#include "NSBundle+Zephra.h"
#include "platform/device/Device.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/uikit/UIImage.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;
using platform::PropertyList;

// Puts an Info.plist and icon files into the main bundle's directory on the test device, so the
// code under test finds them through Bundle and UIImage as it would in an app.
class BundleTest : public testing_support::DeviceTest {
 protected:
  fs::path bundleDir() const {
    return platform::device::Device::current().bundleDirectory(kMainBundleId);
  }
  void writeInfo(const PropertyList::Dictionary& info) {
    fs::create_directories(bundleDir());
    auto bytes = platform::PropertyListSerialization::dataWithPropertyList(
        PropertyList(info), platform::PropertyListXMLFormat_v1_0);
    // A failed ASSERT leaves just this helper; the test is marked as failed but its body runs on.
    ASSERT_TRUE(bytes);
    // Truncating replaces the earlier plist, which lets one test write a new one for each case.
    std::ofstream out(bundleDir() / "Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  // A square PNG of `pixels` pixels whose colour tells it apart.
  void writeIcon(const std::string& file, uint32_t pixels, uint8_t shade) {
    // Four bytes per pixel, all set to the shade: 60 pixels square gives 14400 bytes. Any single
    // byte therefore identifies the icon later.
    platform::Data rgba(static_cast<size_t>(pixels) * pixels * 4, shade);
    auto image = platform::UIImage::imageWithRGBA(pixels, pixels, rgba);
    ASSERT_TRUE(image);
    auto png = platform::UIImagePNGRepresentation(*image);
    ASSERT_TRUE(png);
    std::ofstream out(bundleDir() / file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  static PropertyList names(std::initializer_list<const char*> list) {
    PropertyList::Array a;
    for (const char* n : list) a.emplace_back(std::string(n));
    return PropertyList(a);
  }
  // Wraps the list in the nesting that candidateIconNames looks through first: CFBundleIcons, then
  // CFBundlePrimaryIcon, then CFBundleIconFiles.
  static PropertyList::Dictionary primaryIcons(PropertyList files) {
    PropertyList::Dictionary primary{{"CFBundleIconFiles", std::move(files)}};
    PropertyList::Dictionary icons{{"CFBundlePrimaryIcon", PropertyList(primary)}};
    return {{"CFBundleIcons", PropertyList(icons)}};
  }
  // Pixel width and first pixel's shade of the chosen icon, as the PNG data carries it.
  static std::pair<uint32_t, uint8_t> chosen() {
    // No icon comes back as {0, 0}, which no expected case uses, so a missing icon shows up as a
    // mismatch.
    auto data = ZPAppIcon::getAppIconData();
    if (!data) return {0, 0};
    auto image = platform::UIImage::imageWithData(*data);
    EXPECT_TRUE(image);
    if (!image) return {0, 0};
    EXPECT_EQ(image->pixelWidth(), image->pixelHeight());
    return {image->pixelWidth(), image->rgba().at(0)};
  }
};

// The areas in points decide: 60 x 60 is 3600 and 76 x 76 is 5776. The 120-pixel file at scale 2
// also counts 3600, so it loses to AppIcon76 and ties with AppIcon60, where the order in the list
// settles it.
TEST_F(BundleTest, IconOfTheLargestAreaWinsAndTheFirstOfEqualOnes) {
  writeIcon("AppIcon60.png", 60, 10);
  writeIcon("AppIcon76.png", 76, 20);
  writeIcon("Other60.png", 60, 30);
  writeIcon("Retina60@2x.png", 120, 40);  // 60 x 60 points at scale 2

  struct Case {
    PropertyList::Dictionary info;
    uint32_t pixels;
    uint8_t shade;
  } cases[] = {
      {primaryIcons(names({"AppIcon60", "AppIcon76"})), 76, 20},
      {primaryIcons(names({"AppIcon76", "AppIcon60"})), 76, 20},
      {primaryIcons(names({"AppIcon60", "Other60"})), 60, 10},
      {primaryIcons(names({"Other60", "AppIcon60"})), 60, 30},
      {primaryIcons(names({"Retina60@2x", "AppIcon60"})), 120, 40},
      {primaryIcons(names({"Retina60@2x", "AppIcon76"})), 76, 20},  // points, not pixels
      {primaryIcons(names({"Missing", "Other60"})), 60, 30},
      // Without the nested list, the top-level one.
      {{{"CFBundleIconFiles", names({"AppIcon60", "AppIcon76"})}}, 76, 20},
  };
  // The icon files stay in place throughout; just the plist changes. The shade is what separates
  // AppIcon60 from Other60, whose widths are equal.
  for (const auto& c : cases) {
    writeInfo(c.info);
    auto [pixels, shade] = chosen();
    EXPECT_EQ(pixels, c.pixels);
    EXPECT_EQ(shade, c.shade);
  }
}

TEST_F(BundleTest, IconFallsBackToTheCustomaryNamesAndMayBeNil) {
  writeInfo({});
  // None of the six customary files has been written yet, so every candidate fails to load.
  EXPECT_FALSE(ZPAppIcon::getAppIconData()) << "no icon file loads";
  EXPECT_EQ(ZPAppIcon::candidateIconNames(),
            (std::vector<std::string>{"Icon.png", "Icon@2x.png", "Icon-72.png", "Icon-72@2x.png",
                                      "Icon-Small.png", "Icon-Small@2x.png"}));

  // Icon-72.png is neither the first nor the last of these three in the customary order, so it can
  // win by its area alone: 5184 against 3249 and 841.
  writeIcon("Icon.png", 57, 1);
  writeIcon("Icon-72.png", 72, 2);
  writeIcon("Icon-Small.png", 29, 3);
  // The two plists take different routes to the same fallback: in the first no list is found, in
  // the second a list is found but yields no names.
  for (const auto& info : {PropertyList::Dictionary{}, primaryIcons(names({}))}) {
    writeInfo(info);  // no list, or an empty one
    auto [pixels, shade] = chosen();
    EXPECT_EQ(pixels, 72u);
    EXPECT_EQ(shade, 2);
  }
  // A list naming only files that do not load gives nil, not the customary names.
  writeInfo(primaryIcons(names({"Nothing"})));
  // The customary icons written above are still in the bundle, so a wrong fallback would return
  // the 72-pixel one here.
  EXPECT_FALSE(ZPAppIcon::getAppIconData());
}

// The third case gives the display name as the number 7: a value that is not a string is passed
// over like a missing one, and the bundle name "n" is used. With neither key the result is
// nullopt.
TEST_F(BundleTest, DisplayNameFallsBackToTheBundleName) {
  struct Case {
    PropertyList::Dictionary info;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"CFBundleDisplayName", PropertyList(std::string("Approvals"))},
        {"CFBundleName", PropertyList(std::string("approvals"))}},
       "Approvals"},
      {{{"CFBundleName", PropertyList(std::string("approvals"))}}, "approvals"},
      {{{"CFBundleDisplayName", PropertyList(7)}, {"CFBundleName", PropertyList(std::string("n"))}},
       "n"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    writeInfo(c.info);
    // The bundle is fetched again for each case, and the answer has to reflect the plist just
    // written.
    EXPECT_EQ(nvzpGetBundleDisplayName(*platform::Bundle::mainBundle()), c.expected);
  }
}

TEST_F(BundleTest, BackupExcludedFolderIsMadeOrMarkedAgain) {
  auto& fm = platform::FileManager::defaultManager();
  auto support = Directory::directoryForSearchPath(platform::NSApplicationSupportDirectory);
  // Fatal, because the paths below dereference it.
  ASSERT_TRUE(support);
  EXPECT_EQ(Directory::applicationSupportSubdirectory("ZPURL"), (fs::path(*support) / "ZPURL").string());
  EXPECT_FALSE(fs::exists(fs::path(*support) / "ZPURL")) << "looking a path up creates nothing";
  auto caches = Directory::cachesSubdirectory("c");
  ASSERT_TRUE(caches);
  EXPECT_EQ(fs::path(*caches).parent_path().filename(), "Caches");

  // An existing folder: same path, contents left alone, marked.
  const fs::path existing = fs::path(*support) / "Existing";
  // Made directly through the filesystem, so that the call under test meets a folder it did not
  // create and that carries a file to lose.
  fs::create_directories(existing);
  std::ofstream(existing / "keep.txt") << "kept";
  EXPECT_EQ(Directory::createBackupExcludedSubirectory("Existing"), existing.string());
  EXPECT_TRUE(fs::exists(existing / "keep.txt"));
  // Comparing with an optional that holds true also fails on nullopt, so a flag that cannot be
  // read does not pass as marked.
  EXPECT_EQ(fm.isExcludedFromBackup(existing.string()), std::optional<bool>(true));

  // A new nested one is created with its intermediates.
  auto nested = Directory::createBackupExcludedSubirectory("a/b");
  // The parent "a" did not exist before the call, so both levels had to be created. The mark is
  // checked on the innermost folder.
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(*nested));
  EXPECT_EQ(fm.isExcludedFromBackup(*nested), std::optional<bool>(true));

  // A regular file in the way: nil.
  std::ofstream(fs::path(*support) / "plain") << "x";
  // The name is taken by a file, so no folder can be made there and no path may be returned.
  EXPECT_FALSE(Directory::createBackupExcludedSubirectory("plain"));
  // The first call creates x and y, the second finds them in place. Both must report success, so
  // callers need not check for the folder first.
  EXPECT_TRUE(Directory::createDirectory((fs::path(*support) / "x/y").string()));
  EXPECT_TRUE(Directory::createDirectory((fs::path(*support) / "x/y").string()));
}

}  // namespace
}  // namespace zephra
