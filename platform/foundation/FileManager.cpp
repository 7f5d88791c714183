// The file manager over real files, with per-file protection classes and backup exclusion in
// extended attributes or, where those are unavailable, a per-device registry persisted in
// the device root.
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "platform/device/Device.h"
#include "platform/foundation/FaultPoint.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// These names serve both as extended attribute names and as keys in the registry. Changing one
// would orphan the values already stored under it.
constexpr const char* kProtectionAttr = "user.zephra.protection";
constexpr const char* kBackupAttr = "user.zephra.excluded-from-backup";

// Read on every metadata access and switched by setUseExtendedAttributes; atomic because any
// thread may do either.
std::atomic<bool> gUseXattrs{true};

std::string posixDescription(int err) { return std::strerror(err); }

Error posixError(int err) {
  return Error(NSPOSIXErrorDomain, err, {{NSLocalizedDescriptionKey, posixDescription(err)}});
}

// Cocoa error for a failed read (reading = true) or write, from the errno.
Error fileError(int err, const std::string& path, bool reading) {
  // The same errno can give two codes: ENOENT is NSFileReadNoSuchFileError for a read but
  // NSFileNoSuchFileError for a write. An errno not listed falls to the unknown read or write
  // error, and the original stays visible as text in the underlying error.
  int32_t code;
  switch (err) {
    case ENOENT: case ENOTDIR: code = reading ? NSFileReadNoSuchFileError : NSFileNoSuchFileError; break;
    case EACCES: case EPERM: code = reading ? NSFileReadNoPermissionError : NSFileWriteNoPermissionError; break;
    case EEXIST: case ENOTEMPTY: code = NSFileWriteFileExistsError; break;
    case ENOSPC: case EDQUOT: code = NSFileWriteOutOfSpaceError; break;
    case EROFS: code = NSFileWriteVolumeReadOnlyError; break;
    case ENAMETOOLONG: code = reading ? NSFileReadInvalidFileNameError : NSFileWriteInvalidFileNameError; break;
    default: code = reading ? NSFileReadUnknownError : NSFileWriteUnknownError; break;
  }
  return Error(NSCocoaErrorDomain, code,
               {{NSFilePathErrorKey, path}, {NSUnderlyingErrorKey, posixError(err).description()}});
}

// For failures the code detects itself, where there is no errno to report as the underlying error.
Error cocoaError(int32_t code, const std::string& path) {
  return Error(NSCocoaErrorDomain, code, {{NSFilePathErrorKey, path}});
}

