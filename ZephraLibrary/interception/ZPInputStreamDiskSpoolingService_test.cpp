// The body spooler over real secure spool files and the device's key master: one pass, replays
// from disk at any point, bodies that cannot be spooled, failures that must fail the upload,
// private run-loop modes, and an upload replayed after a Basic challenge on a loopback server.
#include "interception/ZPInputStreamDiskSpoolingService.h"

#include <fcntl.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ZPKeymaster.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "platform/urlloading/ConnectionTestSupport.h"
#include "securedata/ZPSecureFile.h"
#include "securedata/ZPSecureFileCryptoProvider.h"
#include "testing/ZPSecureFileTestSupport.h"
#include "testing/device/DeviceFixture.h"
#include "testing/net/OriginServer.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;
using platform::Data;
using platform::InputStream;
using platform::RunLoop;
using platform::SystemLog;
using testing_support::OriginServer;

constexpr std::size_t kChunk = ZPInputStreamDiskSpoolingService::kBufferSize;

// A host body stream that gives its bytes and then fails instead of ending.
class FailingInputStream final : public InputStream {
 public:
  explicit FailingInputStream(Data data) : InputStream(std::make_shared<std::recursive_mutex>()), data_(std::move(data)) {}

 protected:
  bool openLocked(std::optional<platform::Error>*) override { return true; }
  long readLocked(std::unique_lock<std::recursive_mutex>&, std::uint8_t* buffer, std::size_t length) override {
    if (offset_ >= data_.size()) {
      failLocked(platform::Error(platform::NSPOSIXErrorDomain, EIO));
      return -1;
    }
    std::size_t n = std::min(length, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return static_cast<long>(n);
  }
  bool hasBytesLocked() const override { return true; }
  bool atEndLocked() const override { return false; }

 private:
  Data data_;
  std::size_t offset_ = 0;
};

struct BodyRead {
  Data bytes;
  bool ended = false;   // a clean end (read gave 0)
  bool failed = false;  // read gave -1
  std::size_t largestRead = 0;
};

// Reads a body on the calling thread while the spooler's thread pumps it; stops after `limit`
// bytes, at the end, on an error, or when nothing arrives for a few seconds.
BodyRead readBody(const std::shared_ptr<InputStream>& body, std::size_t limit = SIZE_MAX) {
  BodyRead out;
  if (body->streamStatus() == platform::StreamStatusNotOpen) body->open();
  std::vector<std::uint8_t> buffer(2 * kChunk);
  while (out.bytes.size() < limit) {
    if (!body->waitForBytesAvailable(5)) {
      ADD_FAILURE() << "the body stalled after " << out.bytes.size() << " bytes";
      break;
    }
    long n = body->read(buffer.data(), std::min(buffer.size(), limit - out.bytes.size()));
    if (n == 0) {
      out.ended = true;
      break;
    }
    if (n < 0) {
      out.failed = true;
      break;
    }
    out.largestRead = std::max(out.largestRead, static_cast<std::size_t>(n));
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// The plaintext of a secure spool file, read through a descriptor of its own.
Data secureFileContents(const std::string& path) {
  Data out;
  int fd = secureOpen(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << "the spool file does not open as a secure file";
  if (fd < 0) return out;
  std::vector<std::uint8_t> buffer(kChunk);
  for (off_t offset = 0;;) {
    ssize_t n = securePread(fd, buffer.data(), buffer.size(), offset);
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    offset += n;
  }
  secureClose(fd);
  return out;
}

std::size_t linesContaining(std::string_view text) {
  auto lines = SystemLog::capturedLines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The spooler lives on a thread of its own, as on the loading thread; the test thread is the
// consumer that the transport would be.
class ZPInputStreamDiskSpoolingServiceTest : public testing_support::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    zpSecureFileSetKeySource(nullptr);  // the key master's own keys
    unlock();
    SystemLog::clearCapture();
    thread_ = std::make_unique<platform::RunLoopThread>("spooler");
    onLoop([this] { spooler_ = std::make_shared<ZPInputStreamDiskSpoolingService>(); });
  }
  void TearDown() override {
    onLoop([this] { spooler_.reset(); });
    thread_.reset();
    DeviceTest::TearDown();
  }

  void unlock() { ZPKeymaster::sharedInstance()->unlockWithAKSK(Data(32, 0x5a), Data(32, 0xa5)); }
  void lock() { ZPKeymaster::sharedInstance()->lock(); }

  template <class F>
  auto onLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    thread_->runLoop()->perform([&task] { task(); }, RunLoop::kDefaultMode);
    return result.get();
  }
  // Waits until `condition`, checked on the spooler's thread, holds.
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (onLoop(condition)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::shared_ptr<InputStream> spool(std::shared_ptr<InputStream> host) {
    return onLoop([&] { return spooler_->createSpooledStreamFromStream(host); });
  }
  std::shared_ptr<InputStream> rewind() {
    return onLoop([&] { return spooler_->rewindSpooledStream(); });
  }
  std::optional<std::string> spoolPath() {
    return onLoop([&] { return spooler_->spooledFilePath(); });
  }

  std::unique_ptr<platform::RunLoopThread> thread_;
  std::shared_ptr<ZPInputStreamDiskSpoolingService> spooler_;
};

TEST_F(ZPInputStreamDiskSpoolingServiceTest, OnePassDeliversTheWholeBodyAndSpoolsItEncrypted) {
  const Data body = OriginServer::bigBody(3 * kChunk + kChunk / 2);
  auto host = InputStream::inputStreamWithData(body);
  auto sent = spool(host);
  ASSERT_TRUE(sent);
  ASSERT_NE(sent, host);
  auto read = readBody(sent);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.bytes, body);
  EXPECT_LE(read.largestRead, kChunk);
  ASSERT_TRUE(eventually([&] { return spooler_->spooledFileSize() == static_cast<int64_t>(body.size()); }));

  auto path = spoolPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(ZPURLProtocolHelper::spoolFolderPath()));
  EXPECT_EQ(fs::path(*path).filename().string().rfind("streamdata-", 0), 0u);
  EXPECT_EQ(secureFileContents(*path), body);
  auto raw = testsupport::readRaw(*path);
  ASSERT_GE(raw.size(), 38u);
  EXPECT_EQ(std::string(raw.begin() + 32, raw.begin() + 38), "FPENC1") << "the spool file is a page file";
  EXPECT_EQ(std::search(raw.begin(), raw.end(), body.begin(), body.begin() + 64), raw.end())
      << "no plaintext reaches the disk";
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, RewindReplaysFromDiskThenGoesOnWithTheHostStream) {
  const Data body = OriginServer::bigBody(3 * kChunk + kChunk / 2);
  auto first = spool(InputStream::inputStreamWithData(body));
  // One chunk read; the second fills the pair's buffer and is spooled, and pumping pauses.
  auto head = readBody(first, kChunk);
  ASSERT_EQ(head.bytes.size(), kChunk);
  ASSERT_TRUE(eventually([&] { return spooler_->spooledFileSize() == static_cast<int64_t>(2 * kChunk); }));

  auto replay = rewind();
  ASSERT_TRUE(replay);
  auto read = readBody(replay);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.bytes, body);
  ASSERT_TRUE(eventually([&] { return spooler_->spooledFileSize() == static_cast<int64_t>(body.size()); }));
  EXPECT_EQ(secureFileContents(*spoolPath()), body);
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, RewindAfterTheWholeBodyReplaysItAllFromDisk) {
  for (std::size_t size : {std::size_t(0), 2 * kChunk + 5}) {
    SCOPED_TRACE(size);
    onLoop([this] { spooler_ = std::make_shared<ZPInputStreamDiskSpoolingService>(); });
    const Data body = OriginServer::bigBody(size);
    auto first = readBody(spool(InputStream::inputStreamWithData(body)));
    ASSERT_TRUE(first.ended);
    EXPECT_EQ(first.bytes, body);
    for (int pass = 0; pass < 2; ++pass) {
      auto replay = rewind();
      ASSERT_TRUE(replay);
      auto read = readBody(replay);
      EXPECT_TRUE(read.ended);
      EXPECT_EQ(read.bytes, body);
    }
  }
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, WithoutASpoolFileTheBodyGoesOnceAndCannotBeReplayed) {
  const Data body = OriginServer::bigBody(2 * kChunk + 100);

  // The secure-file layer refuses the open while the key master is locked.
  lock();
  auto read = readBody(spool(InputStream::inputStreamWithData(body)));
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.bytes, body);
  EXPECT_FALSE(rewind());
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to open temporary file to cache the input stream."), 1u);
  auto leftover = spoolPath();
  ASSERT_TRUE(leftover);
  onLoop([this] { spooler_.reset(); });
  EXPECT_FALSE(fs::exists(*leftover)) << "the empty file goes with the service";

  // No spool folder can be made: the host's stream is sent as it is.
  unlock();
  onLoop([this] { spooler_ = std::make_shared<ZPInputStreamDiskSpoolingService>(); });
  ZPURLProtocolHelper::cleanup();
  fs::create_directories(fs::path(ZPURLProtocolHelper::spoolFolderPath()).parent_path());
  { std::ofstream(ZPURLProtocolHelper::spoolFolderPath()) << "in the way"; }
  auto host = InputStream::inputStreamWithData(body);
  EXPECT_EQ(spool(host), host);
  EXPECT_FALSE(rewind());
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to create temporary file to cache the input stream."), 1u);
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, FailedDiskWriteDropsTheSpoolButNotTheBody) {
  const Data body = OriginServer::bigBody(2 * kChunk + 100);
  auto host = InputStream::inputStreamWithData(body);
  // Locked after the open: every write to the spool file fails.
  std::optional<std::string> path;
  auto sent = onLoop([&] {
    auto s = spooler_->createSpooledStreamFromStream(host);
    path = spooler_->spooledFilePath();
    lock();
    return s;
  });
  ASSERT_TRUE(path);
  auto read = readBody(sent);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.bytes, body);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(spoolPath());
  EXPECT_FALSE(rewind());
  EXPECT_EQ(linesContaining("Failed to write data from input stream to disk. Will not cache stream data."), 1u);
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, AbortKeepsTheFileUntilReleaseAndRewindsNoMore) {
  auto sent = spool(InputStream::inputStreamWithData(OriginServer::bigBody(3 * kChunk)));
  ASSERT_EQ(readBody(sent, kChunk).bytes.size(), kChunk);
  sent->close();  // the reader goes away mid-body
  ASSERT_TRUE(eventually([&] { return spooler_->spooledFileDesc() == -1; }));
  EXPECT_EQ(linesContaining("[Zephra:Error] Upload stream closed with status: "), 1u);
  EXPECT_FALSE(rewind());
  auto path = spoolPath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
  onLoop([this] { spooler_.reset(); });
  EXPECT_FALSE(fs::exists(*path));
}

