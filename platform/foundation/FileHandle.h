// File handles for reading, writing and updating a file through its descriptor.
//
// The plain operations raise platform::Exception named "NSFileHandleOperationException" on
// failure, as the platform does; the "...Error" forms report an Error instead. Every
// operation is virtual so that a library class can put another file layer underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace platform {

inline constexpr const char* NSFileHandleOperationException = "NSFileHandleOperationException";

class FileHandle {
 public:
  // Existing files only; nothing when the file cannot be opened.
  static std::shared_ptr<FileHandle> fileHandleForReadingAtPath(const std::string& path);
  static std::shared_ptr<FileHandle> fileHandleForWritingAtPath(const std::string& path);
  static std::shared_ptr<FileHandle> fileHandleForUpdatingAtPath(const std::string& path);
  // A URL that is not a file URL is NSCocoaErrorDomain 262 (reading) or 518; an open failure
  // is NSCocoaErrorDomain 4 for a missing file, else NSPOSIXErrorDomain with the errno.
  static std::shared_ptr<FileHandle> fileHandleForReadingFromURL(const URL& url, ErrorOut error = nullptr);
  static std::shared_ptr<FileHandle> fileHandleForWritingToURL(const URL& url, ErrorOut error = nullptr);
  static std::shared_ptr<FileHandle> fileHandleForUpdatingURL(const URL& url, ErrorOut error = nullptr);
  // Takes a descriptor; with closeOnDealloc the handle closes it when destroyed.
  static std::shared_ptr<FileHandle> fileHandleWithFileDescriptor(int fd, bool closeOnDealloc);

  // A handle without a descriptor (for subclasses that bring their own).
  FileHandle() = default;
  FileHandle(int fd, bool closeOnDealloc) : fd_(fd), ownsDescriptor_(closeOnDealloc) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  virtual ~FileHandle();

  virtual Data availableData();
  virtual Data readDataToEndOfFile();
  virtual Data readDataOfLength(std::size_t length);
  virtual void writeData(const Data& data);
  virtual uint64_t offsetInFile();
  virtual uint64_t seekToEndOfFile();
  virtual void seekToFileOffset(uint64_t offset);
  virtual void truncateFileAtOffset(uint64_t offset);
  virtual void synchronizeFile();
  virtual void closeFile();

  virtual std::optional<Data> availableDataWithError(ErrorOut error);
  virtual std::optional<Data> readDataToEndOfFileWithError(ErrorOut error);
  virtual std::optional<Data> readDataOfLengthError(std::size_t length, ErrorOut error);
  virtual bool writeDataError(const Data& data, ErrorOut error);
  virtual bool seekToEndReturningOffsetError(uint64_t* offset, ErrorOut error);
  virtual bool seekToOffsetError(uint64_t offset, ErrorOut error);
  virtual bool truncateAtOffsetError(uint64_t offset, ErrorOut error);
  virtual bool synchronizeAndReturnError(ErrorOut error);
  virtual bool closeAndReturnError(ErrorOut error);

  // -1 once closed or for a handle without a descriptor.
  int fileDescriptor() const { return fd_; }

 protected:
  void setFileDescriptor(int fd, bool closeOnDealloc) {
    fd_ = fd;
    ownsDescriptor_ = closeOnDealloc;
  }

 private:
  static std::shared_ptr<FileHandle> open(const std::string& path, int flags, ErrorOut error);
  int fd_ = -1;
  bool ownsDescriptor_ = false;
};

}  // namespace platform