// Makes the registry key for a path, so that different spellings meet in one entry: "/a/./b/../c/"
// becomes "/a/c". The work is on the text alone, so symbolic links are not resolved; a relative
// path is taken from the current directory.
std::string normalized(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// True for root itself and for what lies below it. The slash test keeps siblings out: "/a/b" is
// within "/a", but "/ab" is not, although it starts with the same characters. Both paths must be
// normalized.
bool isWithin(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Per-device store of per-file metadata for file systems without extended attributes.
class FileMetadataRegistry {
 public:
  // Loads what an earlier run saved. A missing, unreadable or malformed file leaves the registry
  // empty, and entries of an unexpected type are skipped one by one, so the rest still loads.
  explicit FileMetadataRegistry(device::Device& d) : file_(d.root() / "FileMetadata.plist") {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    auto bytes = dataWithContentsOfFile(file_.string());
    if (!bytes) return;
    auto plist = PropertyListSerialization::propertyListWithData(*bytes);
    if (!plist || !plist->isDictionary()) return;
    for (const auto& [path, attrs] : *plist->asDictionary()) {
      if (!attrs.isDictionary()) continue;
      for (const auto& [k, v] : *attrs.asDictionary()) {
        if (v.isString()) entries_[path][k] = *v.asString();
      }
    }
  }

  std::optional<std::string> get(const std::string& path, const std::string& key) {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    auto kt = it->second.find(key);
    if (kt == it->second.end()) return std::nullopt;
    return kt->second;
  }
  // Stores a value, or with nullopt removes it. The file is rewritten only when something changed,
  // which matters because writeMeta clears the registry entry after each successful attribute
  // write, mostly with nothing there to clear.
  void set(const std::string& path, const std::string& key, const std::optional<std::string>& value) {
    std::scoped_lock lock(mutex_);
    if (value) {
      auto& slot = entries_[path][key];
      if (slot == *value) return;
      slot = *value;
    } else {
      auto it = entries_.find(path);
      if (it == entries_.end() || it->second.erase(key) == 0) return;
      // A path with no values left is dropped, so the saved file does not collect empty
      // dictionaries.
      if (it->second.empty()) entries_.erase(it);
    }
    saveLocked();
  }
  // Forgets an item and everything below it. Entries are keyed by path, so one left behind would
  // pass to the next file created under the same name.
  void removeTree(const std::string& root) {
    std::scoped_lock lock(mutex_);
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (isWithin(it->first, root)) {
        // erase returns the next valid iterator; incrementing the erased one would be undefined.
        it = entries_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) saveLocked();
  }
  void moveTree(const std::string& from, const std::string& to) {
    std::scoped_lock lock(mutex_);
    // The moved entries are gathered apart and put back after the loop, so the loop cannot meet
    // one it has just renamed.
    std::map<std::string, std::map<std::string, std::string>> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (isWithin(it->first, from)) {
        // Swaps the leading folder and keeps the rest: from "/a" to "/b", "/a/x" becomes "/b/x".
        // For the item itself the rest is empty and the key is just "/b".
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (moved.empty()) return;
    for (auto& [k, v] : moved) entries_[k] = std::move(v);
    saveLocked();
  }

 private:
  // The caller must hold mutex_. The whole map is written each time, and atomically, so the file
  // on disk holds either the old set or the new one and not a part of either.
  void saveLocked() {
    PropertyList::Dictionary root;
    for (const auto& [path, attrs] : entries_) {
      PropertyList::Dictionary d;
      for (const auto& [k, v] : attrs) d[k] = v;
      root[path] = std::move(d);
    }
    auto bytes = PropertyListSerialization::dataWithPropertyList(PropertyList(std::move(root)), PropertyListBinaryFormat_v1_0);
    if (bytes) dataWriteToFile(*bytes, file_.string(), NSDataWritingAtomic);
  }

  fs::path file_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> entries_;
};

// The registry belongs to the current device, so its entries follow that device's root and not the
// process.
FileMetadataRegistry& registry() { return device::Device::current().service<FileMetadataRegistry>(); }

// Reads one metadata value: the extended attribute first, then the registry.
std::optional<std::string> readMeta(const std::string& path, const char* key) {
  if (gUseXattrs.load()) {
    char buf[256];
    // The l form reads the attribute of a symbolic link itself and not of its target, in keeping
    // with the lstat calls elsewhere here.
    ssize_t n = ::lgetxattr(path.c_str(), key, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  // Reached when attributes are switched off and also when the read failed, for instance because
  // the attribute is not set; writeMeta may have put the value in the registry.
  return registry().get(normalized(path), key);
}

// Writes (or with nothing, removes) one metadata value. False with errno on failure.
bool writeMeta(const std::string& path, const char* key, const std::optional<std::string>& value) {
  struct stat st {};
  // The registry would accept any path, so this check is what makes a missing item fail, with
  // errno from lstat.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (gUseXattrs.load()) {
    int rc = value ? ::lsetxattr(path.c_str(), key, value->data(), value->size(), 0) : ::lremovexattr(path.c_str(), key);
    // Removing an attribute that was not there counts as done. The registry copy is cleared as
    // well, or readMeta would fall back to an old value once the attribute is gone.
    if (rc == 0 || (!value && errno == ENODATA)) {
      registry().set(normalized(path), key, std::nullopt);
      return true;
    }
    // Only these two errors lead on to the registry: ENOTSUP from a file system without
    // attributes, and EPERM, which Linux gives for user attributes on symbolic links. Others, such
    // as a full disk, are reported to the caller.
    if (errno != ENOTSUP && errno != EPERM) return false;
  }
  registry().set(normalized(path), key, value);
  return true;
}

// Carries over the values that are set and leaves the others alone. The destination must exist
// already, since writeMeta checks for it; a failed write here does not fail the copy.
void copyMeta(const std::string& from, const std::string& to) {
  for (const char* key : {kProtectionAttr, kBackupAttr}) {
    auto v = readMeta(from, key);
    if (v) writeMeta(to, key, v);
  }
}

// Guards both directions: setAttributesOfItemAtPath refuses an unknown class, and the readers turn
// an unknown stored one into NSFileProtectionNone.
bool validProtection(const std::string& p) {
  return p == NSFileProtectionNone || p == NSFileProtectionComplete || p == NSFileProtectionCompleteUnlessOpen ||
         p == NSFileProtectionCompleteUntilFirstUserAuthentication;
}

double birthTime(const std::string& path, const struct stat& st) {
  struct statx sx {};
  // A successful statx is not enough: file systems that keep no birth time leave STATX_BTIME out
  // of the returned mask. The status change time then stands in, and that one moves whenever
  // permissions or contents change.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
  }
  return static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
}

// st must come from lstat on the same path, so that a symbolic link is described as a link.
FileAttributes attributesOf(const std::string& path, const struct stat& st) {
  FileAttributes a;
  const char* type = S_ISREG(st.st_mode)   ? NSFileTypeRegular
                     : S_ISDIR(st.st_mode) ? NSFileTypeDirectory
                     : S_ISLNK(st.st_mode) ? NSFileTypeSymbolicLink
                                           : NSFileTypeUnknown;
  a[NSFileType] = type;
  a[NSFileSize] = PropertyList(static_cast<long long>(st.st_size));
  // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type bits
  // that st_mode also holds.
  a[NSFilePosixPermissions] = PropertyList(static_cast<long long>(st.st_mode & 07777));
  a[NSFileModificationDate] =
      PropertyList::date(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  a[NSFileCreationDate] = PropertyList::date(birthTime(path, st));
  auto prot = readMeta(path, kProtectionAttr);
  // A file without a stored class, or with one that is not known, reports NSFileProtectionNone, so
  // the key is present in every result.
  a[NSFileProtectionKey] = prot && validProtection(*prot) ? *prot : std::string(NSFileProtectionNone);
  return a;
}


std::string mainBundleId() { return device::Device::current().mainBundleIdentifier(); }

}  // namespace

// ---- whole-file data helpers ----

bool writeFully(int fd, const uint8_t* bytes, std::size_t length) {
  // write may accept fewer bytes than offered, so the rest is offered again. On failure errno is
  // that of the write, which dataWriteToFile reads straight after the call.
  while (length > 0) {
    const ssize_t w = ::write(fd, bytes, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += w;
    length -= static_cast<std::size_t>(w);
  }
  return true;
}

// Flushes the folder that holds path, because fsync on a file does not guarantee that its
// directory entry reaches the disk. On failure errno tells why.
bool syncFolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d". The root needs its own case,
  // as cutting at the slash would leave an empty name.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // close may overwrite errno, so the value from fsync is kept and put back for the caller.
  const int err = errno;
  ::close(fd);
  errno = err;
  return result == 0;
}

std::optional<Data> dataWithContentsOfFile(const std::string& path, ErrorOut error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, fileError(errno, path, true));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat it does not look like a folder and errno is used.
    // A folder opens for reading without complaint, so it has to be refused here.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    setError(error, fileError(err, path, true));
    return std::nullopt;
  }
  Data out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      setError(error, fileError(err, path, true));
      return std::nullopt;
    }
    // Reads on to the end instead of relying on st_size, so a file whose size is reported as 0 or
    // changes meanwhile is still read until read returns nothing.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::optional<Data> dataWithContentsOfURL(const URL& url, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, cocoaError(NSFileReadUnsupportedSchemeError, url.absoluteString()));
    return std::nullopt;
  }
  return dataWithContentsOfFile(url.path(), error);
}

