// The page geometry of the encrypted page file at every region boundary.
#include "securedata/ZPSecureFileFormat.h"

#include <gtest/gtest.h>

namespace zephra::securefile {
namespace {

TEST(SecureFileFormatTest, MapsBlocksToTheirPagesAtEveryRegionBoundary) {
  struct Case {
    // entryOffset counts from the start of the header page for a direct block, so block 29 sits at
    // 128 + 29 * 32, and from the start of the first-level page for an indexed one, so block 30
    // starts again at 0.
    uint64_t block, dataPage, firstLevelPage, secondLevelPage, entryOffset, firstLevelHmacOffset,
        secondLevelHmacOffset;
  };
  const Case cases[] = {
      {0, 1, kNoPage, kNoPage, 128, 0, 0},
      {29, 30, kNoPage, kNoPage, 128 + 29 * 32, 0, 0},
      {30, 32, 31, kNoPage, 0, 1088, 0},
      {157, 159, 31, kNoPage, 127 * 32, 1088, 0},
      {158, 161, 160, kNoPage, 0, 1088 + 32, 0},
      {3869, 3900, 3772, kNoPage, 127 * 32, 1088 + 29 * 32, 0},
      {3870, 3903, 3902, 3901, 0, 0, 2048},
      {3870 + 127, 3903 + 127, 3902, 3901, 127 * 32, 0, 2048},
      {3870 + 128, 4032, 4031, 3901, 0, 32, 2048},
      {3870 + 16383, 3901 + 16512, 3901 + 16384, 3901, 127 * 32, 127 * 32, 2048},
      {3870 + 16384, 3903 + 16513, 3902 + 16513, 3901 + 16513, 0, 0, 2048 + 32},
      {1052445, 1060732, 1060732 - 128, 3901 + 16513 * 63, 127 * 32, 127 * 32, 2048 + 63 * 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const BlockLocation l = locateBlock(c.block);
    EXPECT_EQ(l.dataPage, c.dataPage);
    EXPECT_EQ(l.firstLevelPage, c.firstLevelPage);
    EXPECT_EQ(l.secondLevelPage, c.secondLevelPage);
    EXPECT_EQ(l.entryOffset, c.entryOffset);
    // A block without a first-level page has a filler 0 in this column, so the offset is compared
    // only where the page exists. The second-level column works the same way.
    if (c.firstLevelPage != kNoPage) {
      EXPECT_EQ(l.firstLevelHmacOffset, c.firstLevelHmacOffset);
    }
    if (c.secondLevelPage != kNoPage) {
      EXPECT_EQ(l.secondLevelHmacOffset, c.secondLevelHmacOffset);
    }
    EXPECT_EQ(kindOfPage(c.dataPage), PageKindData);
    EXPECT_EQ(blockOfDataPage(c.dataPage), c.block);
  }
  // This is 1052446 blocks of 4096 bytes: 30 direct ones, 30 * 128 behind first-level pages and 64
  // * 128 * 128 behind second-level pages.
  EXPECT_EQ(kMaxLogicalSize, 4310818816ull);
  EXPECT_EQ(pageCountForBlocks(0), 1u);
  EXPECT_EQ(pageCountForBlocks(30), 31u);
  // Block 30 costs two pages, the index page 31 and its own data page 32, so the count jumps from
  // 31 to 33.
  EXPECT_EQ(pageCountForBlocks(31), 33u);
  EXPECT_EQ(pageCountForBlocks(kMaxBlocks), kLastPage + 1);
}

TEST(SecureFileFormatTest, EveryPageHasTheKindItsNumberGivesAndDataPagesAreInBlockOrder) {
  EXPECT_EQ(kindOfPage(0), PageKindHeader);
  EXPECT_EQ(kindOfPage(31), PageKindFirstLevel);
  EXPECT_EQ(kindOfPage(3900), PageKindData);
  EXPECT_EQ(kindOfPage(3901), PageKindSecondLevel);
  EXPECT_EQ(kindOfPage(3902), PageKindFirstLevel);
  // A second-level group spans 16513 pages: its own page, then 128 runs of one first-level page
  // and 128 data pages.
  EXPECT_EQ(kindOfPage(3901 + 16513), PageKindSecondLevel);
  EXPECT_EQ(kindOfPage(kLastPage), PageKindData);
  EXPECT_EQ(kindOfPage(kLastPage + 1), PageKindInvalid);

  // Walking all pages meets the blocks 0, 1, 2, ... in order, each on the page it maps to,
  // and each index page just where the blocks behind it need it.
  uint64_t next = 0, firstLevel = 0, secondLevel = 0;
  for (uint64_t p = 1; p <= kLastPage; ++p) {
    switch (kindOfPage(p)) {
      case PageKindData: {
        ASSERT_EQ(blockOfDataPage(p), next) << p;
        const BlockLocation l = locateBlock(next);
        ASSERT_EQ(l.dataPage, p);
        // Direct blocks have no index page to compare, so the check starts with the first block
        // that lies behind one.
        if (next >= kFirstIndexedBlock) {
          ASSERT_EQ(l.firstLevelPage, firstLevel) << p;
        }
        if (next >= kFirstDoublyIndexedBlock) {
          ASSERT_EQ(l.secondLevelPage, secondLevel) << p;
        }
        ++next;
        break;
      }
      case PageKindFirstLevel: firstLevel = p; break;
      case PageKindSecondLevel: secondLevel = p; break;
      default: FAIL() << p;
    }
  }
  // Ends the walk with a full count, so no block was left without a page.
  EXPECT_EQ(next, kMaxBlocks);
}

}  // namespace
}  // namespace zephra::securefile
