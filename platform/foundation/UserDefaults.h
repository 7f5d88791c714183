// Per-app user defaults: a dictionary of property-list values persisted in the app's sandbox
// as Library/Preferences/<bundle id>.plist (binary form).
//
// Every change is written through to the file at once (atomically), so nothing is lost if
// the process ends without synchronize(); synchronize() re-reads changes made by another
// instance of the same app's defaults file. Instances are per device: a reset device starts
// with fresh ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

class UserDefaults {
 public:
  // The defaults of the device's main app.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // The defaults of the app with this bundle identifier on the current device.
  static std::shared_ptr<UserDefaults> userDefaultsForBundleIdentifier(const std::string& bundleId);
  // Drops the per-device cache of instances of this process (tests; reloads from disk).
  static void resetStandardUserDefaults();

  explicit UserDefaults(std::filesystem::path file);

  std::optional<PropertyList> objectForKey(std::string_view key) const;
  // A null value removes the key.
  void setObjectForKey(const PropertyList& value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // Booleans and numbers convert; "YES"/"true"/"1" strings read as true; absent is false.
  bool boolForKey(std::string_view key) const;
  void setBoolForKey(bool value, std::string_view key);
  // Numbers convert, numeric strings parse; absent or other values give 0.
  int64_t integerForKey(std::string_view key) const;
  void setIntegerForKey(int64_t value, std::string_view key);
  double doubleForKey(std::string_view key) const;
  void setDoubleForKey(double value, std::string_view key);
  // Strings as they are, numbers as text; nothing otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Data> dataForKey(std::string_view key) const;
  std::optional<PropertyList::Array> arrayForKey(std::string_view key) const;
  std::optional<PropertyList::Dictionary> dictionaryForKey(std::string_view key) const;

  PropertyList::Dictionary dictionaryRepresentation() const;

  // Writes pending changes and picks up changes made to the file by others. True when the
  // file is in step with memory.
  bool synchronize();

  const std::filesystem::path& filePath() const { return file_; }

 private:
  void loadLocked() const;
  bool writeLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable PropertyList::Dictionary values_;
  bool dirty_ = false;
};

}  // namespace platform