// Order matters: write the bytes, flush them, rename the temporary file into place, flush the
// folder, then store the protection class. A false result from the last two steps means the new
// contents are already in place under path.
bool dataWriteToFile(const Data& data, const std::string& path, uint32_t options, ErrorOut error) {
  const bool atomic = (options & NSDataWritingAtomic) != 0;
  const bool exclusive = (options & NSDataWritingWithoutOverwriting) != 0;
  std::string target = path;
  // Whether the write puts a new name into the folder, whose entry must then be flushed too.
  bool newName = true;
  int fd;
  // Without overwriting, the exclusive create below does the work, even if atomic was asked for
  // too, because a rename would replace an existing file.
  if (atomic && !exclusive) {
    // The temporary file sits beside the target, since rename works only within one file system.
    // mkstemp replaces the X characters in target itself, so target then names the real file.
    target = path + ".tmp-XXXXXX";
    fd = ::mkstemp(target.data());
    // mkstemp creates the file for its owner only; this gives it the mode that the other branch
    // asks for.
    if (fd >= 0) ::fchmod(fd, 0644);
  } else {
    struct stat st {};
    // Must be asked before the open below, which creates the file and would make each name look
    // old. Overwriting a file in place leaves the folder entry as it was, so that flush can be
    // skipped.
    newName = exclusive || ::lstat(path.c_str(), &st) != 0;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0644);
  }
  if (fd < 0) {
    setError(error, fileError(errno, path, false));
    return false;
  }
  bool ok = writeFully(fd, data.data(), data.size());
  // Kept now, because close and unlink may change errno before the error is built.
  int err = errno;
  // Success is reported only for bytes on stable storage.
  if (ok && (faultpoint::fails("dataWriteToFile.sync") || ::fsync(fd) != 0)) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  // The rename comes after the flush, so the name does not point to contents that are not yet on
  // disk.
  if (ok && atomic && !exclusive && ::rename(target.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(target.c_str());
    setError(error, fileError(err, path, false));
    return false;
  }
  // The bytes are in place; only their name may not survive a power loss, so nothing is removed.
  if (newName && (faultpoint::fails("dataWriteToFile.syncFolder") || !syncFolderOf(path))) {
    // errno is still the right one here: the fault point sets EIO, and syncFolderOf restores its
    // own after closing.
    setError(error, fileError(errno, path, false));
    return false;
  }
  uint32_t prot = options & NSDataWritingFileProtectionMask;
  // Options that match none of the four classes leave cls null, and no class is written.
  const char* cls = prot == NSDataWritingFileProtectionComplete                               ? NSFileProtectionComplete
                    : prot == NSDataWritingFileProtectionCompleteUnlessOpen                   ? NSFileProtectionCompleteUnlessOpen
                    : prot == NSDataWritingFileProtectionCompleteUntilFirstUserAuthentication ? NSFileProtectionCompleteUntilFirstUserAuthentication
                    : prot == NSDataWritingFileProtectionNone                                 ? NSFileProtectionNone
                                                                                              : nullptr;
  // Stored last and by path: with an atomic write the new file has taken over the name only after
  // the rename.
  if (cls != nullptr && !writeMeta(path, kProtectionAttr, std::string(cls))) {
    setError(error, cocoaError(NSFileWriteUnknownError, path));
    return false;
  }
  return true;
}

