// Log lines, the level filter, the level-change line and callback, redaction, the file switch.
#include "ZPLog.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::SystemLog;

// Checks the logger from its public calls down to the bytes on disk, on a simulated device whose
// system log is captured. One fixture puts level, hooks and switch back to a known state around
// each test; a second builds on it and starts with no log folder and file logging on. The file
// tests compare the folder with lines built from platform::Clock and the process id, so the clock
// must not pass into another second between a write and its check. Rotation is driven by filling
// the file past its limit, with the clock moved by hand where a new stamp is needed.
class ZPLogTest : public testing_support::DeviceTest {
 protected:
  // Hooks are removed before the level is set, so none left behind hears the reset. The quiet
  // reset comes last because it also drops the line disableLoggingToFile() may have written.
  void SetUp() override {
    DeviceTest::SetUp();
    ZPLog::disableLoggingToFile();
    ZPLog::setLogLevelChangedHooks(nullptr, nullptr);
    ZPLog::setAlternativeStackLogLevelHook(nullptr);
    setLevelQuietly(ZPLOG_DEBUG);
  }
  void TearDown() override {
    // The hooks of a test may refer to its local variables, which are gone by now, so they have to
    // be removed before the level change below could call them.
    ZPLog::setLogLevelChangedHooks(nullptr, nullptr);
    ZPLog::setAlternativeStackLogLevelHook(nullptr);
    setLevelQuietly(ZPLOG_DEBUG);
    DeviceTest::TearDown();
  }
  // The change itself may log a status line, which is why the capture is emptied afterwards. That
  // drops all earlier captured lines too, so call it before the lines under test.
  static void setLevelQuietly(uint32_t level) {
    ZPLog::setLogLevel(level);
    SystemLog::clearCapture();
  }
  static std::vector<std::string> lines() { return SystemLog::capturedLines(); }
};

TEST_F(ZPLogTest, FamiliesFormatTheirLines) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "(%s) Importing configurations.", "importConfigurations");
  ZPLog::logAtLevelMessage(ZPLOG_WARNING, "host text");
  ZPLog::wrapperLogAtLevelFormat(ZPLOG_DEBUG, "%@ %d", std::string("wrapped"), 42);
  const platform::FormatArg args[] = {platform::format_detail::makeArg(7)};
  ZPLog::zpLogAtLevelFormatArgs(ZPLOG_ERROR, "n=%d", args);
  ZPLog::logAtLevelFormatArgs(ZPLOG_STATUS, "n=%d", args);
  ZPLog::wrapperLogAtLevelFormatArgs(ZPLOG_VERBOSE, "n=%d", args);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[Zephra:Info] (importConfigurations) Importing configurations.",
                         "[Warning] host text",
                         "[ZephraWrapper:Debug] wrapped 42",
                         "[Zephra:Error] n=7",
                         "[Status] n=7",
                         "[ZephraWrapper:Verbose] n=7",
                     }));
}

TEST_F(ZPLogTest, LevelFilterIsInclusive) {
  setLevelQuietly(ZPLOG_STATUS);
  EXPECT_TRUE(ZPLog::shouldLogAtLevel(ZPLOG_STATUS));
  EXPECT_FALSE(ZPLog::shouldLogAtLevel(ZPLOG_INFO));
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "dropped");
  ZPLog::logAtLevelFormat(ZPLOG_DEBUG, "dropped %d", 1);
  ZPLog::wrapperLogAtLevelMessage(ZPLOG_VERBOSE, "dropped");
  ZPLog::zpLogAtLevelMessage(ZPLOG_STATUS, "kept");
  ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "kept too");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Zephra:Status] kept", "[Zephra:Error] kept too"}));

  // A level beyond the table filters like any other number and is named by it.
  setLevelQuietly(7);
  ZPLog::zpLogAtLevelMessage(6, "six");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Zephra:6] six"}));
}

TEST_F(ZPLogTest, FilteredFormatIsNotEvaluated) {
  // Counts how often the formatter asks for its description. Three filtered lines must leave the
  // count at 0, and the one that passes must raise it to exactly 1.
  struct Expensive {
    int* calls;
    std::string description() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  setLevelQuietly(ZPLOG_ERROR);
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "%@", Expensive{&calls});
  ZPLog::logAtLevelFormat(ZPLOG_INFO, "%@", Expensive{&calls});
  ZPLog::wrapperLogAtLevelFormat(ZPLOG_WARNING, "%@", Expensive{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(lines().empty());
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "%@", Expensive{&calls});
  EXPECT_EQ(calls, 1);
}

// The first change starts at Error (0), which drops the status line (2); the second starts at
// Debug (5), which lets it through although the new level is Error.
TEST_F(ZPLogTest, LevelChangeLineIsFilteredByTheOldLevel) {
  setLevelQuietly(ZPLOG_ERROR);
  ZPLog::setLogLevel(ZPLOG_DEBUG);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_DEBUG));

  ZPLog::setLogLevel(ZPLOG_ERROR);
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Zephra:Status] Zephra log level changed to Error"}));
  EXPECT_EQ(ZPLog::logLevel(), static_cast<uint32_t>(ZPLOG_ERROR));
}

