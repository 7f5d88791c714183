// Per-request state that every copy of a request reaches: a record per logical request, and the
// process-wide table that leads from a request's mapping key to its record.
//
// Every request the process makes through the platform's request initializer carries the header
// "X-Norvale-Request-Mapping" with a key of its own, and holds its record strongly as a protocol
// property (never sent, copied with the request by copy(), mutableCopy() and the copies the
// loading system makes for redirects). The table holds records weakly, and a record's entry is
// purged when the record goes: a record lives exactly as long as some request that carries it,
// and the table holds as many entries as there are live records. Reach a request's record
// through metadata() of NSURLRequest+ZPURLRequestMetadata.h; the table is for that category.
//
// Threads: requests are made and looked up on any thread. The table's lock is held for the
// table operation alone. Each field of a record is read and written atomically.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class URLAuthenticationChallenge;
class URLSession;
class URLSessionTask;
}  // namespace platform

namespace zephra {

// The request header that carries the mapping key.
inline constexpr const char* kZPRequestMappingHeader = "X-Norvale-Request-Mapping";

class ZPURLRequestMetadata {
 public:
  // +metadata: a new record with every field empty.
  static std::shared_ptr<ZPURLRequestMetadata> metadata();

  // Set (YES) when the tunnelling protocol claimed the request on the main thread before the
  // library was ready; loading then waits for readiness and decides again. Empty otherwise.
  std::optional<bool> blocked() const;
  void setBlocked(std::optional<bool> blocked);

  // The challenge a library protocol received from its inner connection and handed to its
  // client; the session-delegate proxy answers it and empties the field, stopLoading empties it.
  std::shared_ptr<platform::URLAuthenticationChallenge> challenge() const;
  void setChallenge(std::shared_ptr<platform::URLAuthenticationChallenge> challenge);
  // Empties the field in one step and returns what it held; with `onlyIf`, only when the field
  // holds that very challenge (otherwise nothing changes and null comes back). One record can
  // serve two loads, so whoever answers a challenge takes exactly the one it was handed.
  std::shared_ptr<platform::URLAuthenticationChallenge> takeChallenge(
      const std::shared_ptr<platform::URLAuthenticationChallenge>& onlyIf = nullptr);

  // Owning session and task, held weakly; only the 8.x system line writes them, so they stay
  // empty on supported systems.
  std::shared_ptr<platform::URLSession> session() const;
  void setSession(const std::shared_ptr<platform::URLSession>& session);
  std::shared_ptr<platform::URLSessionTask> task() const;
  void setTask(const std::shared_ptr<platform::URLSessionTask>& task);

  ZPURLRequestMetadata(const ZPURLRequestMetadata&) = delete;
  ZPURLRequestMetadata& operator=(const ZPURLRequestMetadata&) = delete;

 private:
  friend class ZPURLRequestMetadataMapping;
  ZPURLRequestMetadata() = default;

  mutable std::mutex mutex_;
  std::optional<bool> blocked_;
  std::shared_ptr<platform::URLAuthenticationChallenge> challenge_;
  std::weak_ptr<platform::URLSession> session_;
  std::weak_ptr<platform::URLSessionTask> task_;
};

class ZPURLRequestMetadataMapping {
 public:
  struct Entry {
    std::string key;
    std::shared_ptr<ZPURLRequestMetadata> record;
  };

  // +addMetadata: a new key (128 random bits, never one of a live record) and a new record
  // stored under it. The table holds the record weakly: the caller keeps it alive for as long
  // as the key is in use (the request initializer puts it on the request).
  static Entry addMetadata();

  // +metadataForKey:: the live record stored under exactly that key, or null.
  static std::shared_ptr<ZPURLRequestMetadata> metadataForKey(std::string_view key);

  // Entries in the table: the live records made by addMetadata().
  static std::size_t tableCount();

  ZPURLRequestMetadataMapping() = delete;
};

}  // namespace zephra
