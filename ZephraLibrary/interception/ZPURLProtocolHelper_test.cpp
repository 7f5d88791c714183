// The protocol helper: spool files in a folder of this user's only, their removal through the
// core's hook, the weak task map, and the cache-storage decision.
#include "interception/ZPURLProtocolHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ZPCoreSeams.h"
#include "platform/foundation/FileManager.h"
#include "testing/device/DeviceFixture.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;
using platform::HTTPHeaderFields;
using platform::HTTPURLResponse;
using platform::MutableURLRequest;
using platform::URL;

// Checks the helper against real files and links on disk, then the weak map and the storage
// decision in memory. The fixture tests reach the spool folder through folder() and arrange its
// state themselves: missing, too wide, replaced by a link or by a plain file. Modes are read with
// lstat, so a link would show as itself and not as its target. The last two tests touch no files
// and so use no fixture.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // EXPECT is used because ASSERT can't return from a function with a result. After a failed lstat
  // the zeroed struct gives mode 0, which matches neither 0600 nor 0700.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits, so a regular file's 0100600 compares as 0600.
  return st.st_mode & 07777;
}

class ZPURLProtocolHelperTest : public testing_support::DeviceTest {
 protected:
  std::string folder() const { return ZPURLProtocolHelper::spoolFolderPath(); }
};

TEST_F(ZPURLProtocolHelperTest, TemporaryFilesAreNewEmptyAndPrivate) {
  auto first = ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata");
  // The prefix is repeated on purpose: only the unique part can keep the two names apart.
  auto second = ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(folder()), fs::path(platform::NSTemporaryDirectory()) / "ZPURL");
  for (const auto& path : {*first, *second}) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(folder()));
    // regex_match must cover the whole name, so extra text before or after the prefix and the
    // 8-4-4-4-12 groups fails.
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("streamdata-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(platform::FileManager::defaultManager().fileProtectionOfItemAtPath(path),
              std::string(platform::NSFileProtectionComplete));
  }
  EXPECT_EQ(modeOf(folder()), 0700);
}

