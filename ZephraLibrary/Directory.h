// Finding and creating the library's folders in the app's sandbox, with backup exclusion.
// Every operation answers nothing (or false) on failure; the error itself is not passed on.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/FileManager.h"

namespace zephra {

class Directory {
 public:
  // The first folder of that kind in the user domain.
  static std::optional<std::string> directoryForSearchPath(platform::SearchPathDirectory directory);
  // The path of `name` under Caches / Application Support; nothing is created.
  static std::optional<std::string> cachesSubdirectory(const std::string& name);
  static std::optional<std::string> applicationSupportSubdirectory(const std::string& name);
  // Creates the folder with its intermediate folders; an existing folder counts as success.
  static bool createDirectory(const std::string& path);
  // Creates `name` under Application Support (when missing) and marks it excluded from
  // backup, every time it is called. The path, or nothing on any failure.
  static std::optional<std::string> createBackupExcludedSubirectory(const std::string& name);

  Directory() = delete;
};

}  // namespace zephra
