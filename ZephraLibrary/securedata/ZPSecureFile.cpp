// The secure-file layer over the "FPENC1" page-file format (see ZPSecureFileFormat.h for the
// geometry). Every call fetches the keys it uses anew and wipes them before it returns; every
// page buffer that held plaintext or keys is wiped before it is released.
//
// For speed, a write sets the entries of all the blocks it covers behind one index page before
// it signs and writes that page once, and writes those blocks' data pages in one system call;
// a read decrypts whole blocks where the caller's buffer received them.
//
// Three details differ from a naive reading of the format and are deliberate:
// - The name binding uses the canonical decomposition (NFD) of the base name, but every system
//   call is made on the caller's own path: on Linux another spelling of a name can be another
//   file.
// - The real descriptor is always opened read-write and never with O_APPEND (the flag stays in
//   the record), so page writes land at the offsets the layer asks for.
// - A rename gives the file its new name as a second link and flushes it before the header is
//   rebound, and removes the old name last, so a crash never leaves a file bound to neither.
//   A close flushes what its descriptor wrote.
#include "securedata/ZPSecureFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "platform/foundation/Data.h"
#include "platform/foundation/FaultPoint.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Unicode.h"
#include "securedata/ZPSecureFileCryptoProvider.h"
#include "securedata/ZPSecureFileFormat.h"

namespace zephra {

using namespace securefile;

namespace {

const ZPSecureFileCryptoProvider* provider() {
  static const ZPSecureFileCryptoProvider* const p = zpSecureFileCryptoProvider();
  return p;
}

// ---------------------------------------------------------------------------------------------
// Keys and buffers

struct SecureFileKeys {
  uint8_t hmac[32];
  uint8_t gcm[32];
  uint8_t cbc[32];
};

// The keys of one call, fetched when it starts and wiped (with the provider's per-thread cipher
// state) on every path. A call fetches the keys it uses: reads need only the GCM key, and a
// call that needs none still fetches that one, so a locked key master refuses it alike.
enum class KeyUse { Read, All };

class CallKeys {
 public:
  explicit CallKeys(KeyUse use = KeyUse::All) {
    ok_ = provider()->gcmKey(keys_.gcm, 32) == 0;
    if (ok_ && use == KeyUse::All)
      ok_ = provider()->hmacKey(keys_.hmac, 32) == 0 && provider()->cbcKey(keys_.cbc, 32) == 0;
  }
  ~CallKeys() {
    const int saved = errno;
    platform::secureWipe(&keys_, sizeof(keys_));
    zpSecureFileCryptoEndCall();
    errno = saved;
  }
  CallKeys(const CallKeys&) = delete;
  CallKeys& operator=(const CallKeys&) = delete;
  bool ok() const { return ok_; }
  const SecureFileKeys& keys() const { return keys_; }

