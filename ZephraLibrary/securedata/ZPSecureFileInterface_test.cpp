// The secure-file operations on data, the file manager, keyed archives and collections.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/foundation/Exception.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchive.h"
#include "securedata/NSArray+ZPSecureFile.h"
#include "securedata/NSData+ZPSecureFile.h"
#include "securedata/NSDictionary+ZPSecureFile.h"
#include "securedata/NSFileManager+ZPSecureFile.h"
#include "securedata/NSKeyedArchiver+ZPSecureFile.h"
#include "securedata/ZPSecureFile.h"
#include "testing/ZPSecureFileTestSupport.h"
#include "testing/device/CrashProbe.h"

namespace zephra {
namespace {

using platform::Data;
using platform::Error;
using platform::FileManager;
using platform::PropertyList;
using platform::URL;

// The operations under test are static functions, and those on files take the file manager as an
// argument, so the fixture adds just a short way to reach the default manager and a listing of the
// test folder. The listing is how tests notice leftover temporary files.
class SecureFileInterfaceTest : public testsupport::SecureFileTest {
 protected:
  FileManager& fm() { return FileManager::defaultManager(); }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no specified order, so the names are sorted before
    // tests compare them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

const Data kHello = platform::dataFromString("hello, secure world");

// All writes go to one path, so each also shows that the former contents are replaced. Empty data
// still produces one real page of 4096 bytes, the header, and reads back as empty data and not as
// a failed read.
TEST_F(SecureFileInterfaceTest, DataRoundTripsAndEmptyDataMakesAHeaderOnlyFile) {
  const std::string p = path("data");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, p, false));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(p), kHello);
  EXPECT_NE(testsupport::readRaw(p), kHello);  // nothing in the clear
  ASSERT_TRUE(NSData::writeToSecureFile(Data{}, p, 0u, nullptr));
  EXPECT_EQ(std::filesystem::file_size(p), 4096u);
  EXPECT_EQ(NSData::initWithContentsOfSecureFile(p), Data{});

  ASSERT_TRUE(NSData::writeToSecureURL(kHello, URL::fileURLWithPath(p), platform::NSDataWritingAtomic, nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureURL(URL::fileURLWithPath(p)), kHello);
  EXPECT_EQ(NSData::initWithContentsOfSecureURL(URL::fileURLWithPath(p), 0, nullptr), kHello);
}

// The two refusals differ in kind: an existing target is an ordinary failure with EEXIST, while
// the contradictory pair of options raises an exception even though the caller could have been
// given an error.
TEST_F(SecureFileInterfaceTest, WritingOptionsRefuseOverwritingAndAtomicWithoutOverwriting) {
  const std::string p = path("opts");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, p, false));
  std::optional<Error> error;
  EXPECT_FALSE(NSData::writeToSecureFile(Data{1, 2}, p, platform::NSDataWritingWithoutOverwriting, &error));
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, EEXIST));
  // The refused write must not have emptied the target on its way to the error.
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(p), kHello);
  try {
    NSData::writeToSecureFile(kHello, p, platform::NSDataWritingAtomic | platform::NSDataWritingWithoutOverwriting,
                              nullptr);
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSFileHandleOperationException");
    EXPECT_EQ(e.reason(), "Invalid argument");
  }
}

TEST_F(SecureFileInterfaceTest, AppliesTheRequestedProtectionClass) {
  struct Case {
    uint32_t options;
    std::optional<std::string> protection;
  };
  // The second case adds the atomic option, where the bytes are first written under a temporary
  // name, so it shows that the class is on the file that ends up at the final path.
  const Case cases[] = {
      {platform::NSDataWritingFileProtectionComplete, platform::NSFileProtectionComplete},
      {platform::NSDataWritingFileProtectionCompleteUnlessOpen | platform::NSDataWritingAtomic,
       platform::NSFileProtectionCompleteUnlessOpen},
      {platform::NSDataWritingFileProtectionCompleteUntilFirstUserAuthentication,
       platform::NSFileProtectionCompleteUntilFirstUserAuthentication},
      {platform::NSDataWritingFileProtectionNone, platform::NSFileProtectionNone},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets a path of its own, so a class set by an earlier case cannot make a later one
    // pass.
    const std::string p = path("protected-" + std::to_string(i++));
    ASSERT_TRUE(NSData::writeToSecureFile(kHello, p, c.options, nullptr));
    EXPECT_EQ(fm().fileProtectionOfItemAtPath(p), c.protection) << c.options;
  }
}

