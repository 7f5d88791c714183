// The file manager and file handles on real files in a fresh device's sandbox.
#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileHandle.h"
#include "testing/device/CrashProbe.h"
#include "testing/device/DeviceFixture.h"

namespace platform {
namespace {

// Exercises the file manager, the data read and write functions and file handles on real files in
// a work folder made anew for each test. SetUp creates that folder through the file manager
// itself, and the tests build their paths under it with path(). Failure checks in a test mostly
// share one optional error, which is reset between calls so that a code left by an earlier failure
// cannot satisfy a later expectation. The choice of protection store is static state that outlives
// a test, so TearDown switches extended attributes back on before the base fixture is torn down.
class FileManagerTest : public testing_support::DeviceTest {
 protected:
  // The base fixture is set up before root_ is read and the manager is used. A failed assertion
  // here makes the test framework skip the test body, so the tests need not check that the folder
  // exists.
  void SetUp() override {
    DeviceTest::SetUp();
    dir_ = (root_ / "work").string();
    ASSERT_TRUE(fm().createDirectoryAtPath(dir_, true));
  }
  void TearDown() override {
    FileManager::setUseExtendedAttributes(true);
    DeviceTest::TearDown();
  }
  static FileManager& fm() { return FileManager::defaultManager(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileManagerTest, MoveRefusesExistingDestination) {
  ASSERT_TRUE(fm().createFileAtPath(path("a"), dataFromString("A")));
  ASSERT_TRUE(fm().createFileAtPath(path("b"), dataFromString("B")));
  std::optional<Error> err;
  // The two files hold different text, so the reads below can tell that a refused move changed
  // neither side.
  EXPECT_FALSE(fm().moveItemAtPath(path("a"), path("b"), &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->domain, NSCocoaErrorDomain);
  EXPECT_EQ(err->code, NSFileWriteFileExistsError);
  EXPECT_EQ(*fm().contentsAtPath(path("b")), dataFromString("B"));
  EXPECT_EQ(*fm().contentsAtPath(path("a")), dataFromString("A"));

  // err still holds the refusal from above, so only the return value says that this move worked.
  EXPECT_TRUE(fm().moveItemAtPath(path("a"), path("c"), &err));
  EXPECT_FALSE(fm().fileExistsAtPath(path("a")));
  EXPECT_EQ(*fm().contentsAtPath(path("c")), dataFromString("A"));

  err.reset();
  // Moving a missing source gives NSFileNoSuchFileError, not the read variant that queries and
  // reads give in the next test.
  EXPECT_FALSE(fm().moveItemAtPath(path("missing"), path("d"), &err));
  EXPECT_EQ(err->code, NSFileNoSuchFileError);
  err.reset();
  EXPECT_FALSE(fm().copyItemAtPath(path("c"), path("b"), &err));
  EXPECT_EQ(err->code, NSFileWriteFileExistsError);
  err.reset();
  // The scheme error names the side at fault: a remote source gives the read code, a remote
  // destination the write code. In the second call the source c does exist, so the destination is
  // what makes it fail.
  EXPECT_FALSE(fm().moveItemAtURL(*URL::URLWithString("https://h/x"), URL::fileURLWithPath(path("e")), &err));
  EXPECT_EQ(err->code, NSFileReadUnsupportedSchemeError);
  err.reset();
  EXPECT_FALSE(fm().moveItemAtURL(URL::fileURLWithPath(path("c")), *URL::URLWithString("https://h/x"), &err));
  EXPECT_EQ(err->code, NSFileWriteUnsupportedSchemeError);
}

// The code for a missing item depends on the operation. Asking for attributes, listing a folder
// and reading contents give NSFileReadNoSuchFileError, while removal gives NSFileNoSuchFileError.
TEST_F(FileManagerTest, ErrorsForMissingItems) {
  std::optional<Error> err;
  EXPECT_FALSE(fm().attributesOfItemAtPath(path("none"), &err));
  EXPECT_EQ(err->code, NSFileReadNoSuchFileError);
  err.reset();
  EXPECT_FALSE(fm().removeItemAtPath(path("none"), &err));
  EXPECT_EQ(err->code, NSFileNoSuchFileError);
  err.reset();
  EXPECT_FALSE(fm().contentsOfDirectoryAtPath(path("none"), &err));
  EXPECT_EQ(err->code, NSFileReadNoSuchFileError);
  err.reset();
  EXPECT_FALSE(dataWithContentsOfFile(path("none"), &err));
  EXPECT_EQ(err->code, NSFileReadNoSuchFileError);
  err.reset();
  // The second argument decides what an existing folder means: with false it is an error, with
  // true the call succeeds, so callers can use it to make sure a folder is there.
  EXPECT_FALSE(fm().createDirectoryAtPath(dir_, false, {}, &err));
  EXPECT_EQ(err->code, NSFileWriteFileExistsError);
  EXPECT_TRUE(fm().createDirectoryAtPath(dir_, true));
}

// Runs one set of expectations against both protection stores; the bool parameter is what is
// passed to setUseExtendedAttributes.
class ProtectionStore : public FileManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtectionStore, ProtectionAndBackupFlagsFollowTheFile) {
  // Chosen before the first file is created, so the flags in this run are written and read through
  // one store.
  FileManager::setUseExtendedAttributes(GetParam());
  const std::string f = path("protected");
  ASSERT_TRUE(fm().createFileAtPath(f, dataFromString("x"), {{NSFileProtectionKey, NSFileProtectionComplete}}));
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(f), NSFileProtectionComplete);
  EXPECT_EQ(*(*fm().attributesOfItemAtPath(f))[NSFileProtectionKey].asString(), NSFileProtectionComplete);

  // Complete has to stay last in this list: the move and copy checks further down expect the file
  // to carry that class still.
  for (const char* cls : {NSFileProtectionNone, NSFileProtectionCompleteUnlessOpen,
                          NSFileProtectionCompleteUntilFirstUserAuthentication, NSFileProtectionComplete}) {
    ASSERT_TRUE(fm().setAttributesOfItemAtPath({{NSFileProtectionKey, cls}}, f));
    EXPECT_EQ(fm().fileProtectionOfItemAtPath(f), cls);
  }
  std::optional<Error> err;
  // An unknown class name is refused, and the refusal must leave the class set by the loop in
  // place.
  EXPECT_FALSE(fm().setAttributesOfItemAtPath({{NSFileProtectionKey, "NSFileProtectionBogus"}}, f, &err));
  EXPECT_EQ(err->code, NSFileWriteUnknownError);

  const std::string folder = path("AppData");
  ASSERT_TRUE(fm().createDirectoryAtPath(folder, true));
  auto url = URL::fileURLWithPath(folder);
  // A folder that was not marked still yields a value for this key, and the value is false.
  EXPECT_FALSE(url.resourceValueForKey(NSURLIsExcludedFromBackupKey)->boolValue());
  ASSERT_TRUE(url.setResourceValueForKey(true, NSURLIsExcludedFromBackupKey));
  EXPECT_TRUE(url.resourceValueForKey(NSURLIsExcludedFromBackupKey)->boolValue());

  // Moves carry both, copies too; removal forgets them.
  ASSERT_TRUE(fm().moveItemAtPath(f, path("moved")));
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(path("moved")), NSFileProtectionComplete);
  ASSERT_TRUE(fm().copyItemAtPath(path("moved"), path("copied")));
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(path("copied")), NSFileProtectionComplete);
  ASSERT_TRUE(fm().moveItemAtPath(folder, path("AppData2")));
  EXPECT_TRUE(*fm().isExcludedFromBackup(path("AppData2")));
  // The same path is used again on purpose. A store that kept its entry after the removal would
  // hand Complete to the new file, which was created without a class and must report None.
  ASSERT_TRUE(fm().removeItemAtPath(path("moved")));
  ASSERT_TRUE(fm().createFileAtPath(path("moved"), Data{}));
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(path("moved")), NSFileProtectionNone);

