// File-manager operations on secure files: create, move, copy, read, compare and attributes,
// mirroring the platform's file-manager operations.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra::NSFileManager {

using platform::Data;
using platform::ErrorOut;
using platform::FileAttributes;
using platform::FileManager;
using platform::URL;

// Creates (or empties) a secure file with the contents, then applies the attributes. An
// NSFileType other than NSFileTypeRegular is ZPErrorDomain 7; NSFilePosixPermissions gives
// the mode (0600 when absent).
bool createSecureFileAtPath(FileManager& fm, const std::string& path, const std::optional<Data>& contents,
                            const FileAttributes& attributes, ErrorOut error);

// Renames the secure file (replacing an existing destination file) and rebinds it to its new
// name. A missing or directory source, or a directory destination, is ZPErrorDomain 7.
bool moveSecureFileAtPath(FileManager& fm, const std::string& src, const std::string& dst, ErrorOut error);
// A source that is not a file URL is NSCocoaErrorDomain 262, a destination 518.
bool moveSecureFileAtURL(FileManager& fm, const URL& src, const URL& dst, ErrorOut error);

// Writes the source's plaintext to a new secure file bound to the destination's name. The
// checks are those of the move; a destination that is the source itself (the same file under
// any name) is ZPErrorDomain 6 and leaves it untouched.
bool copySecureFileAtPath(FileManager& fm, const std::string& src, const std::string& dst, ErrorOut error);
// URLs that are not file URLs give false without an error.
bool copySecureFileAtURL(FileManager& fm, const URL& src, const URL& dst, ErrorOut error);

std::optional<Data> secureContentsAtPath(FileManager& fm, const std::string& path, ErrorOut error);
// False when either file cannot be read (with that read's error) or the plaintexts differ.
bool secureContentsEqualAtPath(FileManager& fm, const std::string& a, const std::string& b, ErrorOut error);
// The real file's attributes with NSFileSize set to the logical size.
std::optional<FileAttributes> attributesOfSecureFileAtPath(FileManager& fm, const std::string& path,
                                                           ErrorOut error);

}  // namespace zephra::NSFileManager
