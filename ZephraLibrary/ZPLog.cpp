// The log level, the line families, the system-log output and the rotating log file.
#include "ZPLog.h"

#include <unistd.h>

#include <array>

#include <filesystem>

#include "Directory.h"
#include "platform/device/Device.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemLog.h"

namespace zephra {
namespace {

// The level belongs to the run of the app, so each simulated device starts at the default.
struct LogLevel {
  std::atomic<uint32_t> value{ZPLOG_DEBUG};
};
std::atomic<uint32_t>& logLevelOfDevice() { return platform::device::Device::current().service<LogLevel>().value; }

// Made on first use and never destroyed: load-time hooks and late destructors may log.
struct Hooks {
  // Guards the three functions below. Callers copy a function out under it and call the copy after
  // releasing it, because the mutex is not recursive and a hook that set another hook would block
  // on itself.
  std::mutex mutex;
  std::function<bool()> delegateAnswers;
  std::function<void(uint32_t)> sendLevelChanged;
  std::function<void(uint32_t)> alternativeStack;
};
Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// Writes past the level filter and the log file. The file code reports its own failures through
// this, since zpLogAtLevelMessage() would lead back into writeLogToFile() and fail again in the
// same place.
void systemLog(std::string_view line) { platform::SystemLog::write(line); }

}  // namespace

// The level doubles as the table index: 2 gives "Status", while 6 lies past the six names and
// comes back as "6".
std::string ZPLog::levelName(uint32_t level) {
  static constexpr std::array<const char*, 6> kNames = {"Error",   "Warning", "Status",
                                                        "Info",    "Verbose", "Debug"};
  if (level < kNames.size()) return kNames[level];
  return std::to_string(level);
}

uint32_t ZPLog::logLevel() { return logLevelOfDevice().load(std::memory_order_relaxed); }

bool ZPLog::shouldLogAtLevel(uint32_t level) { return logLevel() >= level; }

void ZPLog::setLogLevel(uint32_t level) {
  if (level == logLevel()) return;
  // Must come before the store, since the filter reads the stored level. Going from Debug to Error
  // still prints this line (5 >= 2); after the store it would be dropped, as 0 >= 2 fails.
  zpLogAtLevelFormat(ZPLOG_STATUS, "Zephra log level changed to %@", levelName(level));
  logLevelOfDevice().store(level, std::memory_order_relaxed);

  std::function<void(uint32_t)> stack;
  std::function<bool()> answers;
  {
    std::scoped_lock g(hooks().mutex);
    stack = hooks().alternativeStack;
    answers = hooks().delegateAnswers;
  }
  if (stack) stack(level);
  if (answers && answers()) {
    // The sender is looked up when the block runs, not when it is posted, so hooks replaced in
    // between take effect and cleared ones turn the callback into nothing. The level is captured
    // by value: two quick changes post two callbacks, each with its own level.
    auto send = [level] {
      std::function<void(uint32_t)> s;
      {
        std::scoped_lock g(hooks().mutex);
        s = hooks().sendLevelChanged;
      }
      if (s) s(level);
    };
    platform::dispatch::mainAsync(send);
  }
}

void ZPLog::setLogLevelChangedHooks(std::function<bool()> delegateAnswers,
                                    std::function<void(uint32_t)> send) {
  std::scoped_lock g(hooks().mutex);
  hooks().delegateAnswers = std::move(delegateAnswers);
  hooks().sendLevelChanged = std::move(send);
}

void ZPLog::setAlternativeStackLogLevelHook(std::function<void(uint32_t)> hook) {
  std::scoped_lock g(hooks().mutex);
  hooks().alternativeStack = std::move(hook);
}

// Single exit of all three families: the family is a format with two slots, first the level name,
// then the message. The message goes in as an argument, so a percent sign in it is plain text. The
// system log gets the line before the file does, so a file failure is reported after the line it
// concerns.
void ZPLog::writeLine(uint32_t level, std::string_view family, const std::string& message) {
  if (!shouldLogAtLevel(level)) return;
  std::string line = platform::format(platform::runtimeFormat(family), levelName(level), message);
  systemLog(line);
  sharedInstance()->writeLogToFile(line);
}

void ZPLog::zpLogAtLevelMessage(uint32_t level, const std::string& message) {
  writeLine(level, "[Zephra:%@] %@", message);
}
void ZPLog::zpLogAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                   std::span<const platform::FormatArg> args) {
  if (!shouldLogAtLevel(level)) return;
  zpLogAtLevelMessage(level, platform::vformat(fmt, args));
}