TEST_F(ZPURLProtocolHelperTest, CleanupThroughTheCoreHookRemovesTheFolderAndTheNextFileMakesItAgain) {
  // Puts a file in the folder first, so the cleanup has to remove a folder that isn't empty.
  ASSERT_TRUE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
  // That the hook is filled before main is the load-time program's to show; here it is put
  // back after a reset, as tests that reset the hooks do.
  const ZPCoreSeams saved = ZPCoreSeams::current();
  ZPCoreSeams::reset();
  ZPURLProtocolHelper::installCoreSeams();
  auto cleanup = ZPCoreSeams::current().urlProtocolHelperCleanup;
  // The saved hooks go back before the first assertion that follows, since a failing ASSERT leaves
  // the test at once and would otherwise leave the changed hooks in place for later tests.
  ZPCoreSeams::install(saved);
  ASSERT_TRUE(cleanup);
  cleanup();
  EXPECT_FALSE(fs::exists(folder()));
  cleanup();  // a missing folder is no error
  // Creation after a cleanup shows that no earlier check of the folder is remembered.
  ASSERT_TRUE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(ZPURLProtocolHelperTest, SpoolFileIsNeverOneThatAlreadyExists) {
  // This call is made for its side effect: the folder must exist before the test can write its own
  // file there.
  ASSERT_TRUE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
  const std::string taken = folder() + "/taken";
  { std::ofstream(taken) << "someone else's"; }
  EXPECT_FALSE(ZPURLProtocolHelper::createSpoolFileAtPath(taken));
  // "someone else's" is 14 bytes, so an unchanged size shows that the file was not truncated.
  EXPECT_EQ(fs::file_size(taken), 14u) << "the existing file is left alone";

  const std::string target = (root_ / "elsewhere").string();
  const std::string link = folder() + "/planted";
  // The target doesn't exist, so the link dangles. An open that followed it with O_CREAT would
  // create the target, which the last check would notice.
  fs::create_symlink(target, link);
  EXPECT_FALSE(ZPURLProtocolHelper::createSpoolFileAtPath(link));
  EXPECT_FALSE(fs::exists(target)) << "a planted link is not followed";
}

TEST_F(ZPURLProtocolHelperTest, SpoolFolderMustBeThisUsersOwnFolder) {
  // Only the parent is made here, leaving the spool folder's own place free for what each half of
  // the test puts there.
  fs::create_directories(fs::path(folder()).parent_path());
  // A wider folder is narrowed.
  fs::create_directory(folder());
  ::chmod(folder().c_str(), 0777);
  ASSERT_TRUE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
  EXPECT_EQ(modeOf(folder()), 0700);
  // A link in its place is refused, and nothing lands where it points.
  fs::remove_all(folder());
  const fs::path target = root_ / "elsewhere";
  // The target is a real folder made by this same user, so it would pass the type and owner checks
  // if the link were followed. The refusal therefore rests on lstat seeing the link.
  fs::create_directory(target);
  fs::create_directory_symlink(target, folder());
  EXPECT_FALSE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ZPURLProtocolHelperTest, FolderThatCannotBeMadeGivesNothing) {
  fs::create_directories(fs::path(folder()).parent_path());
  { std::ofstream(folder()) << "a file in the folder's place"; }
  // mkdir reports EEXIST for a plain file too, which the helper lets through; the S_ISDIR check is
  // what refuses it.
  EXPECT_FALSE(ZPURLProtocolHelper::createTemporaryFileWithPrefix("streamdata"));
}

TEST(ZPWeakMapTableTest, EntriesGoWithEitherSide) {
  struct Task {};
  struct Session {};
  ZPWeakMapTable<Task, Session> map;
  auto task = std::make_shared<Task>();
  auto other = std::make_shared<Task>();
  auto session = std::make_shared<Session>();
  map.setObjectForKey(session, task);
  // One session under two tasks: removing the first task's entry must leave the second's, which
  // shows that removal goes by key and not by value.
  map.setObjectForKey(session, other);
  EXPECT_EQ(map.objectForKey(task), session);
  map.removeObjectForKey(task);
  EXPECT_FALSE(map.objectForKey(task));
  EXPECT_EQ(map.objectForKey(other), session);
  // This drops the last strong reference. The dead entry stays in the map, but locking its weak
  // pointer gives null.
  session.reset();
  EXPECT_FALSE(map.objectForKey(other)) << "a session that went is not found";
  auto fresh = std::make_shared<Session>();
  // Setting first sweeps out the dead entry for this key and then stores the new session, so a key
  // can be used again after its session has gone.
  map.setObjectForKey(fresh, other);
  EXPECT_EQ(map.objectForKey(other), fresh);
  EXPECT_FALSE(map.objectForKey(nullptr));
}

TEST(StoragePolicyForResponseTest, DecidesByStatusHeadersAndScheme) {
  struct Case {
    const char* name;
    const char* url;
    int64_t status;
    const char* responseCacheControl;  // null: none
    const char* requestCacheControl;
    platform::URLCacheStoragePolicy expected;
  };
  // Neighbouring rows mostly differ in one input, so a failure points at one rule. The two 200
  // rows without headers, for example, differ only in scheme: http may go to disk, https stays in
  // memory.
  const Case cases[] = {
      {"200 over https", "https://origin.test/", 200, nullptr, nullptr, platform::NSURLCacheStorageAllowedInMemoryOnly},
      {"200 over http", "http://origin.test/", 200, nullptr, nullptr, platform::NSURLCacheStorageAllowed},
      {"HTTPS in capitals", "HTTPS://origin.test/", 200, nullptr, nullptr, platform::NSURLCacheStorageAllowedInMemoryOnly},
      {"302", "https://origin.test/", 302, nullptr, nullptr, platform::NSURLCacheStorageNotAllowed},
      {"500", "http://origin.test/", 500, nullptr, nullptr, platform::NSURLCacheStorageNotAllowed},
      {"410", "http://origin.test/", 410, nullptr, nullptr, platform::NSURLCacheStorageAllowed},
      {"response NO-STORE", "http://origin.test/", 200, "private, NO-STORE", nullptr, platform::NSURLCacheStorageNotAllowed},
      {"response no-cache alone", "http://origin.test/", 200, "no-cache", nullptr, platform::NSURLCacheStorageAllowed},
      {"request no-cache alone, http", "http://origin.test/", 200, nullptr, "no-cache", platform::NSURLCacheStorageAllowed},
      {"request no-cache alone, https", "https://origin.test/", 200, nullptr, "no-cache",
       platform::NSURLCacheStorageAllowedInMemoryOnly},
      {"request no-store alone", "http://origin.test/", 200, nullptr, "no-store", platform::NSURLCacheStorageAllowed},
      {"request both", "http://origin.test/", 200, nullptr, "No-Cache, no-store", platform::NSURLCacheStorageNotAllowed},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise all point at the same line of
    // the loop.
    SCOPED_TRACE(c.name);
    auto request = MutableURLRequest::requestWithURL(*URL::URLWithString(c.url));
    // A null entry sets no header at all, which exercises the missing-header path and not an empty
    // value.
    if (c.requestCacheControl) request->setValueForHTTPHeaderField(std::string(c.requestCacheControl), "Cache-Control");
    HTTPHeaderFields headers;
    if (c.responseCacheControl) headers.setValue("Cache-Control", c.responseCacheControl);
    auto response = HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(request->url(), c.status, "HTTP/1.1", headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(storagePolicyForResponse(*request, *response), c.expected);
  }
}

}  // namespace
}  // namespace zephra
