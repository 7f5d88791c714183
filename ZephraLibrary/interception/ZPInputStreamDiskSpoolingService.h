// Request-body spooling: a body stream that can be sent again.
//
// When one of the library's protocols reissues a request whose body is a stream, its inner
// connection may need the body a second time (after a redirect or an answered challenge), but
// the host's stream reads only once. The service pumps the host's stream into the writing end
// of a bound pair, whose reading end becomes the reissued request's body, and writes each chunk
// into an encrypted spool file ("streamdata-<unique>" in the protocol helper's spool folder,
// through the secure-file layer). A rewind hands out a fresh pair that replays the spooled bytes
// and then goes on reading the host's stream where it stopped.
//
// Use, by one protocol instance on its loading thread:
//   auto spooler = std::make_shared<ZPInputStreamDiskSpoolingService>();   // shared ownership:
//                                                       // the streams hold it as their delegate
//   request->setHTTPBodyStream(spooler->createSpooledStreamFromStream(hostBodyStream)); // startLoading
//   return spooler->rewindSpooledStream();              // connection:needNewBodyStream:
//
// An upload never ends early: whenever the body cannot be delivered whole (the host's stream
// fails, the spool file cannot be read back, the pair breaks), the writing end is closed with
// an error, so the transport fails the load instead of sending a cut body as complete.
//
// Without a spool file (no folder, the secure-file layer refuses the open because the key
// master is locked, a disk write failed) the body is still sent once, but cannot be replayed:
// rewindSpooledStream() answers null.
//
// Threads: every event and transfer runs on the run loop of the thread that made the pair (the
// loading thread), one at a time; the service takes no lock. Each pair's writing end is
// scheduled in the default mode, in the mode that thread's run loop was running when the pair
// was made (when it differs), and in kZPSynchronousLoadRunLoopMode, so a protocol that holds
// its thread in that private mode during a synchronous load is still served its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Stream.h"

