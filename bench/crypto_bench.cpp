// The sealed bundle against raw EVP AES-256-GCM on the same buffers. The bundle adds a fresh
// random IV, a new output buffer and its argument checks. Floors and goals (ours / raw EVP, same
// run, printed at the end):
//   seal a 4 KiB bundle                      floor 1.2   goal 1.05
//   seal, and open, a 1 MiB bundle           floor 1.1   goal 1.05
// The raw baseline is written as a new user would write it, with EVP_aes_256_gcm(), which
// looks the cipher up by name at every initialisation; the bundle fetches its cipher once, so
// the ratios are also given against raw EVP with the cipher fetched once (the "/fetched" cases).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

#include "BenchRatio.h"
#include "NSData+Crytpo.h"

namespace {

using platform::Data;

const Data kKey(32, 0x42);

Data plaintextOf(std::size_t n) {
  Data d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return d;
}

// The cipher the raw baseline initialises its contexts with: EVP_aes_256_gcm(), or the same
// cipher fetched once.
const EVP_CIPHER* rawCipher(bool fetched) {
  static EVP_CIPHER* once = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched ? once : EVP_aes_256_gcm();
}

// The baseline: one context per message, as the bundle makes, the same 32-byte IV length and
// 16-byte tag, writing into a buffer allocated once.
bool evpSeal(const EVP_CIPHER* cipher, const Data& in, const std::uint8_t* iv, std::uint8_t* out,
             std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool evpOpen(const EVP_CIPHER* cipher, const std::uint8_t* in, std::size_t length, const std::uint8_t* iv,
             const std::uint8_t* tag, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_BundleSeal(benchmark::State& state) {
  const Data plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bundle = zephra::nvzpAes256gcmEncryptBundleWithKey(plaintext, kKey);
    if (!bundle) throw std::runtime_error("seal failed");
    benchmark::DoNotOptimize(bundle->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpGcmSeal(benchmark::State& state) {
  const Data plaintext = plaintextOf(static_cast<std::size_t>(state.range(0)));
  const EVP_CIPHER* cipher = rawCipher(state.range(1) != 0);
  Data out(plaintext.size() + 48);
  const Data iv(32, 0x24);
  for (auto _ : state) {
    if (!evpSeal(cipher, plaintext, iv.data(), out.data() + 48, out.data() + 32))
      throw std::runtime_error("seal failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BundleOpen(benchmark::State& state) {
  const Data bundle = *zephra::nvzpAes256gcmEncryptBundleWithKey(plaintextOf(static_cast<std::size_t>(state.range(0))), kKey);
  for (auto _ : state) {
    auto plaintext = zephra::nvzpAes256gcmDecryptBundleWithKey(bundle, kKey);
    if (!plaintext) throw std::runtime_error("open failed");
    benchmark::DoNotOptimize(plaintext->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EvpGcmOpen(benchmark::State& state) {
  const Data bundle = *zephra::nvzpAes256gcmEncryptBundleWithKey(plaintextOf(static_cast<std::size_t>(state.range(0))), kKey);
  const EVP_CIPHER* cipher = rawCipher(state.range(1) != 0);
  Data out(bundle.size() - 48);
  for (auto _ : state) {
    if (!evpOpen(cipher, bundle.data() + 48, out.size(), bundle.data(), bundle.data() + 32, out.data()))
      throw std::runtime_error("open failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BundleSeal)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EvpGcmSeal)->ArgsProduct({{4096, 1 << 20}, {0, 1}})->ArgNames({"", "fetched"});
BENCHMARK(BM_BundleOpen)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EvpGcmOpen)->ArgsProduct({{4096, 1 << 20}, {0, 1}})->ArgNames({"", "fetched"});

}  // namespace

int main(int argc, char** argv) {
  using zephra::bench::Comparison;
  std::vector<Comparison> comparisons;
  for (const char* op : {"Seal", "Open"}) {
    for (const char* size : {"4096", "1048576"}) {
      const std::string ours = std::string("BM_Bundle") + op + "/" + size;
      const std::string raw = std::string("BM_EvpGcm") + op + "/" + size;
      const bool small = std::string(size) == "4096";
      const std::string what = std::string(op == std::string("Seal") ? "seal" : "open") + " a " +
                               (small ? "4 KiB" : "1 MiB") + " bundle / raw EVP GCM";
      comparisons.push_back({what, ours, {raw + "/fetched:0"}, small ? 1.2 : 1.1, 1.05});
      comparisons.push_back({what + ", cipher fetched once", ours, {raw + "/fetched:1"}, small ? 1.2 : 1.1, 1.05});
    }
  }
  return zephra::bench::runComparing(argc, argv, std::move(comparisons));
}
