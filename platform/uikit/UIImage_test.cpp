// Images: PNG and JPEG made here, decoded with their sizes, loaded by name with scale, and
// malformed bytes refused.
#include "platform/uikit/UIImage.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/foundation/FileManager.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

// Checks UIImage on pictures made at run time, so no image files are needed. The helper paints red
// rising from left to right and green from top to bottom; the tests encode such pictures, decode
// them again and compare sizes, pixels and scales, or damage the bytes first. The by-name test
// runs on a device fixture, because it writes its files into the main bundle's directory and loads
// them from there.
std::shared_ptr<UIImage> gradient(uint32_t w, uint32_t h) {
  Data px(static_cast<std::size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      // Spreads 0 to 255 over the full width: with w = 37, column 18 gets 18 * 255 / 36 = 127. A
      // single column divides by 1 instead of 0.
      p[0] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return UIImage::imageWithRGBA(w, h, std::move(px));
}

TEST(UIImage, PngAndJpegRoundTripWithTheirSizes) {
  // Odd, unequal sides make a swapped width and height show up, and give half points at scale 2.
  auto src = gradient(37, 21);
  ASSERT_TRUE(src);
  auto png = UIImagePNGRepresentation(src);
  ASSERT_TRUE(png);
  auto fromPng = UIImage::imageWithData(*png);
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(fromPng->pixelWidth(), 37u);
  EXPECT_EQ(fromPng->pixelHeight(), 21u);
  EXPECT_EQ(fromPng->rgba(), src->rgba());  // PNG is lossless

  auto jpeg = UIImageJPEGRepresentation(src, 0.9);
  ASSERT_TRUE(jpeg);
  auto fromJpeg = UIImage::imageWithData(*jpeg, 2.0);
  ASSERT_TRUE(fromJpeg);
  EXPECT_EQ(fromJpeg->pixelWidth(), 37u);
  EXPECT_EQ(fromJpeg->size(), (CGSize{18.5, 10.5}));
  // JPEG is lossy, so the red value only has to come close.
  EXPECT_NEAR(fromJpeg->rgba()[0], src->rgba()[0], 16);
  EXPECT_LT(UIImageJPEGRepresentation(src, 0.1)->size(), jpeg->size());
}

TEST(UIImage, MalformedBytesAreRefused) {
  auto png = *UIImagePNGRepresentation(gradient(16, 16));
  auto jpeg = *UIImageJPEGRepresentation(gradient(16, 16), 0.8);
  // Forty bytes cover the PNG signature (8) and header chunk (25) but no pixel data; twenty bytes
  // of the JPEG likewise end before any picture data.
  std::vector<Data> bad{Data{}, dataFromString("not an image"), Data(png.begin(), png.begin() + 40),
                        Data(jpeg.begin(), jpeg.begin() + 20), Data{0xFF, 0xD8, 0xFF}};
  for (const auto& b : bad) EXPECT_FALSE(UIImage::imageWithData(b));
  // A header that claims a picture too large to decode.
  Data huge = png;
  // The width follows the 8-byte signature and the chunk's 4-byte length and 4-byte type, most
  // significant byte first, so it becomes more than two thousand million.
  huge[16] = 0x7F;  // width's high byte
  EXPECT_FALSE(UIImage::imageWithData(huge));
  // Damage anywhere never crashes.
  for (std::size_t i = 0; i < jpeg.size(); i += 3) {
    // Each pass damages one byte of a fresh copy. The result is ignored because some damaged
    // pictures still decode.
    Data d = jpeg;
    d[i] ^= 0x5A;
    (void)UIImage::imageWithData(d);
  }
  for (std::size_t i = 0; i < png.size(); i += 3) {
    Data d = png;
    d[i] ^= 0x5A;
    (void)UIImage::imageWithData(d);
  }
  // A 2 x 2 picture needs 16 bytes.
  EXPECT_FALSE(UIImage::imageWithRGBA(2, 2, Data(3)));
  EXPECT_FALSE(UIImagePNGRepresentation(std::shared_ptr<UIImage>()));
}

using UIImageNamedTest = testing_support::DeviceTest;

TEST_F(UIImageNamedTest, ImageNamedFindsScaledVariants) {
  auto dir = device::Device::current().bundleDirectory(kMainBundleId);
  ASSERT_TRUE(dataWriteToFile(*UIImagePNGRepresentation(gradient(152, 152)), (dir / "Icon-76@2x.png").string(), 0));
  ASSERT_TRUE(dataWriteToFile(*UIImagePNGRepresentation(gradient(60, 60)), (dir / "Icon-60.png").string(), 0));
  ASSERT_TRUE(dataWriteToFile(*UIImageJPEGRepresentation(gradient(10, 20), 0.9), (dir / "photo.jpg").string(), 0));

  auto icon76 = UIImage::imageNamed("Icon-76");
  ASSERT_TRUE(icon76);
  EXPECT_EQ(icon76->scale(), 2.0);
  EXPECT_EQ(icon76->size(), (CGSize{76, 76}));
  // With an extension, the "@2x" goes in before ".png" once the plain name is missed.
  auto icon76png = UIImage::imageNamed("Icon-76.png");
  ASSERT_TRUE(icon76png);
  EXPECT_EQ(icon76png->size(), (CGSize{76, 76}));
  EXPECT_EQ(UIImage::imageNamed("Icon-60.png")->size(), (CGSize{60, 60}));
  // The .png names are tried first, then "photo.jpg" matches.
  EXPECT_EQ(UIImage::imageNamed("photo")->size(), (CGSize{10, 20}));
  EXPECT_FALSE(UIImage::imageNamed("Icon-72.png"));
  EXPECT_FALSE(UIImage::imageNamed(""));
}

TEST(UIImage, ArchivesItsPngAndScale) {
  // One opaque red pixel and one half-transparent blue one, so lost alpha or swapped channels
  // would show.
  auto image = UIImage::imageWithRGBA(2, 1, Data{255, 0, 0, 255, 0, 0, 255, 128}, 2.0);
  ASSERT_TRUE(image);
  auto instance = image->archivedInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->className(), "UIImage");
  auto back = UIImage::imageWithArchivedInstance(*instance);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba(), image->rgba());
  EXPECT_EQ(back->scale(), 2.0);
  // The first instance has the right class but undecodable bytes, the second has good values under
  // the wrong class.
  EXPECT_FALSE(UIImage::imageWithArchivedInstance(ArchivedInstance{{"UIImage"}, {{"UIImageData", Data{1, 2, 3}}}}));
  EXPECT_FALSE(UIImage::imageWithArchivedInstance(ArchivedInstance{{"UIColor"}, instance->values}));
}

}  // namespace
}  // namespace platform
