// The secure-file layer against plain pread/pwrite on the same folder and against raw EVP
// AES-256-GCM over the same bytes, in one binary:
//   BM_SecureWrite/N, BM_PlainWrite/N, BM_EvpGcmEncrypt/N   sequential 64 MiB in N-byte chunks
//   BM_SecureRead/N,  BM_PlainRead/N,  BM_EvpGcmDecrypt/N   sequential 64 MiB in N-byte chunks
//   BM_SecureRandomRead, BM_PlainRandomRead,                4 KiB at random block offsets
//     BM_EvpGcmDecryptRandomPage
//   BM_SecureRandomWrite, BM_PlainRandomWrite               4 KiB at random block offsets
//   BM_SecureOpen, BM_PlainReadWholeFile,                   opening a 16 MiB file
//     BM_EvpGcmDecryptWholeFile
// The raw cipher works page by page as the file layer must (4096-byte pages, a 16-byte IV and
// tag per page, one context keyed once). A secure open authenticates every page, so it is
// linear in the file's size by design; its plain counterparts read, and decrypt, the whole
// file rather than just open it.
//
// Floors and goals (ours / baseline, same run, printed at the end):
//   write in 1 MiB calls / (raw GCM encryption + plain pwrite of the same bytes)  floor 2.0  goal 1.3
//   sequential read in 1 MiB calls / raw GCM decryption                            floor 1.3  goal 1.1
//   random 4 KiB read / (pread + one page's GCM decryption)                        floor 3.0  goal 1.5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "ZPCrypto.h"
#include "securedata/ZPSecureFile.h"
#include "securedata/ZPSecureFileCryptoProvider.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kOpenBytes = 16u << 20;

constexpr uint8_t kBenchAppKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// As the key master derives the layer's keys: HMAC-SHA256 of the label under the app key,
// through the library's own primitive.
bool benchKeySource(const uint8_t* label, int32_t length, uint8_t* out) {
  return zephra::hmacSha256(kBenchAppKey, 32, label, length, out) == 1;
}

// The folder all cases share, removed at exit.
struct Folder {
  std::filesystem::path path;
  Folder() {
    char tmpl[] = "/tmp/zephra-securefile-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
    zephra::zpSecureFileSetKeySource(benchKeySource);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

Folder& folder() {
  static Folder f;
  return f;
}

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kFileBytes);
    std::mt19937 rng(1);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// A secure file and a plain file of `bytes` bytes, made once.
const std::string& secureFileOf(std::size_t bytes) {
  static std::string made[2];
  std::string& p = made[bytes == kFileBytes ? 0 : 1];
  if (p.empty()) {
    p = folder().file("secure-" + std::to_string(bytes));
    const int fd = zephra::secureOpen(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (std::size_t off = 0; off < bytes; off += 1u << 20)
      zephra::secureWrite(fd, payload().data() + off, 1u << 20);
    zephra::secureClose(fd);
  }
  return p;
}

const std::string& plainFileOf(std::size_t bytes) {
  static std::string made[2];
  std::string& p = made[bytes == kFileBytes ? 0 : 1];
  if (p.empty()) {
    p = folder().file("plain-" + std::to_string(bytes));
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (::pwrite(fd, payload().data(), bytes, 0) != static_cast<ssize_t>(bytes)) std::abort();
    ::close(fd);
  }
  return p;
}

// Raw EVP GCM over pages: one context keyed once, a new 16-byte IV per page.
class PageCipher {
 public:
  explicit PageCipher(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    static const uint8_t key[32] = {42};
    EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0);
  }
  ~PageCipher() { EVP_CIPHER_CTX_free(ctx_); }
  // Encrypts (tag out) or decrypts and verifies (tag in) one page.
  bool page(const uint8_t* iv, uint8_t* tag, const uint8_t* in, uint8_t* out) {
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, encrypt_ ? 1 : 0) != 1) return false;
    if (EVP_CipherUpdate(ctx_, out, &n, in, kPage) != 1) return false;
    if (!encrypt_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, out + n, &m) != 1) return false;
    return !encrypt_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_;
};

