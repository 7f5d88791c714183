// Temporary-file-then-rename writes of the store files.
#include "ZPAtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ZPCrypto.h"
#include "platform/foundation/FaultPoint.h"
#include "platform/foundation/FileManager.h"

namespace zephra {

namespace {

using platform::faultpoint::fails;

constexpr const char* kTemporaryMark = ".tmp";

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A new, exclusively created file beside `path`; O_EXCL and O_NOFOLLOW refuse any name that
// exists already, a planted symbolic link included, and another name is tried.
int createTemporary(const std::string& path, std::string* temporaryPath) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t random[8];
    if (randomBytes(random, sizeof(random)) != 1) {
      errno = EIO;
      return -1;
    }
    char suffix[2 * sizeof(random) + 1];
    for (std::size_t i = 0; i < sizeof(random); ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    *temporaryPath = path + kTemporaryMark + "-" + suffix;
    const int fd = ::open(temporaryPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::vector<std::string> ZPAtomicFile::temporariesOf(const std::string& path) {
  const auto [folder, file] = splitPath(path);
  const std::string fixed = file + kTemporaryMark;
  const std::string prefix = fixed + "-";
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == fixed || name.compare(0, prefix.size(), prefix) == 0) found.push_back(folder + "/" + name);
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> ZPAtomicFile::writeTemporary(const platform::Data& data, const std::string& path) {
  std::string tmp;
  if (fails(kCreate)) return std::nullopt;
  const int fd = createTemporary(path, &tmp);
  if (fd < 0) return std::nullopt;
  bool ok;
  if (fails(kWrite)) {
    // A disk that fills up part way: half the bytes land, then the write fails.
    platform::writeFully(fd, data.data(), data.size() / 2);
    ok = false;
  } else {
    ok = platform::writeFully(fd, data.data(), data.size());
  }
  if (ok && (fails(kSync) || ::fsync(fd) != 0)) ok = false;
  if (::close(fd) != 0) ok = false;
  // The temporary file's name must be as durable as its bytes: a caller may commit something
  // that only it can be read with.
  if (ok && (fails(kSyncTemporaryEntry) || !platform::syncFolderOf(tmp))) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
}

bool ZPAtomicFile::commitTemporary(const std::string& temporaryPath, const std::string& path) {
  return !fails(kRename) && ::rename(temporaryPath.c_str(), path.c_str()) == 0;
}

bool ZPAtomicFile::syncCommitted(const std::string& path) {
  return !fails(kSyncFolder) && platform::syncFolderOf(path);
}

void ZPAtomicFile::discardTemporary(const std::string& temporaryPath) { ::unlink(temporaryPath.c_str()); }

bool ZPAtomicFile::writeAtomically(const platform::Data& data, const std::string& path) {
  auto tmp = writeTemporary(data, path);
  if (!tmp) return false;
  if (!commitTemporary(*tmp, path)) {
    discardTemporary(*tmp);
    return false;
  }
  return syncCommitted(path);
}

}  // namespace zephra