void ZPLog::logAtLevelMessage(uint32_t level, const std::string& message) {
  writeLine(level, "[%@] %@", message);
}
void ZPLog::logAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                 std::span<const platform::FormatArg> args) {
  if (!shouldLogAtLevel(level)) return;
  logAtLevelMessage(level, platform::vformat(fmt, args));
}

void ZPLog::wrapperLogAtLevelMessage(uint32_t level, const std::string& message) {
  writeLine(level, "[ZephraWrapper:%@] %@", message);
}
void ZPLog::wrapperLogAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                        std::span<const platform::FormatArg> args) {
  if (!shouldLogAtLevel(level)) return;
  wrapperLogAtLevelMessage(level, platform::vformat(fmt, args));
}

std::string ZPLog::redactBytes(const platform::Data* data) {
  if (data == nullptr) return {};
  // At most a fifth of the bytes is shown, rounded down: 4 bytes give nothing, 9 give one, 10 give
  // two, and from 20 on the cap of four holds.
  size_t n = data->size() / 5;
  if (n > 4) n = 4;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += platform::format("%02X", (*data)[i]);
  return out;
}

std::string ZPLog::redactBytes(const std::optional<platform::Data>& data) {
  return redactBytes(data ? &*data : nullptr);
}

void ZPLog::enableLoggingToFile() {
  // exchange() returns the previous value, so of several callers only the one that flips the
  // switch reports it.
  if (!sharedInstance()->loggingToFileEnabled_.exchange(true)) {
    systemLog("[Zephra:Status] Logging to file is enabled.");
  }
}

void ZPLog::disableLoggingToFile() {
  if (sharedInstance()->loggingToFileEnabled_.exchange(false)) {
    systemLog("[Zephra:Status] Logging to file is disabled.");
  }
}

bool ZPLog::isLoggingToFileEnabled() { return sharedInstance()->loggingToFileEnabled(); }

void ZPLog::deleteLogFiles() { sharedInstance()->instanceDeleteLogFiles(); }

// One instance per simulated device, so the file switch, the open handle and the path do not carry
// over between devices. The private constructor is why the object is made with new here rather
// than std::make_shared.
std::shared_ptr<ZPLog> ZPLog::sharedInstance() {
  return platform::device::Device::current().shared<ZPLog>([] { return std::shared_ptr<ZPLog>(new ZPLog()); });
}

ZPLog::ZPLog()
    : dateFormatter_(std::make_shared<platform::DateFormatter>("yyyy-MM-dd H:mm:ss")),
      processIdentifier_(static_cast<int64_t>(::getpid())) {
  dateFormatter_->setTimeZone(platform::TimeZone::localTimeZone());
}
ZPLog::~ZPLog() = default;

bool ZPLog::loggingToFileEnabled() const { return loggingToFileEnabled_.load(); }
void ZPLog::setLoggingToFileEnabled(bool enabled) { loggingToFileEnabled_.store(enabled); }

std::shared_ptr<platform::FileHandle> ZPLog::logFileHandle() {
  std::scoped_lock g(lock_);
  return logFileHandle_;
}
std::shared_ptr<platform::DateFormatter> ZPLog::dateFormatter() const { return dateFormatter_; }
std::optional<std::string> ZPLog::zpLogFilePath() {
  std::scoped_lock g(lock_);
  return zpLogFilePath_;
}

std::optional<std::string> ZPLog::logFolderPath() const {
  return Directory::applicationSupportSubdirectory(kLogFolderName);
}

