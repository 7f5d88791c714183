// Bundles: an app's folder with its Info.plist, resources (files and nested resource
// bundles such as "ZephraResources.bundle") and strings tables for translatable texts.
//
// The main bundle is the device's main app folder. Its Info.plist is re-read when the file
// changes, so a test that rewrites it sees the new values.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URL.h"

namespace platform {

class Bundle {
 public:
  // The device's main app bundle (per device: a reset device gets a new one).
  static std::shared_ptr<Bundle> mainBundle();
  // Null when the path is not a folder.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
  static std::shared_ptr<Bundle> bundleWithURL(const URL& url);

  explicit Bundle(std::filesystem::path path);

  // "CFBundleIdentifier" of the Info.plist; for the main bundle without one, the device's
  // main bundle identifier.
  std::optional<std::string> bundleIdentifier() const;
  // The Info.plist as a dictionary; empty when it is missing or does not read.
  PropertyList::Dictionary infoDictionary() const;
  std::optional<PropertyList> objectForInfoDictionaryKey(std::string_view key) const;

  std::string bundlePath() const { return path_.string(); }
  URL bundleURL() const { return URL::fileURLWithPath(path_.string(), true); }
  std::string resourcePath() const { return path_.string(); }

  // The path of "name.type" (or "name" when type is empty, or a name that already has the
  // extension) in the bundle's folder, then in "Base.lproj" and "en.lproj"; files and
  // folders alike. Nothing when it is not there.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
  std::optional<std::string> pathForResourceOfType(std::string_view name, std::string_view type) const {
    return pathForResource(name, type);
  }
  std::optional<std::string> pathForResourceOfTypeInDirectory(std::string_view name, std::string_view type,
                                                              std::string_view subdirectory) const;
  std::optional<URL> URLForResourceWithExtension(std::string_view name, std::string_view ext) const;

  // The text for key in the table ("Localizable" when table is empty): "<table>.strings"
  // in the bundle folder, "Base.lproj" or "en.lproj", as "key" = "value"; pairs or a
  // property-list dictionary. Without a translation: value when it is not empty, else key.
  std::string localizedStringForKey(std::string_view key, std::string_view value,
                                    std::string_view table = {}) const;
  std::string localizedStringForKeyValueTable(std::string_view key, std::string_view value,
                                              std::string_view table = {}) const {
    return localizedStringForKey(key, value, table);
  }

 private:
  struct Cache;
  std::filesystem::path path_;
  bool isMain_ = false;
  std::shared_ptr<Cache> cache_;
};

// Parses a strings table ("key" = "value"; with comments and escapes). Nothing when the
// text is malformed.
std::optional<PropertyList::Dictionary> parseStringsTable(std::string_view text);

}  // namespace platform
