// The geometry of an encrypted page file: where each block's data page, index pages and index
// slots lie, what kind every page number is, and the byte layout of the header page. Pure
// arithmetic, shared by the file layer, its tests and its tools.
#pragma once

#include <array>
#include <cstdint>

namespace zephra::securefile {

inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kEntrySize = 32;  // 16-byte GCM IV, then the 16-byte tag
inline constexpr uint64_t kHmacSize = 32;
inline constexpr uint64_t kSlotsPerIndexPage = 128;

inline constexpr uint64_t kDirectBlocks = 30;
inline constexpr uint64_t kFirstLevelGroups = 30;     // first-level pages hanging off the header
inline constexpr uint64_t kSecondLevelGroups = 64;    // second-level pages hanging off the header
inline constexpr uint64_t kFirstLevelGroupPages = 129;        // index page + 128 data pages
inline constexpr uint64_t kSecondLevelGroupPages = 1 + 128 * 129;  // 16513
inline constexpr uint64_t kFirstIndexedBlock = 30;            // first block behind a first-level page
inline constexpr uint64_t kFirstDoublyIndexedBlock = 3870;    // first block behind a second-level page
inline constexpr uint64_t kFirstFirstLevelRegionPage = 31;
inline constexpr uint64_t kFirstSecondLevelRegionPage = 3901;
inline constexpr uint64_t kMaxBlocks = 1052446;
inline constexpr uint64_t kMaxLogicalSize = kMaxBlocks * kPageSize;  // 4,310,818,816
inline constexpr uint64_t kLastPage = 1060732;

// Header page layout.
inline constexpr uint64_t kHeaderHmacOffset = 0;
inline constexpr uint64_t kMagicOffset = 32;
inline constexpr uint64_t kMagicSize = 32;
inline constexpr uint64_t kSizeIvOffset = 64;
inline constexpr uint64_t kSizeIvSize = 16;
inline constexpr uint64_t kSizeFieldOffset = 80;
inline constexpr uint64_t kSizeFieldSize = 16;
inline constexpr uint64_t kNameBindingOffset = 96;
inline constexpr uint64_t kBlockEntriesOffset = 128;
inline constexpr uint64_t kFirstLevelHmacsOffset = 1088;
inline constexpr uint64_t kSecondLevelHmacsOffset = 2048;

inline constexpr std::array<uint8_t, 32> kMagic = {
    'F',  'P',  'E',  'N',  'C',  '1',  0x00, 0x78, 0x0D, 0x78, 0x0A,
    0x78, 0x0D, 0x0A, 0x78, 0x78, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F,
    0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F};

enum PageKind : int32_t {
  PageKindHeader = 0,
  PageKindData = 1,
  PageKindFirstLevel = 2,
  PageKindSecondLevel = 3,
  PageKindInvalid = 4,
};

// Where a block lives. Pages that a block does not have are kNoPage.
inline constexpr uint64_t kNoPage = ~uint64_t{0};

struct BlockLocation {
  uint64_t dataPage = kNoPage;
  uint64_t firstLevelPage = kNoPage;
  uint64_t secondLevelPage = kNoPage;
  // Byte offset of the block's entry: in the header (direct blocks) or in its first-level page.
  uint64_t entryOffset = 0;
  // Byte offset of the first-level page's HMAC: in the header's first-level table, or in the
  // second-level page.
  uint64_t firstLevelHmacOffset = 0;
  // Byte offset of the second-level page's HMAC in the header's second-level table.
  uint64_t secondLevelHmacOffset = 0;
};

// The pages of block b; b must be below kMaxBlocks.
constexpr BlockLocation locateBlock(uint64_t b) {
  BlockLocation l;
  if (b < kFirstIndexedBlock) {
    l.dataPage = b + 1;
    l.entryOffset = kBlockEntriesOffset + b * kEntrySize;
  } else if (b < kFirstDoublyIndexedBlock) {
    const uint64_t g = (b - kFirstIndexedBlock) / kSlotsPerIndexPage;
    const uint64_t s = (b - kFirstIndexedBlock) % kSlotsPerIndexPage;
    l.firstLevelPage = kFirstFirstLevelRegionPage + kFirstLevelGroupPages * g;
    l.dataPage = b + g + 2;
    l.entryOffset = s * kEntrySize;
    l.firstLevelHmacOffset = kFirstLevelHmacsOffset + g * kHmacSize;
  } else {
    const uint64_t c = b - kFirstDoublyIndexedBlock;
    const uint64_t k = c / (kSlotsPerIndexPage * kSlotsPerIndexPage);
    const uint64_t j = (c / kSlotsPerIndexPage) % kSlotsPerIndexPage;
    const uint64_t s = c % kSlotsPerIndexPage;
    l.secondLevelPage = kFirstSecondLevelRegionPage + kSecondLevelGroupPages * k;
    l.firstLevelPage = l.secondLevelPage + 1 + kFirstLevelGroupPages * j;
    l.dataPage = l.firstLevelPage + 1 + s;
    l.entryOffset = s * kEntrySize;
    l.firstLevelHmacOffset = j * kHmacSize;
    l.secondLevelHmacOffset = kSecondLevelHmacsOffset + k * kHmacSize;
  }
  return l;
}

constexpr PageKind kindOfPage(uint64_t p) {
  if (p == 0) return PageKindHeader;
  if (p < kFirstFirstLevelRegionPage) return PageKindData;
  if (p < kFirstSecondLevelRegionPage)
    return (p - kFirstFirstLevelRegionPage) % kFirstLevelGroupPages == 0 ? PageKindFirstLevel
                                                                         : PageKindData;
  if (p <= kLastPage) {
    const uint64_t r = (p - kFirstSecondLevelRegionPage) % kSecondLevelGroupPages;
    if (r == 0) return PageKindSecondLevel;
    return (r - 1) % kFirstLevelGroupPages == 0 ? PageKindFirstLevel : PageKindData;
  }
  return PageKindInvalid;
}

// The block stored on data page p (p must be a data page).
constexpr uint64_t blockOfDataPage(uint64_t p) {
  if (p < kFirstFirstLevelRegionPage) return p - 1;
  if (p < kFirstSecondLevelRegionPage) {
    const uint64_t g = (p - kFirstFirstLevelRegionPage) / kFirstLevelGroupPages;
    return p - g - 2;
  }
  const uint64_t k = (p - kFirstSecondLevelRegionPage) / kSecondLevelGroupPages;
  const uint64_t r = (p - kFirstSecondLevelRegionPage) % kSecondLevelGroupPages;
  const uint64_t j = (r - 1) / kFirstLevelGroupPages;
  const uint64_t s = (r - 1) % kFirstLevelGroupPages - 1;
  return kFirstDoublyIndexedBlock + k * kSlotsPerIndexPage * kSlotsPerIndexPage +
         j * kSlotsPerIndexPage + s;
}

constexpr uint64_t blocksForSize(uint64_t size) { return (size + kPageSize - 1) / kPageSize; }

// Pages of a well-formed file that holds `blocks` blocks: the header and everything up to the
// last block's data page.
constexpr uint64_t pageCountForBlocks(uint64_t blocks) {
  return blocks == 0 ? 1 : locateBlock(blocks - 1).dataPage + 1;
}

static_assert(locateBlock(kMaxBlocks - 1).dataPage == kLastPage);
static_assert(kMaxLogicalSize == 4310818816ull);

}  // namespace zephra::securefile