// The caller must hold lock_. Whatever the flush or the close throws as a platform::Exception, the
// handle ends up null, which is what makes the next updateLogFileHandle() open the file again.
void ZPLog::closeHandleLocked() {
  if (!logFileHandle_) return;
  try {
    logFileHandle_->synchronizeFile();
  } catch (const platform::Exception&) {
    // A file that cannot be flushed is closed all the same.
  }
  try {
    logFileHandle_->closeFile();
  } catch (const platform::Exception&) {
  }
  logFileHandle_.reset();
}

bool ZPLog::isLogFileFull() {
  std::scoped_lock g(lock_);
  if (!logFileHandle_) return false;
  try {
    // The offset stands for the file size, because updateLogFileHandle() seeks to the end on
    // opening and each write moves it on. Exactly 1048576 bytes is not full yet; 1048577 is.
    return logFileHandle_->offsetInFile() > kMaxLogFileSize;
  } catch (const platform::Exception&) {
    return false;
  }
}

void ZPLog::rotateLogFiles() {
  auto& fm = platform::FileManager::defaultManager();
  auto folder = logFolderPath();
  if (!folder) {
    systemLog("[Zephra:Error]: Failed retrieving ZephraLogs directory.");
    return;
  }

  // The oldest regular file below the folder, by creation date; the first seen wins ties.
  uint64_t count = 0;
  std::optional<std::string> oldest;
  double oldestDate = 0;
  if (auto walk = fm.enumeratorAtPath(*folder)) {
    while (auto rel = walk->nextObject()) {
      const auto attrs = walk->fileAttributes();
      auto type = attrs.find(platform::NSFileType);
      if (type == attrs.end() || type->second.asString() == nullptr ||
          *type->second.asString() != platform::NSFileTypeRegular) {
        continue;
      }
      ++count;
      double created = 0;
      if (auto c = attrs.find(platform::NSFileCreationDate); c != attrs.end()) {
        created = c->second.asDate().value_or(0);
      }
      if (!oldest || created < oldestDate) {
        oldest = (std::filesystem::path(*folder) / *rel).string();
        oldestDate = created;
      }
    }
  }
  // One deletion makes room for the one file the rename below adds. The count includes the current
  // zephra.log, so 19 files grow to 20, 20 stay 20, and 25 stay 25.
  if (count >= kMaxLogFileCount && oldest) {
    bool isDir = false;
    if (fm.fileExistsAtPath(*oldest, &isDir) && !isDir) {
      std::optional<platform::Error> error;
      if (!fm.removeItemAtPath(*oldest, &error)) {
        systemLog(platform::format("[Zephra:Warning]: Unable to delete file at %@, error: %@.",
                                   *oldest, error));
      }
    }
  }

  std::scoped_lock g(lock_);
  // Asked again under the lock, because another thread may have rotated since the caller's check;
  // a second rename would then move away a nearly empty file.
  if (!isLogFileFull()) return;
  closeHandleLocked();
  const std::string current = (std::filesystem::path(*folder) / kLogFileName).string();
  bool isDir = false;
  // The oldest file deleted above can be zephra.log itself, and then there is nothing left to
  // rename.
  if (!fm.fileExistsAtPath(current, &isDir) || isDir) return;
  const std::string rotated = platform::format(
      "%@.%@", current, dateFormatter_->stringFromDate(platform::Clock::now()));
  std::optional<platform::Error> error;
  // moveItemAtPath refuses an existing destination, so an older rotated file is never lost.
  if (!fm.moveItemAtPath(current, rotated, &error)) {
    systemLog(platform::format("[Zephra:Warning]: Renaming file name %@ to %@ failed, error: %@.",
                               current, rotated, error));
    std::optional<platform::Error> removeError;
    // Without this removal the next open would seek to the end of a file that is already full, and
    // every further line would try to rotate again.
    if (!fm.removeItemAtPath(current, &removeError)) {
      systemLog(platform::format("[Zephra:Warning]: Unable to delete file at %@, error: %@.",
                                 current, removeError));
    }
  }
}

