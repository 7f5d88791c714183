// Request metadata records and the weak table of mapping keys.
#include "interception/ZPURLRequestMetadata.h"

#include <algorithm>
#include <utility>
#include <unordered_map>

#include "platform/foundation/ProcessInfo.h"
#include "platform/urlloading/URLAuthentication.h"

namespace zephra {

// ---- ZPURLRequestMetadata ----

std::shared_ptr<ZPURLRequestMetadata> ZPURLRequestMetadata::metadata() {
  return std::shared_ptr<ZPURLRequestMetadata>(new ZPURLRequestMetadata());
}

std::optional<bool> ZPURLRequestMetadata::blocked() const {
  std::scoped_lock lock(mutex_);
  return blocked_;
}

void ZPURLRequestMetadata::setBlocked(std::optional<bool> blocked) {
  std::scoped_lock lock(mutex_);
  blocked_ = blocked;
}

std::shared_ptr<platform::URLAuthenticationChallenge> ZPURLRequestMetadata::challenge() const {
  std::scoped_lock lock(mutex_);
  return challenge_;
}

void ZPURLRequestMetadata::setChallenge(std::shared_ptr<platform::URLAuthenticationChallenge> challenge) {
  // The old challenge is released outside the lock: its last owner may be anything.
  std::shared_ptr<platform::URLAuthenticationChallenge> old;
  {
    std::scoped_lock lock(mutex_);
    old = std::exchange(challenge_, std::move(challenge));
  }
}

std::shared_ptr<platform::URLSession> ZPURLRequestMetadata::session() const {
  std::scoped_lock lock(mutex_);
  return session_.lock();
}

void ZPURLRequestMetadata::setSession(const std::shared_ptr<platform::URLSession>& session) {
  std::scoped_lock lock(mutex_);
  session_ = session;
}

std::shared_ptr<platform::URLSessionTask> ZPURLRequestMetadata::task() const {
  std::scoped_lock lock(mutex_);
  return task_.lock();
}

void ZPURLRequestMetadata::setTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  std::scoped_lock lock(mutex_);
  task_ = task;
}

// ---- ZPURLRequestMetadataMapping ----

namespace {

// Every request the process makes adds one entry, so the table purges the entries of records
// that have gone whenever it has doubled since the last purge: each add costs amortised
// constant time and the table never holds more than twice the live records (plus the floor).
class MetadataTable {
 public:
  static MetadataTable& shared() {
    // Never destroyed: requests held by other static objects may outlive every destructor.
    static MetadataTable* table = new MetadataTable();
    return *table;
  }

  bool insert(const std::string& key, const std::shared_ptr<ZPURLRequestMetadata>& record) {
    std::scoped_lock lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key, record);
    if (!inserted) {
      if (!it->second.expired()) return false;
      it->second = record;
    }
    if (entries_.size() >= purgeAt_) purgeLocked();
    return true;
  }

  std::shared_ptr<ZPURLRequestMetadata> find(std::string_view key) const {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? nullptr : it->second.lock();
  }

  std::size_t count() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
  }

 private:
  static constexpr std::size_t kPurgeFloor = 1024;

  void purgeLocked() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    purgeAt_ = std::max(kPurgeFloor, entries_.size() * 2);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<ZPURLRequestMetadata>> entries_;
  std::size_t purgeAt_ = kPurgeFloor;
};

}  // namespace

ZPURLRequestMetadataMapping::Entry ZPURLRequestMetadataMapping::addMetadata() {
  Entry entry{std::string(), ZPURLRequestMetadata::metadata()};
  // 128 random bits do not repeat in practice; should they, a live record is never replaced.
  do {
    entry.key = platform::ProcessInfo::processInfo().globallyUniqueString();
  } while (!MetadataTable::shared().insert(entry.key, entry.record));
  return entry;
}

std::shared_ptr<ZPURLRequestMetadata> ZPURLRequestMetadataMapping::metadataForKey(std::string_view key) {
  return MetadataTable::shared().find(key);
}

std::size_t ZPURLRequestMetadataMapping::tableCount() { return MetadataTable::shared().count(); }

}  // namespace zephra
