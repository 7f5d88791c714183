// The library's one logging facility: the process-wide log level, the three line families
// (library, host, wrapper) that go to the system log and, while file logging is on, to the
// rotating file "ZephraLogs/zephra.log" under Application Support.
//
// Every component logs through the class operations, e.g.
//   ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "(%s) Importing configurations.", __func__);
// The level is checked before anything is formatted, so a filtered line costs one load.
//
// Never pass keys, key material or passwords to a line at any level. redactBytes() exists to
// tag values that are not secrets (identifiers, digests of public data); it prints a prefix of
// the bytes and so must not be used on a secret either.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/Format.h"

namespace platform {
class FileHandle;
class DateFormatter;
}  // namespace platform

namespace zephra {

enum ZPLoggingLevel : int32_t {
  ZPLOG_ERROR = 0,
  ZPLOG_WARNING = 1,
  ZPLOG_STATUS = 2,
  ZPLOG_INFO = 3,
  ZPLOG_VERBOSE = 4,
  ZPLOG_DEBUG = 5,
};

// User defaults keys under which the check-in logic keeps the file-logging choice across
// launches: the level in force when file logging was last configured, and the switch.
inline constexpr const char* kZPLogLevelDefaultsKey = "ZPLogLevel";
inline constexpr const char* kZPLoggingToFileEnabledDefaultsKey = "ZPLoggingToFileEnabled";

class ZPLog {
 public:
  // The level's name ("Error" ... "Debug"); a level outside the table is named by its number.
  static std::string levelName(uint32_t level);

  static uint32_t logLevel();
  // Writes "Zephra log level changed to %@" (filtered by the old level), stores the level,
  // hands it to the alternative HTTP stack and, when the host's delegate answers
  // "zephra:logLevelChangedTo:", posts the callback to the main queue. Same level: nothing.
  static void setLogLevel(uint32_t level);
  static bool shouldLogAtLevel(uint32_t level);

  // Library lines: "[Zephra:<level>] <message>".
  static void zpLogAtLevelMessage(uint32_t level, const std::string& message);
  template <class... Args>
  static void zpLogAtLevelFormat(uint32_t level, platform::FormatString<std::type_identity_t<Args>...> fmt,
                                 const Args&... args) {
    if (!shouldLogAtLevel(level)) return;
    zpLogAtLevelMessage(level, platform::format(fmt, args...));
  }
  static void zpLogAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                     std::span<const platform::FormatArg> args);

  // Host lines: "[<level>] <message>".
  static void logAtLevelMessage(uint32_t level, const std::string& message);
  template <class... Args>
  static void logAtLevelFormat(uint32_t level, platform::FormatString<std::type_identity_t<Args>...> fmt,
                                 const Args&... args) {
    if (!shouldLogAtLevel(level)) return;
    logAtLevelMessage(level, platform::format(fmt, args...));
  }
  static void logAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                   std::span<const platform::FormatArg> args);

  // Wrapper lines: "[ZephraWrapper:<level>] <message>".
  static void wrapperLogAtLevelMessage(uint32_t level, const std::string& message);
  template <class... Args>
  static void wrapperLogAtLevelFormat(uint32_t level, platform::FormatString<std::type_identity_t<Args>...> fmt,
                                 const Args&... args) {
    if (!shouldLogAtLevel(level)) return;
    wrapperLogAtLevelMessage(level, platform::format(fmt, args...));
  }
  static void wrapperLogAtLevelFormatArgs(uint32_t level, std::string_view fmt,
                                          std::span<const platform::FormatArg> args);

  // Up to four leading bytes as upper-case hex: length/5 bytes, at most 4. Not for secrets.
  static std::string redactBytes(const std::optional<platform::Data>& data);
  static std::string redactBytes(const platform::Data* data);

  static void enableLoggingToFile();
  static void disableLoggingToFile();
  static bool isLoggingToFileEnabled();
  // Closes the log file and removes the "ZephraLogs" folder with everything in it.
  static void deleteLogFiles();

  static std::shared_ptr<ZPLog> sharedInstance();

  // --- Seams filled by the facade and the alternative HTTP stack when they exist. ---
  // `delegateAnswers` tells whether the facade's current delegate answers
  // "zephra:logLevelChangedTo:" (false while there is no facade); `send` looks the delegate up
  // again and sends it the callback with the new level. `send` runs on the main queue.
  static void setLogLevelChangedHooks(std::function<bool()> delegateAnswers,
                                      std::function<void(uint32_t)> send);
  // The alternative HTTP stack's class-side setLogLevel:, when the stack is present.
  static void setAlternativeStackLogLevelHook(std::function<void(uint32_t)> hook);

  // --- Instance operations (the log file); all of them take the instance's lock. ---
  // True when a file is open and its offset is greater than the size limit.
  bool isLogFileFull();
  // Deletes the oldest file when the folder holds the kept count or more, then renames a
  // full current file to "zephra.log.<time stamp>" (deleting it when the rename cannot be done).
  void rotateLogFiles();
  // Rotates when full, then makes sure "zephra.log" is open for appending.
  void updateLogFileHandle();
  // The instance side of the class-side deleteLogFiles (the two cannot share a C++ name).
  void instanceDeleteLogFiles();
  // Appends "<time stamp> <pid> <line>\n" while file logging is on.
  void writeLogToFile(const std::string& line);

  bool loggingToFileEnabled() const;
  void setLoggingToFileEnabled(bool enabled);
  std::shared_ptr<platform::FileHandle> logFileHandle();
  std::shared_ptr<platform::DateFormatter> dateFormatter() const;
  std::string logFormat() const { return logFormat_; }
  std::optional<std::string> zpLogFilePath();
  int64_t processIdentifier() const { return processIdentifier_; }

  // A file is full once its size passes this many bytes; this many files are kept.
  static constexpr uint64_t kMaxLogFileSize = 1048576;
  static constexpr uint64_t kMaxLogFileCount = 20;
  static constexpr const char* kLogFolderName = "ZephraLogs";
  static constexpr const char* kLogFileName = "zephra.log";

  ZPLog(const ZPLog&) = delete;
  ZPLog& operator=(const ZPLog&) = delete;
  ~ZPLog();

 private:
  ZPLog();  // initPrivate: only sharedInstance() makes one.
  static void writeLine(uint32_t level, std::string_view family, const std::string& message);
  std::optional<std::string> logFolderPath() const;
  void closeHandleLocked();

  std::recursive_mutex lock_;
  std::atomic<bool> loggingToFileEnabled_{false};
  std::shared_ptr<platform::FileHandle> logFileHandle_;
  std::shared_ptr<platform::DateFormatter> dateFormatter_;
  std::string logFormat_ = "%@ %ld %@\n";
  std::optional<std::string> zpLogFilePath_;
  int64_t processIdentifier_ = 0;
};

}  // namespace zephra
