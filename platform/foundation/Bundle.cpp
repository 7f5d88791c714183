// Bundles: Info.plist, resources and strings tables of an app folder.
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include <map>

#include "platform/device/Device.h"
#include "platform/foundation/FileManager.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The main bundle of the current device, made once per device.
struct MainBundleHolder {
  // Held by mainBundle() across both the check and the replacement, so concurrent callers share
  // one bundle.
  std::mutex mutex;
  std::shared_ptr<Bundle> bundle;
};

// Modification time and size, to notice a rewritten file.
std::pair<int64_t, int64_t> stamp(const fs::path& p) {
  struct stat st {};
  // A missing file has a stamp of its own, so its later creation or removal counts as a change. No
  // real file has size -1.
  if (::stat(p.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
}

// Gives nothing for a file that cannot be read, does not parse or has something other than a
// dictionary at its root; callers cannot tell these cases apart.
std::optional<PropertyList::Dictionary> readDictionary(const fs::path& p) {
  auto bytes = dataWithContentsOfFile(p.string());
  if (!bytes) return std::nullopt;
  auto plist = PropertyListSerialization::propertyListWithData(*bytes);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strings-table text may be UTF-16 with a byte-order mark; bring it to UTF-8.
std::string toUtf8(const Data& d) {
  if (d.size() >= 2 && ((d[0] == 0xFF && d[1] == 0xFE) || (d[0] == 0xFE && d[1] == 0xFF))) {
    bool le = d[0] == 0xFF;
    std::string out;
    // Starts after the byte-order mark and reads whole 16-bit units; an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < d.size(); i += 2) {
      uint32_t u = le ? (d[i] | (d[i + 1] << 8)) : ((d[i] << 8) | d[i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < d.size()) {
        uint32_t lo = le ? (d[i + 2] | (d[i + 3] << 8)) : ((d[i + 2] << 8) | d[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
          // extra step of i passes over the low half, which would otherwise be output again.
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      appendUtf8(out, u);
    }
    return out;
  }
  // A UTF-8 byte-order mark is dropped so that it is not taken for the start of the first key.
  std::size_t skip = d.size() >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF ? 3 : 0;
  return std::string(d.begin() + static_cast<std::ptrdiff_t>(skip), d.end());
}

}  // namespace

struct Bundle::Cache {
  std::mutex mutex;
  // stamp() does not return this value, so the first call reads the file even when it is missing.
  std::pair<int64_t, int64_t> infoStamp{-2, -2};
  PropertyList::Dictionary info;
  // Keyed by the resolved path, so tables of the same name in different folders have separate
  // entries.
  std::map<std::string, std::pair<std::pair<int64_t, int64_t>, PropertyList::Dictionary>> tables;
};

// Reads entries of the form key = value; with comments allowed between the parts. The helpers
// share the position i, and each leaves it just after what it consumed. One malformed entry
// rejects the whole table, so callers get no partial result; empty text gives an empty table, and
// a repeated key keeps its last value.
std::optional<PropertyList::Dictionary> parseStringsTable(std::string_view text) {
  PropertyList::Dictionary out;
  std::size_t i = 0;
  auto skipSpace = [&]() -> bool {
    for (;;) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (text.compare(i, 2, "//") == 0) {
        std::size_t nl = text.find('\n', i);
        i = nl == std::string_view::npos ? text.size() : nl + 1;
      } else if (text.compare(i, 2, "/*") == 0) {
        std::size_t end = text.find("*/", i + 2);
        // An unclosed block comment is an error, whereas a line comment may simply run to the end
        // of the text.
        if (end == std::string_view::npos) return false;
        i = end + 2;
      } else {
        return true;
      }
    }
  };
  auto token = [&](std::string& s) -> bool {
    s.clear();
    if (i >= text.size()) return false;
    if (text[i] != '"') {
      // Unquoted words are allowed for simple keys.
      std::size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.')) ++i;
      // Without any progress this is not a word, so a stray "=" or ";" fails instead of giving an
      // empty key.
      if (i == start) return false;
      s = std::string(text.substr(start, i - start));
      return true;
    }
    ++i;
    while (i < text.size() && text[i] != '"') {
      char c = text[i++];
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i >= text.size()) return false;
      char e = text[i++];
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case 'U':
        case 'u': {
          if (i + 4 > text.size()) return false;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text[i++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
            else return false;
          }
          appendUtf8(s, cp);
          break;
        }
        // An unknown escape keeps its character and loses the backslash, so \' gives a plain
        // quote.
        default: s += e; break;
      }
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  for (;;) {
    if (!skipSpace()) return std::nullopt;
    if (i >= text.size()) break;
    std::string key, value;
    if (!token(key)) return std::nullopt;
    if (!skipSpace()) return std::nullopt;
    if (i < text.size() && text[i] == ';') {
      // A key followed directly by a semicolon stands for itself as its value.
      out[key] = key;
      ++i;
      continue;
    }
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    if (!skipSpace() || !token(value) || !skipSpace()) return std::nullopt;
    if (i >= text.size() || text[i] != ';') return std::nullopt;
    ++i;
    out[key] = value;
  }
  return out;
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  auto& dev = device::Device::current();
  auto& holder = dev.service<MainBundleHolder>();
  std::scoped_lock lock(holder.mutex);
  fs::path dir = dev.bundleDirectory(dev.mainBundleIdentifier());
  // A change of main app changes the folder, so a new bundle replaces the held one; callers that
  // kept the old pointer can go on using it.
  if (!holder.bundle || holder.bundle->path_ != dir) {
    holder.bundle = std::make_shared<Bundle>(dir);
    holder.bundle->isMain_ = true;
  }
  return holder.bundle;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  // With an error code, a path that cannot be examined counts as no directory and does not throw.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return nullptr;
  return std::make_shared<Bundle>(fs::path(path));
}

std::shared_ptr<Bundle> Bundle::bundleWithURL(const URL& url) {
  if (!url.isFileURL()) return nullptr;
  return bundleWithPath(url.path());
}

Bundle::Bundle(fs::path path) : path_(std::move(path)), cache_(std::make_shared<Cache>()) {}

PropertyList::Dictionary Bundle::infoDictionary() const {
  fs::path file = path_ / "Info.plist";
  std::scoped_lock lock(cache_->mutex);
  auto now = stamp(file);
  if (now != cache_->infoStamp) {
    // The stamp is taken before the read, so a write that follows shows up as a change on the next
    // call. A failed read is cached as an empty dictionary until the stamp changes.
    cache_->infoStamp = now;
    cache_->info = readDictionary(file).value_or(PropertyList::Dictionary{});
  }
  return cache_->info;
}

std::optional<PropertyList> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto info = infoDictionary();
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto v = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (v && v->isString()) return *v->asString();
  // Only the main bundle can fall back on the device when its Info.plist names no identifier as a
  // string.
  if (isMain_) return device::Device::current().mainBundleIdentifier();
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResourceOfTypeInDirectory(std::string_view name, std::string_view type,
                                                                    std::string_view subdirectory) const {
  if (name.empty() || name.find("..") != std::string_view::npos || type.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string file(name);
  if (!type.empty()) {
    std::string ext = type[0] == '.' ? std::string(type) : "." + std::string(type);
    // The extension is added only when absent: "logo" with "png" or ".png" and "logo.png" with
    // "png" all look for "logo.png".
    if (file.size() < ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) file += ext;
  }
  fs::path base = subdirectory.empty() ? path_ : path_ / std::string(subdirectory);
  std::error_code ec;
  // The first match wins, so a file directly in the folder hides one in Base.lproj, which in turn
  // hides one in en.lproj.
  for (const fs::path& dir : {base, base / "Base.lproj", base / "en.lproj"}) {
    fs::path candidate = dir / file;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  return pathForResourceOfTypeInDirectory(name, type, {});
}

std::optional<URL> Bundle::URLForResourceWithExtension(std::string_view name, std::string_view ext) const {
  auto p = pathForResource(name, ext);
  if (!p) return std::nullopt;
  return URL::fileURLWithPath(*p);
}

std::string Bundle::localizedStringForKey(std::string_view key, std::string_view value, std::string_view table) const {
  std::string tableName = table.empty() ? "Localizable" : std::string(table);
  auto path = pathForResource(tableName, "strings");
  if (path) {
    std::scoped_lock lock(cache_->mutex);
    auto now = stamp(*path);
    auto& entry = cache_->tables[*path];
    if (entry.first != now) {
      // Set before parsing, so a table that fails to parse is not read again on every lookup.
      // Clearing drops the old strings, and lookups then use the fallbacks below until the file
      // changes.
      entry.first = now;
      entry.second.clear();
      if (auto bytes = dataWithContentsOfFile(*path)) {
        // Either form: a property-list dictionary, or the "key" = "value"; text form.
        auto plist = PropertyListSerialization::propertyListWithData(*bytes);
        if (plist && plist->isDictionary()) {
          entry.second = *plist->asDictionary();
        } else if (auto parsed = parseStringsTable(toUtf8(*bytes))) {
          entry.second = std::move(*parsed);
        }
      }
    }
    auto it = entry.second.find(key);
    // The string is copied out while the lock is held, since another thread may refill the entry
    // afterwards. A value that is not a string counts as missing.
    if (it != entry.second.end() && it->second.isString()) return *it->second.asString();
  }
  // A missing string gives the caller's default, or the key itself when that default is empty.
  if (!value.empty()) return std::string(value);
  return std::string(key);
}

}  // namespace platform