 private:
  SecureFileKeys keys_{};
  bool ok_ = false;
};

// One or more pages on the heap. Those that hold plaintext are wiped before release; index
// pages and ciphertext are on disk as they are and need no wiping.
class PageBuffer {
 public:
  enum Contents { Plaintext, Public };
  explicit PageBuffer(std::size_t pages = 1, Contents contents = Plaintext)
      : size_(pages * kPageSize), wipe_(contents == Plaintext), bytes_(new (std::nothrow) uint8_t[size_]) {}
  ~PageBuffer() {
    if (bytes_ && wipe_) platform::secureWipe(bytes_.get(), size_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  bool ok() const { return bytes_ != nullptr; }
  uint8_t* get() { return bytes_.get(); }
  const uint8_t* get() const { return bytes_.get(); }
  void clear() { std::memset(bytes_.get(), 0, size_); }

 private:
  std::size_t size_;
  bool wipe_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// ---------------------------------------------------------------------------------------------
// Page I/O

// Reads up to n bytes at off; the count read (short only at the end of the file), or -1.
ssize_t preadFull(int fd, uint8_t* buffer, std::size_t n, uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buffer + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Reads `count` consecutive whole pages; anything short of that is EIO.
int readPages(int fd, uint64_t first, std::size_t count, uint8_t* buffer) {
  const std::size_t n = count * kPageSize;
  if (preadFull(fd, buffer, n, first * kPageSize) != static_cast<ssize_t>(n)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int readPage(int fd, uint64_t page, uint8_t* buffer) { return readPages(fd, page, 1, buffer); }

// Writes `count` consecutive whole pages with as few system calls as the system allows; the
// system's errno on failure (EIO when the system writes nothing and reports no error), with
// `written` the number of leading pages that reached the file whole.
int writePages(int fd, uint64_t first, std::size_t count, const uint8_t* buffer, std::size_t* written) {
  const std::size_t n = count * kPageSize;
  std::size_t done = 0;
  int result = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd, buffer + done, n - done, static_cast<off_t>(first * kPageSize + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      result = -1;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  *written = done / kPageSize;
  return result;
}

int writePage(int fd, uint64_t page, const uint8_t* buffer) {
  std::size_t written = 0;
  return writePages(fd, page, 1, buffer, &written);
}

// ---------------------------------------------------------------------------------------------
// Records and the registry

struct SecureFileRecord {
  int32_t fd = -1;
  int32_t flags = 0;
  uint64_t position = 0;
  uint64_t size = 0;
  std::shared_ptr<SecureFileRecord> next;
  std::shared_ptr<SecureFileRecord>* backLink = nullptr;

  // Serialises the calls on this descriptor, close included, so that a close never pulls the
  // real descriptor from under a call that is using it.
  std::mutex callLock;
  bool closed = false;
  // Whether this descriptor changed the file since it was last flushed, and, for a file that
  // its open set up, the path whose folder entry the close must flush too.
  bool written = false;
  std::string setUpPath;
};

pthread_rwlock_t gRegistryLock = PTHREAD_RWLOCK_INITIALIZER;

// Never destroyed, so that a call running on another thread at exit still finds a list.
std::shared_ptr<SecureFileRecord>& registryHead() {
  static auto* head = new std::shared_ptr<SecureFileRecord>();
  return *head;
}

class RegistryLock {
 public:
  explicit RegistryLock(bool write) {
    if (write)
      pthread_rwlock_wrlock(&gRegistryLock);
    else
      pthread_rwlock_rdlock(&gRegistryLock);
  }
  ~RegistryLock() { pthread_rwlock_unlock(&gRegistryLock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

void secureFileRecordAdd(const std::shared_ptr<SecureFileRecord>& record) {
  RegistryLock lock(true);
  std::shared_ptr<SecureFileRecord>& head = registryHead();
  record->next = head;
  if (record->next) record->next->backLink = &record->next;
  head = record;
  record->backLink = &head;
}

std::shared_ptr<SecureFileRecord> secureFileRecordFind(int fd) {
  RegistryLock lock(false);
  for (SecureFileRecord* r = registryHead().get(); r != nullptr; r = r->next.get()) {
    if (r->fd == fd) return *r->backLink;
  }
  return nullptr;
}

void secureFileRecordRemove(const std::shared_ptr<SecureFileRecord>& record) {
  RegistryLock lock(true);
  std::shared_ptr<SecureFileRecord>* link = record->backLink;
  if (link == nullptr) return;
  *link = std::move(record->next);
  if (*link) (*link)->backLink = link;
  record->backLink = nullptr;
}

// A record found and locked for the length of one call.
struct HeldRecord {
  std::shared_ptr<SecureFileRecord> record;
  std::unique_lock<std::mutex> lock;
  SecureFileRecord* operator->() const { return record.get(); }
};

std::optional<HeldRecord> holdRecord(int fd) {
  std::shared_ptr<SecureFileRecord> record = secureFileRecordFind(fd);
  if (!record) {
    errno = EBADF;
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(record->callLock);
  if (record->closed) {
    errno = EBADF;
    return std::nullopt;
  }
  return HeldRecord{std::move(record), std::move(lock)};
}

bool mayRead(const SecureFileRecord& r) { return (r.flags & O_ACCMODE) != O_WRONLY; }
bool mayWrite(const SecureFileRecord& r) { return (r.flags & O_ACCMODE) != O_RDONLY; }

// ---------------------------------------------------------------------------------------------
// Header

// The base name a file is bound to: the last component of the path, decomposed (NFD). A name
// that is not UTF-8 has no decomposition and is bound as it stands.
std::string bindingNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::optional<std::string> nfd = platform::decomposedStringWithCanonicalMapping(base);
  return nfd ? *nfd : std::string(base);
}

void computeNameBinding(const SecureFileKeys& keys, const std::string& name, uint8_t* out) {
  provider()->generateHMAC(out, 32, keys.hmac, 32, reinterpret_cast<const uint8_t*>(name.data()),
                           static_cast<int32_t>(name.size()));
}

// Seals the logical size into the header, signs it and writes it to page 0.
int writeHeaderPage(int fd, const SecureFileKeys& keys, uint8_t* header, uint64_t size) {
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llu", static_cast<unsigned long long>(size));
  provider()->generateRandomNum(header + kSizeIvOffset, kSizeIvSize);
  provider()->CBCEncrypt(reinterpret_cast<const uint8_t*>(digits), 16, keys.cbc, 32,
                         header + kSizeIvOffset, kSizeIvSize, header + kSizeFieldOffset);
  platform::secureWipe(digits, sizeof(digits));
  provider()->generateHMAC(header + kHeaderHmacOffset, 32, keys.hmac, 32, header + kMagicOffset,
                           static_cast<int32_t>(kPageSize - kMagicOffset));
  return writePage(fd, 0, header);
}

int verifyHeaderPage(const SecureFileKeys& keys, const uint8_t* header, const std::string& name,
                     uint64_t* size) {
  uint8_t mac[32];
  if (std::memcmp(header + kMagicOffset, kMagic.data(), kMagicSize) != 0) return -1;
  provider()->generateHMAC(mac, 32, keys.hmac, 32, header + kMagicOffset,
                           static_cast<int32_t>(kPageSize - kMagicOffset));
  if (CRYPTO_memcmp(mac, header + kHeaderHmacOffset, 32) != 0) return -1;
  computeNameBinding(keys, name, mac);
  if (CRYPTO_memcmp(mac, header + kNameBindingOffset, 32) != 0) return -1;
  uint8_t digits[16];
  provider()->CBCDecrypt(header + kSizeFieldOffset, 16, keys.cbc, 32, header + kSizeIvOffset,
                         kSizeIvSize, digits, 16);
  uint64_t value = 0;
  for (uint8_t d : digits) {
    if (d < '0' || d > '9') return -1;
    value = value * 10 + (d - '0');
  }
  platform::secureWipe(digits, sizeof(digits));
  // No writer ever records more than the largest size, and the pages must be exactly those
  // that the size needs; a file cut short is refused here rather than at a later read.
  if (value > kMaxLogicalSize) return -1;
  *size = value;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Whole-file verification

int verifySecureFile(int fd, const SecureFileKeys& keys, const std::string& name,
                     uint64_t* logicalSize) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length % kPageSize != 0) {
    errno = EIO;
    return -1;
  }
  if (length == 0) {
    *logicalSize = 0;
    return 0;
  }
  const uint64_t pages = length / kPageSize;
  if (pages - 1 > kLastPage) {
    errno = EIO;
    return -1;
  }

  constexpr std::size_t kChunkPages = 64;
  PageBuffer chunk(kChunkPages);
  PageBuffer header, secondLevel, firstLevel, plain;
  if (!chunk.ok() || !header.ok() || !secondLevel.ok() || !firstLevel.ok() || !plain.ok()) {
    errno = ENOMEM;
    return -1;
  }
  bool haveFirstLevel = false;
  uint64_t size = 0;

  for (uint64_t first = 0; first < pages; first += kChunkPages) {
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(kChunkPages, pages - first));
    if (readPages(fd, first, count, chunk.get()) != 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
      const uint64_t p = first + i;
      const uint8_t* page = chunk.get() + i * kPageSize;
      bool good = true;
      uint8_t mac[32];
      switch (kindOfPage(p)) {
        case PageKindHeader:
          std::memcpy(header.get(), page, kPageSize);
          good = verifyHeaderPage(keys, header.get(), name, &size) == 0 &&
                 pages == pageCountForBlocks(blocksForSize(size));
          break;
        case PageKindSecondLevel: {
          const uint64_t k = (p - kFirstSecondLevelRegionPage) / kSecondLevelGroupPages;
          provider()->generateHMAC(mac, 32, keys.hmac, 32, page, kPageSize);
          good = CRYPTO_memcmp(mac, header.get() + kSecondLevelHmacsOffset + k * kHmacSize, 32) == 0;
          std::memcpy(secondLevel.get(), page, kPageSize);
          haveFirstLevel = false;
          break;
        }
        case PageKindFirstLevel: {
          const uint8_t* expected;
          if (p < kFirstSecondLevelRegionPage) {
            const uint64_t g = (p - kFirstFirstLevelRegionPage) / kFirstLevelGroupPages;
            expected = header.get() + kFirstLevelHmacsOffset + g * kHmacSize;
          } else {
            const uint64_t r = (p - kFirstSecondLevelRegionPage) % kSecondLevelGroupPages;
            expected = secondLevel.get() + ((r - 1) / kFirstLevelGroupPages) * kHmacSize;
          }
          provider()->generateHMAC(mac, 32, keys.hmac, 32, page, kPageSize);
          good = CRYPTO_memcmp(mac, expected, 32) == 0;
          std::memcpy(firstLevel.get(), page, kPageSize);
          haveFirstLevel = true;
          break;
        }
        case PageKindData: {
          const uint64_t b = blockOfDataPage(p);
          const BlockLocation loc = locateBlock(b);
          const uint8_t* entry;
          if (b < kFirstIndexedBlock) {
            entry = header.get() + loc.entryOffset;
          } else {
            if (!haveFirstLevel) {
              good = false;
              break;
            }
            entry = firstLevel.get() + loc.entryOffset;
          }
          good = provider()->GCMDecrypt(page, kPageSize, keys.gcm, 32, entry, 16, entry + 16, 16,
                                        plain.get()) == 0;
          break;
        }
        case PageKindInvalid:
          good = false;
          break;
      }
      if (!good) {
        errno = EIO;
        return -1;
      }
    }
  }
  *logicalSize = size;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing at the record's position

// The last block of b's index page (the header's direct blocks count as one page).
uint64_t lastBlockOfIndexPage(uint64_t b, const BlockLocation& loc) {
  if (b < kFirstIndexedBlock) return kFirstIndexedBlock - 1;
  return b + (kSlotsPerIndexPage - 1 - loc.entryOffset / kEntrySize);
}

ssize_t secureReadAt(SecureFileRecord& rec, const SecureFileKeys& keys, uint8_t* out,
                     std::size_t n) {
  if (n > static_cast<std::size_t>(SSIZE_MAX)) n = static_cast<std::size_t>(SSIZE_MAX);
  if (n == 0 || rec.position >= rec.size) return 0;

  // The index pages hold IVs and tags, which are not secret; only a partly read block's
  // plaintext goes through a buffer of the layer's own. Whole blocks are read straight into
  // the caller's buffer and decrypted where they lie.
  PageBuffer indexPages(2, PageBuffer::Public);  // the header and a first-level page
  std::optional<PageBuffer> plain;
  if (!indexPages.ok()) {
    errno = ENOMEM;
    return -1;
  }
  uint8_t* header = indexPages.get();
  uint8_t* firstLevel = indexPages.get() + kPageSize;
  bool haveHeader = false;
  uint64_t firstLevelPage = kNoPage;

  const uint64_t end = std::min<uint64_t>(rec.size, rec.position + n);
  std::size_t done = 0;

  while (rec.position < end) {
    const uint64_t b = rec.position / kPageSize;
    const BlockLocation loc = locateBlock(b);
    const uint8_t* entries;
    if (loc.firstLevelPage == kNoPage) {
      if (!haveHeader) {
        if (readPage(rec.fd, 0, header) != 0) return -1;
        haveHeader = true;
      }
      entries = header;
    } else {
      if (loc.firstLevelPage != firstLevelPage) {
        if (readPage(rec.fd, loc.firstLevelPage, firstLevel) != 0) return -1;
        firstLevelPage = loc.firstLevelPage;
      }
      entries = firstLevel;
    }

    const uint64_t within = rec.position % kPageSize;
    if (within == 0 && end - rec.position >= kPageSize) {
      // A run of whole blocks behind one index page, on consecutive data pages.
      const uint64_t e = std::min<uint64_t>(lastBlockOfIndexPage(b, loc), end / kPageSize - 1);
      const std::size_t count = static_cast<std::size_t>(e - b + 1);
      uint8_t* target = out + done;
      if (readPages(rec.fd, loc.dataPage, count, target) != 0) return -1;
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + locateBlock(b + i).entryOffset;
        uint8_t* page = target + i * kPageSize;
        if (provider()->GCMDecrypt(page, kPageSize, keys.gcm, 32, entry, 16, entry + 16, 16, page) != 0) {
          // Plaintext that failed its tag check is never handed out.
          platform::secureWipe(page, (count - i) * kPageSize);
          errno = EIO;
          return -1;
        }
        done += kPageSize;
        rec.position += kPageSize;
      }
      continue;
    }

    // Part of one block: decrypted into the layer's own buffer, and the part copied out.
    if (!plain) {
      plain.emplace(1);
      if (!plain->ok()) {
        errno = ENOMEM;
        return -1;
      }
    }
    const uint8_t* entry = entries + loc.entryOffset;
    if (readPage(rec.fd, loc.dataPage, plain->get()) != 0) return -1;
    if (provider()->GCMDecrypt(plain->get(), kPageSize, keys.gcm, 32, entry, 16, entry + 16, 16, plain->get()) != 0) {
      errno = EIO;
      return -1;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(kPageSize - within, end - rec.position));
    std::memcpy(out + done, plain->get() + within, take);
    done += take;
    rec.position += take;
  }
  return static_cast<ssize_t>(done);
}

int secureTruncate(SecureFileRecord& rec, const SecureFileKeys& keys, int64_t length);

// Writing goes a run at a time: the blocks of the call that share one index page (the header
// for the direct blocks). All of a run's entries are set first, the index pages' HMACs computed
// once, and then the pages written as each block's were before, index pages first: the
// second-level page, the first-level page, then the run's data pages, which lie one after
// another, in one write. The header follows once, at the end of the call.
ssize_t secureWriteAt(SecureFileRecord& rec, const SecureFileKeys& keys, const uint8_t* in,
                      std::size_t n) {
  if (n > kMaxLogicalSize || rec.position > kMaxLogicalSize - n) {
    errno = EFBIG;
    return -1;
  }
  if (rec.position > rec.size &&
      secureTruncate(rec, keys, static_cast<int64_t>(rec.position)) != 0)
    return -1;

  const uint64_t blocksInUse = blocksForSize(rec.size);
  struct stat st;
  if (::fstat(rec.fd, &st) != 0) return -1;
  uint64_t realPages = static_cast<uint64_t>(st.st_size) / kPageSize;

  // A run is at most one index page's blocks, and at most what this call covers.
  const uint64_t callBlocks = n == 0 ? 0 : (rec.position + n - 1) / kPageSize - rec.position / kPageSize + 1;
  const std::size_t runCapacity = static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(callBlocks, 1), kSlotsPerIndexPage));
  PageBuffer header(1, PageBuffer::Public), secondLevel(1, PageBuffer::Public), firstLevel(1, PageBuffer::Public);
  PageBuffer plain, oldCipher(runCapacity, PageBuffer::Public), newCipher(runCapacity, PageBuffer::Public);
  if (!header.ok() || !secondLevel.ok() || !firstLevel.ok() || !plain.ok() || !oldCipher.ok() || !newCipher.ok()) {
    errno = ENOMEM;
    return -1;
  }
  if (readPage(rec.fd, 0, header.get()) != 0) return -1;
  uint64_t secondLevelPage = kNoPage;
  uint64_t firstLevelPage = kNoPage;

  // An index page past the end of the real file starts as a zero page.
  auto loadIndex = [&](uint64_t page, PageBuffer& buffer, uint64_t& loaded) -> int {
    if (page == kNoPage || page == loaded) return 0;
    if (page < realPages) {
      if (readPage(rec.fd, page, buffer.get()) != 0) return -1;
    } else {
      buffer.clear();
    }
    loaded = page;
    return 0;
  };

  std::size_t done = 0;
  while (done < n) {
    const uint64_t b = rec.position / kPageSize;
    const BlockLocation loc = locateBlock(b);
    if (loadIndex(loc.secondLevelPage, secondLevel, secondLevelPage) != 0 ||
        loadIndex(loc.firstLevelPage, firstLevel, firstLevelPage) != 0)
      return -1;
    const uint64_t e = std::min<uint64_t>({lastBlockOfIndexPage(b, loc), (rec.position + (n - done) - 1) / kPageSize,
                                           b + runCapacity - 1});
    const std::size_t count = static_cast<std::size_t>(e - b + 1);

    uint8_t* entries = (b < kFirstIndexedBlock ? header.get() : firstLevel.get()) + loc.entryOffset;
    uint8_t* firstLevelHmac = nullptr;
    if (b >= kFirstDoublyIndexedBlock)
      firstLevelHmac = secondLevel.get() + loc.firstLevelHmacOffset;
    else if (b >= kFirstIndexedBlock)
      firstLevelHmac = header.get() + loc.firstLevelHmacOffset;
    uint8_t* secondLevelHmac =
        b >= kFirstDoublyIndexedBlock ? header.get() + loc.secondLevelHmacOffset : nullptr;

    // What the run changes in memory, so that a failed page write can be undone.
    uint8_t savedEntries[kSlotsPerIndexPage * kEntrySize], savedFirstLevelHmac[32], savedSecondLevelHmac[32];
    std::memcpy(savedEntries, entries, count * kEntrySize);
    if (firstLevelHmac) std::memcpy(savedFirstLevelHmac, firstLevelHmac, 32);
    if (secondLevelHmac) std::memcpy(savedSecondLevelHmac, secondLevelHmac, 32);

    // The blocks that exist already are read, one system call for all of them, and checked.
    const std::size_t existing = b < blocksInUse ? static_cast<std::size_t>(std::min<uint64_t>(count, blocksInUse - b)) : 0;
    if (existing != 0 && readPages(rec.fd, loc.dataPage, existing, oldCipher.get()) != 0) return -1;

    uint64_t position = rec.position;
    std::size_t taken = 0;
    std::size_t takes[kSlotsPerIndexPage];
    for (std::size_t i = 0; i < count; ++i) {
      uint8_t* entry = entries + i * kEntrySize;
      if (i < existing) {
        if (provider()->GCMDecrypt(oldCipher.get() + i * kPageSize, kPageSize, keys.gcm, 32, entry, 16, entry + 16,
                                   16, plain.get()) != 0) {
          std::memcpy(entries, savedEntries, count * kEntrySize);
          errno = EIO;
          return -1;
        }
      } else {
        plain.clear();
      }
      const uint64_t within = position % kPageSize;
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(kPageSize - within, n - done - taken));
      std::memcpy(plain.get() + within, in + done + taken, take);
      provider()->generateRandomNum(entry, 16);
      provider()->GCMEncrypt(plain.get(), kPageSize, keys.gcm, 32, entry, 16, entry + 16, 16,
                             newCipher.get() + i * kPageSize);
      takes[i] = take;
      taken += take;
      position += take;
    }
    auto signIndexPages = [&] {
      if (firstLevelHmac)
        provider()->generateHMAC(firstLevelHmac, 32, keys.hmac, 32, firstLevel.get(), kPageSize);
      if (secondLevelHmac)
        provider()->generateHMAC(secondLevelHmac, 32, keys.hmac, 32, secondLevel.get(), kPageSize);
    };
    signIndexPages();

    // The pages of this run in the order they are written; `pages` of them each.
    struct PageWrite {
      uint64_t page;
      const uint8_t* bytes;
      std::size_t pages;
    };
    PageWrite writes[3];
    int writeCount = 0;
    if (secondLevelHmac) writes[writeCount++] = {loc.secondLevelPage, secondLevel.get(), 1};
    if (firstLevelHmac) writes[writeCount++] = {loc.firstLevelPage, firstLevel.get(), 1};
    writes[writeCount++] = {loc.dataPage, newCipher.get(), count};

    for (int w = 0; w < writeCount; ++w) {
      std::size_t whole = 0;
      if (writePages(rec.fd, writes[w].page, writes[w].pages, writes[w].bytes, &whole) == 0) continue;
      // Keep the data pages that reached the file whole, put the rest of the run back as it
      // was, on disk and in memory, and commit with a header that matches, so the file still
      // opens with consistent contents.
      const int failure = errno;
      const std::size_t kept = writes[w].bytes == newCipher.get() ? whole : 0;
      std::memcpy(entries + kept * kEntrySize, savedEntries + kept * kEntrySize, (count - kept) * kEntrySize);
      if (kept == 0) {
        if (firstLevelHmac) std::memcpy(firstLevelHmac, savedFirstLevelHmac, 32);
        if (secondLevelHmac) std::memcpy(secondLevelHmac, savedSecondLevelHmac, 32);
      } else {
        signIndexPages();
      }
      // The real file keeps what it had and the data pages kept; anything past that goes.
      const uint64_t keptPages = kept != 0 ? std::max(realPages, loc.dataPage + kept) : realPages;
      bool grew = false;
      for (int u = 0; u <= w; ++u) {
        if (writes[u].bytes != newCipher.get()) {
          if (writes[u].page >= keptPages)
            grew = true;
          else
            (void)writePage(rec.fd, writes[u].page, writes[u].bytes);
          continue;
        }
        // The data page that failed part-way gets its old contents back, or goes.
        const uint64_t failedPage = loc.dataPage + kept;
        if (failedPage >= keptPages)
          grew = true;
        else if (kept < existing)
          (void)writePage(rec.fd, failedPage, oldCipher.get() + kept * kPageSize);
      }
      for (std::size_t i = 0; i < kept; ++i) {
        rec.position += takes[i];
        if (rec.position > rec.size) rec.size = rec.position;
      }
      realPages = keptPages;
      if (grew) (void)::ftruncate(rec.fd, static_cast<off_t>(realPages * kPageSize));
      (void)writeHeaderPage(rec.fd, keys, header.get(), rec.size);
      errno = failure;
      return -1;
    }

    done += taken;
    rec.position = position;
    if (rec.position > rec.size) rec.size = rec.position;
    realPages = std::max(realPages, loc.dataPage + count);
  }

  if (writeHeaderPage(rec.fd, keys, header.get(), rec.size) != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Truncation

int secureTruncate(SecureFileRecord& rec, const SecureFileKeys& keys, int64_t length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t target = static_cast<uint64_t>(length);
  if (target > kMaxLogicalSize) {
    errno = EFBIG;
    return -1;
  }
  if (target == rec.size) return 0;
  const uint64_t position = rec.position;

  if (target > rec.size) {
    static const uint8_t kZeros[kPageSize] = {};
    while (rec.size < target) {
      rec.position = rec.size;
      const std::size_t piece = static_cast<std::size_t>(
          std::min<uint64_t>(target - rec.size, kPageSize - rec.size % kPageSize));
      if (secureWriteAt(rec, keys, kZeros, piece) != static_cast<ssize_t>(piece)) {
        rec.position = position;
        return -1;
      }
    }
    rec.position = position;
    return 0;
  }

  PageBuffer header, secondLevel, firstLevel;
  if (!header.ok() || !secondLevel.ok() || !firstLevel.ok()) {
    errno = ENOMEM;
    return -1;
  }
  if (readPage(rec.fd, 0, header.get()) != 0) return -1;
  uint8_t* h = header.get();

  if (target == 0) {
    if (::ftruncate(rec.fd, static_cast<off_t>(kPageSize)) != 0) return -1;
    std::memset(h + kBlockEntriesOffset, 0, kPageSize - kBlockEntriesOffset);
    rec.size = 0;
    return writeHeaderPage(rec.fd, keys, h, 0);
  }

  const uint64_t m = (target - 1) / kPageSize;
  const uint64_t oldLast = (rec.size - 1) / kPageSize;
  const BlockLocation loc = locateBlock(m);
  bool writeSecondLevel = false;
  bool writeFirstLevel = false;
  auto clearFrom = [](uint8_t* table, uint64_t firstSlot, uint64_t slots, uint64_t slotSize) {
    if (firstSlot < slots) std::memset(table + firstSlot * slotSize, 0, (slots - firstSlot) * slotSize);
  };

  if (m != oldLast) {
    if (m < kFirstIndexedBlock) {
      clearFrom(h + kBlockEntriesOffset, m + 1, kDirectBlocks, kEntrySize);
      clearFrom(h + kFirstLevelHmacsOffset, 0, kFirstLevelGroups, kHmacSize);
      clearFrom(h + kSecondLevelHmacsOffset, 0, kSecondLevelGroups, kHmacSize);
    } else {
      if (readPage(rec.fd, loc.firstLevelPage, firstLevel.get()) != 0) return -1;
      const uint64_t s = loc.entryOffset / kEntrySize;
      clearFrom(firstLevel.get(), s + 1, kSlotsPerIndexPage, kEntrySize);
      writeFirstLevel = true;
      if (m < kFirstDoublyIndexedBlock) {
        const uint64_t g = (loc.firstLevelHmacOffset - kFirstLevelHmacsOffset) / kHmacSize;
        provider()->generateHMAC(h + loc.firstLevelHmacOffset, 32, keys.hmac, 32,
                                 firstLevel.get(), kPageSize);
        clearFrom(h + kFirstLevelHmacsOffset, g + 1, kFirstLevelGroups, kHmacSize);
        clearFrom(h + kSecondLevelHmacsOffset, 0, kSecondLevelGroups, kHmacSize);
      } else {
        if (readPage(rec.fd, loc.secondLevelPage, secondLevel.get()) != 0) return -1;
        const uint64_t j = loc.firstLevelHmacOffset / kHmacSize;
        provider()->generateHMAC(secondLevel.get() + loc.firstLevelHmacOffset, 32, keys.hmac, 32,
                                 firstLevel.get(), kPageSize);
        clearFrom(secondLevel.get(), j + 1, kSlotsPerIndexPage, kHmacSize);
        writeSecondLevel = true;
        const uint64_t k = (loc.secondLevelHmacOffset - kSecondLevelHmacsOffset) / kHmacSize;
        provider()->generateHMAC(h + loc.secondLevelHmacOffset, 32, keys.hmac, 32,
                                 secondLevel.get(), kPageSize);
        clearFrom(h + kSecondLevelHmacsOffset, k + 1, kSecondLevelGroups, kHmacSize);
      }
    }
  }

  if (::ftruncate(rec.fd, static_cast<off_t>((loc.dataPage + 1) * kPageSize)) != 0) return -1;
  if (writeSecondLevel && writePage(rec.fd, loc.secondLevelPage, secondLevel.get()) != 0) {
    errno = EIO;
    return -1;
  }
  if (writeFirstLevel && writePage(rec.fd, loc.firstLevelPage, firstLevel.get()) != 0) {
    errno = EIO;
    return -1;
  }
  rec.size = target;
  rec.position = position;
  return writeHeaderPage(rec.fd, keys, h, target);
}

int64_t secureSeek(SecureFileRecord& rec, int64_t offset, int whence) {
  if (rec.flags & O_APPEND) return static_cast<int64_t>(rec.position);
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(rec.position);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(rec.size);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  int64_t result;
  if (__builtin_add_overflow(base, offset, &result) || result < 0 ||
      static_cast<uint64_t>(result) > kMaxLogicalSize) {
    errno = EINVAL;
    return -1;
  }
  rec.position = static_cast<uint64_t>(result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Opening

int openImpl(const char* path, int flags, mode_t mode, const char* bindingPath) {
  CallKeys keys;
  if (!keys.ok()) {
    errno = EACCES;
    return -1;
  }
  if (path == nullptr || bindingPath == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string name = bindingNameOf(bindingPath);

  const int realFlags = (flags & ~(O_ACCMODE | O_APPEND)) | O_RDWR | O_CLOEXEC;
  int fd;
  do {
    fd = (flags & O_CREAT) ? ::open(path, realFlags, mode) : ::open(path, realFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;

  auto fail = [fd](int error) {
    ::close(fd);
    errno = error;
    return -1;
  };

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);

  std::shared_ptr<SecureFileRecord> record;
  try {
    record = std::make_shared<SecureFileRecord>();
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  record->fd = fd;
  record->flags = flags;

  if (st.st_size == 0) {
    PageBuffer header;
    if (!header.ok()) return fail(ENOMEM);
    header.clear();
    std::memcpy(header.get() + kMagicOffset, kMagic.data(), kMagicSize);
    computeNameBinding(keys.keys(), name, header.get() + kNameBindingOffset);
    if (writeHeaderPage(fd, keys.keys(), header.get(), 0) != 0) return fail(EIO);
    record->written = true;
    record->setUpPath = path;
  } else {
    uint64_t size = 0;
    if (verifySecureFile(fd, keys.keys(), name, &size) != 0) return fail(errno);
    record->size = size;
  }
  if (flags & O_APPEND) record->position = record->size;
  secureFileRecordAdd(record);
  return fd;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// The calls

int secureOpen(const char* path, int flags, mode_t mode) { return openImpl(path, flags, mode, path); }

int secureOpenBoundTo(const char* path, int flags, mode_t mode, const char* bindingPath) {
  return openImpl(path, flags, mode, bindingPath);
}

int secureClose(int fd) {
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  SecureFileRecord& rec = *held->record;
  rec.closed = true;
  secureFileRecordRemove(held->record);
  // A close reports success only for contents on stable storage, and, for a file this
  // descriptor set up, its name too. The descriptor is released either way.
  int syncError = 0;
  if (rec.written && (platform::faultpoint::fails(kSecureCloseSyncPoint) || ::fsync(fd) != 0)) syncError = errno;
  if (syncError == 0 && !rec.setUpPath.empty() && !platform::syncFolderOf(rec.setUpPath)) syncError = errno;
  const int result = ::close(fd);
  const int closeError = errno;
  rec.fd = -1;
  rec.position = 0;
  rec.size = 0;
  rec.flags = 0;
  rec.written = false;
  rec.setUpPath.clear();
  if (syncError != 0) return errno = syncError, -1;
  if (result != 0 && closeError != EINTR) return errno = closeError, -1;
  return 0;
}

ssize_t secureRead(int fd, void* buffer, size_t length) {
  CallKeys keys(KeyUse::Read);
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  if (!mayRead(*held->record)) return errno = EBADF, -1;
  return secureReadAt(*held->record, keys.keys(), static_cast<uint8_t*>(buffer), length);
}

ssize_t securePread(int fd, void* buffer, size_t length, off_t offset) {
  CallKeys keys(KeyUse::Read);
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  SecureFileRecord& rec = *held->record;
  if (!mayRead(rec)) return errno = EBADF, -1;
  const uint64_t saved = rec.position;
  if (!(rec.flags & O_APPEND)) {
    if (offset < 0 || static_cast<uint64_t>(offset) > kMaxLogicalSize) return errno = EINVAL, -1;
    rec.position = static_cast<uint64_t>(offset);
  }
  const ssize_t r = secureReadAt(rec, keys.keys(), static_cast<uint8_t*>(buffer), length);
  rec.position = saved;
  return r;
}

ssize_t secureWrite(int fd, const void* buffer, size_t length) {
  CallKeys keys;
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  if (!mayWrite(*held->record)) return errno = EBADF, -1;
  held->record->written = true;
  return secureWriteAt(*held->record, keys.keys(), static_cast<const uint8_t*>(buffer), length);
}

ssize_t securePwrite(int fd, const void* buffer, size_t length, off_t offset) {
  CallKeys keys;
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  SecureFileRecord& rec = *held->record;
  if (!mayWrite(rec)) return errno = EBADF, -1;
  rec.written = true;
  const uint64_t saved = rec.position;
  if (secureSeek(rec, offset, SEEK_SET) < 0) {
    rec.position = saved;
    return -1;
  }
  const ssize_t r = secureWriteAt(rec, keys.keys(), static_cast<const uint8_t*>(buffer), length);
  rec.position = saved;
  return r;
}

off_t secureLseek(int fd, off_t offset, int whence) {
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  return static_cast<off_t>(secureSeek(*held->record, offset, whence));
}

int secureFstat(int fd, struct stat* record) {
  CallKeys keys(KeyUse::Read);
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  if (record == nullptr) return errno = EFAULT, -1;
  if (::fstat(fd, record) != 0) return -1;
  record->st_size = static_cast<off_t>((*held)->size);
  return 0;
}

int secureStat(const char* path, struct stat* record) {
  CallKeys keys;
  if (!keys.ok()) return errno = EACCES, -1;
  const int fd = secureOpen(path, O_RDONLY);
  if (fd < 0) return -1;
  const int r = secureFstat(fd, record);
  const int error = errno;
  secureClose(fd);
  errno = error;
  return r;
}

int secureFtruncate(int fd, off_t length) {
  CallKeys keys;
  if (!keys.ok()) return errno = EACCES, -1;
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  SecureFileRecord& rec = *held->record;
  if (!mayWrite(rec)) return errno = EBADF, -1;
  rec.written = true;
  const uint64_t saved = rec.position;
  const int r = secureTruncate(rec, keys.keys(), static_cast<int64_t>(length));
  rec.position = saved;
  return r;
}

int secureRename(const char* oldPath, const char* newPath) {
  CallKeys keys;
  if (!keys.ok()) return errno = EACCES, -1;
  if (oldPath == nullptr || newPath == nullptr) return errno = EFAULT, -1;
  const int fd = secureOpen(oldPath, O_RDWR);
  if (fd < 0) return -1;
  auto closeWith = [fd](int error) {
    secureClose(fd);
    errno = error;
    return -1;
  };
  using platform::faultpoint::fails;

  // The file gets its new name as a second link, durably, before the header is bound to that
  // name, and the old name goes last: a crash at any step leaves a file that opens under its
  // old name or under its new one. Two names of one file already need no new link.
  struct stat current, destination;
  const bool sameFile = ::fstat(fd, &current) == 0 && ::stat(newPath, &destination) == 0 &&
                        current.st_dev == destination.st_dev && current.st_ino == destination.st_ino;
  if (!sameFile) {
    if (fails(kSecureRenameLinkPoint)) return closeWith(errno);
    if (::link(oldPath, newPath) != 0) {
      // Like rename(2), an existing destination is replaced.
      if (errno != EEXIST) return closeWith(errno);
      if (::unlink(newPath) != 0 || ::link(oldPath, newPath) != 0) return closeWith(errno);
    }
    if (!platform::syncFolderOf(newPath)) {
      const int error = errno;
      ::unlink(newPath);
      return closeWith(error);
    }
  }

  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return closeWith(EBADF);
  PageBuffer header;
  if (!header.ok()) {
    held.reset();
    return closeWith(ENOMEM);
  }
  if (fails(kSecureRenameBindPoint) || readPage(fd, 0, header.get()) != 0) {
    held.reset();
    return closeWith(EIO);
  }
  computeNameBinding(keys.keys(), bindingNameOf(newPath), header.get() + kNameBindingOffset);
  const bool bound = writeHeaderPage(fd, keys.keys(), header.get(), (*held)->size) == 0 && ::fsync(fd) == 0;
  held.reset();
  if (!bound) return closeWith(EIO);

  if (!sameFile) {
    if (fails(kSecureRenameUnlinkPoint) || ::unlink(oldPath) != 0) return closeWith(errno);
    if (fails(kSecureRenameSyncFolderPoint) || !platform::syncFolderOf(oldPath)) return closeWith(errno);
  }
  return secureClose(fd);
}

int secureFsync(int fd) {
  std::optional<HeldRecord> held = holdRecord(fd);
  if (!held) return -1;
  if (::fsync(fd) != 0) return -1;
  (*held)->written = false;
  return 0;
}

}  // namespace zephra
