// Temporary-file-then-rename writes of the store files.
#include "ZPAtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zephra {

namespace {

std::mutex& injectorLock() {
  static std::mutex m;
  return m;
}

std::function<bool(ZPAtomicFile::Step, const std::string&)>& injector() {
  static std::function<bool(ZPAtomicFile::Step, const std::string&)> f;
  return f;
}

bool faultAt(ZPAtomicFile::Step step, const std::string& path) {
  std::function<bool(ZPAtomicFile::Step, const std::string&)> f;
  {
    std::lock_guard<std::mutex> g(injectorLock());
    f = injector();
  }
  return f && f(step, path);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Flushes the folder entry, so the rename itself survives a power loss.
void syncParentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string ZPAtomicFile::temporaryPathFor(const std::string& path) { return path + ".tmp"; }

void ZPAtomicFile::setFaultInjectorForTesting(std::function<bool(Step, const std::string&)> f) {
  std::lock_guard<std::mutex> g(injectorLock());
  injector() = std::move(f);
}

std::optional<std::string> ZPAtomicFile::writeTemporary(const platform::Data& data, const std::string& path) {
  const std::string tmp = temporaryPathFor(path);
  if (faultAt(StepCreate, path)) return std::nullopt;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok;
  if (faultAt(StepWrite, path)) {
    // A disk that fills up part way: half the bytes land, then the write fails.
    writeAll(fd, data.data(), data.size() / 2);
    ok = false;
  } else {
    ok = writeAll(fd, data.data(), data.size());
  }
  if (ok && (faultAt(StepSync, path) || ::fsync(fd) != 0)) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
}

bool ZPAtomicFile::commitTemporary(const std::string& temporaryPath, const std::string& path) {
  if (faultAt(StepRename, path) || ::rename(temporaryPath.c_str(), path.c_str()) != 0) {
    ::unlink(temporaryPath.c_str());
    return false;
  }
  syncParentFolder(path);
  return true;
}

void ZPAtomicFile::discardTemporary(const std::string& temporaryPath) { ::unlink(temporaryPath.c_str()); }

bool ZPAtomicFile::writeAtomically(const platform::Data& data, const std::string& path) {
  auto tmp = writeTemporary(data, path);
  if (!tmp) return false;
  return commitTemporary(*tmp, path);
}

}  // namespace zephra
