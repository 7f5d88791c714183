// Per-app user defaults persisted as a binary property list in the app's Preferences folder.
#include "platform/foundation/UserDefaults.h"

#include <map>

#include "platform/device/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NumberParsing.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The per-device set of defaults instances, one per bundle identifier.
struct UserDefaultsRegistry {
  // Held across lookup and creation in userDefaultsForBundleIdentifier, so that two threads asking
  // for the same bundle get the same instance.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UserDefaults>> byBundle;
};

// Reads an optional sign and the leading digits, and stops at the first other character: "42 s"
// gives 42 and "abc" gives 0. Only an empty text, a lone sign or a number too large for int64_t
// gives nothing.
std::optional<int64_t> parseInteger(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') break;
    // Checked before multiplying, since signed overflow is undefined. With v at
    // 922337203685477580, a next digit of 7 passes and makes INT64_MAX, while 8 lowers the limit
    // to 922337203685477579 and is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  return userDefaultsForBundleIdentifier(device::Device::current().mainBundleIdentifier());
}

std::shared_ptr<UserDefaults> UserDefaults::userDefaultsForBundleIdentifier(const std::string& bundleId) {
  auto& dev = device::Device::current();
  auto& reg = dev.service<UserDefaultsRegistry>();
  std::scoped_lock lock(reg.mutex);
  auto& slot = reg.byBundle[bundleId];
  // Creating the instance does not read the file; the first access does, through loadLocked().
  if (!slot) slot = std::make_shared<UserDefaults>(dev.preferencesDirectory(bundleId) / (bundleId + ".plist"));
  return slot;
}

void UserDefaults::resetStandardUserDefaults() {
  auto& reg = device::Device::current().service<UserDefaultsRegistry>();
  std::scoped_lock lock(reg.mutex);
  // Callers that still hold an instance keep it alive with its own values; only later lookups get
  // a new one.
  reg.byBundle.clear();
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

// The caller must hold mutex_. It is const because reads load lazily too, which is why loaded_ and
// values_ are mutable.
void UserDefaults::loadLocked() const {
  if (loaded_) return;
  // Set before the file is looked at, so a missing or damaged file is not tried again on each
  // access; synchronize() clears it to force a new read.
  loaded_ = true;
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  auto bytes = dataWithContentsOfFile(file_.string());
  if (!bytes) return;
  auto plist = PropertyListSerialization::propertyListWithData(*bytes);
  // A damaged file is treated as empty defaults rather than failing the app.
  if (plist && plist->isDictionary()) values_ = *plist->asDictionary();
}

// The caller must hold mutex_ and have loaded the values, because the whole dictionary replaces
// the file. On failure dirty_ stays set, so the next change or synchronize() tries again.
bool UserDefaults::writeLocked() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  auto bytes = PropertyListSerialization::dataWithPropertyList(PropertyList(values_), PropertyListBinaryFormat_v1_0);
  if (!bytes || !dataWriteToFile(*bytes, file_.string(), NSDataWritingAtomic)) return false;
  dirty_ = false;
  return true;
}

std::optional<PropertyList> UserDefaults::objectForKey(std::string_view key) const {
  std::scoped_lock lock(mutex_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is released and another thread changes
  // values_.
  return it->second;
}

void UserDefaults::setObjectForKey(const PropertyList& value, std::string_view key) {
  if (value.isNull()) {
    // Must come before the lock is taken: removeObjectForKey locks mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    removeObjectForKey(key);
    return;
  }
  // A value that cannot be stored would make the whole file unwritable; refuse it up front.
  if (!PropertyListSerialization::propertyListIsValidForFormat(value, PropertyListBinaryFormat_v1_0)) return;
  std::scoped_lock lock(mutex_);
  // Without loading first, the write below would replace the file with this one key and lose the
  // rest.
  loadLocked();
  values_.insert_or_assign(std::string(key), value);
  dirty_ = true;
  writeLocked();
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  std::scoped_lock lock(mutex_);
  loadLocked();
  auto it = values_.find(key);
  // Removing an absent key leaves the file untouched.
  if (it == values_.end()) return;
  values_.erase(it);
  dirty_ = true;
  writeLocked();
}

bool UserDefaults::boolForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (auto* s = v->asString()) {
    if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || *s == "Y" || *s == "y") return true;
    // Other strings count as true when their leading number is not zero: "2" is true, while "0"
    // and "no" both parse to 0 and are false.
    auto n = parseInteger(*s);
    return n && *n != 0;
  }
  return v->boolValue();
}

void UserDefaults::setBoolForKey(bool value, std::string_view key) { setObjectForKey(PropertyList(value), key); }

int64_t UserDefaults::integerForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto* s = v->asString()) return parseInteger(*s).value_or(0);
  return v->integerValue();
}

void UserDefaults::setIntegerForKey(int64_t value, std::string_view key) {
  setObjectForKey(PropertyList(static_cast<long long>(value)), key);
}

double UserDefaults::doubleForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto* s = v->asString()) {
    // Stricter than integerForKey: the whole text must be a number, so "2.5 s" gives 0 here, while
    // integerForKey reads the same string as 2.
    return parseWholeNumber<double>(*s).value_or(0);
  }
  return v->doubleValue();
}

void UserDefaults::setDoubleForKey(double value, std::string_view key) { setObjectForKey(PropertyList(value), key); }

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->isString()) return *v->asString();
  if (v->isInteger() || v->isReal()) return v->stringValue();
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v || !v->isData()) return std::nullopt;
  return *v->asData();
}

std::optional<PropertyList::Array> UserDefaults::arrayForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v || !v->isArray()) return std::nullopt;
  return *v->asArray();
}

std::optional<PropertyList::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (!v || !v->isDictionary()) return std::nullopt;
  return *v->asDictionary();
}

PropertyList::Dictionary UserDefaults::dictionaryRepresentation() const {
  std::scoped_lock lock(mutex_);
  loadLocked();
  return values_;
}

bool UserDefaults::synchronize() {
  std::scoped_lock lock(mutex_);
  // With a change pending, memory wins: it is written out and the file is not read back in this
  // call.
  if (dirty_) return writeLocked();
  // Nothing pending: pick up what another writer left in the file.
  loaded_ = false;
  // loadLocked() leaves values_ alone when the file is missing or unreadable, so old entries have
  // to be cleared here or they would outlive the file.
  values_.clear();
  loadLocked();
  return true;
}

}  // namespace platform
