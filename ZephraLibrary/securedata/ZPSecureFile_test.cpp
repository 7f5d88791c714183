// The secure-file layer: its on-disk format checked by an independent decoder written directly
// on OpenSSL, a differential run against an in-memory model, tampering, the errno table, and
// the behaviour under failing writes and concurrent close.
#include "securedata/ZPSecureFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ZPKeymaster.h"
#include "testing/ZPSecureFileTestSupport.h"
#include "testing/device/CrashProbe.h"

namespace zephra {
namespace {

using testsupport::readRaw;
using testsupport::writeRaw;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPage = 4096;
// 1052446 blocks of 4096 bytes, the number that 30 header entries, 30 first-level pages and 64
// second-level pages of 128 slots can reach: 30 + 3840 + 1048576.
constexpr uint64_t kLimit = 4310818816ull;

// ---------------------------------------------------------------------------------------------
// Reference decoder: the file format read straight from its description with OpenSSL, sharing
// no code with the layer.

namespace ref {

struct Keys {
  uint8_t hmac[32], gcm[32], cbc[32];
};

// HMAC-SHA256 with a 32-byte key. The output buffer must hold 32 bytes, and the length OpenSSL
// reports is dropped because it is fixed for this hash.
void mac(const uint8_t* key, const void* data, size_t n, uint8_t* out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, static_cast<const uint8_t*>(data), n, out, &len);
}

// Each file key is the HMAC of one label under the test app key. The label's size leaves out the
// terminating zero, so that byte is not part of the input; including it would give other keys and
// each check in decode would fail.
Keys keys() {
  Keys k;
  const std::string labels[3] = {ZEPHRA_SECUREFILE_HMAC_LABEL, ZEPHRA_SECUREFILE_GCM_LABEL,
                                 ZEPHRA_SECUREFILE_CBC_LABEL};
  mac(testsupport::kTestAppKey, labels[0].data(), labels[0].size(), k.hmac);
  mac(testsupport::kTestAppKey, labels[1].data(), labels[1].size(), k.gcm);
  mac(testsupport::kTestAppKey, labels[2].data(), labels[2].size(), k.cbc);
  return k;
}

// Decrypts one 16-byte block. Padding is switched off because the field fills the block exactly;
// with it on, OpenSSL would read the last bytes as padding and the final call would fail or
// shorten the result.
bool cbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_DecryptUpdate(c, out, &n, in, 16) == 1 &&
            EVP_DecryptFinal_ex(c, out + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// An entry is 32 bytes, the 16-byte IV followed by the 16-byte tag. The IV length has to be set
// before the key and IV are given, as the default is 12, and the tag before the final call, which
// is the one that compares it. Until that call succeeds, the bytes in the output are unverified.
bool gcmDecrypt(const uint8_t* key, const uint8_t* entry, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key, entry) == 1 &&
            EVP_DecryptUpdate(c, out, &n, in, 4096) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(entry + 16)) == 1 &&
            EVP_DecryptFinal_ex(c, out + n, &m) == 1 && n + m == 4096;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The fields data, l1 and l2 are page numbers, with 0 for an index level that the region lacks.
// The three slots are counts of 32-byte entries in the table that holds them, not byte offsets.
struct Where {
  int region;  // 0 direct, 1 first-level, 2 second-level
  uint64_t data, l1, l2, slot, l1slot, l2slot;
};

// Works out a block's place by arithmetic alone, so it can serve as a second opinion on the
// layer's own geometry. The caller must pass a block inside the format's limit, which is not
// checked here.
Where where(uint64_t b) {
  if (b < 30) return {0, b + 1, 0, 0, b, 0, 0};
  if (b < 3870) {
    // In front of the data page lie b earlier blocks, the header and g + 1 index pages, hence b +
    // g + 2. Block 157 has g 0 and slot 127 and lands on page 159; block 158 has g 1 and slot 0
    // and lands on page 161, behind index page 160.
    const uint64_t g = (b - 30) / 128, s = (b - 30) % 128;
    return {1, b + g + 2, 31 + 129 * g, 0, s, g, 0};
  }
  // A second-level page covers 128 * 128 = 16384 blocks and, with its index pages, takes 16513
  // pages. Block 3998 gives c 128, so k 0, j 1 and s 0: data page 4032 behind first-level page
  // 4031 and second-level page 3901.
  const uint64_t c = b - 3870, k = c / 16384, j = (c / 128) % 128, s = c % 128;
  return {2, 3903 + 16513 * k + 129 * j + s, 3902 + 16513 * k + 129 * j, 3901 + 16513 * k, s, j, k};
}

// A length of 0 counts as all zero. The callers rely on that when a table is full and no slot is
// left to check.
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// When error is set, size and plain hold whatever had been decoded up to that point and mean
// nothing to the caller.
struct Decoded {
  std::string error;  // empty on success
  uint64_t size = 0;
  Bytes plain;
};

// Checks run from the outside in: file length, header, name, size, page count, and then each index
// page before the entries in it are used. The name is passed apart from the file because the
// header stores just its HMAC, and it has to be in the form the layer binds.
Decoded decode(const Bytes& file, const std::string& boundName) {
  const Keys k = keys();
  Decoded d;
  auto fail = [&](std::string why) {
    d.error = std::move(why);
    return d;
  };
  if (file.empty() || file.size() % kPage != 0) return fail("length");
  const uint64_t pages = file.size() / kPage;
  // There is no range check here. The page count comparison further down provides it: once it has
  // passed, the last block's data page is the last page of the file and the others lie before it.
  auto page = [&](uint64_t p) { return file.data() + p * kPage; };
  const uint8_t* h = page(0);

  const uint8_t magic[32] = {'F',  'P',  'E',  'N',  'C',  '1',  0x00, 0x78, 0x0D, 0x78, 0x0A,
                             0x78, 0x0D, 0x0A, 0x78, 0x78, '_',  '_',  '_',  '_',  '_',  '_',
                             '_',  '_',  '_',  '_',  '_',  '_',  '_',  '_',  '_',  '_'};
  if (std::memcmp(h + 32, magic, 32) != 0) return fail("magic");
  uint8_t m[32];
  // The code covers the 4064 bytes after itself, so the entries and both HMAC tables in the header
  // are verified before one of them is used.
  mac(k.hmac, h + 32, 4064, m);
  if (std::memcmp(m, h, 32) != 0) return fail("header hmac");
  mac(k.hmac, boundName.data(), boundName.size(), m);
  if (std::memcmp(m, h + 96, 32) != 0) return fail("name binding");
  uint8_t digits[16];
  if (!cbcDecrypt(k.cbc, h + 64, h + 80, digits)) return fail("size field cipher");
  // The size is stored as 16 decimal digits, so 100 is 0000000000000100. The digits are checked
  // one by one because std::stoull would also accept leading blanks or a sign and would stop
  // quietly at the first other character.
  for (uint8_t c : digits)
    if (c < '0' || c > '9') return fail("size field digits");
  d.size = std::stoull(std::string(digits, digits + 16));

  const uint64_t blocks = (d.size + kPage - 1) / kPage;
  // The file must end with its last data page. A size of 5000 rounds up to 2 blocks, the second of
  // which is on page 2, so exactly 3 pages are expected; an empty file has the header alone.
  const uint64_t expectedPages = blocks == 0 ? 1 : where(blocks - 1).data + 1;
  if (pages != expectedPages) return fail("page count");

  // Slots past the last block are unused and so all zero.
  if (!allZero(h + 128 + 32 * std::min<uint64_t>(blocks, 30), 32 * (30 - std::min<uint64_t>(blocks, 30))))
    return fail("unused block entries");
  // The number of first-level pages listed in the header, rounded up: 31 blocks need 1, 158 still
  // 1, and 159 need 2. Past block 3870 it stays at 30, since further ones are listed in
  // second-level pages.
  const uint64_t l1Groups = blocks <= 30 ? 0 : std::min<uint64_t>(30, (blocks - 30 + 127) / 128);
  if (!allZero(h + 1088 + 32 * l1Groups, 32 * (30 - l1Groups))) return fail("unused first-level hmacs");
  const uint64_t l2Groups = blocks <= 3870 ? 0 : (blocks - 3870 + 16383) / 16384;
  if (!allZero(h + 2048 + 32 * l2Groups, 32 * (64 - l2Groups))) return fail("unused second-level hmacs");

  // Room for whole blocks, because gcmDecrypt writes 4096 bytes each time, the last block
  // included. The result is cut to the real size at the end.
  d.plain.resize(blocks * kPage);
  // These remember the last index page verified at each level. Blocks are visited in order, so
  // each index page is hashed once and not once for each of its 128 blocks. Page 0 is the header,
  // so the starting value matches no index page.
  uint64_t checkedL1 = 0, checkedL2 = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const Where w = where(b);
    const uint8_t* entry;
    if (w.region == 0) {
      entry = h + 128 + 32 * w.slot;
    } else {
      const uint8_t* l1 = page(w.l1);
      // The second-level page has to pass first, because the expected HMAC of the first-level page
      // is read from it a few steps later.
      if (w.region == 2 && checkedL2 != w.l2) {
        mac(k.hmac, page(w.l2), 4096, m);
        if (std::memcmp(m, h + 2048 + 32 * w.l2slot, 32) != 0) return fail("second-level hmac");
        checkedL2 = w.l2;
      }
      if (checkedL1 != w.l1) {
        mac(k.hmac, l1, 4096, m);
        // The parent of a first-level page depends on the region: the header table for blocks 30
        // to 3869, the second-level page after that.
        const uint8_t* expect = w.region == 1 ? h + 1088 + 32 * w.l1slot : page(w.l2) + 32 * w.l1slot;
        if (std::memcmp(m, expect, 32) != 0) return fail("first-level hmac");
        checkedL1 = w.l1;
      }
      entry = l1 + 32 * w.slot;
    }
    if (!gcmDecrypt(k.gcm, entry, page(w.data), d.plain.data() + b * kPage)) return fail("data page tag");
  }
  if (blocks > 30) {
    // Blocks fill the file in order, so at each level just the last index page can be partly
    // filled, and checking its tail is enough. When the last slot is 127 the page is full and the
    // length to check is 0.
    const Where last = where(blocks - 1);
    if (!allZero(page(last.l1) + 32 * (last.slot + 1), 32 * (127 - last.slot)))
      return fail("unused first-level entries");
    if (last.region == 2 && !allZero(page(last.l2) + 32 * (last.l1slot + 1), 32 * (127 - last.l1slot)))
      return fail("unused second-level slots");
  }
  // Drops the rest of the last block, whose bytes past the size are not compared with anything.
  d.plain.resize(d.size);
  return d;
}

}  // namespace ref