bool dataWriteToFileAtomically(const Data& data, const std::string& path, bool atomically) {
  return dataWriteToFile(data, path, atomically ? static_cast<uint32_t>(NSDataWritingAtomic) : 0u, nullptr);
}

bool dataWriteToURL(const Data& data, const URL& url, uint32_t options, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, url.absoluteString()));
    return false;
  }
  return dataWriteToFile(data, url.path(), options, error);
}

std::string NSHomeDirectory() {
  return device::Device::current().containerDirectory(mainBundleId()).string();
}

std::string NSTemporaryDirectory() {
  std::string t = device::Device::current().temporaryDirectory(mainBundleId()).string();
  // Callers can append a file name directly, as the result ends in a slash.
  if (t.empty() || t.back() != '/') t += '/';
  return t;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory, SearchPathDomainMask domains,
                                                             bool) {
  std::vector<std::string> out;
  for (const auto& u : FileManager::defaultManager().URLsForDirectory(directory, domains)) out.push_back(u.path());
  return out;
}

// ---- enumerator ----

DirectoryEnumerator::DirectoryEnumerator(fs::path root) : root_(std::move(root)) {
  // The whole tree is walked here, so the enumerator is a snapshot: later changes on disk do not
  // alter the list. A std::function is used because the lambda calls itself.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<std::string> names;
    // A folder that cannot be read ends its loop early and adds only the names seen so far; no
    // error is reported.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      // A folder goes in before its contents. With files "a/x" and "b" the list is "a", "a/x",
      // "b", and skipDescendants depends on this order.
      entries_.push_back(rel);
      fs::path child = dir / n;
      // symlink_status looks at the link itself, so a link to a folder is listed but not entered,
      // and a link that points back up cannot cause an endless walk.
      if (fs::is_directory(fs::symlink_status(child, ec))) walk(child, rel);
    }
  };
  walk(root_, "");
}

std::optional<std::string> DirectoryEnumerator::nextObject() {
  if (next_ >= entries_.size()) return std::nullopt;
  return entries_[next_++];
}

FileAttributes DirectoryEnumerator::fileAttributes() const {
  // next_ is one past the entry last returned, so 0 means that nothing has been returned yet. The
  // attributes are read from disk now, and come back empty if the item has gone since the walk.
  if (next_ == 0) return {};
  std::string p = (root_ / entries_[next_ - 1]).string();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return attributesOf(p, st);
}

