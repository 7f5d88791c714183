// Dictionaries and arrays in secure files.
#include "securedata/ZPSecureCollectionFile.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchive.h"
#include "securedata/NSKeyedArchiver+ZPSecureFile.h"

namespace zephra::securecollection {
namespace {

// The error the URL functions share for a URL that has no file behind it. Callers set it just when
// reportNonFileURL is true; otherwise the error is left untouched.
platform::Error notFileURL() {
  return platform::Error(platform::NSCocoaErrorDomain, platform::NSFileReadUnsupportedSchemeError);
}

}  // namespace

std::optional<platform::PropertyList> read(const std::string& path, platform::ErrorOut error) {
  return NSKeyedUnarchiver::unarchiveObjectWithSecureFile(path, error);
}

std::optional<platform::PropertyList> readURL(const platform::URL& url, bool reportNonFileURL,
                                              platform::ErrorOut error) {
  // The scheme is tested before path() is used, so the path part of a web URL is not opened as a
  // local file.
  if (!url.isFileURL()) {
    if (reportNonFileURL) platform::setError(error, notFileURL());
    return std::nullopt;
  }
  return read(url.path(), error);
}

std::optional<platform::PropertyList> readOfType(const std::string& path, platform::PropertyList::Type type,
                                                 platform::ErrorOut error) {
  std::optional<platform::PropertyList> object = read(path, error);
  // An object of the wrong kind gets the corrupt-data error, such as a dictionary where PlistArray
  // was asked for. When read itself gave nothing, whatever error it reported is passed on
  // unchanged.
  if (object && object->type() != type) {
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain, platform::NSCoderReadCorruptError));
    return std::nullopt;
  }
  return object;
}

std::optional<platform::PropertyList> readURLOfType(const platform::URL& url, platform::PropertyList::Type type,
                                                    bool reportNonFileURL, platform::ErrorOut error) {
  // Tests the scheme itself instead of going through readURL, because readOfType does the reading
  // and adds the check of the kind.
  if (!url.isFileURL()) {
    if (reportNonFileURL) platform::setError(error, notFileURL());
    return std::nullopt;
  }
  return readOfType(url.path(), type, error);
}

bool write(const platform::PropertyList& object, const std::string& path, bool atomically,
           platform::ErrorOut error) {
  return NSKeyedArchiver::archiveRootObjectToSecureFile(object, path, atomically, error);
}

bool writeURL(const platform::PropertyList& object, const platform::URL& url, bool atomically,
              bool reportNonFileURL, platform::ErrorOut error) {
  // Returns before the archiver is reached, so false here means that nothing was written.
  if (!url.isFileURL()) {
    if (reportNonFileURL) platform::setError(error, notFileURL());
    return false;
  }
  return write(object, url.path(), atomically, error);
}

}  // namespace zephra::securecollection