namespace zephra {

// The private run-loop mode in which the library's protocols hold their thread while they load
// synchronously.
inline constexpr const char* kZPSynchronousLoadRunLoopMode = "com.norvale.zephra.synchronous";

class ZPInputStreamDiskSpoolingService : public platform::StreamDelegate,
                                         public std::enable_shared_from_this<ZPInputStreamDiskSpoolingService> {
 public:
  // The chunk in hand and the bound pairs' transfer buffer.
  static constexpr std::size_t kBufferSize = 32768;
  static constexpr const char* kSpoolFilePrefix = "streamdata";

  // No streams, no path, no descriptor (-1), every count 0. Own it through a std::shared_ptr.
  ZPInputStreamDiskSpoolingService() = default;
  // Closes the host's stream and the writing end, closes the descriptor and removes the spool
  // file.
  ~ZPInputStreamDiskSpoolingService() override;

  // The body to send in place of `input`: the reading end of a new bound pair, or `input`
  // itself when no spool file can be made (nothing to replay from then). Called once.
  std::shared_ptr<platform::InputStream> createSpooledStreamFromStream(const std::shared_ptr<platform::InputStream>& input);
  // A new body that replays the body from its start, or null when there is no spool file to
  // replay from (never made, refused, deleted after a failed write, or closed by an abort).
  // The body handed out before is closed.
  std::shared_ptr<platform::InputStream> rewindSpooledStream();

  // stream:handleEvent:; events of any stream but the current writing end are ignored.
  void streamHandleEvent(const std::shared_ptr<platform::Stream>& stream, platform::StreamEvent event) override;
  void handleSpooledOutputStreamEvent(platform::StreamEvent event);
  // A bound pair with a buffer of kBufferSize, whose writing end has the service as delegate,
  // is scheduled (see the file comment) and open; null in both when it cannot be made.
  void createBoundStreamPairPOutputStream(std::shared_ptr<platform::InputStream>* inputStream,
                                          std::shared_ptr<platform::OutputStream>* outputStream);
  // One space-available step each; false when the transfer cannot go on.
  bool transferWithSpooling();
  bool transferDataFromDisk();
  // Logs "Upload stream closed with status: <status>" at Error, closes the writing end with an
  // error and the descriptor. The spool file stays until the service goes.
  void abortTransferWithStatus(const std::string& status);
  // Closes the descriptor and removes the spool file.
  void deleteSpooledData();

  int64_t lengthOfBufferedData() const { return lengthOfBufferedData_; }
  void setLengthOfBufferedData(int64_t v) { lengthOfBufferedData_ = v; }
  int64_t numBufferedBytesWrittenToOutputStream() const { return numBufferedBytesWrittenToOutputStream_; }
  void setNumBufferedBytesWrittenToOutputStream(int64_t v) { numBufferedBytesWrittenToOutputStream_ = v; }
  int64_t totalNumBytesWrittenToOutputStream() const { return totalNumBytesWrittenToOutputStream_; }
  void setTotalNumBytesWrittenToOutputStream(int64_t v) { totalNumBytesWrittenToOutputStream_ = v; }
  int64_t lengthOfDataReadFromDisk() const { return lengthOfDataReadFromDisk_; }
  void setLengthOfDataReadFromDisk(int64_t v) { lengthOfDataReadFromDisk_ = v; }
  bool useDataFromDisk() const { return useDataFromDisk_; }
  void setUseDataFromDisk(bool v) { useDataFromDisk_ = v; }
  int32_t spooledFileDesc() const { return spooledFileDesc_; }
  void setSpooledFileDesc(int32_t v) { spooledFileDesc_ = v; }
  int64_t spooledFileSize() const { return spooledFileSize_; }
  void setSpooledFileSize(int64_t v) { spooledFileSize_ = v; }
  const std::optional<std::string>& spooledFilePath() const { return spooledFilePath_; }
  void setSpooledFilePath(std::optional<std::string> v) { spooledFilePath_ = std::move(v); }
  const std::shared_ptr<platform::InputStream>& originalInputStream() const { return originalInputStream_; }
  void setOriginalInputStream(std::shared_ptr<platform::InputStream> v) { originalInputStream_ = std::move(v); }
  const std::shared_ptr<platform::OutputStream>& spooledOutputStream() const { return spooledOutputStream_; }
  void setSpooledOutputStream(std::shared_ptr<platform::OutputStream> v) { spooledOutputStream_ = std::move(v); }

  ZPInputStreamDiskSpoolingService(const ZPInputStreamDiskSpoolingService&) = delete;
  ZPInputStreamDiskSpoolingService& operator=(const ZPInputStreamDiskSpoolingService&) = delete;

 private:
  void abortTransfer(const std::string& status, std::optional<platform::Error> cause);
  // Writes the unwritten rest of the chunk in hand to the writing end.
  bool writeBufferedData();
  void closeSpooledFile();

  uint8_t bufferedData_[kBufferSize];
  int64_t lengthOfBufferedData_ = 0;
  int64_t numBufferedBytesWrittenToOutputStream_ = 0;
  int64_t totalNumBytesWrittenToOutputStream_ = 0;
  int64_t lengthOfDataReadFromDisk_ = 0;
  bool useDataFromDisk_ = false;
  int32_t spooledFileDesc_ = -1;
  int64_t spooledFileSize_ = 0;
  std::optional<std::string> spooledFilePath_;
  std::shared_ptr<platform::InputStream> originalInputStream_;
  std::shared_ptr<platform::OutputStream> spooledOutputStream_;

  // The host's stream reported its end: it is not read again on a replay.
  bool originalAtEnd_ = false;
  // An abort closed the writing end; the failed step does not abort a second time.
  bool aborted_ = false;
  // Every run-loop mode a writing end has been scheduled in; later pairs get them all.
  std::set<std::string> modes_;
};

}  // namespace zephra