void DirectoryEnumerator::skipDescendants() {
  if (next_ == 0) return;
  // Descendants directly follow their folder, so it is enough to step over entries with this
  // prefix. After "a", the entry "a/x" is skipped and "a.txt" is not, thanks to the slash.
  std::string prefix = entries_[next_ - 1] + "/";
  while (next_ < entries_.size() && entries_[next_].compare(0, prefix.size(), prefix) == 0) ++next_;
}

// Returns only what nextObject has not yet handed out, and uses it up: a second call gives an
// empty list.
std::vector<std::string> DirectoryEnumerator::allObjects() {
  std::vector<std::string> out(entries_.begin() + static_cast<std::ptrdiff_t>(next_), entries_.end());
  next_ = entries_.size();
  return out;
}

// ---- file manager ----

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

void FileManager::setUseExtendedAttributes(bool use) { gUseXattrs = use; }
bool FileManager::usesExtendedAttributes() { return gUseXattrs.load(); }

bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st {};
  // stat follows links, so a link whose target is missing does not exist for this method. On
  // false, isDirectory is left untouched, and callers here set it to false first.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::isReadableFileAtPath(const std::string& path) const { return ::access(path.c_str(), R_OK) == 0; }
bool FileManager::isWritableFileAtPath(const std::string& path) const { return ::access(path.c_str(), W_OK) == 0; }
bool FileManager::isDeletableFileAtPath(const std::string& path) const {
  // Deleting changes the folder and not the item, so write access to the parent is what counts.
  // Normalizing first drops a trailing slash: for "/a/b/" the parent would otherwise come out as
  // "/a/b".
  std::string parent = fs::path(normalized(path)).parent_path().string();
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && ::access(parent.c_str(), W_OK) == 0;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                        const FileAttributes& attributes, ErrorOut error) {
  if (path.empty()) {
    setError(error, cocoaError(NSFileWriteInvalidFileNameError, path));
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing folder is a success only when intermediate folders were asked for; the
    // attributes are then applied to it as well. In the other cases anything already at path is an
    // error.
    if (withIntermediateDirectories && S_ISDIR(st.st_mode)) return attributes.empty() || setAttributesOfItemAtPath(attributes, path, error);
    setError(error, fileError(EEXIST, path, false));
    return false;
  }
  if (withIntermediateDirectories) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      setError(error, fileError(ec.value(), path, false));
      return false;
    }
  } else if (::mkdir(path.c_str(), 0755) != 0) {
    setError(error, fileError(errno, path, false));
    return false;
  }
  // The attributes go to the last folder only, not to the intermediate ones just created. If
  // setting them fails, the folder stays.
  return attributes.empty() || setAttributesOfItemAtPath(attributes, path, error);
}

bool FileManager::createDirectoryAtURL(const URL& url, bool withIntermediateDirectories,
                                       const FileAttributes& attributes, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, url.absoluteString()));
    return false;
  }
  return createDirectoryAtPath(url.path(), withIntermediateDirectories, attributes, error);
}

bool FileManager::createFileAtPath(const std::string& path, const std::optional<Data>& contents,
                                   const FileAttributes& attributes) {
  bool isDir = false;
  if (fileExistsAtPath(path, &isDir) && isDir) return false;
  static const Data empty;
  // Without contents an empty file is created. An existing file is replaced by the atomic write.
  if (!dataWriteToFile(contents ? *contents : empty, path, NSDataWritingAtomic)) return false;
  // A new file starts unprotected; a replaced one keeps nothing of the old file's metadata.
  writeMeta(path, kProtectionAttr, std::nullopt);
  return attributes.empty() || setAttributesOfItemAtPath(attributes, path, nullptr);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path) const { return dataWithContentsOfFile(path); }

bool FileManager::contentsEqualAtPath(const std::string& a, const std::string& b) const {
  auto da = dataWithContentsOfFile(a);
  auto db = dataWithContentsOfFile(b);
  // Two paths that cannot be read are not equal: a missing file or a folder on either side gives
  // false.
  return da && db && *da == *db;
}

