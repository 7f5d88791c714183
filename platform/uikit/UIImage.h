// Images: decoded PNG and JPEG pictures with a size in points and a scale, loaded by name
// from the main bundle or from bytes, and encoded back to PNG or JPEG.
//
// Pixels are kept as 8-bit RGBA. Decoding is bounded: malformed or truncated input is
// refused, and pictures larger than kMaxPixels are not decoded.
//
// An image archives as an instance of "UIImage" with its PNG form under "UIImageData" and its
// scale under "UIScale" (1 when absent); its PNG or JPEG bytes are read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/KeyedArchive.h"

namespace platform {

class Bundle;

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};

class UIImage {
 public:
  static constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;
  static constexpr uint32_t kMaxDimension = 32768;

  // From the main bundle: "name" itself, then (for a name without extension) "name.png",
  // "name@2x.png", "name@3x.png", "name.jpg", "name.jpeg", or (with one) "base@2x.ext" and
  // "base@3x.ext". A file named "...@2x" has scale 2, "...@3x" scale 3.
  static std::shared_ptr<UIImage> imageNamed(const std::string& name);
  static std::shared_ptr<UIImage> imageNamedInBundle(const std::string& name, const Bundle& bundle);
  // PNG or JPEG bytes; null when they do not decode.
  static std::shared_ptr<UIImage> imageWithData(const Data& data, double scale = 1.0);
  static std::shared_ptr<UIImage> imageWithContentsOfFile(const std::string& path);
  // RGBA pixels, width * height * 4 bytes; null when the sizes do not match.
  static std::shared_ptr<UIImage> imageWithRGBA(uint32_t pixelWidth, uint32_t pixelHeight, Data rgba,
                                                double scale = 1.0);

  UIImage(uint32_t pixelWidth, uint32_t pixelHeight, Data rgba, double scale);

  // Points: pixels divided by the scale.
  CGSize size() const { return CGSize{pixelWidth_ / scale_, pixelHeight_ / scale_}; }
  double scale() const { return scale_; }
  uint32_t pixelWidth() const { return pixelWidth_; }
  uint32_t pixelHeight() const { return pixelHeight_; }
  const Data& rgba() const { return rgba_; }

  std::string description() const;

  static constexpr const char* kClassName = "UIImage";
  // Nothing when the image has no PNG form.
  std::optional<ArchivedInstance> archivedInstance() const;
  // Null for an instance of another class or without bytes that decode.
  static std::shared_ptr<UIImage> imageWithArchivedInstance(const ArchivedInstance& instance);

 private:
  uint32_t pixelWidth_;
  uint32_t pixelHeight_;
  double scale_;
  Data rgba_;
};

// Nothing for an empty (0 x 0) image or an encoder failure.
std::optional<Data> UIImagePNGRepresentation(const UIImage& image);
std::optional<Data> UIImagePNGRepresentation(const std::shared_ptr<UIImage>& image);
// quality from 0.0 (smallest) to 1.0 (best).
std::optional<Data> UIImageJPEGRepresentation(const UIImage& image, double quality);
std::optional<Data> UIImageJPEGRepresentation(const std::shared_ptr<UIImage>& image, double quality);

}  // namespace platform