// An event a writing end never expects ends the transfer as "Unknown", with no Debug line.
TEST_F(ZPInputStreamDiskSpoolingServiceTest, AnUnexpectedEventAbortsAsUnknownWithoutADebugLine) {
  ZPInputStreamDiskSpoolingService spooler;
  spooler.handleSpooledOutputStreamEvent(platform::StreamEventHasBytesAvailable);
  EXPECT_EQ(linesContaining("Stream event received"), 0u);
  EXPECT_EQ(linesContaining("[Zephra:Error] Upload stream closed with status: Unknown"), 1u);
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, EventsOfAReplacedOutputEndChangeNothing) {
  const Data body = OriginServer::bigBody(2 * kChunk + 7);
  ASSERT_EQ(readBody(spool(InputStream::inputStreamWithData(body))).bytes, body);
  auto replay = onLoop([this] {
    std::shared_ptr<platform::Stream> old = spooler_->spooledOutputStream();
    auto fresh = spooler_->rewindSpooledStream();
    for (auto event : {platform::StreamEventEndEncountered, platform::StreamEventErrorOccurred,
                       platform::StreamEventOpenCompleted}) {
      spooler_->streamHandleEvent(old, event);
    }
    return fresh;
  });
  ASSERT_TRUE(replay);
  auto read = readBody(replay);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.bytes, body);
  EXPECT_EQ(linesContaining("Upload stream closed with status"), 0u);
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, HostStreamErrorFailsTheUploadInsteadOfEndingIt) {
  const Data part = OriginServer::bigBody(kChunk + 1000);
  auto read = readBody(spool(std::make_shared<FailingInputStream>(part)));
  EXPECT_TRUE(read.failed) << "a cut body must not end cleanly";
  EXPECT_FALSE(read.ended);
  EXPECT_EQ(linesContaining("[Zephra:Error] Failed to read data from input stream"), 1u);
  EXPECT_EQ(linesContaining("[Zephra:Error] Upload stream closed with status: "), 1u);
  EXPECT_FALSE(rewind()) << "a body the host could not give is not replayed";
}

