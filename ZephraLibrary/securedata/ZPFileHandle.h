// A file handle over one secure file, for reading and writing in pieces. Every operation goes
// to the secure-file layer with the handle's descriptor; the handle opens only existing files.
//
// Errors: a layer failure with EACCES is ZPErrorDomain 1, any other NSPOSIXErrorDomain with the
// errno; a URL that is not a file URL is ZPErrorDomain 7. Misuse raises
// NSFileHandleOperationException: "Bad File Descriptor" for reading from a writing handle or
// writing to a reading handle, "Invalid argument" for a seek or truncation that the layer
// refuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/URL.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra {

class ZPFileHandle : public platform::FileHandle {
 public:
  enum Type : int32_t {
    ZPFileHandleTypeNone = 0,  // closed, or opened with openAtPathWithFlags directly
    ZPFileHandleTypeReading = 1,
    ZPFileHandleTypeUpdating = 2,
    ZPFileHandleTypeWriting = 3,
  };

  // A handle without a descriptor (fd -1, type 0).
  ZPFileHandle() = default;
  // A handle that was not closed closes its descriptor when it goes away.
  ~ZPFileHandle() override;

  static std::shared_ptr<ZPFileHandle> openAtPathWithFlags(const std::string& path, int flags,
                                                           platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForReadingAtPath(const std::string& path);
  static std::shared_ptr<ZPFileHandle> fileHandleForReadingAtPath(const std::string& path,
                                                                  platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForReadingFromURL(const platform::URL& url,
                                                                   platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForUpdatingAtPath(const std::string& path);
  static std::shared_ptr<ZPFileHandle> fileHandleForUpdatingAtPath(const std::string& path,
                                                                   platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForUpdatingURL(const platform::URL& url,
                                                                platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForWritingAtPath(const std::string& path);
  static std::shared_ptr<ZPFileHandle> fileHandleForWritingAtPath(const std::string& path,
                                                                  platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> fileHandleForWritingToURL(const platform::URL& url,
                                                                 platform::ErrorOut error);

  int32_t fd() const { return fd_.load(); }
  int32_t type() const { return type_.load(); }

  // The logical size minus the current offset; 0 when that is not positive or unknown.
  uint64_t bytesRemaining();

  // Reads return empty data where the variants with an error argument give nothing.
  platform::Data availableData() override;
  platform::Data readDataToEndOfFile() override;
  platform::Data readDataOfLength(std::size_t length) override;
  std::optional<platform::Data> availableDataWithError(platform::ErrorOut error) override;
  std::optional<platform::Data> readDataToEndOfFileWithError(platform::ErrorOut error) override;
  std::optional<platform::Data> readDataOfLengthError(std::size_t length, platform::ErrorOut error) override;

  // Writes the whole data at the current offset. Without an error argument a failure is
  // logged at Error.
  void writeData(const platform::Data& data) override;
  bool writeDataError(const platform::Data& data, platform::ErrorOut error) override;

  // The current offset; all ones when the layer refuses.
  uint64_t offsetInFile() override;
  uint64_t seekToEndOfFile() override;
  void seekToFileOffset(uint64_t offset) override;
  // Leaves the offset where it was.
  void truncateFileAtOffset(uint64_t offset) override;
  // Flushes this handle's file to stable storage.
  void synchronizeFile() override;
  void closeFile() override;

  bool seekToEndReturningOffsetError(uint64_t* offset, platform::ErrorOut error) override;
  bool seekToOffsetError(uint64_t offset, platform::ErrorOut error) override;
  bool truncateAtOffsetError(uint64_t offset, platform::ErrorOut error) override;
  bool synchronizeAndReturnError(platform::ErrorOut error) override;
  bool closeAndReturnError(platform::ErrorOut error) override;

 private:
  static std::shared_ptr<ZPFileHandle> openTyped(const std::string& path, int flags, Type type,
                                                 platform::ErrorOut error);
  static std::shared_ptr<ZPFileHandle> openTypedURL(const platform::URL& url, int flags, Type type,
                                                    platform::ErrorOut error);
  std::optional<platform::Data> readUpTo(std::optional<std::size_t> length, platform::ErrorOut error);

  std::atomic<int32_t> fd_{-1};
  std::atomic<int32_t> type_{ZPFileHandleTypeNone};
};

}  // namespace zephra
