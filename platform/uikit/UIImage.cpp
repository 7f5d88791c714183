// Images decoded and encoded through libpng and libjpeg, held as RGBA pixels.
#include "platform/uikit/UIImage.h"

#include <cmath>

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"

namespace platform {

namespace {

// Turns PNG and JPEG bytes into RGBA pixels and back. Files, bundle names and archived instances
// all end in imageWithData, which picks a decoder by the leading bytes. Both decoders and
// imageWithRGBA apply one size limit, and the decoders do so before they allocate the pixel
// buffer: 8192 x 8192 is exactly the pixel cap and passes, while 32768 x 32768 keeps to the side
// limit but fails the cap. libpng reports errors by return value, libjpeg by a jump back into the
// function that called it.
bool sizeAcceptable(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= UIImage::kMaxDimension && h <= UIImage::kMaxDimension && w * h <= UIImage::kMaxPixels;
}

std::shared_ptr<UIImage> decodePNG(const Data& data, double scale) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Reads the header only, so the size is known before any pixel memory is allocated.
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return nullptr;
  if (!sizeAcceptable(image.width, image.height)) {
    png_image_free(&image);
    return nullptr;
  }
  // Makes libpng convert whatever the file holds to 8-bit RGBA. It must be set before
  // PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  Data pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  return std::make_shared<UIImage>(image.width, image.height, std::move(pixels), scale);
}

// mgr must stay the first member: libjpeg only keeps a pointer to it, and jpegErrorExit casts that
// pointer back to the whole struct to find the jump buffer.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that this handler never return, and its default one ends the process. The jump
// makes setjmp in the calling function return 1, which leads to its cleanup branch.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Drops libjpeg's warnings and trace messages, which would otherwise go to stderr.
void jpegSilence(j_common_ptr, int) {}

std::shared_ptr<UIImage> decodeJPEG(const Data& data, double scale) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  // Everything that must survive a longjmp lives outside this frame's locals.
  auto pixels = std::make_unique<Data>();
  uint32_t width = 0, height = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  // The header's size is checked here, before jpeg_start_decompress allocates its working memory.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !sizeAcceptable(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  // Must come after jpeg_read_header, which fills in a default colour space, and before
  // jpeg_start_decompress, which fixes the output layout. JPEG has no alpha, so the fourth byte
  // comes out as 255.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  width = cinfo.output_width;
  height = cinfo.output_height;
  if (cinfo.output_components != 4 || !sizeAcceptable(width, height)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  pixels->resize(static_cast<std::size_t>(width) * height * 4);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
  // row: at width 37, row 2 starts at byte 2 * 37 * 4 = 296.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels->data() + static_cast<std::size_t>(cinfo.output_scanline) * width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::make_shared<UIImage>(width, height, std::move(*pixels), scale);
}

// Only the three characters from the last '@' count, so "Icon@2x~ipad" also has scale 2, while
// "Icon@2" has scale 1.
double scaleFromName(const std::string& name) {
  auto at = name.rfind('@');
  if (at != std::string::npos && name.compare(at, 3, "@2x") == 0) return 2.0;
  if (at != std::string::npos && name.compare(at, 3, "@3x") == 0) return 3.0;
  return 1.0;
}

}  // namespace

// A zero, negative or NaN scale becomes 1, which keeps size() from dividing by zero.
UIImage::UIImage(uint32_t pixelWidth, uint32_t pixelHeight, Data rgba, double scale)
    : pixelWidth_(pixelWidth), pixelHeight_(pixelHeight), scale_(scale > 0 ? scale : 1.0), rgba_(std::move(rgba)) {}

// The length tests come first so that short input is never read past its end. png_sig_cmp returns
// 0 on a match.
std::shared_ptr<UIImage> UIImage::imageWithData(const Data& data, double scale) {
  if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) return decodePNG(data, scale);
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return decodeJPEG(data, scale);
  return nullptr;
}

std::shared_ptr<UIImage> UIImage::imageWithContentsOfFile(const std::string& path) {
  auto data = dataWithContentsOfFile(path);
  if (!data) return nullptr;
  // Only the file's own name sets the scale; an "@2x" in a directory name has no effect.
  std::string file = std::filesystem::path(path).stem().string();
  return imageWithData(*data, scaleFromName(file));
}

std::shared_ptr<UIImage> UIImage::imageWithRGBA(uint32_t pixelWidth, uint32_t pixelHeight, Data rgba, double scale) {
  // The byte count must match exactly, 16 bytes for 2 x 2, because the encoders step through the
  // buffer by width and height alone.
  if (!sizeAcceptable(pixelWidth, pixelHeight) || rgba.size() != static_cast<std::size_t>(pixelWidth) * pixelHeight * 4) {
    return nullptr;
  }
  return std::make_shared<UIImage>(pixelWidth, pixelHeight, std::move(rgba), scale);
}

