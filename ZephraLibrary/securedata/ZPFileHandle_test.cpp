// The secure file handle: factories, reads and writes, seeks, truncation, exceptions, errors.
#include "securedata/ZPFileHandle.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "ZPLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SystemLog.h"
#include "securedata/NSData+ZPSecureFile.h"
#include "securedata/ZPSecureFile.h"
#include "testing/ZPSecureFileTestSupport.h"

namespace zephra {
namespace {

using platform::Data;
using platform::Error;

// Exercises the handle against a ten-byte secure file that SetUp writes before each test, holding
// the digits 0 to 9 so that offsets and contents are easy to match. The tests follow a handle's
// life: opening through the factories, reading and writing in pieces, misuse, and what is left
// after closing. Expected errors are compared by domain and code, and expectRaises covers the
// calls that throw.
class ZPFileHandleTest : public testsupport::SecureFileTest {
 protected:
  void SetUp() override {
    testsupport::SecureFileTest::SetUp();
    file_ = path("ten");
    ASSERT_TRUE(NSData::writeToSecureFile(Data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, file_, false));
  }
  std::string file_;
};

// Fails the test if f returns normally; ADD_FAILURE only records the failure, so the caller's
// later checks still run. Other exception types are not caught here.
void expectRaises(const std::function<void()>& f, const char* reason) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << reason;
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NSFileHandleOperationException");
    EXPECT_EQ(e.reason(), reason);
  }
}

TEST_F(ZPFileHandleTest, FactoriesOpenExistingFilesOnlyAndReportErrors) {
  EXPECT_EQ(ZPFileHandle::fileHandleForReadingAtPath(path("missing")), nullptr);
  std::optional<Error> error;
  EXPECT_EQ(ZPFileHandle::fileHandleForReadingAtPath(path("missing"), &error), nullptr);
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, ENOENT));
  // openAtPathWithFlags masks out O_CREAT, so even an explicit request to create leaves no file
  // behind.
  EXPECT_EQ(ZPFileHandle::openAtPathWithFlags(path("missing"), O_RDWR | O_CREAT, &error), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path("missing")));

  const platform::URL web = *platform::URL::URLWithString("https://example.com/x");
  EXPECT_EQ(ZPFileHandle::fileHandleForWritingToURL(web, &error), nullptr);
  EXPECT_EQ(error, Error(ZPErrorDomain, 7));

  struct Case {
    std::shared_ptr<ZPFileHandle> handle;
    int32_t type;
  };
  // The bare 1, 2 and 3 pin the numeric values that type() exposes, next to the named constants.
  const Case cases[] = {
      {ZPFileHandle::fileHandleForReadingAtPath(file_), ZPFileHandle::ZPFileHandleTypeReading},
      {ZPFileHandle::fileHandleForReadingFromURL(platform::URL::fileURLWithPath(file_), nullptr), 1},
      {ZPFileHandle::fileHandleForUpdatingAtPath(file_, nullptr), ZPFileHandle::ZPFileHandleTypeUpdating},
      {ZPFileHandle::fileHandleForUpdatingURL(platform::URL::fileURLWithPath(file_), nullptr), 2},
      {ZPFileHandle::fileHandleForWritingAtPath(file_), ZPFileHandle::ZPFileHandleTypeWriting},
      {ZPFileHandle::fileHandleForWritingToURL(platform::URL::fileURLWithPath(file_), nullptr), 3},
      {ZPFileHandle::openAtPathWithFlags(file_, O_RDONLY, nullptr), ZPFileHandle::ZPFileHandleTypeNone},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.handle, nullptr);
    EXPECT_EQ(c.handle->type(), c.type);
    EXPECT_GE(c.handle->fd(), 0);
  }

  // Comes after the table because the table needs the file to open, which is refused once locked.
  lock();
  EXPECT_EQ(ZPFileHandle::fileHandleForUpdatingAtPath(file_, &error), nullptr);
  EXPECT_EQ(error, Error(ZPErrorDomain, 1));
}