// The atomic writer binds its temporary file to the final name and moves it with one rename:
// the result opens without any rebinding, and a failed write leaves the old file whole.
class SecureFileAtomicWriteTest : public SecureFileInterfaceTest {
 protected:
  // The size limit belongs to the whole process. It is put back here as well as in the test body,
  // because a failed assertion can leave the test while the limit is still low, and the clean-up
  // and later tests need to write.
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_);
    SecureFileInterfaceTest::TearDown();
  }
  void limit(uint64_t bytes) {
    // By default SIGXFSZ ends the process when a write crosses the limit. Ignored, the write fails
    // with EFBIG instead, which is the error the test wants to see.
    old_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit l = saved_;
    // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  struct rlimit saved_ {RLIM_INFINITY, RLIM_INFINITY};
  sighandler_t old_ = SIG_DFL;
};

// The same 300 KiB write is tried twice under a 64 KiB limit. Done atomically, it fails in the
// temporary file and the 200 KiB contents survive; done in place, it costs the target. The folder
// listing shows that neither a finished nor a failed atomic write leaves its temporary file
// behind.
TEST_F(SecureFileAtomicWriteTest, ReplacesWholeOrLeavesTheOldFile) {
  const std::string p = path("atomic");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, p, true));
  Data big(200 * 1024, 0x5A);
  ASSERT_TRUE(NSData::writeToSecureFile(big, p, true));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(p), big);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"atomic"});

  // The limit acts on writing alone, so the 200 KiB file already on disk can still be read back
  // while new files stop growing at 64 KiB.
  limit(64 * 1024);
  std::optional<Error> error;
  EXPECT_FALSE(NSData::writeToSecureFile(Data(300 * 1024, 1), p, platform::NSDataWritingAtomic, &error));
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, EFBIG));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(p), big);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"atomic"});

  // The non-atomic writer removes the target that it had already emptied.
  limit(64 * 1024);
  EXPECT_FALSE(NSData::writeToSecureFile(Data(300 * 1024, 1), p, 0u, &error));
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  EXPECT_FALSE(std::filesystem::exists(p));
}

// The header holds a code computed from the file's base name. An ordinary move leaves that code as
// it was, so the next open fails with EIO; the secure move writes a new one for the destination
// name.
TEST_F(SecureFileInterfaceTest, MovesRebindAndPlainMovesBreakTheFile) {
  const std::string a = path("a"), b = path("b"), c = path("c");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, a, false));
  ASSERT_TRUE(fm().moveItemAtPath(a, b));
  std::optional<Error> error;
  EXPECT_FALSE(NSData::dataWithContentsOfSecureFile(b, 0, &error));
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, EIO));
  // Under its bound name the file is readable again, which gives the secure moves below a good
  // file to start from.
  ASSERT_TRUE(fm().moveItemAtPath(b, a));

  ASSERT_TRUE(NSFileManager::moveSecureFileAtPath(fm(), a, c, nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(c), kHello);
  ASSERT_TRUE(NSFileManager::moveSecureFileAtURL(fm(), URL::fileURLWithPath(c), URL::fileURLWithPath(a), nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(a), kHello);
}

// A copy cannot be a byte copy, since the header is bound to the source's name; the destination
// has to be a secure file bound to its own name, and reading it back under that name proves it.
TEST_F(SecureFileInterfaceTest, CopiesAreNewFilesAndNeverDestroyTheSource) {
  const std::string src = path("src"), dst = path("dst");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, src, false));
  ASSERT_TRUE(NSFileManager::copySecureFileAtPath(fm(), src, dst, nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(dst), kHello);
  EXPECT_TRUE(NSFileManager::secureContentsEqualAtPath(fm(), src, dst, nullptr));
  ASSERT_TRUE(NSFileManager::copySecureFileAtURL(fm(), URL::fileURLWithPath(src), URL::fileURLWithPath(path("dst2")),
                                                 nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path("dst2")), kHello);

  // The same file, under its own name, another spelling of it, or a second link.
  ASSERT_EQ(::link(src.c_str(), path("link").c_str()), 0);
  // Comparing path strings would catch the first spelling at most. The second differs as text and
  // the third is another directory entry for the same file, so the refusal has to go by the file
  // itself.
  for (const std::string& same : {src, (dir_ / "." / "src").string(), path("link")}) {
    SCOPED_TRACE(same);
    std::optional<Error> error;
    EXPECT_FALSE(NSFileManager::copySecureFileAtPath(fm(), src, same, &error));
    EXPECT_EQ(error, Error(ZPErrorDomain, 6));
    // Opening the destination for a copy empties it, and here that would be the source. The
    // contents must survive each refusal.
    EXPECT_EQ(NSData::dataWithContentsOfSecureFile(src), kHello);
  }
}