bool FileManager::removeItemAtPath(const std::string& path, ErrorOut error) {
  struct stat st {};
  // lstat lets a dangling link be removed. The check is needed because remove_all treats a missing
  // path as nothing to do and reports no error.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    setError(error, cocoaError(NSFileNoSuchFileError, path));
    return false;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    setError(error, fileError(ec.value(), path, false));
    return false;
  }
  // Attributes vanish with the file, but registry entries are kept by path and must be dropped by
  // hand. This comes only after the removal succeeded.
  registry().removeTree(normalized(path));
  return true;
}

bool FileManager::removeItemAtURL(const URL& url, ErrorOut error) {
  if (!url.isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, url.absoluteString()));
    return false;
  }
  return removeItemAtPath(url.path(), error);
}

bool FileManager::moveItemAtPath(const std::string& src, const std::string& dst, ErrorOut error) {
  struct stat st {};
  if (src.empty() || ::lstat(src.c_str(), &st) != 0) {
    setError(error, cocoaError(NSFileNoSuchFileError, src));
    return false;
  }
  if (dst.empty()) {
    setError(error, cocoaError(NSFileWriteInvalidFileNameError, dst));
    return false;
  }
  // rename(2) would replace the destination silently; the platform refuses instead.
  if (::lstat(dst.c_str(), &st) == 0) {
    setError(error, cocoaError(NSFileWriteFileExistsError, dst));
    return false;
  }
  int err = 0;
  // RENAME_NOREPLACE makes the kernel repeat the check in one step with the rename, so a
  // destination that appears after the lstat above still fails, with EEXIST.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // File systems without the no-replace flag: the destination was checked just above.
    if ((err == EINVAL || err == ENOSYS) && ::rename(src.c_str(), dst.c_str()) == 0) err = 0;
  }
  // rename cannot cross file systems, so the item is copied and the source removed afterwards; a
  // failed copy leaves the source alone. Links are copied as links.
  if (err == EXDEV) {
    std::error_code ec;
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    err = ec ? ec.value() : 0;
    if (!ec) {
      copyMeta(src, dst);
      fs::remove_all(src, ec);
    }
  }
  if (err != 0) {
    // An existing destination is reported with the path dst, every other failure with src.
    setError(error, err == EEXIST ? cocoaError(NSFileWriteFileExistsError, dst) : fileError(err, src, false));
    return false;
  }
  // Moves the registry entries of the item and its contents to the new path. Extended attributes
  // need no such step after a rename, as they belong to the file itself.
  registry().moveTree(normalized(src), normalized(dst));
  return true;
}

bool FileManager::moveItemAtURL(const URL& src, const URL& dst, ErrorOut error) {
  if (!src.isFileURL()) {
    setError(error, cocoaError(NSFileReadUnsupportedSchemeError, src.absoluteString()));
    return false;
  }
  if (!dst.isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, dst.absoluteString()));
    return false;
  }
  return moveItemAtPath(src.path(), dst.path(), error);
}

bool FileManager::copyItemAtPath(const std::string& src, const std::string& dst, ErrorOut error) {
  struct stat st {};
  if (src.empty() || ::lstat(src.c_str(), &st) != 0) {
    setError(error, cocoaError(NSFileReadNoSuchFileError, src));
    return false;
  }
  struct stat dst_st {};
  // lstat also finds a dangling link at the destination, which counts as existing.
  if (::lstat(dst.c_str(), &dst_st) == 0) {
    setError(error, cocoaError(NSFileWriteFileExistsError, dst));
    return false;
  }
  std::error_code ec;
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    setError(error, fileError(ec.value(), dst, false));
    return false;
  }
  // Metadata can be written only now, once the destination exists. For a folder each item below is
  // handled too: the enumerator's relative path "a/x" is joined to both src and dst.
  copyMeta(src, dst);
  if (S_ISDIR(st.st_mode)) {
    DirectoryEnumerator e{fs::path(src)};
    while (auto rel = e.nextObject()) copyMeta(src + "/" + *rel, dst + "/" + *rel);
  }
  return true;
}

