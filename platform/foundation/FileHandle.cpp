// File handles over POSIX descriptors.
#include "platform/foundation/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Exception.h"
#include "platform/foundation/FileManager.h"

namespace platform {

namespace {

// Keeps the errno as the code, which errnoOf reads back when a raising form turns the Error into
// an exception.
Error posixError(int err) {
  return Error(NSPOSIXErrorDomain, err, {{NSLocalizedDescriptionKey, std::strerror(err)}});
}

[[noreturn]] void raise(const char* what, int err) {
  throw Exception(NSFileHandleOperationException, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

std::shared_ptr<FileHandle> FileHandle::open(const std::string& path, int flags, ErrorOut error) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. No caller passes O_CREAT, so a
  // missing file fails with ENOENT.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      // A missing file gets the Cocoa code; its errno survives only as text under
      // NSUnderlyingErrorKey.
      setError(error, Error(NSCocoaErrorDomain, NSFileNoSuchFileError,
                            {{NSFilePathErrorKey, path}, {NSUnderlyingErrorKey, posixError(err).description()}}));
    } else {
      setError(error, posixError(err));
    }
    return nullptr;
  }
  struct stat st {};
  // Opening a folder for writing already fails in ::open with EISDIR, so only the read-only case
  // needs this check.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (flags & O_ACCMODE) == O_RDONLY) {
    // Reading a folder as a file gives nothing useful; refuse as the platform does.
    ::close(fd);
    setError(error, posixError(EISDIR));
    return nullptr;
  }
  return std::make_shared<FileHandle>(fd, true);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleForReadingAtPath(const std::string& path) {
  return open(path, O_RDONLY, nullptr);
}
std::shared_ptr<FileHandle> FileHandle::fileHandleForWritingAtPath(const std::string& path) {
  return open(path, O_WRONLY, nullptr);
}
std::shared_ptr<FileHandle> FileHandle::fileHandleForUpdatingAtPath(const std::string& path) {
  return open(path, O_RDWR, nullptr);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleForReadingFromURL(const URL& url, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, Error(NSCocoaErrorDomain, NSFileReadUnsupportedSchemeError));
    return nullptr;
  }
  return open(url.path(), O_RDONLY, error);
}
std::shared_ptr<FileHandle> FileHandle::fileHandleForWritingToURL(const URL& url, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, Error(NSCocoaErrorDomain, NSFileWriteUnsupportedSchemeError));
    return nullptr;
  }
  return open(url.path(), O_WRONLY, error);
}
std::shared_ptr<FileHandle> FileHandle::fileHandleForUpdatingURL(const URL& url, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, Error(NSCocoaErrorDomain, NSFileWriteUnsupportedSchemeError));
    return nullptr;
  }
  return open(url.path(), O_RDWR, error);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleWithFileDescriptor(int fd, bool closeOnDealloc) {
  return std::make_shared<FileHandle>(fd, closeOnDealloc);
}

FileHandle::~FileHandle() {
  // A borrowed descriptor is left open for its owner. After closeAndReturnError fd_ is -1, so the
  // same number is not closed twice.
  if (ownsDescriptor_ && fd_ >= 0) ::close(fd_);
}

// ---- error-returning forms ----

std::optional<Data> FileHandle::readDataOfLengthError(std::size_t length, ErrorOut error) {
  Data out;
  uint8_t buf[65536];
  // read may return fewer bytes than asked for, so the loop goes on until length is reached or the
  // file ends. For 100000 bytes of a large file it asks for 65536 first and, if they all come, for
  // 34464 next.
  while (out.size() < length) {
    std::size_t want = std::min(sizeof buf, length - out.size());
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, posixError(errno));
      return std::nullopt;
    }
    // End of file gives a short, possibly empty, result and no error.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<Data> FileHandle::readDataToEndOfFileWithError(ErrorOut error) {
  return readDataOfLengthError(SIZE_MAX, error);
}

std::optional<Data> FileHandle::availableDataWithError(ErrorOut error) { return readDataToEndOfFileWithError(error); }

bool FileHandle::writeDataError(const Data& data, ErrorOut error) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  // write may take only part of the data; p and n advance by what was taken until nothing is left.
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      setError(error, posixError(errno));
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  // With no bytes the loop never calls write, so a closed handle is caught here; with bytes, write
  // itself fails with EBADF.
  if (fd_ < 0 && data.empty()) {
    setError(error, posixError(EBADF));
    return false;
  }
  return true;
}

