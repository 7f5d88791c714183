// Fuzzes image decoding (PNG and JPEG) with arbitrary bytes: a decode must refuse or give an
// image whose pixel buffer matches its size, never crash or read past the input.
#include <cstddef>
#include <cstdint>

#include "platform/uikit/UIImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = platform::UIImage::imageWithData(platform::Data(data, data + size));
  if (!image) return 0;
  if (image->rgba().size() != static_cast<size_t>(image->pixelWidth()) * image->pixelHeight() * 4) __builtin_trap();
  return 0;
}