// The file on disk is two pages, 8192 bytes, for a text of 19 bytes. Callers of the attributes
// must see 19, while the remaining attributes, such as the file type, describe the real file.
TEST_F(SecureFileInterfaceTest, AttributesReportThePlaintextLength) {
  const std::string p = path("attrs");
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, p, false));
  std::optional<platform::FileAttributes> attributes =
      NSFileManager::attributesOfSecureFileAtPath(fm(), p, nullptr);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->at(platform::NSFileSize).integerValue(), static_cast<int64_t>(kHello.size()));
  EXPECT_EQ(*attributes->at(platform::NSFileType).asString(), platform::NSFileTypeRegular);
  EXPECT_EQ(NSFileManager::secureContentsAtPath(fm(), p, nullptr), kHello);
}

// A regular file type among the attributes is accepted; a directory type is refused with an error
// in the table of failures further down. Missing contents give an empty secure file.
TEST_F(SecureFileInterfaceTest, CreatesFilesWithContentsAndAttributes) {
  const std::string p = path("created");
  ASSERT_TRUE(NSFileManager::createSecureFileAtPath(
      fm(), p, kHello,
      {{platform::NSFilePosixPermissions, 0640}, {platform::NSFileType, platform::NSFileTypeRegular}}, nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(p), kHello);
  // The whole mode is compared, so the test fails when a permission beyond 0640 is granted as well
  // as when one is missing.
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  ASSERT_TRUE(NSFileManager::createSecureFileAtPath(fm(), path("bare"), std::nullopt, {}, nullptr));
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(path("bare")), Data{});
}

// Contents that did not reach the disk are not reported as a file made or written.
TEST_F(SecureFileInterfaceTest, AFailedFlushAtCloseIsAFailedWrite) {
  // The sync at close fails for both calls below, after the contents have been written without
  // trouble. The error therefore can come from the close alone, and the writers have to look at
  // its result.
  testing_support::FailingPoint failing(kSecureCloseSyncPoint);
  const Error eio(platform::NSPOSIXErrorDomain, EIO);
  std::optional<Error> error;
  EXPECT_FALSE(NSFileManager::createSecureFileAtPath(fm(), path("made"), kHello, {}, &error));
  EXPECT_EQ(error, eio);
  EXPECT_FALSE(std::filesystem::exists(path("made")));
  // Cleared so that the second call has to set the error itself; the value left by the first would
  // satisfy the check.
  error.reset();
  EXPECT_FALSE(NSData::writeToSecureFile(kHello, path("written"), 0u, &error));
  EXPECT_EQ(error, eio);
}