bool FileHandle::seekToEndReturningOffsetError(uint64_t* offset, ErrorOut error) {
  off_t r = ::lseek(fd_, 0, SEEK_END);
  if (r < 0) {
    setError(error, posixError(errno));
    return false;
  }
  if (offset != nullptr) *offset = static_cast<uint64_t>(r);
  return true;
}

bool FileHandle::seekToOffsetError(uint64_t offset, ErrorOut error) {
  // off_t is signed: a larger value would turn negative in the cast below.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    setError(error, posixError(EINVAL));
    return false;
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    setError(error, posixError(errno));
    return false;
  }
  return true;
}

bool FileHandle::truncateAtOffsetError(uint64_t offset, ErrorOut error) {
  // The tests run left to right: an offset beyond INT64_MAX stops before any system call, and the
  // seek comes only after the file has its new size. On success the handle stands at the new end.
  if (offset > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(offset)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    // errno means nothing when the range check failed, so that case names EINVAL itself.
    setError(error, posixError(offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno));
    return false;
  }
  return true;
}

bool FileHandle::synchronizeAndReturnError(ErrorOut error) {
  if (::fsync(fd_) != 0) {
    setError(error, posixError(errno));
    return false;
  }
  return true;
}

bool FileHandle::closeAndReturnError(ErrorOut error) {
  // Closing twice is a success, as is closing a handle that has no descriptor.
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  int err = errno;
  // The handle gives up the descriptor even when close reports an error: Linux has released the
  // number by then, and another thread may already have been given it.
  fd_ = -1;
  ownsDescriptor_ = false;
  if (rc != 0) {
    setError(error, posixError(err));
    return false;
  }
  return true;
}

// ---- raising forms ----

namespace {
// Only codes in the POSIX domain are errno values; an error from any other domain, or none at all,
// is raised as EIO.
int errnoOf(const std::optional<Error>& e) { return e && e->domain == NSPOSIXErrorDomain ? static_cast<int>(e->code) : EIO; }
}  // namespace

// This and the other raising forms that have an error-returning twin call it virtually, so a
// subclass that overrides the twin changes both.
Data FileHandle::availableData() {
  std::optional<Error> e;
  auto d = availableDataWithError(&e);
  if (!d) raise("availableData", errnoOf(e));
  return *d;
}

Data FileHandle::readDataToEndOfFile() {
  std::optional<Error> e;
  auto d = readDataToEndOfFileWithError(&e);
  if (!d) raise("readDataToEndOfFile", errnoOf(e));
  return *d;
}

Data FileHandle::readDataOfLength(std::size_t length) {
  std::optional<Error> e;
  auto d = readDataOfLengthError(length, &e);
  if (!d) raise("readDataOfLength", errnoOf(e));
  return *d;
}

void FileHandle::writeData(const Data& data) {
  std::optional<Error> e;
  if (!writeDataError(data, &e)) raise("writeData", errnoOf(e));
}

uint64_t FileHandle::offsetInFile() {
  // There is no error-returning twin here: lseek is asked directly, and a handle without a
  // descriptor raises with EBADF.
  off_t r = ::lseek(fd_, 0, SEEK_CUR);
  if (r < 0) raise("offsetInFile", errno);
  return static_cast<uint64_t>(r);
}

uint64_t FileHandle::seekToEndOfFile() {
  uint64_t off = 0;
  std::optional<Error> e;
  if (!seekToEndReturningOffsetError(&off, &e)) raise("seekToEndOfFile", errnoOf(e));
  return off;
}

void FileHandle::seekToFileOffset(uint64_t offset) {
  std::optional<Error> e;
  if (!seekToOffsetError(offset, &e)) raise("seekToFileOffset", errnoOf(e));
}

void FileHandle::truncateFileAtOffset(uint64_t offset) {
  std::optional<Error> e;
  if (!truncateAtOffsetError(offset, &e)) raise("truncateFileAtOffset", errnoOf(e));
}

void FileHandle::synchronizeFile() {
  std::optional<Error> e;
  if (!synchronizeAndReturnError(&e)) raise("synchronizeFile", errnoOf(e));
}

void FileHandle::closeFile() {
  std::optional<Error> e;
  if (!closeAndReturnError(&e)) raise("closeFile", errnoOf(e));
}

}  // namespace platform