bool FileManager::copyItemAtURL(const URL& src, const URL& dst, ErrorOut error) {
  if (!src.isFileURL()) {
    setError(error, cocoaError(NSFileReadUnsupportedSchemeError, src.absoluteString()));
    return false;
  }
  if (!dst.isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, dst.absoluteString()));
    return false;
  }
  return copyItemAtPath(src.path(), dst.path(), error);
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                                ErrorOut error) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    setError(error, fileError(errno, path, true));
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    setError(error, fileError(ENOTDIR, path, true));
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A read error also ends the loop above, so ec must be looked at afterwards, or a partial list
  // would pass for a complete one.
  if (ec) {
    setError(error, fileError(ec.value(), path, true));
    return std::nullopt;
  }
  // The file system returns names in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::string>> FileManager::subpathsOfDirectoryAtPath(const std::string& path,
                                                                                ErrorOut error) const {
  bool isDir = false;
  if (!fileExistsAtPath(path, &isDir) || !isDir) {
    setError(error, fileError(isDir ? ENOENT : ENOTDIR, path, true));
    // A missing path replaces the ENOTDIR error just set. Both errnos map to
    // NSFileReadNoSuchFileError, so only the underlying error tells the two cases apart.
    if (!fileExistsAtPath(path)) setError(error, fileError(ENOENT, path, true));
    return std::nullopt;
  }
  DirectoryEnumerator e{fs::path(path)};
  return e.allObjects();
}

std::shared_ptr<DirectoryEnumerator> FileManager::enumeratorAtPath(const std::string& path) const {
  bool isDir = false;
  // The check follows links, so a link to a folder given as the starting path is enumerated,
  // unlike links met during the walk.
  if (!fileExistsAtPath(path, &isDir) || !isDir) return nullptr;
  return std::make_shared<DirectoryEnumerator>(fs::path(path));
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, ErrorOut error) const {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    // For an empty path lstat was never called and errno would be stale, hence the explicit
    // ENOENT.
    setError(error, fileError(path.empty() ? ENOENT : errno, path, true));
    return std::nullopt;
  }
  return attributesOf(path, st);
}

// Applies protection, permissions and modification date in that order and stops at the first
// failure; what was applied before it stays. Other keys are ignored, so a dictionary from
// attributesOfItemAtPath can be passed back.
bool FileManager::setAttributesOfItemAtPath(const FileAttributes& attributes, const std::string& path, ErrorOut error) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    setError(error, cocoaError(NSFileNoSuchFileError, path));
    return false;
  }
  // The pointer refers into attributes, which outlives its use here.
  if (const auto* p = [&]() -> const PropertyList* {
        auto it = attributes.find(NSFileProtectionKey);
        return it == attributes.end() ? nullptr : &it->second;
      }()) {
    const std::string* cls = p->asString();
    if (cls == nullptr || !validProtection(*cls) || !writeMeta(path, kProtectionAttr, *cls)) {
      setError(error, cocoaError(NSFileWriteUnknownError, path));
      return false;
    }
  }
  if (auto it = attributes.find(NSFilePosixPermissions); it != attributes.end()) {
    if (!it->second.isInteger() || ::chmod(path.c_str(), static_cast<mode_t>(it->second.integerValue() & 07777)) != 0) {
      // errno is set only if chmod ran; a value of the wrong type is reported as EINVAL.
      setError(error, fileError(it->second.isInteger() ? errno : EINVAL, path, false));
      return false;
    }
  }
  if (auto it = attributes.find(NSFileModificationDate); it != attributes.end()) {
    auto t = it->second.asDate();
    if (!t) {
      setError(error, cocoaError(NSFileWriteUnknownError, path));
      return false;
    }
    struct timespec times[2];
    // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
    // written.
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    // floor and not truncation, because tv_nsec may not be negative. For -0.5 the whole part is -1
    // and the rest 500000000 ns; for 1.25 they are 1 and 250000000.
    double whole = std::floor(*t);
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>((*t - whole) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      setError(error, fileError(errno, path, false));
      return false;
    }
  }
  return true;
}

std::optional<std::string> FileManager::fileProtectionOfItemAtPath(const std::string& path) const {
  struct stat st {};
  // Nothing means that there is no such item; an item without a stored class gives
  // NSFileProtectionNone.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto prot = readMeta(path, kProtectionAttr);
  return prot && validProtection(*prot) ? *prot : std::string(NSFileProtectionNone);
}

bool FileManager::setExcludedFromBackup(const std::string& path, bool excluded, ErrorOut error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    setError(error, cocoaError(NSFileNoSuchFileError, path));
    return false;
  }
  // Excluded is stored as "1" and included as no value at all, so an item that was never touched
  // counts as included.
  if (!writeMeta(path, kBackupAttr, excluded ? std::optional<std::string>("1") : std::nullopt)) {
    setError(error, fileError(errno, path, false));
    return false;
  }
  return true;
}

