// Whole-file reads and writes of secure files.
#include "securedata/NSData+ZPSecureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "ZPCrypto.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileManager.h"
#include "securedata/ZPSecureFile.h"

namespace zephra::NSData {
namespace {

// Takes the errno value as an argument, so a caller can save it before cleanup calls overwrite
// errno.
void fail(ErrorOut error, int errnoValue) {
  platform::setError(error, secureFileErrorForErrno(errnoValue));
}

// The file protection class that the protection field of the options selects, if any.
const char* protectionFor(uint32_t options) {
  // The masked field is compared as one value, not bit by bit. Null means that no class was asked
  // for, and callers then leave the file's protection alone.
  switch (options & platform::NSDataWritingFileProtectionMask) {
    case platform::NSDataWritingFileProtectionComplete:
      return platform::NSFileProtectionComplete;
    case platform::NSDataWritingFileProtectionCompleteUnlessOpen:
      return platform::NSFileProtectionCompleteUnlessOpen;
    case platform::NSDataWritingFileProtectionCompleteUntilFirstUserAuthentication:
      return platform::NSFileProtectionCompleteUntilFirstUserAuthentication;
    default:
      return nullptr;
  }
}

bool applyProtection(const char* protection, const std::string& path) {
  platform::FileAttributes attributes{{platform::NSFileProtectionKey, protection}};
  return platform::FileManager::defaultManager().setAttributesOfItemAtPath(attributes, path);
}

// Opens a new temporary file next to `path` ("<path>-" and eight random characters), bound to
// the name of `path`. The temporary name goes to *temporary.
int openTemporaryFor(const std::string& path, std::string* temporary) {
  // 62 characters; the array's size also counts the closing zero, hence the minus one below.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bounded, so that repeated name collisions end in EEXIST instead of an endless loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint8_t random[8];
    // Callers read errno after a -1, so a failure of the random source, which may not set it, is
    // turned into EIO.
    if (randomBytes(random, sizeof(random)) != 1) return errno = EIO, -1;
    std::string candidate = path + "-";
    // The remainder picks a character: a byte of 65 gives 65 % 62 = 3, which is 'D'.
    for (uint8_t r : random) candidate += kAlphabet[r % (sizeof(kAlphabet) - 1)];
    // O_EXCL makes sure an existing file is never opened. Binding to the final path is what lets
    // the contents be read under that name after the rename.
    const int fd = secureOpenBoundTo(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, path.c_str());
    if (fd >= 0) {
      *temporary = std::move(candidate);
      return fd;
    }
    // Only a name that is already taken is worth another try; for other errors errno is left for
    // the caller.
    if (errno != EEXIST) return -1;
  }
  return errno = EEXIST, -1;
}

}  // namespace

// The options are accepted but not used. The whole file is read in one call, and an empty file
// gives empty data, not a missing result.
std::optional<Data> initWithContentsOfSecureFile(const std::string& path, uint32_t, ErrorOut error) {
  const int fd = secureOpen(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fail(error, errno);
    return std::nullopt;
  }
  std::optional<Data> result;
  // Holds the first error until the descriptor is closed, since closing may change errno.
  int failure = 0;
  struct stat st;
  if (secureFstat(fd, &st) != 0) {
    failure = errno;
  } else {
    try {
      Data bytes(static_cast<std::size_t>(st.st_size));
      // The size from secureFstat is the exact count expected; a shorter read becomes EIO, so
      // partial contents are never returned.
      const ssize_t n = secureRead(fd, bytes.data(), bytes.size());
      if (n == static_cast<ssize_t>(bytes.size()))
        result = std::move(bytes);
      else
        failure = n < 0 ? errno : EIO;
    } catch (const std::bad_alloc&) {
      // Caught here so that the descriptor is still closed and the caller gets an error instead of
      // an exception.
      failure = ENOMEM;
    }
  }
  secureClose(fd);
  if (!result) fail(error, failure);
  return result;
}

std::optional<Data> initWithContentsOfSecureFile(const std::string& path) {
  return initWithContentsOfSecureFile(path, 0, nullptr);
}

std::optional<Data> initWithContentsOfSecureURL(const URL& url, uint32_t options, ErrorOut error) {
  // Checked first, because the path of another kind of URL does not name a local file.
  if (!url.isFileURL()) {
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain,
                                              platform::NSFileReadUnsupportedSchemeError));
    return std::nullopt;
  }
  return initWithContentsOfSecureFile(url.path(), options, error);
}