TEST_F(ZPInputStreamDiskSpoolingServiceTest, ReplayThatCannotReadTheSpoolFailsTheUpload) {
  const Data body = OriginServer::bigBody(2 * kChunk + 9);
  ASSERT_EQ(readBody(spool(InputStream::inputStreamWithData(body))).bytes, body);
  lock();  // the spool file can no longer be read back
  auto replay = rewind();
  ASSERT_TRUE(replay);
  auto read = readBody(replay);
  EXPECT_TRUE(read.failed);
  EXPECT_FALSE(read.ended);
  EXPECT_EQ(linesContaining("[Zephra:Warning] No more data left to be read from disk"), 1u);
  EXPECT_EQ(linesContaining("[Zephra:Error] Upload stream closed with status: Network write error"), 1u);
}

// A protocol that loads synchronously holds its thread in a private mode: the body must be
// served there, whether the pair was made in that mode or before the protocol entered it.
TEST_F(ZPInputStreamDiskSpoolingServiceTest, BodyIsServedWhileTheThreadRunsOnlyAPrivateMode) {
  struct Case {
    const char* name;
    std::string heldMode;  // the only mode the thread runs while the body is read
    bool madeInsideIt;
  };
  const Case cases[] = {{"made in the mode of the load", "test.private", true},
                        {"made before the synchronous mode", kZPSynchronousLoadRunLoopMode, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([this] { spooler_ = std::make_shared<ZPInputStreamDiskSpoolingService>(); });
    const Data body = OriginServer::bigBody(3 * kChunk + 11);
    auto host = InputStream::inputStreamWithData(body);
    std::atomic<bool> release{false};
    std::promise<std::shared_ptr<InputStream>> made;
    thread_->runLoop()->perform(
        [&] {
          auto& loop = RunLoop::current();
          if (c.madeInsideIt) {
            loop.perform([&] { made.set_value(spooler_->createSpooledStreamFromStream(host)); }, c.heldMode);
          } else {
            made.set_value(spooler_->createSpooledStreamFromStream(host));
          }
          while (!release) loop.runMode(c.heldMode, 0.02);
        },
        RunLoop::kDefaultMode);
    auto read = readBody(made.get_future().get());
    release = true;
    onLoop([] {});  // the held block has returned: it uses this iteration's locals
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.bytes, body);
  }
}

