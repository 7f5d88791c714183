// Fuzzes the secure-file layer with arbitrary file contents under a fixed key: an open must
// either refuse the file with EIO or succeed, and a file that opens must read, write and
// truncate without a crash. The file is always named "fuzzed", the name the seeds are bound to.
// The same bytes, and the plaintext of a file that opens, also go to the keyed-archive decoder
// that reads archives back from secure files: it must refuse or decode, never crash or raise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/hmac.h>

#include "platform/foundation/KeyedArchive.h"
#include "securedata/ZPSecureFile.h"
#include "securedata/ZPSecureFileCryptoProvider.h"

namespace {

// The app key the seed corpus was made with.
constexpr uint8_t kFuzzAppKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

bool fuzzKeySource(const uint8_t* label, int32_t length, uint8_t* out) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), kFuzzAppKey, sizeof(kFuzzAppKey), label, static_cast<size_t>(length), out,
              &n) != nullptr;
}

const std::string& fuzzPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/zephra-securefile-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    zephra::zpSecureFileSetKeySource(fuzzKeySource);
    return std::string(dir) + "/fuzzed";
  }();
  return path;
}

void unarchive(const uint8_t* data, size_t size) {
  (void)platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(platform::Data(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unarchive(data, size);
  const std::string& path = fuzzPath();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  const int fd = zephra::secureOpen(path.c_str(), O_RDWR);
  if (fd < 0) {
    if (errno != EIO) std::abort();
    return 0;
  }
  struct stat st;
  if (zephra::secureFstat(fd, &st) != 0) std::abort();
  std::vector<uint8_t> plain(static_cast<size_t>(st.st_size) + 1);
  if (zephra::secureRead(fd, plain.data(), plain.size()) != st.st_size) std::abort();
  unarchive(plain.data(), static_cast<size_t>(st.st_size));
  const uint8_t patch[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  if (zephra::securePwrite(fd, patch, sizeof(patch), st.st_size / 2) != sizeof(patch)) std::abort();
  if (zephra::secureFtruncate(fd, st.st_size / 3) != 0) std::abort();
  if (zephra::secureClose(fd) != 0) std::abort();
  // What the layer wrote must open again.
  const int again = zephra::secureOpen(path.c_str(), O_RDONLY);
  if (again < 0) std::abort();
  zephra::secureClose(again);
  return 0;
}
