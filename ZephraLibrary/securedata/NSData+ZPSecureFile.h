// Whole-file reads and writes of byte buffers through the secure-file layer, mirroring the
// platform's data-object file operations ("Secure" where the platform says "File", "URL").
//
// Writing options are the platform's (platform::DataWritingOptions): NSDataWritingAtomic
// writes a temporary file bound to the final name and moves it into place with one rename, so
// the file is either the old or the new one, never neither; NSDataWritingWithoutOverwriting
// refuses an existing file; the protection field selects a file protection class. Reading
// options are accepted and ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "securedata/ZPSecureFileErrors.h"

namespace zephra::NSData {

using platform::Data;
using platform::ErrorOut;
using platform::URL;

// The whole plaintext, or nothing with an error.
std::optional<Data> initWithContentsOfSecureFile(const std::string& path);
std::optional<Data> initWithContentsOfSecureFile(const std::string& path, uint32_t options, ErrorOut error);
// A URL that is not a file URL gives nothing and NSCocoaErrorDomain 262.
std::optional<Data> initWithContentsOfSecureURL(const URL& url);
std::optional<Data> initWithContentsOfSecureURL(const URL& url, uint32_t options, ErrorOut error);

std::optional<Data> dataWithContentsOfSecureFile(const std::string& path);
std::optional<Data> dataWithContentsOfSecureFile(const std::string& path, uint32_t options, ErrorOut error);
std::optional<Data> dataWithContentsOfSecureURL(const URL& url);
std::optional<Data> dataWithContentsOfSecureURL(const URL& url, uint32_t options, ErrorOut error);

// Raises NSFileHandleOperationException ("Invalid argument") for the atomic and
// without-overwriting options together.
bool writeToSecureFile(const Data& data, const std::string& path, bool atomically);
bool writeToSecureFile(const Data& data, const std::string& path, uint32_t options, ErrorOut error);
// A URL that is not a file URL gives false: without an error here, with NSCocoaErrorDomain 518
// in the variant with an error argument.
bool writeToSecureURL(const Data& data, const URL& url, bool atomically);
bool writeToSecureURL(const Data& data, const URL& url, uint32_t options, ErrorOut error);

}  // namespace zephra::NSData