// Called before each write by writeLogToFile(), which already holds lock_; the lock is recursive
// so that this and the isLogFileFull() below can take it again. When opening fails, the handle and
// the path stay empty, so the next line starts over from the folder check.
void ZPLog::updateLogFileHandle() {
  if (isLogFileFull()) rotateLogFiles();

  auto& fm = platform::FileManager::defaultManager();
  std::scoped_lock g(lock_);
  if (logFileHandle_ && zpLogFilePath_ && fm.isWritableFileAtPath(*zpLogFilePath_)) return;

  zpLogFilePath_.reset();
  // A handle whose file is gone (deleted or replaced) must not swallow further lines.
  closeHandleLocked();
  auto folder = logFolderPath();
  if (!folder) {
    systemLog("[Zephra:Error]: Failed retrieving ZephraLogs directory.");
    return;
  }
  bool isDir = false;
  if (!fm.fileExistsAtPath(*folder, &isDir) || !isDir) {
    if (!Directory::createBackupExcludedSubirectory(kLogFolderName)) {
      systemLog("[Zephra:Error]: Failed creating ZephraLogs directory.");
      return;
    }
  }
  const std::string path = (std::filesystem::path(*folder) / kLogFileName).string();
  if (!fm.fileExistsAtPath(path, &isDir) || isDir) {
    platform::FileAttributes attributes;
    // This protection class keeps the file reachable after the first unlock since boot, so lines
    // can still be written while the device is locked again.
    attributes.emplace(platform::NSFileProtectionKey,
                       platform::NSFileProtectionCompleteUntilFirstUserAuthentication);
    if (!fm.createFileAtPath(path, platform::Data(), attributes)) {
      systemLog("[Zephra:Error]: Failed creating zephra.log file.");
      return;
    }
  }
  auto handle = platform::FileHandle::fileHandleForWritingAtPath(path);
  if (!handle) {
    systemLog("[Zephra:Error]: Creating zephra.log file handle returned nil.");
    return;
  }
  try {
    // Appends to what an earlier launch left, and gives isLogFileFull() the true size to compare.
    handle->seekToEndOfFile();
  } catch (const platform::Exception&) {
    systemLog("[Zephra:Error]: Creating zephra.log file handle returned nil.");
    return;
  }
  logFileHandle_ = std::move(handle);
  zpLogFilePath_ = path;
}

void ZPLog::writeLogToFile(const std::string& line) {
  if (!loggingToFileEnabled()) return;
  const std::string fileLine = platform::format(
      platform::runtimeFormat(logFormat_), dateFormatter_->stringFromDate(platform::Clock::now()), processIdentifier_, line);
  bool failed = false;
  {
    // The handle update and the write happen under one hold of the lock: otherwise another
    // thread's rotation can close the handle in between and the line is lost.
    std::scoped_lock g(lock_);
    updateLogFileHandle();
    if (!logFileHandle_) return;
    try {
      logFileHandle_->writeData(platform::dataFromString(fileLine));
    } catch (const platform::Exception&) {
      failed = true;
    }
  }
  if (failed) systemLog("[Zephra:Error]: Error writing to zephra.log file.");
}

void ZPLog::instanceDeleteLogFiles() {
  auto folder = logFolderPath();
  if (!folder) {
    systemLog("[Zephra:Error]: Failed retrieving ZephraLogs directory.");
    return;
  }
  auto& fm = platform::FileManager::defaultManager();
  std::scoped_lock g(lock_);
  // Closed before the folder goes, so no handle keeps writing to a removed file. The switch is
  // left alone: while file logging is on, the next line makes the folder and the file again.
  closeHandleLocked();
  zpLogFilePath_.reset();
  bool isDir = false;
  if (fm.fileExistsAtPath(*folder, &isDir) && isDir) {
    std::optional<platform::Error> error;
    if (!fm.removeItemAtPath(*folder, &error)) {
      systemLog(platform::format("[Zephra:Warning]: Unable to delete directory %@, error: %@.",
                                 *folder, error));
    }
  }
}

}  // namespace zephra