TEST_F(ZPFileHandleTest, ReadsInPiecesAndWritesAtTheOffset) {
  auto h = ZPFileHandle::fileHandleForUpdatingAtPath(file_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->readDataOfLength(6), (Data{'0', '1', '2', '3', '4', '5'}));
  EXPECT_EQ(h->bytesRemaining(), 4u);
  // Asks for 10 with 4 left: the length is cut to 4 rather than failing. The next read, at the
  // end, gives empty data.
  EXPECT_EQ(h->readDataOfLength(10), (Data{'6', '7', '8', '9'}));
  EXPECT_EQ(h->readDataOfLength(10), Data{});
  EXPECT_EQ(h->offsetInFile(), 10u);

  // Seeking past the end is allowed; the one byte written at 100 makes the size 101, and bytes 10
  // to 99 read back as zeros.
  h->seekToFileOffset(100);
  h->writeData(Data{'x'});
  EXPECT_EQ(h->offsetInFile(), 101u);
  h->seekToFileOffset(0);
  Data expected{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  expected.resize(100, 0);
  expected.push_back('x');
  EXPECT_EQ(h->readDataToEndOfFile(), expected);
  EXPECT_EQ(h->seekToEndOfFile(), 101u);

  // Truncation leaves the offset at 50 with a size of 0, so bytesRemaining must give 0 instead of
  // wrapping around.
  h->seekToFileOffset(50);
  h->truncateFileAtOffset(0);
  EXPECT_EQ(h->offsetInFile(), 50u);
  EXPECT_EQ(h->bytesRemaining(), 0u);
  h->synchronizeFile();
  EXPECT_TRUE(h->synchronizeAndReturnError(nullptr));
  h->closeFile();
  EXPECT_EQ(NSData::dataWithContentsOfSecureFile(file_), Data{});
}

TEST_F(ZPFileHandleTest, RaisesOnMisuseAndRefusedSeeks) {
  auto reader = ZPFileHandle::fileHandleForReadingAtPath(file_);
  auto writer = ZPFileHandle::fileHandleForWritingAtPath(file_);
  ASSERT_TRUE(reader && writer);
  expectRaises([&] { reader->writeData(Data{1}); }, "Bad File Descriptor");
  expectRaises([&] { writer->availableData(); }, "Bad File Descriptor");
  expectRaises([&] { writer->readDataOfLength(1); }, "Bad File Descriptor");
  // This offset is below INT64_MAX, so it passes the handle's own range check and the refusal
  // comes from the layer.
  expectRaises([&] { reader->seekToFileOffset(4310818817ull); }, "Invalid argument");
  expectRaises([&] { writer->truncateFileAtOffset(4310818817ull); }, "Invalid argument");
  expectRaises([&] { reader->truncateFileAtOffset(1); }, "Invalid argument");  // the layer: EBADF

  // A handle opened with flags directly is checked only by the layer.
  auto direct = ZPFileHandle::openAtPathWithFlags(file_, O_RDONLY, nullptr);
  std::optional<Error> error;
  // Type none skips the raise that a reading handle would give, so the failure comes back as an
  // error.
  EXPECT_FALSE(direct->writeDataError(Data{1}, &error));
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, EBADF));
}

TEST_F(ZPFileHandleTest, AfterCloseEveryOperationFailsInTheLayer) {
  auto h = ZPFileHandle::fileHandleForUpdatingAtPath(file_);
  ASSERT_NE(h, nullptr);
  // Kept because closeFile resets fd(); the later seek on this number shows that the layer
  // released the descriptor too.
  const int fd = h->fd();
  h->closeFile();
  EXPECT_EQ(h->fd(), -1);
  EXPECT_EQ(h->type(), 0);
  EXPECT_EQ(secureLseek(fd, 0, SEEK_CUR), -1);
  std::optional<Error> error;
  // The type is none by now, so nothing raises; bytesRemaining gives 0, and the zero-length read
  // still fails with EBADF.
  EXPECT_FALSE(h->readDataOfLengthError(1, &error));
  EXPECT_EQ(error, Error(platform::NSPOSIXErrorDomain, EBADF));
  EXPECT_FALSE(h->writeDataError(Data{1}, &error));
  EXPECT_EQ(h->offsetInFile(), ~uint64_t{0});
  expectRaises([&] { h->seekToFileOffset(0); }, "Invalid argument");
  expectRaises([&] { h->seekToEndOfFile(); }, "Invalid argument");
  expectRaises([&] { h->truncateFileAtOffset(0); }, "Invalid argument");

  // A write failure without an error argument is logged at Error rather than lost.
  const uint32_t level = ZPLog::logLevel();
  // The level outlives this test, so the previous one is saved first and put back after the
  // capture.
  ZPLog::setLogLevel(ZPLOG_ERROR);
  platform::SystemLog::startCapture();
  h->writeData(Data{1, 2, 3});
  EXPECT_TRUE(platform::SystemLog::captured("Failed to write 3 bytes to a secure file"));
  platform::SystemLog::stopCapture();
  ZPLog::setLogLevel(level);

  // A handle that goes away unclosed closes its descriptor.
  auto open = ZPFileHandle::fileHandleForReadingAtPath(file_);
  const int other = open->fd();
  // Drops the only reference, which runs the destructor; the number was copied first so that it
  // can be probed afterwards.
  open.reset();
  EXPECT_EQ(secureLseek(other, 0, SEEK_CUR), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace zephra
