// Whole-file replacement that never leaves a half-written file under the final name: the
// bytes go to a temporary file in the same folder, are flushed to disk, and the temporary
// file is then renamed over the target. A crash or a full disk at any step leaves the old
// file (or no file) under the final name, never a truncated one.
//
// Tests inject faults at each step through setFaultInjectorForTesting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace zephra {

class ZPAtomicFile {
 public:
  // The steps at which a write can fail.
  enum Step : int32_t {
    StepCreate = 0,  // making the temporary file
    StepWrite = 1,   // writing the bytes (a fault here leaves a partly written temporary file)
    StepSync = 2,    // flushing them to disk
    StepRename = 3,  // moving the temporary file over the target
  };

  // The name of the temporary file used for `path`.
  static std::string temporaryPathFor(const std::string& path);

  // Writes the whole buffer to a temporary file and renames it over `path`. False on any
  // failure; the temporary file is removed then, and `path` is untouched.
  static bool writeAtomically(const platform::Data& data, const std::string& path);

  // The first two halves of writeAtomically, for callers that must do something between the
  // safe write and the switch-over (store a key that belongs to the new file).
  static std::optional<std::string> writeTemporary(const platform::Data& data, const std::string& path);
  static bool commitTemporary(const std::string& temporaryPath, const std::string& path);
  static void discardTemporary(const std::string& temporaryPath);

  // A test hook consulted before each step; answering true makes that step fail.
  static void setFaultInjectorForTesting(std::function<bool(Step step, const std::string& path)> injector);
};

}  // namespace zephra