std::shared_ptr<UIImage> UIImage::imageNamedInBundle(const std::string& name, const Bundle& bundle) {
  if (name.empty()) return nullptr;
  std::vector<std::string> candidates{name};
  std::filesystem::path p(name);
  std::string ext = p.extension().string();
  if (ext.empty()) {
    for (const char* suffix : {".png", "@2x.png", "@3x.png", ".jpg", ".jpeg"}) candidates.push_back(name + suffix);
  } else if (scaleFromName(p.stem().string()) == 1.0) {
    std::string base = name.substr(0, name.size() - ext.size());
    candidates.push_back(base + "@2x" + ext);
    candidates.push_back(base + "@3x" + ext);
  }
  for (const auto& c : candidates) {
    auto path = bundle.pathForResource(c, "");
    if (!path) continue;
    bool isDir = false;
    if (!FileManager::defaultManager().fileExistsAtPath(*path, &isDir) || isDir) continue;
    // A file that exists but does not decode is passed over, and the next candidate gets its turn.
    if (auto img = imageWithContentsOfFile(*path)) return img;
  }
  return nullptr;
}

std::shared_ptr<UIImage> UIImage::imageNamed(const std::string& name) {
  auto bundle = Bundle::mainBundle();
  if (!bundle) return nullptr;
  return imageNamedInBundle(name, *bundle);
}

std::string UIImage::description() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "<UIImage: %ux%u px, scale %g>", pixelWidth_, pixelHeight_, scale_);
  return buf;
}

std::optional<Data> UIImagePNGRepresentation(const UIImage& image) {
  if (image.pixelWidth() == 0 || image.pixelHeight() == 0) return std::nullopt;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.pixelWidth();
  img.height = image.pixelHeight();
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size; the second call writes the bytes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.rgba().data(), 0, nullptr)) return std::nullopt;
  Data out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba().data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<Data> UIImagePNGRepresentation(const std::shared_ptr<UIImage>& image) {
  if (!image) return std::nullopt;
  return UIImagePNGRepresentation(*image);
}

std::optional<Data> UIImageJPEGRepresentation(const UIImage& image, double quality) {
  if (image.pixelWidth() == 0 || image.pixelHeight() == 0) return std::nullopt;
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  // Given a null buffer, libjpeg allocates the output and grows it as needed. The memory belongs
  // to this function, hence the free() on both ways out.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.pixelWidth();
  cinfo.image_height = image.pixelHeight();
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Needs in_color_space to be set already, and must precede jpeg_set_quality, whose tables it
  // would overwrite.
  jpeg_set_defaults(&cinfo);
  // Rounds to a whole percentage and then clamps: 0.9 gives 90, 1.5 gives 100, and 0 or less gives
  // 1.
  int q = static_cast<int>(quality * 100.0 + 0.5);
  jpeg_set_quality(&cinfo, q < 1 ? 1 : (q > 100 ? 100 : q), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const Data& px = image.rgba();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.pixelWidth() * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The buffer and its size are final only after jpeg_finish_compress has flushed the last bytes.
  Data out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

std::optional<Data> UIImageJPEGRepresentation(const std::shared_ptr<UIImage>& image, double quality) {
  if (!image) return std::nullopt;
  return UIImageJPEGRepresentation(*image, quality);
}

std::optional<ArchivedInstance> UIImage::archivedInstance() const {
  std::optional<Data> png = UIImagePNGRepresentation(*this);
  if (!png) return std::nullopt;
  return ArchivedInstance{{kClassName, "NSObject"}, {{"UIImageData", std::move(*png)}, {"UIScale", scale_}}};
}

std::shared_ptr<UIImage> UIImage::imageWithArchivedInstance(const ArchivedInstance& instance) {
  if (!instance.isKindOfClass(kClassName)) return nullptr;
  const PropertyList* bytes = instance.find("UIImageData");
  if (bytes == nullptr || !bytes->isData()) return nullptr;
  const PropertyList* scale = instance.find("UIScale");
  const double s = scale != nullptr && (scale->isReal() || scale->isInteger()) ? scale->doubleValue() : 1.0;
  // Infinity would pass the constructor's test and make size() zero, so the scale must be finite
  // as well as positive here.
  return imageWithData(*bytes->asData(), std::isfinite(s) && s > 0 ? s : 1.0);
}

}  // namespace platform