  err.reset();
  // Marking a path with nothing at it fails with the same code as removing a missing item.
  EXPECT_FALSE(URL::fileURLWithPath(path("gone"), false).setResourceValueForKey(true, NSURLIsExcludedFromBackupKey, &err));
  EXPECT_EQ(err->code, NSFileNoSuchFileError);
}

// The lambda turns the parameter into the suffix of the test name, so a failure shows which store
// it belongs to.
INSTANTIATE_TEST_SUITE_P(Stores, ProtectionStore, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ExtendedAttributes" : "Registry"; });

TEST_F(FileManagerTest, RegistryPersistsForTheDevice) {
  FileManager::setUseExtendedAttributes(false);
  const std::string f = path("kept");
  ASSERT_TRUE(fm().createFileAtPath(f, Data{1}, {{NSFileProtectionKey, NSFileProtectionCompleteUnlessOpen}}));
  // A new device object over the same root, as after a restart of the process.
  device::Device::reset(root_, kMainBundleId);
  // The class must come back after the reset, so the store cannot keep it solely in the device
  // object that was replaced.
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(f), NSFileProtectionCompleteUnlessOpen);
}

TEST_F(FileManagerTest, AttributesListingsAndEnumeration) {
  ASSERT_TRUE(fm().createFileAtPath(path("b.txt"), dataFromString("12345")));
  // Passing true creates the missing parent sub together with deeper.
  ASSERT_TRUE(fm().createDirectoryAtPath(path("sub/deeper"), true));
  ASSERT_TRUE(fm().createFileAtPath(path("sub/a"), Data{}));
  ASSERT_TRUE(fm().createFileAtPath(path("sub/deeper/z"), Data{}));

  auto attrs = fm().attributesOfItemAtPath(path("b.txt"));
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*(*attrs)[NSFileType].asString(), NSFileTypeRegular);
  EXPECT_EQ((*attrs)[NSFileSize].integerValue(), 5);
  EXPECT_TRUE((*attrs)[NSFileCreationDate].isDate());
  EXPECT_TRUE((*attrs)[NSFileModificationDate].isDate());
  EXPECT_EQ(*(*fm().attributesOfItemAtPath(path("sub")))[NSFileType].asString(), NSFileTypeDirectory);

  // The plain listing names direct children only, while subpaths go down the tree with paths
  // relative to the start, a folder before its contents. Both are compared as ordered vectors, so
  // the order is part of what is checked.
  EXPECT_EQ(*fm().contentsOfDirectoryAtPath(dir_), (std::vector<std::string>{"b.txt", "sub"}));
  std::vector<std::string> all{"b.txt", "sub", "sub/a", "sub/deeper", "sub/deeper/z"};
  EXPECT_EQ(*fm().subpathsOfDirectoryAtPath(dir_), all);
  auto e = fm().enumeratorAtPath(dir_);
  std::vector<std::string> seen;
  while (auto next = e->nextObject()) {
    seen.push_back(*next);
    // Skipping applies to the item just returned, so it has to be called before the next
    // nextObject. Here it drops sub/deeper/z, and four of the five subpaths are seen.
    if (*next == "sub/deeper") e->skipDescendants();
    if (*next == "b.txt") {
      // The attributes belong to the item returned last; 5 is the length of "12345".
      EXPECT_EQ(e->fileAttributes()[NSFileSize].integerValue(), 5);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt", "sub", "sub/a", "sub/deeper"}));
  // A plain file has nothing to enumerate and gives a null enumerator, not an empty one.
  EXPECT_EQ(fm().enumeratorAtPath(path("b.txt")), nullptr);

  EXPECT_TRUE(fm().isReadableFileAtPath(path("b.txt")));
  EXPECT_TRUE(fm().isWritableFileAtPath(path("b.txt")));
  // A missing file does not count as writable, even though its folder would allow creating it.
  EXPECT_FALSE(fm().isWritableFileAtPath(path("nothing")));
  // Removing a folder takes its contents with it; sub still holds files at this point.
  ASSERT_TRUE(fm().removeItemAtPath(path("sub")));
  EXPECT_FALSE(fm().fileExistsAtPath(path("sub")));
}

TEST_F(FileManagerTest, SearchPathsAreTheMainAppsFolders) {
  auto& d = device::Device::current();
  // at(0) throws on an empty list, so a search that finds no folder fails the test and does not
  // read past the end.
  EXPECT_EQ(fm().URLsForDirectory(NSApplicationSupportDirectory, NSUserDomainMask).at(0).path(),
            d.applicationSupportDirectory(kMainBundleId).string());
  EXPECT_EQ(fm().URLsForDirectory(NSCachesDirectory, NSUserDomainMask).at(0).path(),
            d.cachesDirectory(kMainBundleId).string());
  EXPECT_EQ(fm().URLsForDirectory(NSDocumentDirectory, NSUserDomainMask).at(0).path(),
            d.documentsDirectory(kMainBundleId).string());
  // Unlike the other folders here, the temporary one ends in a slash, so a file name can be
  // appended directly.
  EXPECT_EQ(NSTemporaryDirectory(), d.temporaryDirectory(kMainBundleId).string() + "/");
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true).at(0),
            d.cachesDirectory(kMainBundleId).string());
}