// Values are written through one class and read through another, plain and mutable, path and URL,
// to show that all of them share one file form. The class-level readers give a PropertyList and
// the init ones a typed container, which is why the expected values are wrapped in one case and
// bare in the other.
TEST_F(SecureFileInterfaceTest, CollectionsRoundTripThroughKeyedArchives) {
  const PropertyList::Dictionary dict{{"name", "value"}, {"n", 3}, {"list", PropertyList::array({1, "two"})}};
  const std::string p = path("dict");
  ASSERT_TRUE(NSDictionary::writeToSecureFile(dict, p, true, nullptr));
  EXPECT_EQ(NSMutableDictionary::dictionaryWithContentsOfSecureFile(p, nullptr), PropertyList(dict));
  EXPECT_EQ(NSDictionary::initWithContentsOfSecureURL(URL::fileURLWithPath(p), nullptr), dict);
  // The plaintext is the keyed archive of the object under "root".
  std::optional<Data> plain = NSData::dataWithContentsOfSecureFile(p);
  ASSERT_TRUE(plain);
  EXPECT_EQ(platform::KeyedUnarchiver::unarchiveTopLevelObjectWithData(*plain), PropertyList(dict));

  const PropertyList::Array array{"a", 2, PropertyList::date(1e9), PropertyList(Data{9, 9})};
  const std::string q = path("array");
  ASSERT_TRUE(NSMutableArray::writeToSecureURL(array, URL::fileURLWithPath(q), false, nullptr));
  EXPECT_EQ(NSArray::arrayWithContentsOfSecureFile(q, nullptr), PropertyList(array));
  EXPECT_EQ(NSMutableArray::initWithContentsOfSecureFile(q, nullptr), array);
  std::optional<Error> error;
  // The file decrypts and unarchives well here; it is the type of the root object that makes the
  // typed reader fail, and the caller must still get an error.
  EXPECT_FALSE(NSDictionary::initWithContentsOfSecureFile(q, &error));  // an array is no dictionary
  EXPECT_TRUE(error);

  ASSERT_TRUE(NSKeyedArchiver::archiveRootObjectToSecureFile(PropertyList("text"), path("obj"), nullptr));
  EXPECT_EQ(NSKeyedUnarchiver::unarchiveObjectWithSecureFile(path("obj"), nullptr), PropertyList("text"));
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, path("plain"), false));
  // Contents that decrypt but are no keyed archive raise an exception, unlike a missing file,
  // which is reported through the error argument.
  EXPECT_THROW(NSKeyedUnarchiver::unarchiveObjectWithSecureFile(path("plain"), nullptr), platform::Exception);
}

