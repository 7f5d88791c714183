// Atomic whole-file writes: never a torn file under the final name, whether two writers race,
// a symbolic link is planted beside the target, a step fails or the process dies at a step.
#include "ZPAtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/FileManager.h"
#include "testing/device/CrashProbe.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

using platform::Data;

class AtomicFileTest : public testing_support::DeviceTest {
 protected:
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  static std::optional<Data> read(const std::string& p) { return platform::dataWithContentsOfFile(p); }
};

TEST_F(AtomicFileTest, TwoWritersOfOnePathNeverTearIt) {
  const std::string target = path("store.plist");
  const Data a(64 * 1024, 'A'), b(64 * 1024, 'B');
  ASSERT_TRUE(ZPAtomicFile::writeAtomically(a, target));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto seen = read(target);
      ++reads;
      if (!seen || (*seen != a && *seen != b)) ++torn;
    }
  });
  auto writer = [&](const Data& content) {
    for (int i = 0; i < 150; ++i) EXPECT_TRUE(ZPAtomicFile::writeAtomically(content, target));
  };
  std::thread first(writer, a), second(writer, b);
  first.join();
  second.join();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(ZPAtomicFile::temporariesOf(target).empty());
}

TEST_F(AtomicFileTest, ALinkPlantedBesideTheTargetIsNeverWrittenThrough) {
  const std::string victim = path("victim");
  ASSERT_TRUE(platform::dataWriteToFile(platform::dataFromString("untouched"), victim, 0));
  const std::string target = path("store.plist");
  // At the temporary name earlier builds used, and at the target itself.
  ASSERT_EQ(::symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_TRUE(ZPAtomicFile::writeAtomically(platform::dataFromString("new contents"), target));
  EXPECT_EQ(read(victim), platform::dataFromString("untouched"));
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
  EXPECT_EQ(read(target), platform::dataFromString("new contents"));
}

// A step that fails reports the failure and leaves the old contents (the new ones once the
// rename is done) and no temporary file; a process that dies at a step leaves one of the two,
// whole.
TEST_F(AtomicFileTest, AFailureOrACrashAtAnyStepLeavesTheOldOrTheNewContents) {
  const Data before = platform::dataFromString("old contents"), after(10000, 'n');
  const std::string target = path("store.plist");
  for (const char* point : ZPAtomicFile::kFaultPoints) {
    const bool renamed = std::string(point) == ZPAtomicFile::kSyncFolder;
    SCOPED_TRACE(point);
    ASSERT_TRUE(ZPAtomicFile::writeAtomically(before, target));
    {
      testing_support::FailingPoint failing(point);
      EXPECT_FALSE(ZPAtomicFile::writeAtomically(after, target));
    }
    EXPECT_EQ(read(target), renamed ? after : before);
    EXPECT_TRUE(ZPAtomicFile::temporariesOf(target).empty());

    ASSERT_TRUE(ZPAtomicFile::writeAtomically(before, target));
    ASSERT_EQ(testing_support::crashAt(point, [&] { ZPAtomicFile::writeAtomically(after, target); }),
              testing_support::CrashProbeOutcome::CrashedAtPoint);
    EXPECT_EQ(read(target), renamed ? after : before);
    for (const auto& tmp : ZPAtomicFile::temporariesOf(target)) ZPAtomicFile::discardTemporary(tmp);
  }
}

}  // namespace
}  // namespace zephra
