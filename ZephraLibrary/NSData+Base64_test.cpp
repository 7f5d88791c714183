// Base64 with its lenient decoder, and the hex dump.
#include "NSData+Base64.h"

#include <gtest/gtest.h>

#include "NSData+Hex.h"

namespace zephra {
namespace {

// Checks the encoder against known pairs, the decoder against noisy and incomplete text, and both
// together by round trips. The hex dump is covered at the end. Expected bytes are mostly written
// as text and turned into buffers by one small helper.
Data str(std::string_view s) { return Data(s.begin(), s.end()); }

TEST(NSDataBase64Test, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(nvzpBase64Encode(str(plain)), encoded);
    EXPECT_EQ(nvzpDataFromBase64String(encoded), str(plain));
  }
  // The first three bytes split into the six-bit values 62, 63, 62, 63, so both non-alphanumeric
  // characters of the alphabet appear.
  const Data high = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(nvzpBase64Encode(high), "+/+/AA==") << "four bytes: eight characters, two of them padding";
  EXPECT_EQ(nvzpDataFromBase64String("+/+/AA=="), high);
}

TEST(NSDataBase64Test, DecodingSkipsEverythingOutsideTheAlphabet) {
  const Data foo = str("foo");
  // Each entry still holds Z, m, 9, v in this order. The last one shows that "-" and "_" are
  // skipped as noise and not read as digits of the URL-safe alphabet.
  const char* sameAsFoo[] = {"Zm9v", "Zm9v\n", "Zm9v ", "Zm9v=", "Z m\r\n9 v", "=Zm9v==", "Zm9v\t\n====",
                             "Z.m-9_v"};
  for (const char* s : sameAsFoo) EXPECT_EQ(nvzpDataFromBase64String(s), foo) << s;

  EXPECT_EQ(nvzpDataFromBase64String("Zg"), str("f")) << "final group of two, unpadded";
  EXPECT_EQ(nvzpDataFromBase64String("Zg=="), str("f"));
  EXPECT_EQ(nvzpDataFromBase64String("Zm8"), str("fo")) << "final group of three";
  EXPECT_EQ(nvzpDataFromBase64String("Zm9vY"), foo) << "a lone final character is dropped";
  // The decoder checks the whole text for such bytes first; merely skipping them would leave "Zmv"
  // and give two bytes.
  EXPECT_EQ(nvzpDataFromBase64String("Zm\xc3\xa9v"), Data()) << "not ASCII: nothing";
  EXPECT_EQ(nvzpDataFromBase64String(""), Data());
  EXPECT_EQ(nvzpDataFromBase64String(static_cast<const std::string*>(nullptr)), Data());
  const std::string text = "Zm9vYmFy";
  EXPECT_EQ(nvzpDataFromBase64String(&text), str("foobar"));
  // Never more than three bytes for every four characters, whatever the input holds.
  std::string noisy(1000, '=');
  // This leaves 334 letters among the padding: 83 full groups and two letters over, so 250 bytes
  // against a limit of 750.
  for (std::size_t i = 0; i < noisy.size(); i += 3) noisy[i] = 'A';
  EXPECT_LE(nvzpDataFromBase64String(noisy).size(), noisy.size() / 4 * 3);
}

TEST(NSDataBase64Test, RoundTripsEveryByteValue) {
  Data all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 modulo 3, so the
  // unpadded ending and both padded ones are tried.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    Data part(all.begin(), all.begin() + n);
    EXPECT_EQ(nvzpDataFromBase64String(nvzpBase64Encode(part)), part);
  }
}

TEST(NSDataHexTest, LowerCaseDigitsAndNothingForEmptyData) {
  EXPECT_EQ(nvzpHex(Data{0x00, 0xab}), "00ab");
  EXPECT_EQ(nvzpHex(Data{0x0f, 0xf0, 0x7e}), "0ff07e");
  EXPECT_EQ(nvzpHex(Data()), std::nullopt);
}

}  // namespace
}  // namespace zephra