std::optional<bool> FileManager::isExcludedFromBackup(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto v = readMeta(path, kBackupAttr);
  // Anything stored other than "1" reads as not excluded.
  return v.has_value() && *v == "1";
}

std::vector<URL> FileManager::URLsForDirectory(SearchPathDirectory directory, SearchPathDomainMask domains) const {
  // Only the user domain has folders here. A mask that combines it with others still gives the one
  // user folder.
  if ((domains & NSUserDomainMask) == 0) return {};
  auto& d = device::Device::current();
  std::string id = d.mainBundleIdentifier();
  fs::path p;
  switch (directory) {
    case NSDocumentDirectory: p = d.documentsDirectory(id); break;
    case NSCachesDirectory: p = d.cachesDirectory(id); break;
    case NSApplicationSupportDirectory: p = d.applicationSupportDirectory(id); break;
    // The library folder is found as the parent of the preferences folder, and the application
    // folder below in the same way from the bundle folder.
    case NSLibraryDirectory: p = d.preferencesDirectory(id).parent_path(); break;
    case NSApplicationDirectory: p = d.bundleDirectory(id).parent_path(); break;
    default: return {};
  }
  return {URL::fileURLWithPath(p.string(), true)};
}

std::optional<URL> FileManager::URLForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain, bool create,
                                                ErrorOut error) {
  // Answered before the lookup, so domain and create play no part for this directory.
  if (directory == NSItemReplacementDirectory) return temporaryDirectory();
  auto urls = URLsForDirectory(directory, domain);
  if (urls.empty()) {
    setError(error, cocoaError(NSFileNoSuchFileError, ""));
    return std::nullopt;
  }
  // Intermediate folders are allowed, so a folder that already exists is a success and repeated
  // calls are harmless.
  if (create && !createDirectoryAtPath(urls[0].path(), true, {}, error)) return std::nullopt;
  return urls[0];
}

URL FileManager::temporaryDirectory() const { return URL::fileURLWithPath(NSTemporaryDirectory(), true); }

std::string FileManager::currentDirectoryPath() const {
  std::error_code ec;
  // On failure current_path returns an empty path and does not throw, so the result is an empty
  // string.
  return fs::current_path(ec).string();
}

// ---- URL resource values (declared in URL.h) ----

bool URL::setResourceValueForKey(const PropertyList& value, std::string_view key, ErrorOut error) const {
  if (!isFileURL()) {
    setError(error, cocoaError(NSFileWriteUnsupportedSchemeError, text_));
    return false;
  }
  std::string p = path();
  if (key == NSURLIsExcludedFromBackupKey) {
    return FileManager::defaultManager().setExcludedFromBackup(p, value.boolValue(), error);
  }
  if (key == NSURLFileProtectionKey) {
    // Goes through the attribute path, which checks that the value is one of the known protection
    // classes.
    return FileManager::defaultManager().setAttributesOfItemAtPath({{NSFileProtectionKey, value}}, p, error);
  }
  setError(error, cocoaError(NSFileWriteUnknownError, p));
  return false;
}

std::optional<PropertyList> URL::resourceValueForKey(std::string_view key, ErrorOut error) const {
  if (!isFileURL()) {
    setError(error, cocoaError(NSFileReadUnsupportedSchemeError, text_));
    return std::nullopt;
  }
  std::string p = path();
  // Read first for every key, even an unknown one: a missing item fails here with its own error,
  // and the lookups below rely on the item existing.
  auto attrs = FileManager::defaultManager().attributesOfItemAtPath(p, error);
  if (!attrs) return std::nullopt;
  // The optional is empty only for a missing item, which the attribute read above has already
  // ruled out.
  if (key == NSURLIsExcludedFromBackupKey) return PropertyList(*FileManager::defaultManager().isExcludedFromBackup(p));
  // attributesOf stores a string under NSFileType for every item, so asString has a value to
  // dereference. For a link the type is that of the link, so a link to a folder gives false.
  if (key == NSURLIsDirectoryKey) return PropertyList(*(*attrs)[NSFileType].asString() == NSFileTypeDirectory);
  if (key == NSURLIsRegularFileKey) return PropertyList(*(*attrs)[NSFileType].asString() == NSFileTypeRegular);
  if (key == NSURLFileSizeKey) return (*attrs)[NSFileSize];
  if (key == NSURLFileProtectionKey) return (*attrs)[NSFileProtectionKey];
  setError(error, cocoaError(NSFileReadUnknownError, p));
  return std::nullopt;
}

}  // namespace platform