// ---------------------------------------------------------------------------------------------

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // The standard fixes the output of this generator, so a seed gives the same bytes on each run
  // and a test can build its expected contents again instead of keeping a copy.
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// The helpers go through the layer's public calls for writing and reading, and through the
// reference decoder for the file on disk. Using both matters: a mistake made alike in the layer's
// writer and reader would pass a plain round trip.
class SecureFileLayerTest : public testsupport::SecureFileTest {
 protected:
  // Creates a secure file with the contents and closes it.
  void make(const std::string& p, const Bytes& contents) {
    const int fd = secureOpen(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Empty contents skip the write, so such a file is made by the open alone.
    if (!contents.empty()) {
      ASSERT_EQ(secureWrite(fd, contents.data(), contents.size()),
                static_cast<ssize_t>(contents.size()));
    }
    ASSERT_EQ(secureClose(fd), 0);
  }
  Bytes contentsOf(const std::string& p) {
    const int fd = secureOpen(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0) return {};
    // The buffer is sized from the plaintext length that secureFstat reports, and the single read
    // must fill it, so a wrong length shows up here too.
    struct stat st;
    EXPECT_EQ(secureFstat(fd, &st), 0);
    Bytes b(static_cast<size_t>(st.st_size));
    EXPECT_EQ(secureRead(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    secureClose(fd);
    return b;
  }
  // The bound name is a separate argument, since it can differ from the last part of the path when
  // the two spell an accented letter differently.
  void expectDecodes(const std::string& p, const std::string& name, const Bytes& expected) {
    const ref::Decoded d = ref::decode(readRaw(p), name);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.size, expected.size());
    EXPECT_TRUE(d.plain == expected);
  }
};

TEST_F(SecureFileLayerTest, ReferenceDecoderAcceptsFilesOfEveryRegion) {
  // 0 blocks, all direct blocks, the first indexed block, two first-level pages, and past the
  // first second-level page into its second first-level group.
  for (uint64_t blocks : {0ull, 30ull, 31ull, 159ull, 3870ull + 130}) {
    SCOPED_TRACE(blocks);
    // 123 bytes are taken off so that the last block is partial. For 0 blocks nothing may be taken
    // off, as the unsigned size would wrap round.
    const Bytes data = pattern(blocks * kPage - (blocks ? 123 : 0), static_cast<uint32_t>(blocks));
    const std::string p = path("blocks-" + std::to_string(blocks));
    make(p, data);
    expectDecodes(p, "blocks-" + std::to_string(blocks), data);
    EXPECT_TRUE(contentsOf(p) == data);
  }
}

// Three ways to arrive at a file of one header page: creating it, opening an empty real file, and
// truncating. In each the real size is 4096 while the size the layer reports is 0.
TEST_F(SecureFileLayerTest, CreatesHeaderOnlyFilesAndResetsExistingOnes) {
  const std::string p = path("new");
  const int fd = secureOpen(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(secureClose(fd), 0);
  EXPECT_EQ(std::filesystem::file_size(p), kPage);
  struct stat st;
  ASSERT_EQ(secureStat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  expectDecodes(p, "new", {});

  // An existing empty real file gets a header even when opened read-only.
  const std::string empty = path("empty");
  writeRaw(empty, {});
  const int rd = secureOpen(empty.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  secureClose(rd);
  EXPECT_EQ(std::filesystem::file_size(empty), kPage);

  // O_TRUNC empties a secure file the same way; O_CREAT|O_EXCL refuses an existing one.
  make(p, pattern(10000, 1));
  const int tr = secureOpen(p.c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(tr, 0);
  secureClose(tr);
  expectDecodes(p, "new", {});
  EXPECT_EQ(secureOpen(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Writes far past the end have to fill the gap with real encrypted zero blocks, together with the
// index pages they need. The real file size after each step tells which pages were made.
TEST_F(SecureFileLayerTest, PlacesBlocksOnThePagesOfTheirRegion) {
  const std::string p = path("sparse");
  const int fd = secureOpen(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const uint8_t one = 0xA5;
  // Offset 10000 is in block 2, so blocks 0 and 1 come into being as zeros along with it.
  ASSERT_EQ(securePwrite(fd, &one, 1, 10000), 1);
  EXPECT_EQ(std::filesystem::file_size(p), 4 * kPage);  // header + blocks 0-2 on pages 1-3
  Bytes back(10001);
  ASSERT_EQ(securePread(fd, back.data(), back.size(), 0), 10001);
  Bytes expected(10001, 0);
  expected[10000] = one;
  EXPECT_TRUE(back == expected);

  ASSERT_EQ(secureFtruncate(fd, 30 * kPage), 0);
  EXPECT_EQ(std::filesystem::file_size(p), 31 * kPage);  // no index page yet
  ASSERT_EQ(securePwrite(fd, &one, 1, 30 * kPage), 1);
  EXPECT_EQ(std::filesystem::file_size(p), 33 * kPage);  // page 31 index, page 32 data
  // Jumps from 31 blocks to 3871 in one call: pages 33 to 3902, among them 29 more first-level
  // pages of the first region, the second-level page 3901 and its first index page 3902, are
  // created before the byte lands on page 3903.
  ASSERT_EQ(securePwrite(fd, &one, 1, 3870 * kPage), 1);
  EXPECT_EQ(std::filesystem::file_size(p), 3904 * kPage);  // block 3870 on page 3903
  ASSERT_EQ(secureClose(fd), 0);
  expected.resize(3870 * kPage + 1, 0);
  expected[30 * kPage] = one;
  expected[3870 * kPage] = one;
  expectDecodes(p, "sparse", expected);
}

// Random operations run on the file and on a plain byte vector side by side, and each result is
// compared at once. The fixed seed makes a failing step repeat, and the trace gives its number.
TEST_F(SecureFileLayerTest, MatchesAnInMemoryModelAcrossRegionBoundaries) {
  const std::string name = "model";
  const std::string p = path(name);
  int fd = secureOpen(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  Bytes model;
  uint64_t position = 0;
  std::mt19937_64 rng(20240611);
  // A number below n. For n 0 it gives 0 without a division, which happens while the model is
  // still empty.
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // Offsets where the layout changes: the first indexed block, the second first-level page, the
  // first block behind a second-level page, and the second first-level page under it.
  const uint64_t interesting[] = {0, 30 * kPage, 158 * kPage, 3870 * kPage, (3870 + 128) * kPage};
  // 4170 blocks, about 17 MB: enough to get three first-level groups deep into the second-level
  // region, yet small enough to be read back whole on each reopen.
  const uint64_t maxSize = (3870 + 300) * kPage;
  // Mixes four kinds of offset: inside the file, within two pages of a layout border, exactly at
  // the end, and up to three pages past it. Evenly spread offsets would seldom touch the borders,
  // where the cases differ.
  auto offset = [&]() -> uint64_t {
    switch (pick(4)) {
      case 0: return pick(model.size() + 1);
      case 1: {
        const uint64_t base = interesting[pick(5)];
        return base - std::min<uint64_t>(base, pick(2 * kPage)) + pick(kPage);
      }
      case 2: return model.size();
      default: return std::min<uint64_t>(model.size() + pick(3 * kPage), maxSize - 1);
    }
  };
  // Filling the gap with zeros is the model's form of the rule that bytes between the old end and
  // a later write read as zero.
  auto writeModel = [&](uint64_t at, const Bytes& data) {
    if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  };

  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const uint64_t op = pick(8);
    if (op <= 1) {  // positioned write
      const uint64_t at = std::min<uint64_t>(offset(), maxSize - 1);
      // The length is at least 1 and at most what is left up to maxSize, so the file cannot
      // outgrow the bound that offset relies on.
      const Bytes data = pattern(1 + pick(std::min<uint64_t>(40000, maxSize - at)), step);
      ASSERT_EQ(securePwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(data.size()));
      writeModel(at, data);
    } else if (op == 2) {  // seek and write
      const uint64_t at = std::min<uint64_t>(offset(), maxSize - 1);
      // The distance from the end is negative inside the file and positive past it, so seeking
      // beyond the end is exercised as well; the write that follows then has a gap to fill.
      ASSERT_EQ(secureLseek(fd, static_cast<off_t>(at) - static_cast<off_t>(model.size()), SEEK_END),
                static_cast<off_t>(at));
      const Bytes data = pattern(1 + pick(std::min<uint64_t>(9000, maxSize - at)), step);
      ASSERT_EQ(secureWrite(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      writeModel(at, data);
      position = at + data.size();
      ASSERT_EQ(secureLseek(fd, 0, SEEK_CUR), static_cast<off_t>(position));
    } else if (op <= 4) {  // positioned or sequential read
      const uint64_t at = offset();
      const size_t n = 1 + pick(70000);
      Bytes got(n);
      // A read that starts at or past the end gives 0 bytes, and one that crosses the end gives
      // just what is there.
      const uint64_t expectN = at >= model.size() ? 0 : std::min<uint64_t>(n, model.size() - at);
      if (op == 3) {
        ASSERT_EQ(securePread(fd, got.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(expectN));
      } else {
        ASSERT_EQ(secureLseek(fd, static_cast<off_t>(at), SEEK_SET), static_cast<off_t>(at));
        ASSERT_EQ(secureRead(fd, got.data(), n), static_cast<ssize_t>(expectN));
        position = at + expectN;
        ASSERT_EQ(secureLseek(fd, 0, SEEK_CUR), static_cast<off_t>(position));
      }
      // An offset past the end is pulled back to the model's size, since forming an iterator
      // beyond the end is undefined even when no bytes are compared.
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expectN),
                             model.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, model.size()))));
    } else if (op == 5) {  // truncate, shrinking or growing
      const uint64_t before = static_cast<uint64_t>(secureLseek(fd, 0, SEEK_CUR));
      // One time in three the target is no larger than the file, so that it shrinks now and then.
      // Otherwise the target may be anywhere, also at a border or past the end. The position has
      // to stay where it was, even if it now lies past the end.
      const uint64_t to = pick(3) == 0 ? pick(model.size() + 1) : std::min<uint64_t>(offset(), maxSize);
      ASSERT_EQ(secureFtruncate(fd, static_cast<off_t>(to)), 0);
      model.resize(to, 0);
      ASSERT_EQ(static_cast<uint64_t>(secureLseek(fd, 0, SEEK_CUR)), before);
    } else if (op == 6) {  // the size as the layer knows it
      struct stat st;
      ASSERT_EQ(secureFstat(fd, &st), 0);
      ASSERT_EQ(static_cast<uint64_t>(st.st_size), model.size());
    } else {  // reopen: the whole file verifies and reads back
      ASSERT_EQ(secureClose(fd), 0);
      fd = secureOpen(p.c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << strerror(errno);
      // One byte more than the file should hold: the read then stops because the file ends there
      // and not because the buffer is full.
      Bytes all(model.size() + 1);
      ASSERT_EQ(secureRead(fd, all.data(), all.size()), static_cast<ssize_t>(model.size()));
      all.resize(model.size());
      ASSERT_TRUE(all == model);
      ASSERT_EQ(secureLseek(fd, 0, SEEK_SET), 0);
    }
  }
  ASSERT_EQ(secureClose(fd), 0);
  expectDecodes(p, name, model);
}

// A shrink has to cut real pages and also clear the entries that pointed at them. A stale entry
// would break the rule that slots past the last block are zero, which the decoder enforces.
TEST_F(SecureFileLayerTest, TruncationCutsTheRealFileAndClearsIndexSlots) {
  const std::string p = path("cut");
  make(p, pattern(130000, 7));  // 32 blocks: two in the first first-level group
  int fd = secureOpen(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(secureLseek(fd, 77, SEEK_SET), 77);
  ASSERT_EQ(secureFtruncate(fd, 5000), 0);
  EXPECT_EQ(secureLseek(fd, 0, SEEK_CUR), 77);
  EXPECT_EQ(std::filesystem::file_size(p), 3 * kPage);
  // Two blocks are left, both direct, so no first-level page exists any more and the header's 30
  // first-level HMACs, 960 bytes from 1088, must all be zero.
  const Bytes raw = readRaw(p);
  EXPECT_TRUE(ref::allZero(raw.data() + 1088, 960));

  // Growing reads back zeros from the old end; the position stays.
  ASSERT_EQ(secureFtruncate(fd, 100), 0);
  ASSERT_EQ(secureFtruncate(fd, 9000), 0);
  EXPECT_EQ(secureLseek(fd, 0, SEEK_CUR), 77);
  Bytes back(9000);
  ASSERT_EQ(securePread(fd, back.data(), back.size(), 0), 9000);
  Bytes expected = pattern(130000, 7);
  expected.resize(100);
  expected.resize(9000, 0);
  EXPECT_TRUE(back == expected);

  ASSERT_EQ(secureFtruncate(fd, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(p), kPage);
  ASSERT_EQ(secureClose(fd), 0);
  expectDecodes(p, "cut", {});

  // A shrink inside the second-level region still opens.
  Bytes big = pattern((3870 + 200) * kPage, 8);
  make(p, big);
  fd = secureOpen(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Goes from 4070 to 3921 blocks. The second first-level page under the second-level page
  // disappears, so its slot there must be cleared, and the header's HMAC of the second-level page
  // has to follow.
  ASSERT_EQ(secureFtruncate(fd, (3870 + 50) * kPage + 9), 0);
  ASSERT_EQ(secureClose(fd), 0);
  big.resize((3870 + 50) * kPage + 9);
  expectDecodes(p, "cut", big);
}

// One large file with every kind of page, shared by the tamper tests.
class SecureFileTamperTest : public SecureFileLayerTest {};

TEST_F(SecureFileTamperTest, AnyFlippedByteOrChangedLengthIsRefusedWithEIO) {
  const std::string name = "tamper";
  const std::string p = path(name);
  const Bytes data = pattern((3870 + 130) * kPage - 5, 99);
  make(p, data);
  const Bytes original = readRaw(p);
  const uint64_t lastPage = original.size() / kPage - 1;
  struct Spot {
    const char* what;
    uint64_t offset;
  };
  // Each part of the format is hit at least once, at a byte inside it. Slot 10 of the second-level
  // table belongs to no page in a file of 4000 blocks, but the header's HMAC covers it all the
  // same.
  const Spot spots[] = {
      {"header hmac", 5},
      {"magic", 32 + 3},
      {"size iv", 64 + 2},
      {"size field", 80 + 15},
      {"name binding", 100},
      {"block entry iv", 128 + 4},
      {"block entry tag", 128 + 16 + 4},
      {"first-level hmac table", 1088 + 40},
      {"second-level hmac table", 2048 + 1},
      {"unused header bytes", 2048 + 32 * 10},
      {"direct data page", 1 * kPage + 17},
      {"last direct data page", 30 * kPage + 4095},
      {"first-level index page", 31 * kPage + 9},
      {"first-level data page", 32 * kPage},
      {"last first-level data page", 3900 * kPage + 100},
      {"second-level index page", 3901 * kPage + 64},
      {"first-level page below it", 3902 * kPage + 3000},
      {"data page below it", 3903 * kPage + 1},
      {"last page", lastPage * kPage + 4000},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.what);
    Bytes bad = original;
    bad[s.offset] ^= 0x01;
    writeRaw(p, bad);
    errno = 0;
    // The refusal comes from the open, even when the changed byte is in a data page that no one
    // has asked to read, so an open has to verify the data pages as well.
    EXPECT_EQ(secureOpen(p.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(ref::decode(bad, name).error, "");
  }
  // Lengths: a page cut off, a page added, a partial page.
  for (int64_t delta : {int64_t{-4096}, int64_t{4096}, int64_t{100}}) {
    SCOPED_TRACE(delta);
    Bytes bad = original;
    // The arithmetic is signed because one of the changes is negative. Added bytes are zero, so
    // the longer files end in a zero page or a part of one.
    bad.resize(static_cast<size_t>(static_cast<int64_t>(bad.size()) + delta), 0);
    writeRaw(p, bad);
    EXPECT_EQ(secureOpen(p.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
  }
  // With the original bytes back the file opens, which shows that the refusals came from the
  // changes and not from the way the test rewrites the file.
  writeRaw(p, original);
  EXPECT_TRUE(contentsOf(p) == data);
}

// Whole blocks are decrypted in the caller's buffer: a data page changed under an open
// descriptor fails the read with EIO, leaves none of that page's bytes in the buffer, and the
// position after the blocks that were read.
TEST_F(SecureFileTamperTest, ADataPageChangedUnderAnOpenDescriptorFailsItsRead) {
  const std::string p = path("changed");
  const Bytes data = pattern(200 * kPage, 5);
  make(p, data);
  struct Case {
    const char* what;
    uint64_t block;   // the block whose data page changes
    uint64_t from;    // where the read starts
    uint64_t length;
  };
  const Case cases[] = {
      {"direct block inside a run", 7, 2 * kPage, 10 * kPage},
      {"first-level block inside a run", 100, 90 * kPage, 20 * kPage},
      {"first-level block read in part", 150, 150 * kPage + 10, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes original = readRaw(p);
    Bytes bad = original;
    // The place of the data page, by the same rule as the reference decoder: block 7 is on page 8,
    // block 100 on page 102 and block 150 on page 152.
    const uint64_t page = c.block < 30 ? c.block + 1 : c.block + (c.block - 30) / 128 + 2;
    bad[page * kPage + 123] ^= 0x40;
    // Opened while the file is still whole, because the open verifies each page and would refuse
    // the changed one. The change then meets the check that a read makes.
    const int fd = secureOpen(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    writeRaw(p, bad);
    ASSERT_EQ(secureLseek(fd, static_cast<off_t>(c.from), SEEK_SET), static_cast<off_t>(c.from));
    Bytes buf(c.length, 0xEE);
    errno = 0;
    EXPECT_EQ(secureRead(fd, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    // The position ends at the start of the failing block, or stays at the start of the read if
    // that was inside the block. Case one starts at block 2 and stops at block 7, so 5 blocks are
    // good; in case three none is.
    const uint64_t reached = std::max(c.from, c.block * kPage);
    EXPECT_EQ(static_cast<uint64_t>(secureLseek(fd, 0, SEEK_CUR)), reached);
    const std::size_t good = static_cast<std::size_t>(reached - c.from);
    // The blocks before the bad one are in the buffer although the call returned -1, and the
    // position tells the caller how far they go.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(good),
                           data.begin() + static_cast<std::ptrdiff_t>(c.from)));
    // The partial read of 100 bytes has no whole page in the buffer to compare, so the check
    // applies to the two long runs.
    if (good + kPage <= buf.size()) {
      EXPECT_FALSE(std::equal(buf.begin() + static_cast<std::ptrdiff_t>(good),
                              buf.begin() + static_cast<std::ptrdiff_t>(good + kPage),
                              data.begin() + static_cast<std::ptrdiff_t>(reached)))
          << "the changed page's plaintext was handed out";
    }
    EXPECT_EQ(secureClose(fd), 0);
    writeRaw(p, original);
  }
}

// The binding is to the base name alone: changing the name without the layer makes the file
// unreadable until the old name is back, while moving it to another folder under the same name
// changes nothing.
TEST_F(SecureFileLayerTest, RenameRebindsAndPlainRenameBreaksTheBinding) {
  const Bytes data = pattern(5000, 3);
  const std::string a = path("a"), b = path("b"), c = path("c");
  make(a, data);
  ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(secureOpen(b.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(::rename(b.c_str(), a.c_str()), 0);

  ASSERT_EQ(secureRename(a.c_str(), c.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_TRUE(contentsOf(c) == data);
  expectDecodes(c, "c", data);

  // Another folder under the same base name keeps the binding; an existing destination is
  // replaced.
  std::filesystem::create_directories(dir_ / "sub");
  const std::string moved = (dir_ / "sub" / "c").string();
  ASSERT_EQ(::rename(c.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(contentsOf(moved) == data);
  make(a, pattern(10, 4));
  ASSERT_EQ(secureRename(moved.c_str(), a.c_str()), 0);
  EXPECT_TRUE(contentsOf(a) == data);

  EXPECT_EQ(secureRename(path("missing").c_str(), b.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A process that dies at any step of a rename leaves a file that opens, with its contents,
// under its old name (before the header is rebound) or its new one (after), with or without a
// destination to replace.
TEST_F(SecureFileLayerTest, ACrashAtAnyStepOfARenameLeavesTheFileUnderItsOldOrNewName) {
  const Bytes data = pattern(9000, 7);
  const std::string a = path("a"), b = path("b");
  struct Case {
    const char* point;
    bool underNewName;
  };
  // The points are in the order the rename reaches them. The header is bound to the new name
  // between the second and the third, so that is where the readable name changes over.
  const Case cases[] = {{kSecureRenameLinkPoint, false},
                        {kSecureRenameBindPoint, false},
                        {kSecureRenameUnlinkPoint, true},
                        {kSecureRenameSyncFolderPoint, true}};
  for (bool destinationExists : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.point) + (destinationExists ? ", replacing" : ""));
      make(a, data);
      if (destinationExists) make(b, pattern(20, 1));
      // The outcome is checked so that a rename which finished, or failed before the point, does
      // not count as a passed case.
      ASSERT_EQ(testing_support::crashAt(c.point, [&] { secureRename(a.c_str(), b.c_str()); }),
                testing_support::CrashProbeOutcome::CrashedAtPoint);
      // Opening checks the binding, so this proves both the name and the contents. With a
      // destination in place, the 20 bytes it held must not be what is found. After a crash both
      // names may exist, so both are removed before the next case.
      EXPECT_TRUE(contentsOf(c.underNewName ? b : a) == data);
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  }
}

// A close flushes what the descriptor wrote and reports a flush that fails (still releasing
// the descriptor); a descriptor that wrote nothing has nothing to flush.
TEST_F(SecureFileLayerTest, CloseReportsAFailedFlushOfWhatWasWritten) {
  const std::string p = path("f");
  make(p, pattern(100, 2));
  // Set up after the file is made, because the close in make has written data to flush and would
  // fail too.
  testing_support::FailingPoint failing(kSecureCloseSyncPoint);
  int fd = secureOpen(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The sync point is still set to fail, so a result of 0 shows that a descriptor which wrote
  // nothing does not reach it.
  EXPECT_EQ(secureClose(fd), 0);

  fd = secureOpen(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(securePwrite(fd, "x", 1, 0), 1);
  EXPECT_EQ(secureClose(fd), -1);
  EXPECT_EQ(errno, EIO);
  uint8_t byte;
  EXPECT_EQ(secureRead(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF) << "released all the same";
}

// A data page that fails its tag check on a read (changed after the open verified it) hands
// out none of the bytes it decrypted to, even when it decrypts straight into the caller's
// buffer.
TEST_F(SecureFileLayerTest, PlaintextThatFailsItsTagCheckNeverReachesTheCaller) {
  const std::string p = path("f");
  // The blocks hold one repeated letter, so a leak can be found by looking for that letter,
  // without knowing which bytes of the page would have come through.
  make(p, Bytes(3 * 4096, 'A'));
  const int fd = secureOpen(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // One byte of the data page of block 1 (page 2): everything else of it still decrypts.
  const int raw = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(raw, 0);
  uint8_t flipped;
  // Reads and changes the byte through an ordinary descriptor, past the layer. GCM encrypts like a
  // stream cipher, so one changed byte spoils one byte of plaintext, and the other 4095 would come
  // out as the letter A if the buffer kept them.
  ASSERT_EQ(::pread(raw, &flipped, 1, 2 * 4096 + 100), 1);
  flipped ^= 0x01;
  ASSERT_EQ(::pwrite(raw, &flipped, 1, 2 * 4096 + 100), 1);
  ::close(raw);

  // Filled with another value, so that each A found in the buffer must have been put there by the
  // read.
  Bytes out(3 * 4096, 0xEE);
  EXPECT_EQ(secureRead(fd, out.data(), out.size()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(std::count(out.begin() + 4096, out.begin() + 2 * 4096, 'A'), 0);
  secureClose(fd);
}

// The first spelling has the accented letter as one character, the second as a plain e followed by
// a combining accent. The layer binds the second form for both but must open the path exactly as
// it was given, or it would overwrite the neighbouring file.
TEST_F(SecureFileLayerTest, BindsTheDecomposedNameButOpensTheCallersPath) {
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  // Another file whose name is the decomposed spelling of the caller's.
  writeRaw(path(nfd), {'o', 't', 'h', 'e', 'r'});
  const Bytes data = pattern(100, 5);
  make(path(nfc), data);
  EXPECT_TRUE(contentsOf(path(nfc)) == data);
  EXPECT_TRUE(readRaw(path(nfd)) == Bytes({'o', 't', 'h', 'e', 'r'}));
  // The path uses one spelling and the bound name the other; the decoder hashes the bytes it is
  // given, so it accepts just the decomposed form.
  expectDecodes(path(nfc), nfd, data);

  // Both spellings bind alike, so a rename between them keeps the file readable.
  std::filesystem::remove(path(nfd));
  ASSERT_EQ(::rename(path(nfc).c_str(), path(nfd).c_str()), 0);
  EXPECT_TRUE(contentsOf(path(nfd)) == data);
}

// The header is at the start of the real file and must be rewritten after each write, so appending
// cannot be left to the system's append mode, which would put the header at the end. The layer has
// to keep track of the end itself.
TEST_F(SecureFileLayerTest, AppendKeepsHeaderAtTheStartAndIgnoresSeeks) {
  const std::string p = path("log");
  make(p, Bytes{'a', 'b', 'c'});
  const int fd = secureOpen(p.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(secureLseek(fd, 0, SEEK_CUR), 3);
  EXPECT_EQ(secureLseek(fd, 0, SEEK_SET), 3);  // seeks change nothing on an append descriptor
  ASSERT_EQ(secureWrite(fd, "def", 3), 3);
  // The offset 0 is ignored and the two bytes land at 6, yet the position stays at 6. This was the
  // last write, so nothing follows that would go over them.
  ASSERT_EQ(securePwrite(fd, "gh", 2, 0), 2);  // at the current position, which it keeps
  EXPECT_EQ(secureLseek(fd, 0, SEEK_CUR), 6);
  ASSERT_EQ(secureClose(fd), 0);
  EXPECT_EQ(std::filesystem::file_size(p), 2 * kPage);
  const Bytes expected = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_TRUE(contentsOf(p) == expected);
  expectDecodes(p, "log", expected);
}

// Each refusal is pinned to its errno because callers turn these into their own errors. Three
// descriptors with different access modes are open on one file of 100 bytes, so the mode checks
// can be told apart from the others.
TEST_F(SecureFileLayerTest, ReportsTheErrnoOfEachRefusal) {
  const std::string p = path("e");
  make(p, pattern(100, 1));
  const int rd = secureOpen(p.c_str(), O_RDONLY);
  const int wr = secureOpen(p.c_str(), O_WRONLY);
  const int rw = secureOpen(p.c_str(), O_RDWR);
  ASSERT_GE(rd, 0);
  ASSERT_GE(wr, 0);
  ASSERT_GE(rw, 0);
  std::filesystem::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  char buf[16];
  struct stat st;
  const int unknown = 9999;
  struct Case {
    const char* what;
    std::function<long()> call;
    int expected;
  };
  // The limit is tested one past its edge: a one-byte write at the limit would end beyond it and
  // gives EFBIG, and a seek to limit + 1 gives EINVAL. Seeking -101 from the end of 100 bytes
  // would give -1.
  const Case cases[] = {
      {"read unknown", [&] { return secureRead(unknown, buf, 1); }, EBADF},
      {"write unknown", [&] { return secureWrite(unknown, buf, 1); }, EBADF},
      {"pread unknown", [&] { return securePread(unknown, buf, 1, 0); }, EBADF},
      {"pwrite unknown", [&] { return securePwrite(unknown, buf, 1, 0); }, EBADF},
      {"lseek unknown", [&] { return secureLseek(unknown, 0, SEEK_SET); }, EBADF},
      {"fstat unknown", [&] { return secureFstat(unknown, &st); }, EBADF},
      {"ftruncate unknown", [&] { return secureFtruncate(unknown, 0); }, EBADF},
      {"close unknown", [&] { return secureClose(unknown); }, EBADF},
      {"write read-only", [&] { return secureWrite(rd, buf, 1); }, EBADF},
      {"pwrite read-only", [&] { return securePwrite(rd, buf, 1, 0); }, EBADF},
      {"ftruncate read-only", [&] { return secureFtruncate(rd, 0); }, EBADF},
      {"read write-only", [&] { return secureRead(wr, buf, 1); }, EBADF},
      {"pread write-only", [&] { return securePread(wr, buf, 1, 0); }, EBADF},
      {"pwrite past the limit", [&] { return securePwrite(rw, buf, 1, static_cast<off_t>(kLimit)); }, EFBIG},
      {"truncate past the limit", [&] { return secureFtruncate(rw, static_cast<off_t>(kLimit + 1)); }, EFBIG},
      {"truncate negative", [&] { return secureFtruncate(rw, -1); }, EINVAL},
      {"seek to -1", [&] { return secureLseek(rw, -1, SEEK_SET); }, EINVAL},
      {"seek past the limit", [&] { return secureLseek(rw, static_cast<off_t>(kLimit + 1), SEEK_SET); }, EINVAL},
      {"seek before the start", [&] { return secureLseek(rw, -101, SEEK_END); }, EINVAL},
      {"seek with unknown whence", [&] { return secureLseek(rw, 0, 42); }, EINVAL},
      {"pread past the limit", [&] { return securePread(rw, buf, 1, static_cast<off_t>(kLimit + 1)); }, EINVAL},
      {"open missing", [&] { return secureOpen(path("none").c_str(), O_RDONLY); }, ENOENT},
      {"open folder", [&] { return secureOpen(path("folder").c_str(), O_RDONLY); }, EISDIR},
      {"open fifo", [&] { return secureOpen(path("fifo").c_str(), O_RDONLY); }, EINVAL},
      {"stat missing", [&] { return secureStat(path("none").c_str(), &st); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so a call that returns -1 without setting errno cannot pass on the value left
    // by the case before.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.expected);
  }
  // Boundaries that are allowed.
  EXPECT_EQ(secureLseek(rw, static_cast<off_t>(kLimit), SEEK_SET), static_cast<off_t>(kLimit));
  // The limit itself is a valid offset to read from and simply lies past the end, so the result is
  // 0 bytes and no error.
  EXPECT_EQ(securePread(rw, buf, 1, static_cast<off_t>(kLimit)), 0);
  EXPECT_EQ(securePwrite(rw, buf, 0, 100), 0);

  // Locked keys: everything that needs a key says EACCES; seek and close still work.
  lock();
  // The descriptor was opened before the lock, so the refusals show that the key is asked for on
  // each call and not kept from the open.
  const Case locked[] = {
      {"open", [&] { return secureOpen(p.c_str(), O_RDONLY); }, EACCES},
      {"open create", [&] { return secureOpen(path("n").c_str(), O_RDWR | O_CREAT, 0600); }, EACCES},
      {"read", [&] { return secureRead(rw, buf, 1); }, EACCES},
      {"write", [&] { return secureWrite(rw, buf, 1); }, EACCES},
      {"pread", [&] { return securePread(rw, buf, 1, 0); }, EACCES},
      {"pwrite", [&] { return securePwrite(rw, buf, 1, 0); }, EACCES},
      {"fstat", [&] { return secureFstat(rw, &st); }, EACCES},
      {"stat", [&] { return secureStat(p.c_str(), &st); }, EACCES},
      {"ftruncate", [&] { return secureFtruncate(rw, 0); }, EACCES},
      {"rename", [&] { return secureRename(p.c_str(), path("x").c_str()); }, EACCES},
  };
  for (const Case& c : locked) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.expected);
  }
  // The refused open with O_CREAT must not leave an empty file behind, so the key has to be
  // checked before the file is made or the file removed afterwards.
  EXPECT_FALSE(std::filesystem::exists(path("n")));
  EXPECT_EQ(secureLseek(rw, 5, SEEK_SET), 5);
  EXPECT_EQ(secureClose(rd), 0);
  EXPECT_EQ(secureClose(wr), 0);
  unlock();
  // The descriptor works again after the unlock without being reopened, and the 4 bytes show that
  // the refused truncation to 0 did not cut the file.
  EXPECT_EQ(securePread(rw, buf, 4, 0), 4);
  EXPECT_EQ(secureClose(rw), 0);
  EXPECT_EQ(secureClose(rw), -1);
  EXPECT_EQ(errno, EBADF);
}

// The library's own key source: the three keys are derivations of the key master's app key
// under the configured labels, and a locked key master refuses every call that needs them.
TEST_F(SecureFileLayerTest, TheKeysAreTheKeyMastersAppKeyDerivations) {
  zpSecureFileSetKeySource(nullptr);
  const std::shared_ptr<ZPKeymaster> keymaster = ZPKeymaster::sharedInstance();
  // The key master is one object for the whole process, so its state is set here and not assumed.
  keymaster->lock();
  const std::string p = path("keymaster");
  EXPECT_EQ(secureOpen(p.c_str(), O_RDWR | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EACCES);

  uint8_t sk[32];
  // The second key only has to be there for the unlock. The decoder derives the file keys from the
  // app key alone, so its value has no effect on the file.
  std::memset(sk, 0x5C, sizeof(sk));
  keymaster->unlockWithAKSK(testsupport::kTestAppKey, sk);
  ASSERT_FALSE(keymaster->isLocked());
  const Bytes data = pattern(200000, 21);
  make(p, data);
  expectDecodes(p, "keymaster", data);  // the reference decoder derives from the same app key

  const int fd = secureOpen(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Locking under an open descriptor must stop reads at once, while the seek, which needs no key,
  // goes on working. After the unlock the read starts at position 3, as the seek left it.
  keymaster->lock();
  uint8_t buf[8];
  EXPECT_EQ(secureRead(fd, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(secureLseek(fd, 3, SEEK_SET), 3);
  keymaster->unlockWithAKSK(testsupport::kTestAppKey, sk);
  EXPECT_EQ(secureRead(fd, buf, sizeof(buf)), static_cast<ssize_t>(sizeof(buf)));
  EXPECT_TRUE(std::equal(buf, buf + sizeof(buf), data.begin() + 3));
  keymaster->lock();
  EXPECT_EQ(secureClose(fd), 0);
}

// A write that fails part-way (here: the process's file-size limit) commits the blocks it wrote
// with a matching header, undoes the block it was writing, and leaves a file that opens.
class SecureFileFailingWriteTest : public SecureFileLayerTest {
 protected:
  void SetUp() override {
    SecureFileLayerTest::SetUp();
    // Ignored so that crossing the limit gives the layer a failed or short write to deal with,
    // where the default action would end the test process.
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
  }
  // The limit is restored before the base class cleans up, and also covers a test that stopped on
  // an assertion while the limit was low.
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldSignal_);
    SecureFileLayerTest::TearDown();
  }
  void limitFileSize(uint64_t bytes) {
    struct rlimit l = saved_;
    l.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  void restoreLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

  struct rlimit saved_ {};
  sighandler_t oldSignal_ = SIG_DFL;
};

TEST_F(SecureFileFailingWriteTest, LeavesAConsistentFileAtEveryKindOfFailedPage) {
  struct Case {
    const char* what;
    uint64_t blocks;      // file size before, in whole blocks
    uint64_t limitPages;  // the real file may grow to this many pages ...
    uint64_t extra;       // ... plus these bytes
  };
  // The limits are chosen by page. A file of 158 blocks fills pages 0 to 159, so 161 pages let the
  // new index page 160 through and stop its first data page, while 163 let two data pages through.
  // A file of 3870 blocks ends on page 3900, and 3906 pages admit both new index pages and three
  // data pages.
  const Case cases[] = {
      {"direct data page, mid-page", 10, 14, 100},
      {"new first-level page written, its data page not", 158, 161, 0},
      {"new first-level page cut short", 158, 160, 2000},
      {"data page behind a new second-level page", 3870, 3903, 0},
      {"second-level page cut short", 3870, 3901, 512},
      // Data pages of one index page go out in one write; those that reached the file whole
      // are kept, behind an index page rewritten to match.
      {"new first-level page kept with two data pages", 158, 163, 0},
      {"new second-level page kept with three data pages", 3870, 3906, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name differs for each case and is also what the header is bound to, so the decoder needs
    // it at the end.
    const std::string name = "fail-" + std::to_string(c.blocks) + "-" + std::to_string(c.limitPages);
    const std::string p = path(name);
    Bytes model = pattern(c.blocks * kPage, static_cast<uint32_t>(c.blocks));
    make(p, model);
    const int fd = secureOpen(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Overwrite the last existing block and run on into new ones.
    const uint64_t start = c.blocks * kPage - 1000;
    ASSERT_EQ(secureLseek(fd, static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
    const Bytes more = pattern(40 * kPage, 77);
    limitFileSize(c.limitPages * kPage + c.extra);
    errno = 0;
    // The result is -1 and not a short count, even though some blocks were kept; the position and
    // the size are how the caller learns what was written.
    EXPECT_EQ(secureWrite(fd, more.data(), more.size()), -1);
    EXPECT_EQ(errno, EFBIG);
    // Lifted before the checks, since the next case has to create a file larger than this limit.
    restoreLimit();

    struct stat st;
    ASSERT_EQ(secureFstat(fd, &st), 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size may not fall below the old one, as the existing blocks stay, and it has to stay
    // short of the full request, as the limit was hit. The exact value is left open, but the
    // position must agree with it.
    EXPECT_GE(size, model.size());
    EXPECT_LT(size, start + more.size());
    EXPECT_EQ(static_cast<uint64_t>(secureLseek(fd, 0, SEEK_CUR)), size);
    model.resize(size);
    // The kept bytes must be the first size - start bytes of the request, with no hole and no part
    // of the block that failed.
    std::copy(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(size - start),
              model.begin() + static_cast<std::ptrdiff_t>(start));
    ASSERT_EQ(secureClose(fd), 0);
    expectDecodes(p, name, model);
    EXPECT_TRUE(contentsOf(p) == model);
  }
}

// A call that has begun must finish on the real file it started with, and one that begins after
// the close must get EBADF. If the close freed the real descriptor too early, a running call could
// fail half-way or touch whatever file took over the number.
TEST_F(SecureFileLayerTest, CloseOnAnotherThreadNeverPullsTheDescriptorFromUnderACall) {
  const Bytes data = pattern(64 * 1024, 11);
  for (int round = 0; round < 20; ++round) {
    const std::string p = path("shared");
    make(p, data);
    const int fd = secureOpen(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<int> calls{0};
    std::atomic<bool> failed{false};
    std::thread user([&] {
      Bytes buf(data.size());
      for (int i = 0;; ++i) {
        // Writes come first and alternate with reads. They put back the same bytes that are
        // already there, so the expected contents are the same whichever call is the last to
        // finish.
        const bool reading = i % 2 == 1;
        const ssize_t r = reading ? securePread(fd, buf.data(), buf.size(), 0)
                                  : securePwrite(fd, data.data(), data.size(), 0);
        ++calls;
        if (r == -1) {
          // EBADF is the single error allowed, and it also ends the thread; the loop has no other
          // way out, so the join relies on the close being noticed.
          if (errno != EBADF) failed = true;
          return;
        }
        // A short count or a read that differs from the data would mean that the close cut into a
        // running call.
        if (r != static_cast<ssize_t>(data.size()) || (reading && buf != data)) failed = true;
      }
    });
    while (calls < 2 + round % 3) std::this_thread::yield();
    // The wait before this lets 2, 3 or 4 calls finish depending on the round, so over the rounds
    // the close meets both reads and writes in progress.
    EXPECT_EQ(secureClose(fd), 0);
    user.join();
    // Looked at after the join, when the thread can no longer change it.
    EXPECT_FALSE(failed);
    EXPECT_TRUE(contentsOf(p) == data);
  }
}

}  // namespace
}  // namespace zephra
