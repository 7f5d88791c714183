// Request metadata records and the weak table of mapping keys.
#include "interception/ZPURLRequestMetadata.h"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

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

std::shared_ptr<platform::URLAuthenticationChallenge> ZPURLRequestMetadata::takeChallenge(
    const std::shared_ptr<platform::URLAuthenticationChallenge>& onlyIf) {
  std::scoped_lock lock(mutex_);
  if (onlyIf && challenge_ != onlyIf) return nullptr;
  return std::exchange(challenge_, nullptr);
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

// Every request the process makes adds one entry, and the entry goes when the record's last
// owner (the last copy of its request) does: the record's deleter takes it out. The table thus
// holds exactly the live records, and adds and removals stay single hash-table operations.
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
    if (inserted) return true;
    if (!it->second.expired()) return false;
    it->second = record;
    return true;
  }

  // Purges the entry of a record that has gone (never one that a new record took over).
  void purge(const std::string& key) {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.expired()) entries_.erase(it);
  }

  // The record is handed out, and so released by the caller, outside the lock: its deleter
  // takes the lock.
  std::shared_ptr<ZPURLRequestMetadata> find(std::string_view key) const {
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.lock();
  }

  std::size_t count() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<ZPURLRequestMetadata>, Hash, std::equal_to<>> entries_;
};

}  // namespace

ZPURLRequestMetadataMapping::Entry ZPURLRequestMetadataMapping::addMetadata() {
  Entry entry;
  // 128 random bits do not repeat in practice; should they, a live record is never replaced.
  for (;;) {
    entry.key = platform::ProcessInfo::processInfo().globallyUniqueString();
    entry.record = std::shared_ptr<ZPURLRequestMetadata>(new ZPURLRequestMetadata(), [key = entry.key](ZPURLRequestMetadata* r) {
      delete r;
      MetadataTable::shared().purge(key);
    });
    if (MetadataTable::shared().insert(entry.key, entry.record)) return entry;
  }
}

std::shared_ptr<ZPURLRequestMetadata> ZPURLRequestMetadataMapping::metadataForKey(std::string_view key) {
  return MetadataTable::shared().find(key);
}

std::size_t ZPURLRequestMetadataMapping::tableCount() { return MetadataTable::shared().count(); }

}  // namespace zephra