TEST_F(ZPLogTest, LevelChangeReachesStackAndDelegateOnTheMainQueue) {
  std::vector<uint32_t> stack, delegate;
  bool answers = true;
  // The stack hook is called inside setLogLevel(), so its value is there at once. The delegate's
  // call waits in the main queue until drain(), which is why it is checked both before and after.
  ZPLog::setAlternativeStackLogLevelHook([&](uint32_t l) { stack.push_back(l); });
  ZPLog::setLogLevelChangedHooks([&] { return answers; },
                                 [&](uint32_t l) {
                                   EXPECT_TRUE(platform::RunLoop::isMainThread());
                                   delegate.push_back(l);
                                 });

  ZPLog::setLogLevel(ZPLOG_INFO);
  EXPECT_EQ(stack, (std::vector<uint32_t>{ZPLOG_INFO}));
  EXPECT_TRUE(delegate.empty()) << "posted, not sent at once";
  drain();
  EXPECT_EQ(delegate, (std::vector<uint32_t>{ZPLOG_INFO}));

  ZPLog::setLogLevel(ZPLOG_INFO);  // same level: nothing at all
  drain();
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(delegate.size(), 1u);

  answers = false;  // a delegate that does not answer gets nothing; the stack still does
  ZPLog::setLogLevel(ZPLOG_STATUS);
  drain();
  EXPECT_EQ(stack, (std::vector<uint32_t>{ZPLOG_INFO, ZPLOG_STATUS}));
  EXPECT_EQ(delegate.size(), 1u);
}

// The sizes probe the steps of size / 5 capped at 4: 4 gives no bytes, 5 and 9 give one, 10 gives
// two, 16 gives three, and 1000 would give 200 but stays at four.
TEST(ZPLogRedact, PrefixLengthFollowsTheSize) {
  struct Case {
    size_t size;
    const char* expected;
  } cases[] = {{0, ""}, {4, ""}, {5, "00"}, {9, "00"}, {10, "0001"},
               {16, "000102"}, {20, "00010203"}, {32, "00010203"}, {1000, "00010203"}};
  for (const auto& c : cases) {
    platform::Data d(c.size);
    for (size_t i = 0; i < c.size; ++i) d[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(ZPLog::redactBytes(std::optional<platform::Data>(d)), c.expected) << c.size;
  }
  EXPECT_EQ(ZPLog::redactBytes(std::optional<platform::Data>()), "");
  EXPECT_EQ(ZPLog::redactBytes(static_cast<const platform::Data*>(nullptr)), "");
  // Five bytes give one byte of output, and this one has letters, which the digits-only cases
  // above cannot check for case.
  platform::Data upper{0xAB, 0xCD, 0xEF, 0x01, 0x02};
  EXPECT_EQ(ZPLog::redactBytes(&upper), "AB");
}

TEST_F(ZPLogTest, FileSwitchReportsOnlyChanges) {
  ZPLog::enableLoggingToFile();
  ZPLog::enableLoggingToFile();
  EXPECT_TRUE(ZPLog::isLoggingToFileEnabled());
  ZPLog::disableLoggingToFile();
  ZPLog::disableLoggingToFile();
  EXPECT_FALSE(ZPLog::isLoggingToFileEnabled());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Zephra:Status] Logging to file is enabled.",
                                               "[Zephra:Status] Logging to file is disabled."}));
}

}  // namespace
}  // namespace zephra

// ---- The log file ----

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Directory.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/FileManager.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;

