// The spool folder, the task-to-session map and the cache-storage decision.
#include "interception/ZPURLProtocolHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "Directory.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/ProcessInfo.h"

namespace zephra {

namespace {

// Makes private spool files, tracks which session a task belongs to, and supplies the caching,
// challenge and progress steps that URL-loading protocols share. A new spool file passes through
// three gates: the folder is checked, the file is created exclusively, then protection is set, and
// a failure at any gate yields no path. Cleanup removes the folder as a whole, and the next file
// creation makes it again. The task map is the one piece of state kept here; the other functions
// work from their arguments or ask the core on each call.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only the header value is lowercased, so the token must be given in lower case. The match is by
// substring: "private, NO-STORE" holds "no-store". A missing header holds nothing.
bool holds(const std::optional<std::string>& value, const char* token) {
  return value && lowercased(*value).find(token) != std::string::npos;
}

// The spool folder, made for this user only. An existing folder is used only when it is a real
// folder (not a link) that this user owns; a wider mode is narrowed.
bool makeSpoolFolder(const std::string& path) {
  // mkdir below makes only the last path component, so the parent has to exist first.
  if (!Directory::createDirectory(std::filesystem::path(path).parent_path().string())) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat describes a link itself, where stat would describe its target, so a link to a folder
  // fails S_ISDIR. This has to precede the chmod, which follows links.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // The mask picks out the group and other bits: 0777 & 0077 is 0077, so the folder is narrowed,
  // while 0700 & 0077 is 0 and the chmod is skipped.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string ZPURLProtocolHelper::spoolFolderPath() {
  return (std::filesystem::path(platform::NSTemporaryDirectory()) / kSpoolFolderName).string();
}

// The folder is checked again on every call, because cleanup() may have removed it since the last
// one. The file is left empty and closed; the caller opens it by the returned path.
std::optional<std::string> ZPURLProtocolHelper::createTemporaryFileWithPrefix(const std::string& prefix) {
  const std::string folder = spoolFolderPath();
  if (!makeSpoolFolder(folder)) return std::nullopt;
  const std::string name =
      platform::format("%@-%@", prefix, platform::ProcessInfo::processInfo().globallyUniqueString());
  const std::string path = (std::filesystem::path(folder) / name).string();

  if (!createSpoolFileAtPath(path)) return std::nullopt;
  const platform::FileAttributes protection{{platform::NSFileProtectionKey, std::string(platform::NSFileProtectionComplete)}};
  // A file that can't be protected is removed again, so a returned path always names a file whose
  // protection was set.
  if (!platform::FileManager::defaultManager().setAttributesOfItemAtPath(protection, path)) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

bool ZPURLProtocolHelper::createSpoolFileAtPath(const std::string& path) {
  int fd;
  do {
    // O_EXCL makes the existence check and the creation one step, leaving no gap in which another
    // process could put something under the name. An interrupted open is retried; other errors end
    // the loop.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Paths handed out earlier stop being valid here, since the folder goes with all its files.
void ZPURLProtocolHelper::cleanup() { platform::FileManager::defaultManager().removeItemAtPath(spoolFolderPath()); }

ZPURLProtocolHelper::TaskToSessionMap& ZPURLProtocolHelper::taskToSessionMapTable() {
  // Never destroyed: it holds nothing strongly, and tasks may be dropped during exit.
  static TaskToSessionMap* map = new TaskToSessionMap();
  return *map;
}

void ZPURLProtocolHelper::mapTaskToSession(const std::shared_ptr<platform::URLSessionTask>& task,
                                           const std::shared_ptr<platform::URLSession>& session) {
  // The table takes the value first and the key second, the reverse of this function's parameters.
  taskToSessionMapTable().setObjectForKey(session, task);
}

std::shared_ptr<platform::URLSession> ZPURLProtocolHelper::lookupSessionForTask(
    const std::shared_ptr<platform::URLSessionTask>& task) {
  // The result is a strong reference that keeps the session alive while the caller holds it, or
  // null when the task is unmapped or its session has gone.
  return taskToSessionMapTable().objectForKey(task);
}

void ZPURLProtocolHelper::removeMappingForTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  taskToSessionMapTable().removeObjectForKey(task);
}

void ZPURLProtocolHelper::installCoreSeams() {
  ZPCoreSeams::update([](ZPCoreSeams& s) { s.urlProtocolHelperCleanup = &ZPURLProtocolHelper::cleanup; });
}

platform::URLCacheStoragePolicy storagePolicyForResponse(const platform::URLRequest& request,
                                                         const platform::HTTPURLResponse& response) {
  static constexpr std::array<int64_t, 7> kCacheable = {200, 203, 206, 301, 304, 404, 410};
  // The status is tested before any header, so a 302 is refused whatever its Cache-Control says.
  if (std::find(kCacheable.begin(), kCacheable.end(), response.statusCode()) == kCacheable.end()) {
    return platform::NSURLCacheStorageNotAllowed;
  }
  if (holds(response.valueForHTTPHeaderField("Cache-Control"), "no-store")) return platform::NSURLCacheStorageNotAllowed;
  auto requestCacheControl = request.valueForHTTPHeaderField("Cache-Control");
  // The request must hold both tokens: "No-Cache, no-store" forbids storage, while either one
  // alone falls through to the scheme test.
  if (holds(requestCacheControl, "no-store") && holds(requestCacheControl, "no-cache")) {
    return platform::NSURLCacheStorageNotAllowed;
  }
  if (lowercased(request.url().scheme()) == "https") return platform::NSURLCacheStorageAllowedInMemoryOnly;
  return platform::NSURLCacheStorageAllowed;
}

bool protocolCachingIsOn() {
  auto core = Zephra_impl::sharedInstance();
  return core && core->useCachingForURLRequests.load();
}

std::string localizedProtocolText(const std::string& text) {
  auto bundle = platform::Bundle::mainBundle();
  // The text serves as both lookup key and fallback value, so an untranslated text comes back as
  // it is.
  return bundle ? bundle->localizedStringForKey(text, text) : text;
}

namespace {

// The reason of an exception a host's callback raised, for the log line that records it.
std::string exceptionReason(const std::exception_ptr& exception) {
  // An exception_ptr can't be inspected directly; rethrowing it lets the catch clauses sort it by
  // type, with the platform's own type tried first.
  try {
    std::rethrow_exception(exception);
  } catch (const platform::Exception& x) {
    return x.reason();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void handChallengeToClient(platform::URLProtocol& protocol, const platform::URLRequest& request,
                           const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
  // The record is filled before the client is told, because the client may answer during the call
  // and look for the challenge there. A request without a record still has its challenge passed
  // on.
  if (auto record = metadata(request)) record->setChallenge(challenge);
  protocol.client()->URLProtocolDidReceiveAuthenticationChallenge(protocol, challenge);
}

void reportUploadProgress(const std::shared_ptr<platform::URLRequest>& request, int64_t bytesWritten,
                          int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  auto core = Zephra_impl::sharedInstance();
  // Held weakly by the core; locked here for the length of the call.
  auto delegate = core ? core->networkingDelegate() : nullptr;
  // Only the delegate is needed from here on, so this function's hold on the core ends before host
  // code runs.
  core.reset();
  if (!delegate || !delegate->respondsToSelector(kSelUploadProgress)) return;
  // Whatever the delegate throws stops here, so a failing progress callback doesn't unwind into
  // the load that reported it.
  try {
    delegate->uploadProgressForConnectionWithURLRequestBytesWrittenTotalBytesWrittenTotalBytesExpectedToWrite(
        request, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  } catch (...) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to update upload progress: %@", exceptionReason(std::current_exception()));
  }
}

}  // namespace zephra
