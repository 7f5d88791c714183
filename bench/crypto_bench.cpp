// The sealed bundle against raw EVP AES-256-GCM on the same buffers. The bundle adds a fresh
// random IV, a new output buffer and its argument checks; at 1 MiB that overhead must stay
// within 1.2 times the raw cipher (compare BM_BundleSeal/N with BM_EvpGcmSeal/N, and
// BM_BundleOpen/N with BM_EvpGcmOpen/N).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

#include "NSData+Crytpo.h"

namespace {

using platform::Data;

const Data kKey(32, 0x42);

Data plaintextOf(std::size_t n) {
  Data d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return d;
}

// The baseline: one context per message, as the bundle makes, the same 32-byte IV length and
// 16-byte tag, writing into a buffer allocated once.
bool evpSeal(const Data& in, const std::uint8_t* iv, std::uint8_t* out, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 32, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool evpOpen(const std::uint8_t* in, std::size_t length, const std::uint8_t* iv, const std::uint8_t* tag,
             std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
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
  Data out(plaintext.size() + 48);
  const Data iv(32, 0x24);
  for (auto _ : state) {
    if (!evpSeal(plaintext, iv.data(), out.data() + 48, out.data() + 32)) throw std::runtime_error("seal failed");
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
  Data out(bundle.size() - 48);
  for (auto _ : state) {
    if (!evpOpen(bundle.data() + 48, out.size(), bundle.data(), bundle.data() + 32, out.data()))
      throw std::runtime_error("open failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BundleSeal)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EvpGcmSeal)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BundleOpen)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EvpGcmOpen)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
