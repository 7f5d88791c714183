// Whole-file replacement that never leaves a half-written file under the final name: the
// bytes go to a new temporary file of a unique name in the same folder (made exclusively, never
// through a symbolic link), are flushed to disk with the folder entry, and the temporary file is
// then renamed over the target and the folder flushed again. A crash, a power loss or a full
// disk at any step leaves the old file (or no file) under the final name, never a torn one, and
// two writers of one path never write into each other's file.
//
// Each step is a named fault point (platform/foundation/FaultPoint.h) for the tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

namespace zephra {

class ZPAtomicFile {
 public:
  // The fault points of a write, in the order they are reached.
  static constexpr const char* kCreate = "ZPAtomicFile.create";
  static constexpr const char* kWrite = "ZPAtomicFile.write";  // failing, half the bytes land first
  static constexpr const char* kSync = "ZPAtomicFile.sync";
  static constexpr const char* kSyncTemporaryEntry = "ZPAtomicFile.syncTemporaryEntry";
  static constexpr const char* kRename = "ZPAtomicFile.rename";
  static constexpr const char* kSyncFolder = "ZPAtomicFile.syncFolder";
  static constexpr std::array<const char*, 6> kFaultPoints = {kCreate, kWrite, kSync, kSyncTemporaryEntry,
                                                              kRename, kSyncFolder};

  // The temporary files that writes of `path` left beside it (cut off before their rename),
  // including the one fixed name that earlier builds used.
  static std::vector<std::string> temporariesOf(const std::string& path);

  // Writes the whole buffer to a temporary file and renames it over `path`. False on any
  // failure; `path` then holds its old contents, or the new ones when only the last flush of the
  // folder failed.
  static bool writeAtomically(const platform::Data& data, const std::string& path);

  // The steps of writeAtomically, for callers that must do something between the safe write
  // and the switch-over (store a key that belongs to the new file).
  // A new temporary file beside `path` with the whole buffer, durable with its folder entry;
  // nothing (and nothing left behind) on failure.
  static std::optional<std::string> writeTemporary(const platform::Data& data, const std::string& path);
  // Renames the temporary file over `path`. On failure the temporary file is still there, for
  // the caller to keep or discard.
  static bool commitTemporary(const std::string& temporaryPath, const std::string& path);
  // Flushes the folder entry of a committed file; false when that fails.
  static bool syncCommitted(const std::string& path);
  static void discardTemporary(const std::string& temporaryPath);
};

}  // namespace zephra