TEST_F(FileManagerTest, DataWritingOptions) {
  const std::string f = path("data");
  // Options are bits joined with "|". The protection class must end up on the finished file even
  // when the write is atomic.
  ASSERT_TRUE(dataWriteToFile(dataFromString("one"), f, NSDataWritingAtomic | NSDataWritingFileProtectionComplete));
  EXPECT_EQ(fm().fileProtectionOfItemAtPath(f), NSFileProtectionComplete);
  std::optional<Error> err;
  EXPECT_FALSE(dataWriteToFile(dataFromString("two"), f, NSDataWritingWithoutOverwriting, &err));
  EXPECT_EQ(err->code, NSFileWriteFileExistsError);
  EXPECT_EQ(*dataWithContentsOfFile(f), dataFromString("one"));
  err.reset();
  EXPECT_FALSE(dataWriteToURL(Data{}, *URL::URLWithString("https://h/"), 0, &err));
  EXPECT_EQ(err->code, NSFileWriteUnsupportedSchemeError);
  // No temporary files are left behind.
  EXPECT_EQ(*fm().contentsOfDirectoryAtPath(dir_), std::vector<std::string>{"data"});
}

// A write succeeds only once its bytes, and the name of a new file, are on stable storage: a
// failed flush is reported, and an atomic write then leaves the old contents in place.
TEST_F(FileManagerTest, WritesSucceedOnlyOnceFlushed) {
  const std::string f = path("data");
  ASSERT_TRUE(dataWriteToFile(dataFromString("one"), f, NSDataWritingAtomic));
  {
    // The block ends this object's lifetime before the contents are checked and before the second
    // failing point is made.
    testing_support::FailingPoint failing("dataWriteToFile.sync");
    std::optional<Error> err;
    EXPECT_FALSE(dataWriteToFile(dataFromString("two"), f, NSDataWritingAtomic, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, NSFileWriteUnknownError);
  }
  EXPECT_EQ(*dataWithContentsOfFile(f), dataFromString("one"));
  EXPECT_EQ(*fm().contentsOfDirectoryAtPath(dir_), std::vector<std::string>{"data"});

  // Here the folder step fails, not the file's own flush. The call returns false although the new
  // file exists with its full contents, so a false result does not prove that nothing was written.
  testing_support::FailingPoint failing("dataWriteToFile.syncFolder");
  EXPECT_FALSE(dataWriteToFile(dataFromString("new"), path("new"), 0));
  EXPECT_EQ(*dataWithContentsOfFile(path("new")), dataFromString("new")) << "the bytes themselves are kept";
}

TEST_F(FileManagerTest, FileHandleReadsWritesSeeksAndTruncates) {
  const std::string f = path("log");
  ASSERT_TRUE(fm().createFileAtPath(f, dataFromString("hello")));
  // Opening for writing does not create a missing file.
  EXPECT_EQ(FileHandle::fileHandleForWritingAtPath(path("absent")), nullptr);

  auto w = FileHandle::fileHandleForWritingAtPath(f);
  ASSERT_TRUE(w);
  // "hello" ends at offset 5, and the six bytes of " world" take the offset to 11.
  EXPECT_EQ(w->seekToEndOfFile(), 5u);
  w->writeData(dataFromString(" world"));
  EXPECT_EQ(w->offsetInFile(), 11u);
  w->synchronizeFile();
  w->closeFile();
  EXPECT_THROW(w->writeData(dataFromString("x")), Exception);
  try {
    // Asking a closed handle for its offset must throw; FAIL is reached only if it answers.
    w->offsetInFile();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), NSFileHandleOperationException);
  }

  auto u = FileHandle::fileHandleForUpdatingAtPath(f);
  ASSERT_TRUE(u);
  // Reads share one offset that starts at 0: five bytes, then the rest, then empty data at the end
  // of the file, which is not an error.
  EXPECT_EQ(u->readDataOfLength(5), dataFromString("hello"));
  EXPECT_EQ(u->readDataToEndOfFile(), dataFromString(" world"));
  EXPECT_EQ(u->readDataOfLength(10), Data{});
  // Writing at offset 1 replaces one byte and gives "hEllo world". Truncating at 3 leaves "hEl"
  // and also moves the offset, which was 2 after the write, to 3.
  u->seekToFileOffset(1);
  u->writeData(dataFromString("E"));
  u->truncateFileAtOffset(3);
  EXPECT_EQ(u->offsetInFile(), 3u);
  u->closeFile();
  EXPECT_EQ(*dataWithContentsOfFile(f), dataFromString("hEl"));

  auto r = FileHandle::fileHandleForReadingAtPath(f);
  EXPECT_THROW(r->writeData(dataFromString("no")), Exception);

  std::optional<Error> err;
  // A missing file opened by URL gives NSFileNoSuchFileError, while dataWithContentsOfFile gives
  // the read variant.
  EXPECT_FALSE(FileHandle::fileHandleForReadingFromURL(URL::fileURLWithPath(path("absent"), false), &err));
  EXPECT_EQ(err->code, NSFileNoSuchFileError);
  err.reset();
  EXPECT_FALSE(FileHandle::fileHandleForWritingToURL(*URL::URLWithString("https://h/"), &err));
  EXPECT_EQ(err->code, NSFileWriteUnsupportedSchemeError);
}

// A subclass can put its own layer under every operation.
class CountingHandle : public FileHandle {
 public:
  int writes = 0;
  // Empty data counts as written without reaching the base class, which lets a handle with no
  // descriptor accept it. Other data goes on to the real write.
  bool writeDataError(const Data& data, ErrorOut error) override {
    ++writes;
    return data.empty() || FileHandle::writeDataError(data, error);
  }
};

// A count of 1 shows that writeData goes through the virtual writeDataError. The handle was built
// without opening a file, hence the descriptor of -1.
TEST_F(FileManagerTest, FileHandleOperationsCanBeReplaced) {
  CountingHandle h;
  h.writeData(Data{});
  EXPECT_EQ(h.writes, 1);
  EXPECT_EQ(h.fileDescriptor(), -1);
}

}  // namespace
}  // namespace platform
