// The secure file handle.
#include "securedata/ZPFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "ZPLog.h"
#include "platform/foundation/Exception.h"
#include "securedata/ZPSecureFile.h"

namespace zephra {
namespace {

// Turns handle calls into secure-file calls on one descriptor, held in fd_, while type_ records
// the access the handle was opened for. The typed factories go through openTyped to
// openAtPathWithFlags, and reads meet in readUpTo. Methods taking an error report layer failures
// through it; their counterparts without one delegate, then raise, log, return empty data or drop
// the failure. Closing sets fd_ to -1 and type_ to none, and later calls pass that -1 to the
// layer.
[[noreturn]] void raise(const char* reason) {
  throw platform::Exception(platform::NSFileHandleOperationException, reason);
}

constexpr const char* kBadFileDescriptor = "Bad File Descriptor";
constexpr const char* kInvalidArgument = "Invalid argument";

}  // namespace

ZPFileHandle::~ZPFileHandle() {
  // Taking the descriptor with an exchange means that a handle already closed yields -1 here and
  // is not closed twice.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) secureClose(fd);
}

std::shared_ptr<ZPFileHandle> ZPFileHandle::openAtPathWithFlags(const std::string& path, int flags,
                                                                platform::ErrorOut error) {
  // Handles open existing files only.
  const int fd = secureOpen(path.c_str(), flags & ~O_CREAT);
  if (fd < 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return nullptr;
  }
  auto handle = std::make_shared<ZPFileHandle>();
  // type_ stays ZPFileHandleTypeNone, so the misuse checks in readUpTo and writeDataError do not
  // apply to a handle opened directly.
  handle->fd_ = fd;
  return handle;
}

// Flags and type travel separately and must agree: the misuse checks look at the type alone, so
// O_RDONLY has to come with ZPFileHandleTypeReading.
std::shared_ptr<ZPFileHandle> ZPFileHandle::openTyped(const std::string& path, int flags, Type type,
                                                      platform::ErrorOut error) {
  std::shared_ptr<ZPFileHandle> handle = openAtPathWithFlags(path, flags, error);
  if (handle) handle->type_ = type;
  return handle;
}

std::shared_ptr<ZPFileHandle> ZPFileHandle::openTypedURL(const platform::URL& url, int flags, Type type,
                                                         platform::ErrorOut error) {
  if (!url.isFileURL()) {
    platform::setError(error, platform::Error(ZPErrorDomain, ZPSecureFileErrorNotAFile));
    return nullptr;
  }
  return openTyped(url.path(), flags, type, error);
}

std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForReadingAtPath(const std::string& path) {
  return openTyped(path, O_RDONLY, ZPFileHandleTypeReading, nullptr);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForReadingAtPath(const std::string& path,
                                                                       platform::ErrorOut error) {
  return openTyped(path, O_RDONLY, ZPFileHandleTypeReading, error);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForReadingFromURL(const platform::URL& url,
                                                                        platform::ErrorOut error) {
  return openTypedURL(url, O_RDONLY, ZPFileHandleTypeReading, error);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForUpdatingAtPath(const std::string& path) {
  return openTyped(path, O_RDWR, ZPFileHandleTypeUpdating, nullptr);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForUpdatingAtPath(const std::string& path,
                                                                        platform::ErrorOut error) {
  return openTyped(path, O_RDWR, ZPFileHandleTypeUpdating, error);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForUpdatingURL(const platform::URL& url,
                                                                     platform::ErrorOut error) {
  return openTypedURL(url, O_RDWR, ZPFileHandleTypeUpdating, error);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForWritingAtPath(const std::string& path) {
  return openTyped(path, O_WRONLY, ZPFileHandleTypeWriting, nullptr);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForWritingAtPath(const std::string& path,
                                                                       platform::ErrorOut error) {
  return openTyped(path, O_WRONLY, ZPFileHandleTypeWriting, error);
}
std::shared_ptr<ZPFileHandle> ZPFileHandle::fileHandleForWritingToURL(const platform::URL& url,
                                                                      platform::ErrorOut error) {
  return openTypedURL(url, O_WRONLY, ZPFileHandleTypeWriting, error);
}

uint64_t ZPFileHandle::bytesRemaining() {
  struct stat st;
  if (secureFstat(fd_, &st) != 0) return 0;
  const off_t offset = secureLseek(fd_, 0, SEEK_CUR);
  // Compared before subtracting, since the offset may lie past the end: size 0 with offset 50
  // would give -50, which the unsigned cast would turn into a huge count.
  if (offset < 0 || st.st_size <= offset) return 0;
  return static_cast<uint64_t>(st.st_size - offset);
}

// Serves all the read methods. The count is the smaller of length and what remains: with 10 bytes
// and offset 6, asking for 10 gives 4. At the end of the file the result is empty data, not
// nullopt, which is kept for failures.
std::optional<platform::Data> ZPFileHandle::readUpTo(std::optional<std::size_t> length,
                                                     platform::ErrorOut error) {
  if (type_ == ZPFileHandleTypeWriting) raise(kBadFileDescriptor);
  uint64_t n = bytesRemaining();
  if (length && *length < n) n = *length;
  platform::Data bytes;
  try {
    bytes.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    platform::setError(error, secureFileErrorForErrno(ENOMEM));
    return std::nullopt;
  }
  // Called even for zero bytes: bytesRemaining also gives 0 when it fails, and this read then
  // surfaces the descriptor error, as on a closed handle.
  const ssize_t r = secureRead(fd_, bytes.data(), bytes.size());
  // Anything but the full count is a failure, so callers never get partial data. A short read has
  // no errno of its own and is reported as EIO.
  if (r != static_cast<ssize_t>(bytes.size())) {
    platform::setError(error, secureFileErrorForErrno(r < 0 ? errno : EIO));
    // Bytes already read are wiped before the buffer is released; errno was taken above, before
    // this call could change it.
    platform::secureWipe(bytes);
    return std::nullopt;
  }
  return bytes;
}

std::optional<platform::Data> ZPFileHandle::availableDataWithError(platform::ErrorOut error) {
  return readUpTo(std::nullopt, error);
}
std::optional<platform::Data> ZPFileHandle::readDataToEndOfFileWithError(platform::ErrorOut error) {
  return readUpTo(std::nullopt, error);
}
std::optional<platform::Data> ZPFileHandle::readDataOfLengthError(std::size_t length, platform::ErrorOut error) {
  return readUpTo(length, error);
}
// Empty data can mean failure or end of file here; the error variant tells them apart. A misuse
// exception still passes through.
platform::Data ZPFileHandle::availableData() { return availableDataWithError(nullptr).value_or(platform::Data()); }
platform::Data ZPFileHandle::readDataToEndOfFile() {
  return readDataToEndOfFileWithError(nullptr).value_or(platform::Data());
}
platform::Data ZPFileHandle::readDataOfLength(std::size_t length) {
  return readDataOfLengthError(length, nullptr).value_or(platform::Data());
}

bool ZPFileHandle::writeDataError(const platform::Data& data, platform::ErrorOut error) {
  if (type_ == ZPFileHandleTypeReading) raise(kBadFileDescriptor);
  const ssize_t r = secureWrite(fd_, data.data(), data.size());
  // A short write counts as a failure with EIO, yet nothing here moves the offset back or removes
  // what was written.
  if (r != static_cast<ssize_t>(data.size())) {
    platform::setError(error, secureFileErrorForErrno(r < 0 ? errno : EIO));
    return false;
  }
  return true;
}

void ZPFileHandle::writeData(const platform::Data& data) {
  std::optional<platform::Error> error;
  // Only a returned failure is logged; writing to a reading handle still raises from
  // writeDataError. The log gets the byte count, not the content.
  if (!writeDataError(data, &error)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) Failed to write %lu bytes to a secure file: %@",
                              __func__, static_cast<unsigned long>(data.size()),
                              error ? error->description() : std::string("unknown error"));
  }
}

uint64_t ZPFileHandle::offsetInFile() {
  const off_t r = secureLseek(fd_, 0, SEEK_CUR);
  return r < 0 ? ~uint64_t{0} : static_cast<uint64_t>(r);
}

bool ZPFileHandle::seekToEndReturningOffsetError(uint64_t* offset, platform::ErrorOut error) {
  const off_t r = secureLseek(fd_, 0, SEEK_END);
  if (r < 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return false;
  }
  if (offset != nullptr) *offset = static_cast<uint64_t>(r);
  return true;
}

uint64_t ZPFileHandle::seekToEndOfFile() {
  uint64_t offset = 0;
  if (!seekToEndReturningOffsetError(&offset, nullptr)) raise(kInvalidArgument);
  return offset;
}

bool ZPFileHandle::seekToOffsetError(uint64_t offset, platform::ErrorOut error) {
  // A larger value would turn negative in the cast to a signed 64-bit off_t, so it is refused
  // before the layer sees it.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    platform::setError(error, secureFileErrorForErrno(EINVAL));
    return false;
  }
  const off_t r = secureLseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  // Landing anywhere but the requested offset also fails, with EINVAL because errno is meaningful
  // only when r is negative.
  if (r < 0 || static_cast<uint64_t>(r) != offset) {
    platform::setError(error, secureFileErrorForErrno(r < 0 ? errno : EINVAL));
    return false;
  }
  return true;
}

void ZPFileHandle::seekToFileOffset(uint64_t offset) {
  if (!seekToOffsetError(offset, nullptr)) raise(kInvalidArgument);
}

bool ZPFileHandle::truncateAtOffsetError(uint64_t offset, platform::ErrorOut error) {
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      secureFtruncate(fd_, static_cast<off_t>(offset)) != 0) {
    // The range is tested again because the layer was not called for an oversized offset, which
    // leaves errno unrelated to this failure.
    platform::setError(error, secureFileErrorForErrno(offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno));
    return false;
  }
  return true;
}

void ZPFileHandle::truncateFileAtOffset(uint64_t offset) {
  if (!truncateAtOffsetError(offset, nullptr)) raise(kInvalidArgument);
}

bool ZPFileHandle::synchronizeAndReturnError(platform::ErrorOut error) {
  if (secureFsync(fd_) != 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return false;
  }
  return true;
}

void ZPFileHandle::synchronizeFile() { (void)synchronizeAndReturnError(nullptr); }

bool ZPFileHandle::closeAndReturnError(platform::ErrorOut error) {
  // The exchange hands the descriptor to one caller even if two threads close at once, and the
  // handle forgets it even when secureClose fails. A second close passes -1 to the layer.
  const int fd = fd_.exchange(-1);
  // With the type cleared, reads and writes on the closed handle return the layer's error instead
  // of raising.
  type_ = ZPFileHandleTypeNone;
  if (secureClose(fd) != 0) {
    platform::setError(error, secureFileErrorForErrno(errno));
    return false;
  }
  return true;
}

void ZPFileHandle::closeFile() { (void)closeAndReturnError(nullptr); }

}  // namespace zephra
