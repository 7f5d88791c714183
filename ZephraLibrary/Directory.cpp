// Sandbox folders of the library.
#include "Directory.h"

#include <filesystem>

namespace zephra {

// Builds paths inside the user's standard folders and creates them on request. The path functions
// go through one helper that joins a name to the first folder the platform lists, and they touch
// no disk state of their own. Only the backup-excluded variant chains path, creation and marking,
// and it gives up at the first step that fails.
std::optional<std::string> Directory::directoryForSearchPath(platform::SearchPathDirectory directory) {
  auto paths = platform::NSSearchPathForDirectoriesInDomains(directory, platform::NSUserDomainMask, true);
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

namespace {
std::optional<std::string> subdirectory(platform::SearchPathDirectory directory,
                                        const std::string& name) {
  auto base = Directory::directoryForSearchPath(directory);
  if (!base) return std::nullopt;
  return (std::filesystem::path(*base) / name).string();
}
}  // namespace

std::optional<std::string> Directory::cachesSubdirectory(const std::string& name) {
  return subdirectory(platform::NSCachesDirectory, name);
}

std::optional<std::string> Directory::applicationSupportSubdirectory(const std::string& name) {
  return subdirectory(platform::NSApplicationSupportDirectory, name);
}

bool Directory::createDirectory(const std::string& path) {
  return platform::FileManager::defaultManager().createDirectoryAtPath(path, true);
}

std::optional<std::string> Directory::createBackupExcludedSubirectory(const std::string& name) {
  auto path = applicationSupportSubdirectory(name);
  // The folder has to exist before the exclusion can be set on it, so creation comes first. If the
  // marking then fails, the folder stays on disk although no path is returned.
  if (!path || !createDirectory(*path)) return std::nullopt;
  if (!platform::FileManager::defaultManager().setExcludedFromBackup(*path, true)) return std::nullopt;
  return path;
}

}  // namespace zephra
