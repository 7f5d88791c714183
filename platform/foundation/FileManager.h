// The file manager: files and folders of the app's sandbox, their attributes (type, size,
// dates, protection class), backup exclusion, and the search-path folders of the main app.
//
// File protection classes and backup exclusion are kept per file in extended attributes;
// where the file system has none, in a per-device registry keyed by path (moved and
// dropped with the file when the file manager moves or removes it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace platform {

// Cocoa error codes of file operations.
enum CocoaFileError : int32_t {
  NSFileNoSuchFileError = 4,
  NSFileLockingError = 255,
  NSFileReadUnknownError = 256,
  NSFileReadNoPermissionError = 257,
  NSFileReadInvalidFileNameError = 258,
  NSFileReadCorruptFileError = 259,
  NSFileReadNoSuchFileError = 260,
  NSFileReadInapplicableStringEncodingError = 261,
  NSFileReadUnsupportedSchemeError = 262,
  NSFileReadTooLargeError = 263,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteInvalidFileNameError = 514,
  NSFileWriteFileExistsError = 516,
  NSFileWriteInapplicableStringEncodingError = 517,
  NSFileWriteUnsupportedSchemeError = 518,
  NSFileWriteOutOfSpaceError = 640,
  NSFileWriteVolumeReadOnlyError = 642,
};

// Attribute keys and values.
inline constexpr const char* NSFileType = "NSFileType";
inline constexpr const char* NSFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* NSFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* NSFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* NSFileTypeUnknown = "NSFileTypeUnknown";
inline constexpr const char* NSFileSize = "NSFileSize";
inline constexpr const char* NSFileCreationDate = "NSFileCreationDate";
inline constexpr const char* NSFileModificationDate = "NSFileModificationDate";
inline constexpr const char* NSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* NSFileImmutable = "NSFileImmutable";
inline constexpr const char* NSFileProtectionKey = "NSFileProtectionKey";
inline constexpr const char* NSFileProtectionNone = "NSFileProtectionNone";
inline constexpr const char* NSFileProtectionComplete = "NSFileProtectionComplete";
inline constexpr const char* NSFileProtectionCompleteUnlessOpen = "NSFileProtectionCompleteUnlessOpen";
inline constexpr const char* NSFileProtectionCompleteUntilFirstUserAuthentication =
    "NSFileProtectionCompleteUntilFirstUserAuthentication";

// Attribute dictionaries: string keys above; types and protection are strings, sizes and
// permissions integers, dates property-list dates.
using FileAttributes = PropertyList::Dictionary;

enum SearchPathDirectory : int32_t {
  NSApplicationDirectory = 1,
  NSLibraryDirectory = 5,
  NSDocumentDirectory = 9,
  NSCachesDirectory = 13,
  NSApplicationSupportDirectory = 14,
  NSItemReplacementDirectory = 99,
};
enum SearchPathDomainMask : int32_t {
  NSUserDomainMask = 1,
  NSLocalDomainMask = 2,
  NSNetworkDomainMask = 4,
  NSSystemDomainMask = 8,
  NSAllDomainsMask = 0x0ffff,
};

// The platform's data-writing options.
enum DataWritingOptions : uint32_t {
  NSDataWritingAtomic = 1,
  NSDataWritingWithoutOverwriting = 2,
  NSDataWritingFileProtectionNone = 0x10000000,
  NSDataWritingFileProtectionComplete = 0x20000000,
  NSDataWritingFileProtectionCompleteUnlessOpen = 0x30000000,
  NSDataWritingFileProtectionCompleteUntilFirstUserAuthentication = 0x40000000,
  NSDataWritingFileProtectionMask = 0xf0000000,
};

// Whole-file reads and writes of byte buffers (the platform's data-object file operations).
// Missing file: NSCocoaErrorDomain 260; other failures carry the errno in NSPOSIXErrorDomain
// under NSUnderlyingErrorKey.
std::optional<Data> dataWithContentsOfFile(const std::string& path, ErrorOut error = nullptr);
std::optional<Data> dataWithContentsOfURL(const URL& url, ErrorOut error = nullptr);  // 262 for non-file URLs
// A write returns only once the bytes are on stable storage (and, for a new or renamed file,
// the folder's entry of it too).
bool dataWriteToFile(const Data& data, const std::string& path, uint32_t options, ErrorOut error = nullptr);
bool dataWriteToFileAtomically(const Data& data, const std::string& path, bool atomically);
bool dataWriteToURL(const Data& data, const URL& url, uint32_t options, ErrorOut error = nullptr);  // 518

