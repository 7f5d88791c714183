// Small pieces the library's URL-loading protocols share: the spool folder of request bodies
// (temporary files and their removal), the task-to-session map, the cache-storage decision
// for the responses the protocols deliver, the core's caching switch, the texts they show and
// the upload progress they pass to the host.
//
// The spool folder is "ZPURL" in the app's temporary directory, readable by this user only
// (mode 0700). Spool files are made with O_EXCL and O_NOFOLLOW, so a name that already exists
// (or a link planted under it) fails instead of being reused. The whole folder goes when the
// application terminates: the core calls cleanup() through its hook urlProtocolHelperCleanup,
// which the library fills when it is linked (installCoreSeams()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {
class URLSession;
class URLSessionTask;
}  // namespace platform

namespace zephra {

// A map from objects to objects, both held weakly: an entry is gone once either side is. Every
// operation holds the map's lock for the one map operation. Dead entries are dropped whenever
// an entry is set.
template <class Key, class Value>
class ZPWeakMapTable {
 public:
  void setObjectForKey(const std::shared_ptr<Value>& value, const std::shared_ptr<Key>& key) {
    if (!key) return;
    std::scoped_lock lock(mutex_);
    std::erase_if(entries_, [](const auto& e) { return e.first.expired() || e.second.expired(); });
    entries_.insert_or_assign(std::weak_ptr<Key>(key), std::weak_ptr<Value>(value));
  }
  std::shared_ptr<Value> objectForKey(const std::shared_ptr<Key>& key) const {
    if (!key) return nullptr;
    std::scoped_lock lock(mutex_);
    auto it = entries_.find(std::weak_ptr<Key>(key));
    return it == entries_.end() ? nullptr : it->second.lock();
  }
  void removeObjectForKey(const std::shared_ptr<Key>& key) {
    if (!key) return;
    std::scoped_lock lock(mutex_);
    entries_.erase(std::weak_ptr<Key>(key));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::weak_ptr<Key>, std::weak_ptr<Value>, std::owner_less<std::weak_ptr<Key>>> entries_;
};

class ZPURLProtocolHelper {
 public:
  using TaskToSessionMap = ZPWeakMapTable<platform::URLSessionTask, platform::URLSession>;

  static constexpr const char* kSpoolFolderName = "ZPURL";

  // The spool folder's path (it may not exist).
  static std::string spoolFolderPath();

  // +createTemporaryFileWithPrefix:: a new empty file "<prefix>-<unique string>" in the spool
  // folder (made when missing), protected with NSFileProtectionComplete, and its path; nothing
  // when the folder or the file cannot be made.
  static std::optional<std::string> createTemporaryFileWithPrefix(const std::string& prefix);

  // Makes the empty spool file at `path`, readable and writable by this user only, refusing a
  // path where anything (a file, a link) already is. createTemporaryFileWithPrefix uses it.
  static bool createSpoolFileAtPath(const std::string& path);

  // +cleanup: removes the spool folder with everything in it; errors (a missing folder
  // included) are ignored.
  static void cleanup();

  // The task-to-session map, made once for the process.
  static TaskToSessionMap& taskToSessionMapTable();
  static void mapTaskToSession(const std::shared_ptr<platform::URLSessionTask>& task,
                               const std::shared_ptr<platform::URLSession>& session);
  static std::shared_ptr<platform::URLSession> lookupSessionForTask(const std::shared_ptr<platform::URLSessionTask>& task);
  static void removeMappingForTask(const std::shared_ptr<platform::URLSessionTask>& task);

  // Fills the core's hook urlProtocolHelperCleanup with cleanup(). Runs when the library is
  // linked; tests that reset the core's hooks call it to put the hook back.
  static void installCoreSeams();

  ZPURLProtocolHelper() = delete;
};

// How a response the library's protocols deliver (while caching is on) may be cached:
//   - not at all (NSURLCacheStorageNotAllowed) unless the status is 200, 203, 206, 301, 304,
//     404 or 410, or when the response's Cache-Control holds "no-store", or the request's holds
//     both "no-store" and "no-cache" (letter case ignored);
//   - in memory only for an https request;
//   - on disk and in memory otherwise.
platform::URLCacheStoragePolicy storagePolicyForResponse(const platform::URLRequest& request,
                                                         const platform::HTTPURLResponse& response);

// The core's caching switch for the protocols' loads (useCachingForURLRequests); off without a
// core.
bool protocolCachingIsOn();

// A text the protocols show (an error's description): the main bundle's localization of it, or
// the text itself.
std::string localizedProtocolText(const std::string& text);

// Hands a challenge of a protocol's inner load to the protocol's client, stored first in the
// record of `request`: a session's client answers the stored challenge, as its completion
// handler never reaches the challenge's own sender.
void handChallengeToClient(platform::URLProtocol& protocol, const platform::URLRequest& request,
                           const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge);

// Upload progress of a protocol's load for the core's networking delegate, sent when the
// delegate answers it; an exception the delegate raises is logged at Error and goes no further.
void reportUploadProgress(const std::shared_ptr<platform::URLRequest>& request, int64_t bytesWritten,
                          int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite);

}  // namespace zephra
