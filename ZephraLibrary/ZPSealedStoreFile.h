// The sealed file of a store (the configuration store, the reports store): where it lives and
// how it is sealed, saved and opened in each of the two modes.
//
// Legacy mode: a file sealed under a random 32-byte key made anew for each save and kept in the
// keychain. The new file is written in full beside the old one, durably (file and folder entry
// flushed), before its key replaces the old key, so a failed save or a crash at any step leaves
// the previous file readable; a finished temporary file left by a save cut off after storing
// its key is adopted on load.
// After the first-unlock key: a sealed bundle under a key the key master derives from the
// first-unlock key with the store's label, written atomically.
// When a store moves from one mode to the other, the file of the old mode is removed only once
// the first save of the new mode has landed.
// Both files sit in backup-excluded folders. The store keeps the mode and the plaintext format.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"

namespace zephra {

class ZPKeymaster;

class ZPSealedStoreFile {
 public:
  struct Names {
    const char* folder;            // backup-excluded folder of the current file
    const char* file;              // the current file's name
    const char* legacyFolder;      // backup-excluded folder of the legacy file
    const char* legacyFile;        // the legacy file's name
    const char* legacyKeyService;  // keychain service of the legacy key (account: the bundle id)
    const char* label;             // derivation label of the current key
    size_t labelLength;
    const char* noun;              // what the store holds, for log lines ("configurations")
  };

  // Reads an opened plaintext into the store's pending content; false when it does not read.
  using Reader = std::function<bool(const platform::Data& plaintext)>;

  explicit constexpr ZPSealedStoreFile(Names names) : names_(names) {}

  std::optional<std::string> filepath() const;
  std::optional<std::string> legacyFilepath() const;
  std::optional<platform::Data> key(const std::shared_ptr<ZPKeymaster>& keymaster) const;
  std::optional<platform::Data> legacyKey() const;
  std::optional<platform::Data> generateLegacyKey() const;

  // Both files (with their temporaries) and the legacy key.
  void removeAll() const;
  // The legacy file (with its temporary) and the legacy key.
  void removeLegacy() const;
  // The current file with its temporary.
  void removeCurrent() const;

  // Fault points of the legacy save, besides those of the atomic write.
  static constexpr const char* kCommitLegacyKey = "ZPSealedStoreFile.commitLegacyKey";
  static constexpr const char* kRestoreLegacyKey = "ZPSealedStoreFile.restoreLegacyKey";

  // True once the new file is durably in place.
  bool save(const platform::Data& plaintext, const std::shared_ptr<ZPKeymaster>& keymaster) const;
  bool saveLegacy(const platform::Data& plaintext) const;
  // Saves in the given mode; when `otherModeFileRemains` is set and the save has landed, removes
  // the other mode's file (with its key) and clears the flag. True when saved.
  bool saveInMode(bool legacy, const platform::Data& plaintext, const std::shared_ptr<ZPKeymaster>& keymaster,
                  std::atomic<bool>& otherModeFileRemains) const;

  // True when a file was opened and `read` accepted its plaintext. A file that is there but
  // does not open is logged; a missing file or a missing first-unlock key is not.
  bool load(const std::shared_ptr<ZPKeymaster>& keymaster, const Reader& read) const;
  bool loadLegacy(const Reader& read) const;

 private:
  void logUnableToSave() const;
  void logDoesNotOpen() const;

  Names names_;
};

}  // namespace zephra