// Writes the whole buffer to `fd`, going on after interrupted and short writes; false with
// errno set.
bool writeFully(int fd, const uint8_t* bytes, std::size_t length);
// Flushes the folder that holds `path` to stable storage, so that a name just made, renamed or
// removed there survives a power loss; false with errno set.
bool syncFolderOf(const std::string& path);

// The home and temporary folders of the main app.
std::string NSHomeDirectory();
std::string NSTemporaryDirectory();  // ends with "/"
std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                             SearchPathDomainMask domains, bool expandTilde);

// A recursive listing, made when the enumerator is created (sorted, so deterministic).
class DirectoryEnumerator {
 public:
  explicit DirectoryEnumerator(std::filesystem::path root);
  // The next entry's path relative to the root, or nothing at the end.
  std::optional<std::string> nextObject();
  // Attributes of the entry last returned.
  FileAttributes fileAttributes() const;
  // Do not descend into the folder last returned.
  void skipDescendants();
  std::vector<std::string> allObjects();

 private:
  std::filesystem::path root_;
  std::vector<std::string> entries_;
  std::size_t next_ = 0;
};

class FileManager {
 public:
  static FileManager& defaultManager();

  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
  bool isReadableFileAtPath(const std::string& path) const;
  bool isWritableFileAtPath(const std::string& path) const;
  bool isDeletableFileAtPath(const std::string& path) const;

  // With intermediates an existing folder is success; without, an existing item is 516.
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                             const FileAttributes& attributes = {}, ErrorOut error = nullptr);
  bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories,
                            const FileAttributes& attributes = {}, ErrorOut error = nullptr);
  // Creates or replaces a regular file with the contents, then applies the attributes.
  bool createFileAtPath(const std::string& path, const std::optional<Data>& contents,
                        const FileAttributes& attributes = {});
  std::optional<Data> contentsAtPath(const std::string& path) const;
  bool contentsEqualAtPath(const std::string& a, const std::string& b) const;

  // Missing item: NSCocoaErrorDomain 4. Folders are removed with their contents.
  bool removeItemAtPath(const std::string& path, ErrorOut error = nullptr);
  bool removeItemAtURL(const URL& url, ErrorOut error = nullptr);
  // Refuses an existing destination (516); a missing source is 4.
  bool moveItemAtPath(const std::string& src, const std::string& dst, ErrorOut error = nullptr);
  bool moveItemAtURL(const URL& src, const URL& dst, ErrorOut error = nullptr);
  // Refuses an existing destination (516); a missing source is 260. Protection and backup
  // exclusion are copied too.
  bool copyItemAtPath(const std::string& src, const std::string& dst, ErrorOut error = nullptr);
  bool copyItemAtURL(const URL& src, const URL& dst, ErrorOut error = nullptr);

  // Names of the folder's entries, sorted. A missing folder is 260.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                     ErrorOut error = nullptr) const;
  // Relative paths of everything below the folder, sorted.
  std::optional<std::vector<std::string>> subpathsOfDirectoryAtPath(const std::string& path,
                                                                     ErrorOut error = nullptr) const;
  // Null when the path is not a folder.
  std::shared_ptr<DirectoryEnumerator> enumeratorAtPath(const std::string& path) const;

  // NSFileType, NSFileSize, NSFileCreationDate, NSFileModificationDate,
  // NSFilePosixPermissions and NSFileProtectionKey (NSFileProtectionNone when none was set).
  // A missing item is 260.
  std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, ErrorOut error = nullptr) const;
  // Applies NSFileProtectionKey (one of the four classes; another value is 512),
  // NSFilePosixPermissions and NSFileModificationDate. A missing item is 4.
  bool setAttributesOfItemAtPath(const FileAttributes& attributes, const std::string& path, ErrorOut error = nullptr);

  // The file protection class of an item, nothing when the item is missing.
  std::optional<std::string> fileProtectionOfItemAtPath(const std::string& path) const;
  // Backup exclusion (the NSURLIsExcludedFromBackupKey resource value).
  bool setExcludedFromBackup(const std::string& path, bool excluded, ErrorOut error = nullptr);
  std::optional<bool> isExcludedFromBackup(const std::string& path) const;

  // The main app's folders: Documents, Library, Library/Caches, Library/Application Support.
  std::vector<URL> URLsForDirectory(SearchPathDirectory directory, SearchPathDomainMask domains) const;
  std::optional<URL> URLForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain,
                                     bool create, ErrorOut error = nullptr);
  URL temporaryDirectory() const;
  std::string currentDirectoryPath() const;

  // Whether per-file metadata goes to extended attributes (when the file system takes
  // them) or always to the per-device registry. Tests switch it to cover both stores.
  static void setUseExtendedAttributes(bool use);
  static bool usesExtendedAttributes();

 private:
  FileManager() = default;
};

}  // namespace platform