std::optional<Data> initWithContentsOfSecureURL(const URL& url) {
  return initWithContentsOfSecureURL(url, 0, nullptr);
}

std::optional<Data> dataWithContentsOfSecureFile(const std::string& path) {
  return initWithContentsOfSecureFile(path);
}
std::optional<Data> dataWithContentsOfSecureFile(const std::string& path, uint32_t options, ErrorOut error) {
  return initWithContentsOfSecureFile(path, options, error);
}
std::optional<Data> dataWithContentsOfSecureURL(const URL& url) { return initWithContentsOfSecureURL(url); }
std::optional<Data> dataWithContentsOfSecureURL(const URL& url, uint32_t options, ErrorOut error) {
  return initWithContentsOfSecureURL(url, options, error);
}

// A plain write goes straight into the file at path. An atomic one fills a temporary file next to
// it, syncs, closes and then renames, so path holds either the old contents or the new.
bool writeToSecureFile(const Data& data, const std::string& path, uint32_t options, ErrorOut error) {
  const bool atomic = (options & platform::NSDataWritingAtomic) != 0;
  const bool exclusive = (options & platform::NSDataWritingWithoutOverwriting) != 0;
  // The final rename replaces whatever is at path, which contradicts not overwriting. Thrown
  // before any file is opened.
  if (atomic && exclusive)
    throw platform::Exception(platform::NSFileHandleOperationException, "Invalid argument");

  // The file actually written, and the one removed on failure: path itself, or the temporary file
  // if atomic.
  std::string target = path;
  int fd;
  if (atomic)
    fd = openTemporaryFor(path, &target);
  else
    fd = secureOpen(path.c_str(), O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) {
    fail(error, errno);
    return false;
  }
  // For failures while the descriptor is open. The error is built by the caller first, so closing
  // and unlinking cannot disturb the errno it came from.
  auto abandon = [&](platform::Error e) {
    secureClose(fd);
    ::unlink(target.c_str());
    platform::setError(error, std::move(e));
    return false;
  };

  const char* protection = protectionFor(options);
  // Set before the first byte is written, so the contents are never on disk under a weaker class.
  if (protection != nullptr && !applyProtection(protection, target))
    return abandon(platform::Error(platform::NSCocoaErrorDomain, platform::NSFileWriteUnknownError));
  // Empty data needs no write; the file has already been created or truncated by the open.
  if (!data.empty()) {
    const ssize_t n = secureWrite(fd, data.data(), data.size());
    // A short write has no errno of its own and counts as EIO.
    if (n != static_cast<ssize_t>(data.size())) return abandon(secureFileErrorForErrno(n < 0 ? errno : EIO));
  }
  if (!atomic) {
    // Not sent through abandon, which would close the descriptor a second time.
    if (secureClose(fd) != 0) {
      fail(error, errno);
      return false;
    }
    return true;
  }

  // The temporary file already carries the final name's binding: once its contents are on
  // stable storage, one rename replaces the old file whole.
  if (secureFsync(fd) != 0) return abandon(secureFileErrorForErrno(errno));
  if (secureClose(fd) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int failure = errno;
    ::unlink(target.c_str());
    fail(error, failure);
    return false;
  }
  if (::rename(target.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    ::unlink(target.c_str());
    fail(error, failure);
    return false;
  }
  // Protection kept outside the file itself does not follow a plain rename.
  if (protection != nullptr &&
      platform::FileManager::defaultManager().fileProtectionOfItemAtPath(path) != protection &&
      !applyProtection(protection, path)) {
    // The rename has already happened, so false here does not mean that the old contents are still
    // in place.
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain, platform::NSFileWriteUnknownError));
    return false;
  }
  return true;
}

bool writeToSecureFile(const Data& data, const std::string& path, bool atomically) {
  return writeToSecureFile(data, path, atomically ? platform::NSDataWritingAtomic : 0u, nullptr);
}

bool writeToSecureURL(const Data& data, const URL& url, uint32_t options, ErrorOut error) {
  if (!url.isFileURL()) {
    platform::setError(error, platform::Error(platform::NSCocoaErrorDomain,
                                              platform::NSFileWriteUnsupportedSchemeError));
    return false;
  }
  return writeToSecureFile(data, url.path(), options, error);
}

bool writeToSecureURL(const Data& data, const URL& url, bool atomically) {
  // This form has no error to fill in, so a wrong kind of URL shows only as false.
  if (!url.isFileURL()) return false;
  return writeToSecureFile(data, url.path(), atomically);
}

}  // namespace zephra::NSData