class ZPLogFileTest : public ZPLogTest {
 protected:
  // The base part has switched file logging off, so the old folder can be deleted without a line
  // making it anew. Enabling then writes its status line, which the clear removes. The folder does
  // not exist yet when the test begins; the first line, or the test itself, creates it.
  void SetUp() override {
    ZPLogTest::SetUp();
    ZPLog::deleteLogFiles();
    ZPLog::enableLoggingToFile();
    SystemLog::clearCapture();
    folder_ = *Directory::applicationSupportSubdirectory("ZephraLogs");
    current_ = folder_ / "zephra.log";
  }
  // Switched off before the delete, because the level reset in the base TearDown() may log a line
  // that would bring the folder back.
  void TearDown() override {
    ZPLog::disableLoggingToFile();
    ZPLog::deleteLogFiles();
    ZPLogTest::TearDown();
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string stamp() {
    return platform::DateFormatter("yyyy-MM-dd H:mm:ss").stringFromDate(platform::Clock::now());
  }
  static std::string fileLine(const std::string& line) {
    return stamp() + " " + std::to_string(::getpid()) + " " + line + "\n";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }
  // One line that makes the current file full by itself.
  static void fillCurrentFile() { ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, std::string(1048576, 'x')); }

  fs::path folder_;
  fs::path current_;
};

TEST_F(ZPLogFileTest, WritesTimeStampedLinesToAProtectedBackupExcludedFile) {
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "first");
  ZPLog::logAtLevelMessage(ZPLOG_ERROR, "host");
  ZPLog::zpLogAtLevelMessage(6, "filtered");
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] first") + fileLine("[Error] host"));

  auto& fm = platform::FileManager::defaultManager();
  EXPECT_EQ(fm.isExcludedFromBackup(folder_.string()), std::optional<bool>(true));
  EXPECT_EQ(fm.fileProtectionOfItemAtPath(current_.string()),
            std::optional<std::string>(platform::NSFileProtectionCompleteUntilFirstUserAuthentication));

  // Off: nothing more is written; on again: appended to the same file.
  ZPLog::disableLoggingToFile();
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "not in the file");
  ZPLog::enableLoggingToFile();
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "again");
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] first") + fileLine("[Error] host") +
                                fileLine("[Zephra:Info] again"));
  EXPECT_EQ(ZPLog::sharedInstance()->zpLogFilePath(), std::optional<std::string>(current_.string()));
}

TEST_F(ZPLogFileTest, AppendsToAFileLeftByAnEarlierLaunchAndReopensADeletedOne) {
  fs::create_directories(folder_);
  writeFile(current_, "earlier\n");
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "now");
  EXPECT_EQ(read(current_), "earlier\n" + fileLine("[Zephra:Info] now"));

  fs::remove(current_);  // someone removed the file under the open handle
  // The handle still refers to the removed file, but the path is no longer writable, so
  // updateLogFileHandle() closes it and creates a new file with this line alone.
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "after");
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] after"));
}

TEST_F(ZPLogFileTest, ExactlyTheLimitIsNotFull) {
  const std::string first = fileLine("[Zephra:Info] a");
  fs::create_directories(folder_);
  writeFile(current_, std::string(ZPLog::kMaxLogFileSize - first.size(), '.'));

  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "a");  // the file is now exactly at the limit
  EXPECT_EQ(fs::file_size(current_), ZPLog::kMaxLogFileSize);
  EXPECT_FALSE(ZPLog::sharedInstance()->isLogFileFull());

  // Fullness is judged before a write, with a strict comparison. This line therefore still goes
  // into the file at its limit and takes it past, and only the following one rotates.
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "b");  // still written to it, making it larger
  EXPECT_EQ(names().size(), 1u);
  EXPECT_EQ(fs::file_size(current_), ZPLog::kMaxLogFileSize + fileLine("[Zephra:Info] b").size());
  EXPECT_TRUE(ZPLog::sharedInstance()->isLogFileFull());

  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "c");  // rotates first
  EXPECT_EQ(names(), (std::set<std::string>{"zephra.log", "zephra.log." + stamp()}));
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] c"));
  EXPECT_EQ(fs::file_size(folder_ / ("zephra.log." + stamp())),
            ZPLog::kMaxLogFileSize + fileLine("[Zephra:Info] b").size());
}

