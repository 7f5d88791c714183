// Colours: value equality, the keyed archive in its standard layout (written and hand-made),
// what is refused as no colour, and colours on a pasteboard, as objects and as archives.
#include "platform/uikit/UIColor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/uikit/UIPasteboard.h"
#include "testing/HandMadeArchive.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

using testing_support::archiveClass;
using testing_support::handMadeArchive;

// A hand-made archive of one instance of `className` with `values` in its object.
Data colourArchive(const char* className, PropertyList::Dictionary values) {
  // The array below puts "$null" at index 0, the instance at 1 and its class at 2, so the class
  // reference has to be 2; reordering the array would break it.
  values.insert_or_assign("$class", PropertyList::uid(2));
  return handMadeArchive(PropertyList::array({"$null", PropertyList(std::move(values)), archiveClass(className)}));
}

TEST(UIColorTest, ComparesByComponentsAndArchivesInTheStandardLayout) {
  const UIColor teal(0.0, 0.5, 0.5, 0.75);
  EXPECT_EQ(teal, UIColor(0.0, 0.5, 0.5, 0.75));
  // This pair differs in alpha alone and the next in red alone, so each shows that the one
  // component is enough to make colours unequal.
  EXPECT_NE(teal, UIColor(0.0, 0.5, 0.5, 1.0));
  EXPECT_NE(teal, UIColor(0.1, 0.5, 0.5, 0.75));

  const Data bytes = teal.archivedData();
  const PropertyList plist = *PropertyListSerialization::propertyListWithData(bytes);
  const PropertyList::Array& objects = *plist.find("$objects")->asArray();
  // References in the archive are indexes into "$objects": the root's is looked up here, and the
  // instance's "$class" is followed the same way on the next line.
  const PropertyList& object = objects.at(*plist.find("$top")->find("root")->asUID());
  EXPECT_EQ(objects.at(*object.find("$class")->asUID()), archiveClass("UIColor"));
  EXPECT_EQ(*object.find("UIColorComponentCount"), PropertyList(4));
  EXPECT_EQ(*object.find("UIGreen"), PropertyList(0.5));
  EXPECT_EQ(*object.find("UIAlpha"), PropertyList(0.75));

  auto back = UIColor::colorWithArchivedData(bytes);
  ASSERT_TRUE(back);
  // The components are halves and quarters, which a double holds exactly, so comparing without a
  // tolerance is sound.
  EXPECT_EQ(*back, teal);
}

TEST(UIColorTest, ReadsHandMadeArchivesAndRefusesWhatIsNoColour) {
  // Mixes integers with a real and leaves out alpha, so one archive covers both the number
  // conversion and the default of 1.
  auto opaque = UIColor::colorWithArchivedData(colourArchive("UIColor", {{"UIRed", 1}, {"UIGreen", 0.25}, {"UIBlue", 0}}));
  ASSERT_TRUE(opaque) << "integer components, no alpha";
  EXPECT_EQ(*opaque, UIColor(1, 0.25, 0, 1));

  struct Case {
    const char* what;
    Data bytes;
  };
  // Each hand-made row has one defect and is otherwise a usable colour, so a refusal points to the
  // check for that defect. The "UIFont" row, for instance, has all three components and fails by
  // its class alone.
  const Case refused[] = {
      {"not an archive", dataFromString("red")},
      {"a string archive", KeyedArchiver::archivedDataWithRootObject(PropertyList("red"))},
      {"another class", colourArchive("UIFont", {{"UIRed", 1}, {"UIGreen", 1}, {"UIBlue", 1}})},
      {"a missing component", colourArchive("UIColor", {{"UIRed", 1}, {"UIGreen", 1}})},
      {"a component that is text", colourArchive("UIColor", {{"UIRed", 1}, {"UIGreen", 1}, {"UIBlue", "1"}})},
      {"an alpha that is no number", colourArchive("UIColor", {{"UIRed", 1}, {"UIGreen", 1}, {"UIBlue", 1}, {"UIAlpha", true}})},
      {"an infinite component",
       colourArchive("UIColor", {{"UIRed", std::numeric_limits<double>::infinity()}, {"UIGreen", 1}, {"UIBlue", 1}})},
      {"a component that is not a number",
       colourArchive("UIColor", {{"UIRed", std::nan("")}, {"UIGreen", 1}, {"UIBlue", 1}})},
  };
  for (const Case& c : refused) {
    // Names the failing row in the test output, since the expectation itself reads the same for
    // them all.
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(UIColor::colorWithArchivedData(c.bytes));
  }
}

class UIColorPasteboardTest : public testing_support::DeviceTest {};

TEST_F(UIColorPasteboardTest, ColoursAreReadAsObjectsAndAsArchivesOtherAppsLeft) {
  auto pb = UIPasteboard::pasteboardWithUniqueName();
  auto red = UIColor::colorWithRedGreenBlueAlpha(1, 0, 0, 1);
  pb->setColor(UIPasteboardValue(red));
  EXPECT_EQ(pb->pasteboardTypes(), std::vector<std::string>{UIPasteboardTypeColor});
  ASSERT_TRUE(pb->color());
  EXPECT_EQ(*pb->color(), *red);
  // The two sides hold separate objects with equal components, so comparing pointers would fail
  // here.
  EXPECT_EQ(UIPasteboardValue(red), UIPasteboardValue(UIColor::colorWithRedGreenBlueAlpha(1, 0, 0, 1)))
      << "pasteboard values compare colours by their components";

  const UIColor blue(0, 0, 1, 0.5);
  // Three items under the same type: an archived colour, three bytes that are no archive, and a
  // colour object.
  pb->setItems(UIPasteboardItems{{{UIPasteboardTypeColor, UIPasteboardValue(blue.archivedData())}},
                                 {{UIPasteboardTypeColor, UIPasteboardValue(Data{1, 2, 3})}},
                                 {{UIPasteboardTypeColor, UIPasteboardValue(red)}}});
  ASSERT_TRUE(pb->color());
  // With several items, the single colour is the first item's, here decoded from its archive.
  EXPECT_EQ(*pb->color(), blue);
  auto all = pb->colors();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u) << "data that is no colour archive is skipped";
  // Red was the third item but is second in the result: the unreadable item leaves no gap, and the
  // order of the others is kept.
  EXPECT_EQ(*all->at(1), *red);
}

}  // namespace
}  // namespace platform
