// Test support for the secure-file tests: a fixed app key behind the layer's key-source seam,
// a locked source, and a fixture with a fresh folder for each test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "securedata/ZPSecureFileCryptoProvider.h"
#include "testing/device/DeviceFixture.h"

namespace zephra::testsupport {

inline constexpr uint8_t kTestAppKey[32] = {
    0x3a, 0x91, 0x0c, 0x5e, 0x77, 0x12, 0xd4, 0x8b, 0x60, 0x2f, 0xe9, 0x41, 0xb3, 0x08, 0x5c, 0x9d,
    0x14, 0xa7, 0x6e, 0xf0, 0x25, 0x83, 0xcb, 0x39, 0x57, 0x1d, 0x98, 0x6a, 0xe2, 0x04, 0xbf, 0x73};

// HMAC-SHA256 of the label under the test app key, as the key master derives app keys.
inline bool testKeySource(const uint8_t* label, int32_t length, uint8_t* out) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), kTestAppKey, sizeof(kTestAppKey), label,
              static_cast<size_t>(length), out, &n) != nullptr &&
         n == 32;
}

inline bool lockedKeySource(const uint8_t*, int32_t, uint8_t*) { return false; }

inline std::vector<uint8_t> readRaw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeRaw(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh device folder with the layer unlocked under the test app key.
class SecureFileTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    testing_support::DeviceTest::SetUp();
    zpSecureFileSetKeySource(testKeySource);
    dir_ = root_ / "securefiles";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    zpSecureFileSetKeySource(nullptr);
    testing_support::DeviceTest::TearDown();
  }
  void lock() { zpSecureFileSetKeySource(lockedKeySource); }
  void unlock() { zpSecureFileSetKeySource(testKeySource); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace zephra::testsupport