TEST_F(ZPLogFileTest, RotationKeepsAtMostTwentyFilesDeletingOnlyTheOldest) {
  // The number counts the current file too, so existing - 1 old ones are made. Before the rotation
  // 5 and 19 are below 20 and nothing is deleted; 20 and 25 reach it and lose one.
  for (int existing : {5, 19, 20, 25}) {
    SCOPED_TRACE(existing);
    ZPLog::deleteLogFiles();
    fs::create_directories(folder_);
    // The oldest first; the file system's creation times are coarse, so the others come
    // clearly later (ties among them do not matter).
    for (int i = 0; i < existing - 1; ++i) {
      writeFile(folder_ / ("zephra.log.old" + std::to_string(100 + i)), "old");
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "opens the current file");
    fillCurrentFile();
    // Moved before the name is worked out, so that the expected stamp is the one the rotation
    // uses.
    platform::Clock::advance(1);
    const std::string rotatedName = "zephra.log." + stamp();
    ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "after rotation");

    const auto after = names();
    const bool deletes = existing >= 20;
    // The rotation adds one file: 5 becomes 6 and 19 becomes 20, while with 20 and 25 the deleted
    // file makes up for the new one and the count stays.
    EXPECT_EQ(after.size(), static_cast<size_t>(deletes ? existing : existing + 1));
    EXPECT_EQ(after.count("zephra.log.old100"), deletes ? 0u : 1u);
    EXPECT_EQ(after.count("zephra.log.old101"), 1u);
    EXPECT_EQ(after.count(rotatedName), 1u);
    EXPECT_EQ(read(current_), fileLine("[Zephra:Info] after rotation"));
    EXPECT_FALSE(SystemLog::captured("[Zephra:Warning]"));
  }
}

TEST_F(ZPLogFileTest, SameSecondRotationDeletesTheCurrentFileAndKeepsTheEarlierOne) {
  fillCurrentFile();
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "rotated once");
  const fs::path rotated = folder_ / ("zephra.log." + stamp());
  const std::string rotatedContent = read(rotated);
  ASSERT_FALSE(rotatedContent.empty());

  fillCurrentFile();  // full again within the same second
  SystemLog::clearCapture();
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "second");
  EXPECT_TRUE(SystemLog::captured("[Zephra:Warning]: Renaming file name " + current_.string() +
                                  " to " + rotated.string() + " failed, error: "));
  EXPECT_EQ(read(rotated), rotatedContent) << "an earlier rotated file is never overwritten";
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] second"));
  EXPECT_EQ(names().size(), 2u);

  platform::Clock::advance(1);  // a second later the rename works again
  fillCurrentFile();
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "third");
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(ZPLogFileTest, LinesFromManyThreadsAreWrittenWholeAcrossARotation) {
  constexpr int kThreads = 4, kLines = 1000;
  // The padding makes a line about 350 bytes long, so 4000 lines come to roughly 1.4 million
  // bytes: more than the limit of 1048576 and less than twice that, which makes exactly one
  // rotation.
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "t%d i%d %@", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder_)) {
    ++files;
    std::istringstream in(read(e.path()));
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("[Zephra:Info] t");
      ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
      // The padding is the last word and has no spaces, so the text after the last space must be
      // 300 characters; another length means that two writes got mixed or one was cut.
      ASSERT_EQ(line.size() - line.rfind(' ') - 1, pad.size()) << "a line was cut";
      // The key ends before the padding, for example "[Zephra:Info] t2 i17", so a line written
      // twice fails here and a lost one shows in the total of 4000 below.
      EXPECT_TRUE(seen.insert(line.substr(at, line.rfind(' ') - at)).second);
    }
  }
  EXPECT_EQ(files, 2u) << "one rotation";
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(ZPLogFileTest, DeleteLogFilesRemovesTheFolderAndTheNextLineStartsAnew) {
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "one");
  fs::create_directories(folder_ / "sub");
  ZPLog::deleteLogFiles();
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(ZPLog::sharedInstance()->logFileHandle());
  EXPECT_FALSE(ZPLog::sharedInstance()->zpLogFilePath());
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "two");
  EXPECT_EQ(read(current_), fileLine("[Zephra:Info] two"));
}

TEST_F(ZPLogFileTest, FileFailuresGoOnlyToTheSystemLog) {
  // A regular file where the folder belongs: the folder cannot be made.
  fs::create_directories(folder_.parent_path());
  writeFile(folder_, "in the way");
  // The line itself is not affected: it reaches the system log first, and the failure follows as a
  // line of its own, which the exact list checks.
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "line");
  EXPECT_EQ(SystemLog::capturedLines(),
            (std::vector<std::string>{"[Zephra:Info] line",
                                      "[Zephra:Error]: Failed creating ZephraLogs directory."}));
  fs::remove(folder_);

  // A folder where the file belongs: the file cannot be made.
  SystemLog::clearCapture();
  // The directory at the file's path is treated as no file, so creation is tried and refused.
  fs::create_directories(current_);
  ZPLog::zpLogAtLevelMessage(ZPLOG_INFO, "line");
  EXPECT_TRUE(SystemLog::captured("[Zephra:Error]: Failed creating zephra.log file."));
}

}  // namespace
}  // namespace zephra
