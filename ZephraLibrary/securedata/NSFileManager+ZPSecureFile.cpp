// File-manager operations on secure files.
#include "securedata/NSFileManager+ZPSecureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "securedata/NSData+ZPSecureFile.h"
#include "securedata/ZPSecureFile.h"

namespace zephra::NSFileManager {
namespace {

// Creates, moves, copies, reads and compares secure files, pairing the secure calls for contents
// with the plain file manager for existence checks and attributes. Move and copy share
// checkTransfer, and their URL forms only test the scheme before passing the paths on. Whole-file
// reads and writes go through the NSData functions, whereas creation drives the descriptor itself.
// Failures of the secure calls made here travel through errno, which has to be turned into an
// error before another call can overwrite it. Plaintext held only for a copy or a comparison is
// wiped once it has been used.
platform::Error notAFile() { return platform::Error(ZPErrorDomain, ZPSecureFileErrorNotAFile); }

// The source must be an existing non-folder, the destination anything but a folder.
bool checkTransfer(FileManager& fm, const std::string& src, const std::string& dst, ErrorOut error) {
  // One flag serves both lookups: the second is reached only if the source is not a folder, so the
  // flag is false by then. A destination that does not exist passes.
  bool isDirectory = false;
  if (!fm.fileExistsAtPath(src, &isDirectory) || isDirectory ||
      (fm.fileExistsAtPath(dst, &isDirectory) && isDirectory)) {
    platform::setError(error, notAFile());
    return false;
  }
  return true;
}

}  // namespace

bool createSecureFileAtPath(FileManager& fm, const std::string& path, const std::optional<Data>& contents,
                            const FileAttributes& attributes, ErrorOut error) {
  auto type = attributes.find(platform::NSFileType);
  // An absent NSFileType is accepted as a regular file; one that is present but not a string is
  // refused like a wrong type, before anything on disk is touched.
  if (type != attributes.end() &&
      !(type->second.isString() && *type->second.asString() == platform::NSFileTypeRegular)) {
    platform::setError(error, notAFile());
    return false;
  }
  mode_t mode = 0600;
  auto permissions = attributes.find(platform::NSFilePosixPermissions);
  // The mask keeps the permission, set-id and sticky bits and drops file-type bits: 0100644
  // becomes 0644. A value that is not an integer leaves the mode at 0600.
  if (permissions != attributes.end() && permissions->second.isInteger())
    mode = static_cast<mode_t>(permissions->second.integerValue() & 07777);

  const int fd = secureOpen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return false;
  }
  // The contents are written before the attributes are applied, so that attributes which
  // take write access away (read-only permissions) still leave a complete file.
  if (contents && !contents->empty()) {
    const ssize_t n = secureWrite(fd, contents->data(), contents->size());
    // A short write counts as failure too. It sets no errno, so EIO stands in for it; the error is
    // recorded before secureClose and unlink, which may change errno.
    if (n != static_cast<ssize_t>(contents->size())) {
      platform::setError(error, secureFileErrorForErrno(n < 0 ? errno : EIO));
      secureClose(fd);
      ::unlink(path.c_str());
      return false;
    }
  }
  // A file whose contents did not reach the disk is not reported as made.
  if (secureClose(fd) != 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    ::unlink(path.c_str());
    return false;
  }
  // The whole dictionary is applied by path after the descriptor is closed. If that fails, the
  // finished file is removed, so false never leaves a file with the wrong attributes reported as
  // made.
  if (!attributes.empty() && !fm.setAttributesOfItemAtPath(attributes, path, error)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool moveSecureFileAtPath(FileManager& fm, const std::string& src, const std::string& dst, ErrorOut error) {
  if (!checkTransfer(fm, src, dst, error)) return false;
  if (secureRename(src.c_str(), dst.c_str()) != 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return false;
  }
  return true;
}

bool moveSecureFileAtURL(FileManager& fm, const URL& src, const URL& dst, ErrorOut error) {
  // The source is tested first, so when neither URL is a file URL the caller gets the read error,
  // not the write one.
  if (!src.isFileURL()) {
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain,
                                              platform::NSFileReadUnsupportedSchemeError));
    return false;
  }
  if (!dst.isFileURL()) {
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain,
                                              platform::NSFileWriteUnsupportedSchemeError));
    return false;
  }
  return moveSecureFileAtPath(fm, src.path(), dst.path(), error);
}

bool copySecureFileAtPath(FileManager& fm, const std::string& src, const std::string& dst, ErrorOut error) {
  if (!checkTransfer(fm, src, dst, error)) return false;
  // Writing the copy truncates the destination first: were it the source, its contents would
  // be gone before a failed write, and a name other than its own would rebind it.
  struct stat a, b;
  // Device and inode together identify a file, and stat follows symbolic links, so hard links and
  // links to the source are caught. If the destination does not exist its stat fails and the copy
  // goes on.
  if (::stat(src.c_str(), &a) == 0 && ::stat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    platform::setError(error, platform::Error(ZPErrorDomain, ZPSecureFileErrorBadArgument));
    return false;
  }
  std::optional<Data> plaintext = NSData::initWithContentsOfSecureFile(src, 0, error);
  if (!plaintext) return false;
  const bool ok = NSData::writeToSecureFile(*plaintext, dst, 0u, error);
  platform::secureWipe(*plaintext);
  return ok;
}

bool copySecureFileAtURL(FileManager& fm, const URL& src, const URL& dst, ErrorOut error) {
  if (!src.isFileURL() || !dst.isFileURL()) return false;
  return copySecureFileAtPath(fm, src.path(), dst.path(), error);
}

std::optional<Data> secureContentsAtPath(FileManager&, const std::string& path, ErrorOut error) {
  return NSData::dataWithContentsOfSecureFile(path, 0, error);
}

bool secureContentsEqualAtPath(FileManager&, const std::string& a, const std::string& b, ErrorOut error) {
  std::optional<Data> first = NSData::dataWithContentsOfSecureFile(a, 0, error);
  if (!first) return false;
  std::optional<Data> second = NSData::dataWithContentsOfSecureFile(b, 0, error);
  if (!second) return false;
  // The result is taken before the wipes, since comparing wiped buffers would say nothing about
  // the files.
  const bool equal = *first == *second;
  platform::secureWipe(*first);
  platform::secureWipe(*second);
  return equal;
}

std::optional<FileAttributes> attributesOfSecureFileAtPath(FileManager& fm, const std::string& path,
                                                           ErrorOut error) {
  struct stat st;
  if (secureStat(path.c_str(), &st) != 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return std::nullopt;
  }
  // The plain attributes carry the size of the stored file, so NSFileSize is replaced below with
  // the size secureStat gave.
  std::optional<FileAttributes> attributes = fm.attributesOfItemAtPath(path, error);
  if (!attributes) return std::nullopt;
  (*attributes)[platform::NSFileSize] =
      platform::PropertyList(static_cast<unsigned long long>(st.st_size));
  return attributes;
}

}  // namespace zephra::NSFileManager