// Ciphertext pages with their IVs and tags, for the raw decryption cases.
struct SealedPages {
  std::vector<uint8_t> cipher, ivs, tags;
  explicit SealedPages(std::size_t bytes) : cipher(bytes), ivs(bytes / kPage * 16, 3), tags(bytes / kPage * 16) {
    PageCipher enc(true);
    for (std::size_t p = 0; p < bytes / kPage; ++p) {
      ivs[p * 16] = static_cast<uint8_t>(p);
      enc.page(&ivs[p * 16], &tags[p * 16], payload().data() + p * kPage, cipher.data() + p * kPage);
    }
  }
};

const SealedPages& sealed() {
  static const SealedPages s(kFileBytes);
  return s;
}

// ---- sequential writes ----

// The write calls are timed; the open and the close are not. A secure close flushes the file
// and, for a file its open set up, its folder to stable storage, so the plain side does the
// same, untimed too: disk flushes would otherwise drown what the layer itself costs.
void BM_SecureWrite(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::string p = folder().file("secure-write");
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = zephra::secureOpen(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      if (zephra::secureWrite(fd, payload().data() + off, chunk) != static_cast<ssize_t>(chunk))
        state.SkipWithError("secureWrite failed");
    state.PauseTiming();
    zephra::secureClose(fd);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainWrite(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::string p = folder().file("plain-write");
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    state.ResumeTiming();
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      if (::pwrite(fd, payload().data() + off, chunk, static_cast<off_t>(off)) != static_cast<ssize_t>(chunk))
        state.SkipWithError("pwrite failed");
    state.PauseTiming();
    ::fsync(fd);
    ::close(fd);
    const int dir = ::open(folder().path.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_EvpGcmEncrypt(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> out(chunk), iv(16, 1), tag(16);
  PageCipher enc(true);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      for (std::size_t p = 0; p < chunk; p += kPage)
        enc.page(iv.data(), tag.data(), payload().data() + off + p, out.data() + p);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// ---- sequential reads ----

void BM_SecureRead(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const int fd = zephra::secureOpen(secureFileOf(kFileBytes).c_str(), O_RDONLY);
  std::vector<uint8_t> buf(chunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      if (zephra::securePread(fd, buf.data(), chunk, static_cast<off_t>(off)) != static_cast<ssize_t>(chunk))
        state.SkipWithError("securePread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  zephra::secureClose(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainRead(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const int fd = ::open(plainFileOf(kFileBytes).c_str(), O_RDONLY);
  std::vector<uint8_t> buf(chunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      if (::pread(fd, buf.data(), chunk, static_cast<off_t>(off)) != static_cast<ssize_t>(chunk))
        state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_EvpGcmDecrypt(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const SealedPages& s = sealed();
  std::vector<uint8_t> out(chunk);
  std::vector<uint8_t> tags = s.tags;
  PageCipher dec(false);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kFileBytes; off += chunk)
      for (std::size_t p = 0; p < chunk; p += kPage) {
        const std::size_t page = (off + p) / kPage;
        if (!dec.page(&s.ivs[page * 16], &tags[page * 16], s.cipher.data() + off + p, out.data() + p))
          state.SkipWithError("tag check failed");
      }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// ---- random 4 KiB reads and writes ----

void BM_SecureRandomRead(benchmark::State& state) {
  const int fd = zephra::secureOpen(secureFileOf(kFileBytes).c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kPage);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const off_t off = static_cast<off_t>((rng() % (kFileBytes / kPage)) * kPage);
    if (zephra::securePread(fd, buf.data(), kPage, off) != static_cast<ssize_t>(kPage))
      state.SkipWithError("securePread failed");
  }
  zephra::secureClose(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

void BM_PlainRandomRead(benchmark::State& state) {
  const int fd = ::open(plainFileOf(kFileBytes).c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kPage);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const off_t off = static_cast<off_t>((rng() % (kFileBytes / kPage)) * kPage);
    if (::pread(fd, buf.data(), kPage, off) != static_cast<ssize_t>(kPage)) state.SkipWithError("pread failed");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// The baseline's half of a random read: one page decrypted with a context keyed once.
void BM_EvpGcmDecryptRandomPage(benchmark::State& state) {
  const SealedPages& s = sealed();
  std::vector<uint8_t> out(kPage);
  std::vector<uint8_t> tags = s.tags;
  PageCipher dec(false);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const std::size_t page = rng() % (kFileBytes / kPage);
    if (!dec.page(&s.ivs[page * 16], &tags[page * 16], s.cipher.data() + page * kPage, out.data()))
      state.SkipWithError("tag check failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

void BM_SecureRandomWrite(benchmark::State& state) {
  const int fd = zephra::secureOpen(secureFileOf(kFileBytes).c_str(), O_RDWR);
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const std::size_t block = rng() % (kFileBytes / kPage);
    if (zephra::securePwrite(fd, payload().data() + block * kPage, kPage, static_cast<off_t>(block * kPage)) !=
        static_cast<ssize_t>(kPage))
      state.SkipWithError("securePwrite failed");
  }
  zephra::secureClose(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

void BM_PlainRandomWrite(benchmark::State& state) {
  const int fd = ::open(plainFileOf(kFileBytes).c_str(), O_RDWR);
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const std::size_t block = rng() % (kFileBytes / kPage);
    if (::pwrite(fd, payload().data() + block * kPage, kPage, static_cast<off_t>(block * kPage)) !=
        static_cast<ssize_t>(kPage))
      state.SkipWithError("pwrite failed");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// ---- opening a 16 MiB file: the layer reads and authenticates every page ----

void BM_SecureOpen(benchmark::State& state) {
  const std::string& p = secureFileOf(kOpenBytes);
  for (auto _ : state) {
    const int fd = zephra::secureOpen(p.c_str(), O_RDONLY);
    if (fd < 0) state.SkipWithError("secureOpen failed");
    zephra::secureClose(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpenBytes));
}

// Not a plain open: a secure open reads and authenticates every page, so its plain
// counterpart opens and reads the whole file.
void BM_PlainReadWholeFile(benchmark::State& state) {
  const std::string& p = plainFileOf(kOpenBytes);
  std::vector<uint8_t> buf(1u << 20);
  for (auto _ : state) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    for (std::size_t off = 0; off < kOpenBytes; off += buf.size())
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(buf.size()))
        state.SkipWithError("pread failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpenBytes));
}

// The cipher's share of a secure open: every page of the file decrypted.
void BM_EvpGcmDecryptWholeFile(benchmark::State& state) {
  const SealedPages& s = sealed();
  std::vector<uint8_t> out(kPage);
  std::vector<uint8_t> tags = s.tags;
  PageCipher dec(false);
  for (auto _ : state) {
    for (std::size_t page = 0; page < kOpenBytes / kPage; ++page)
      if (!dec.page(&s.ivs[page * 16], &tags[page * 16], s.cipher.data() + page * kPage, out.data()))
        state.SkipWithError("tag check failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpenBytes));
}

}  // namespace

BENCHMARK(BM_SecureWrite)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpGcmEncrypt)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecureRead)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpGcmDecrypt)->Arg(4096)->Arg(32768)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecureRandomRead);
BENCHMARK(BM_PlainRandomRead);
BENCHMARK(BM_EvpGcmDecryptRandomPage);
BENCHMARK(BM_SecureRandomWrite);
BENCHMARK(BM_PlainRandomWrite);
BENCHMARK(BM_SecureOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadWholeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpGcmDecryptWholeFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return zephra::bench::runComparing(
      argc, argv,
      {{"write in 1 MiB calls / (raw GCM encryption + plain pwrite)", "BM_SecureWrite/1048576",
        {"BM_EvpGcmEncrypt/1048576", "BM_PlainWrite/1048576"}, 2.0, 1.3},
       {"sequential read in 1 MiB calls / raw GCM decryption", "BM_SecureRead/1048576", {"BM_EvpGcmDecrypt/1048576"},
        1.3, 1.1},
       {"random 4 KiB read / (pread + one page's GCM decryption)", "BM_SecureRandomRead",
        {"BM_PlainRandomRead", "BM_EvpGcmDecryptRandomPage"}, 3.0, 1.5}});
}
