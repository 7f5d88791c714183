// The secure-file layer: files whose contents reach the disk only as encrypted, authenticated
// 4096-byte pages (the "FPENC1" page-file format), behind descriptor-based calls shaped like
// the system's own. Each call returns -1 and sets errno on failure.
//
// Keys come from the key master's app key; while it is locked every call but secureClose and
// secureLseek fails with EACCES. Descriptors are the real file descriptors of the open files.
// Calls on one descriptor are serialised by the layer; a descriptor closed while another
// thread uses it finishes that call safely and then refuses further calls with EBADF.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zephra {

// Opens (and with O_CREAT, creates with `mode`) a secure file and verifies every page of it.
int secureOpen(const char* path, int flags, mode_t mode = 0);
// Flushes what the descriptor wrote (and the folder entry of a file its open set up) before it
// releases the descriptor; -1 when that flush fails, the descriptor released all the same.
int secureClose(int fd);
ssize_t secureRead(int fd, void* buffer, size_t length);
ssize_t secureWrite(int fd, const void* buffer, size_t length);
ssize_t securePread(int fd, void* buffer, size_t length, off_t offset);
ssize_t securePwrite(int fd, const void* buffer, size_t length, off_t offset);
off_t secureLseek(int fd, off_t offset, int whence);
// The system's record of the real file, with st_size replaced by the logical size.
int secureFstat(int fd, struct stat* record);
int secureStat(const char* path, struct stat* record);
int secureFtruncate(int fd, off_t length);
// Renames a secure file and binds it to its new name (replacing an existing destination file).
// A crash at any step leaves the file readable under its old name or its new one.
int secureRename(const char* oldPath, const char* newPath);

// ---- Used by the library's own file operations, not part of the descriptor interface. ----

// As secureOpen, but binds a newly set-up file to the base name of `bindingPath` instead of
// its own, so that it can later be moved there with a plain rename(2).
int secureOpenBoundTo(const char* path, int flags, mode_t mode, const char* bindingPath);

// Flushes the real file to stable storage (fsync of the descriptor).
int secureFsync(int fd);

// Fault points (platform/foundation/FaultPoint.h) of the steps that make a file durable.
inline constexpr const char* kSecureCloseSyncPoint = "secureClose.sync";
inline constexpr const char* kSecureRenameLinkPoint = "secureRename.link";
inline constexpr const char* kSecureRenameBindPoint = "secureRename.bind";
inline constexpr const char* kSecureRenameUnlinkPoint = "secureRename.unlink";
inline constexpr const char* kSecureRenameSyncFolderPoint = "secureRename.syncFolder";

}  // namespace zephra