std::string sha256Hex(const Data& d) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(d.data(), d.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Through the real loading system: the first attempt meets a Basic challenge (or a 307), and
// the attempt that counts sends the body replayed from the spool, which the server echoes.
TEST_F(ZPInputStreamDiskSpoolingServiceTest, UploadIsReplayedThroughNeedNewBodyStream) {
  OriginServer server;
  for (const char* path : {"/basic", "/redirect?status=307"}) {
    SCOPED_TRACE(path);
    const Data body = OriginServer::bigBody(6 * kChunk + 123);
    // Here the connection's thread (the test's main thread) is the spooler's thread.
    auto spooler = std::make_shared<ZPInputStreamDiskSpoolingService>();
    auto request = platform::MutableURLRequest::requestWithURL(server.url(path));
    request->setHTTPMethod("POST");
    request->setHTTPBodyStream(spooler->createSpooledStreamFromStream(InputStream::inputStreamWithData(body)));
    auto d = std::make_shared<platform::testing_urlloading::RecordingDelegate>();
    d->onChallenge = platform::testing_urlloading::answerBasic;
    d->onNeedNewBodyStream = [&](const std::shared_ptr<platform::URLRequest>&) { return spooler->rewindSpooledStream(); };
    auto connection = platform::URLConnection::initWithRequestDelegate(request, d);
    ASSERT_TRUE(platform::testing_urlloading::runMainUntil([&] { return d->done; }));
    EXPECT_EQ(d->status(), 200);
    EXPECT_EQ(std::count(d->events.begin(), d->events.end(), "need body stream"), 1);
    auto echo = OriginServer::parseEcho(d->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body-length"], std::to_string(body.size()));
    EXPECT_EQ(echo["body-sha256"], sha256Hex(body));
  }
}

}  // namespace
}  // namespace zephra