// One table pairs each failing call with its exact error, since callers tell failures apart by
// domain and code. Web URLs give 262 when read and 518 when written by the data and file
// operations, but a dictionary gives 262 for a write too.
TEST_F(SecureFileInterfaceTest, ReportsTheErrorOfEachFailure) {
  ASSERT_TRUE(NSData::writeToSecureFile(kHello, path("f"), false));
  std::filesystem::create_directories(dir_ / "folder");
  const URL web = *URL::URLWithString("https://example.com/file");
  const URL file = URL::fileURLWithPath(path("f"));
  const std::string missing = path("missing");
  const PropertyList::Dictionary dict{{"k", "v"}};
  const PropertyList::Array array{1};
  const Error zp1(ZPErrorDomain, 1), zp7(ZPErrorDomain, 7), c262(platform::NSCocoaErrorDomain, 262),
      c518(platform::NSCocoaErrorDomain, 518), enoent(platform::NSPOSIXErrorDomain, ENOENT);
  struct Case {
    const char* what;
    std::function<bool(platform::ErrorOut)> call;  // true when the call failed
    // Empty means that the call fails and leaves the error unset, as the plain array calls and the
    // URL copy do for a web URL.
    std::optional<Error> expected;
  };
  const std::vector<Case> cases = {
      {"read missing", [&](auto e) { return !NSData::dataWithContentsOfSecureFile(missing, 0, e); }, enoent},
      {"read web URL", [&](auto e) { return !NSData::dataWithContentsOfSecureURL(web, 0, e); }, c262},
      {"write web URL", [&](auto e) { return !NSData::writeToSecureURL(kHello, web, 0u, e); }, c518},
      {"write into a missing folder", [&](auto e) { return !NSData::writeToSecureFile(kHello, path("no/x"), 0u, e); }, enoent},
      {"move missing", [&](auto e) { return !NSFileManager::moveSecureFileAtPath(fm(), missing, path("y"), e); }, zp7},
      {"move folder", [&](auto e) { return !NSFileManager::moveSecureFileAtPath(fm(), path("folder"), path("y"), e); }, zp7},
      {"move onto folder", [&](auto e) { return !NSFileManager::moveSecureFileAtPath(fm(), path("f"), path("folder"), e); }, zp7},
      {"move from web URL", [&](auto e) { return !NSFileManager::moveSecureFileAtURL(fm(), web, file, e); }, c262},
      {"move to web URL", [&](auto e) { return !NSFileManager::moveSecureFileAtURL(fm(), file, web, e); }, c518},
      {"copy onto folder", [&](auto e) { return !NSFileManager::copySecureFileAtPath(fm(), path("f"), path("folder"), e); }, zp7},
      {"copy web URL", [&](auto e) { return !NSFileManager::copySecureFileAtURL(fm(), web, file, e); }, std::nullopt},
      {"create a folder", [&](auto e) {
         return !NSFileManager::createSecureFileAtPath(fm(), path("d"), std::nullopt,
                                                       {{platform::NSFileType, platform::NSFileTypeDirectory}}, e);
       }, zp7},
      {"attributes missing", [&](auto e) { return !NSFileManager::attributesOfSecureFileAtPath(fm(), missing, e); }, enoent},
      {"compare with missing", [&](auto e) { return !NSFileManager::secureContentsEqualAtPath(fm(), path("f"), missing, e); }, enoent},
      {"dictionary web URL", [&](auto e) { return !NSDictionary::dictionaryWithContentsOfSecureURL(web, e); }, c262},
      {"mutable dictionary web URL", [&](auto e) { return !NSMutableDictionary::initWithContentsOfSecureURL(web, e); }, c262},
      {"dictionary write web URL", [&](auto e) { return !NSDictionary::writeToSecureURL(dict, web, false, e); }, c262},
      {"array web URL", [&](auto e) { return !NSArray::arrayWithContentsOfSecureURL(web, e); }, std::nullopt},
      {"array write web URL", [&](auto e) { return !NSArray::writeToSecureURL(array, web, false, e); }, std::nullopt},
      {"mutable array web URL", [&](auto e) { return !NSMutableArray::arrayWithContentsOfSecureURL(web, e); }, c262},
      {"unarchive missing", [&](auto e) { return !NSKeyedUnarchiver::unarchiveObjectWithSecureFile(missing, e); }, enoent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh error for each case: a value left from the case before would hide a call that sets
    // none.
    std::optional<Error> error;
    EXPECT_TRUE(c.call(&error));
    EXPECT_EQ(error, c.expected);
  }

  // Locked keys are ZPErrorDomain 1 everywhere.
  lock();
  // Each writing call here aims at the same new name, g, so one check after the loop shows that
  // none of them created it before noticing that the keys were locked.
  const std::vector<std::function<bool(platform::ErrorOut)>> locked = {
      [&](auto e) { return !NSData::dataWithContentsOfSecureFile(path("f"), 0, e); },
      [&](auto e) { return !NSData::writeToSecureFile(kHello, path("g"), platform::NSDataWritingAtomic, e); },
      [&](auto e) { return !NSFileManager::moveSecureFileAtPath(fm(), path("f"), path("g"), e); },
      [&](auto e) { return !NSFileManager::copySecureFileAtPath(fm(), path("f"), path("g"), e); },
      [&](auto e) { return !NSFileManager::createSecureFileAtPath(fm(), path("g"), kHello, {}, e); },
      [&](auto e) { return !NSFileManager::attributesOfSecureFileAtPath(fm(), path("f"), e); },
      [&](auto e) { return !NSDictionary::writeToSecureFile(dict, path("g"), false, e); },
      [&](auto e) { return !NSMutableArray::arrayWithContentsOfSecureFile(path("f"), e); },
  };
  for (std::size_t i = 0; i < locked.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Error> error;
    EXPECT_TRUE(locked[i](&error));
    EXPECT_EQ(error, zp1);
  }
  EXPECT_FALSE(std::filesystem::exists(path("g")));
  // The listing also covers the table above: the failed moves, creations and writes left neither a
  // destination nor a temporary file in the folder.
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"f", "folder"}));
}

}  // namespace
}  // namespace zephra
