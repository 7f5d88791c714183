// The body spooler: pumping the host's stream into a bound pair and an encrypted spool file,
// and replaying the file into a fresh pair.
#include "interception/ZPInputStreamDiskSpoolingService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ZPLog.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"
#include "securedata/ZPSecureFile.h"

namespace zephra {

using platform::InputStream;
using platform::OutputStream;
using platform::StreamEvent;

namespace {

// The events a writing end handles; any other one aborts as "Unknown" without a Debug line.
const char* eventName(StreamEvent event) {
  switch (event) {
    case platform::StreamEventOpenCompleted:
      return "NSStreamEventOpenCompleted";
    case platform::StreamEventHasSpaceAvailable:
      return "NSStreamEventHasSpaceAvailable";
    case platform::StreamEventErrorOccurred:
      return "NSStreamEventErrorOccurred";
    case platform::StreamEventEndEncountered:
      return "NSStreamEventEndEncountered";
    default:
      return nullptr;
  }
}

// The error the reader of an aborted body sees.
platform::Error uploadError(const std::string& status, std::optional<platform::Error> cause) {
  // Always EIO in the POSIX domain; the status text tells the cases apart. A cause is kept as its
  // description, not as an error object.
  platform::Error error(platform::NSPOSIXErrorDomain, EIO,
                        {{platform::NSLocalizedDescriptionKey, "Upload stream closed with status: " + status}});
  if (cause) error.userInfo[platform::NSUnderlyingErrorKey] = cause->description();
  return error;
}

}  // namespace

// The delegate is cleared before the stream is closed, so closing cannot call back into an object
// that is being destroyed. The spool file lives no longer than this object.
ZPInputStreamDiskSpoolingService::~ZPInputStreamDiskSpoolingService() {
  if (originalInputStream_) originalInputStream_->close();
  if (spooledOutputStream_) {
    spooledOutputStream_->setDelegate(nullptr);
    // A body still being sent is cut off: its reader must not take it for whole.
    spooledOutputStream_->closeWithError(uploadError("released", std::nullopt));
  }
  closeSpooledFile();
  if (spooledFilePath_) ::unlink(spooledFilePath_->c_str());
  spooledFilePath_.reset();
}

// Without a temporary file the caller gets its own stream back, unspooled, and no pair is made. If
// the file exists but cannot be opened, the body still runs through a pair, only nothing is stored
// and a later rewind returns null. The result is also null when the pair itself cannot be made.
std::shared_ptr<InputStream> ZPInputStreamDiskSpoolingService::createSpooledStreamFromStream(
    const std::shared_ptr<InputStream>& input) {
  spooledFilePath_ = ZPURLProtocolHelper::createTemporaryFileWithPrefix(kSpoolFilePrefix);
  if (!spooledFilePath_) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "Failed to create temporary file to cache the input stream.");
    return input;
  }
  // O_NOFOLLOW: the file was just made; should a link have replaced it, it is not followed.
  spooledFileDesc_ = secureOpen(spooledFilePath_->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (spooledFileDesc_ < 0) {
    // The other methods test for exactly -1, so any negative result is brought to that value.
    spooledFileDesc_ = -1;
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "Failed to open temporary file to cache the input stream.");
  }
  spooledFileSize_ = 0;
  originalInputStream_ = input;
  std::shared_ptr<InputStream> body;
  createBoundStreamPairPOutputStream(&body, &spooledOutputStream_);
  return body;
}

void ZPInputStreamDiskSpoolingService::createBoundStreamPairPOutputStream(std::shared_ptr<InputStream>* inputStream,
                                                                          std::shared_ptr<OutputStream>* outputStream) {
  std::shared_ptr<InputStream> in;
  std::shared_ptr<OutputStream> out;
  platform::Stream::getBoundStreams(kBufferSize, &in, &out);
  if (!in || !out) {
    *inputStream = nullptr;
    *outputStream = nullptr;
    return;
  }
  // shared_from_this needs this object to be owned by a shared_ptr already.
  out->setDelegate(shared_from_this());
  auto& loop = platform::RunLoop::current();
  // The stream is scheduled on the calling thread's run loop, in the default mode, the
  // synchronous-load mode and whatever mode is running now, so that events still come while the
  // loop runs in one of them. modes_ keeps earlier entries, so a rewind also covers the modes of
  // the first call.
  modes_.insert(platform::RunLoop::kDefaultMode);
  modes_.insert(kZPSynchronousLoadRunLoopMode);
  if (std::string mode = loop.currentMode(); !mode.empty()) modes_.insert(mode);
  for (const auto& mode : modes_) out->scheduleInRunLoop(loop, mode);
  out->open();
  *inputStream = std::move(in);
  *outputStream = std::move(out);
}

// Replays the body from its first byte: the new pair's open event resets the counters, the stored
// bytes go out first, and the original stream supplies whatever had not yet been read. Returns
// null once the file has been closed or dropped, as after an abort or a failed disk write.
std::shared_ptr<InputStream> ZPInputStreamDiskSpoolingService::rewindSpooledStream() {
  if (!spooledFilePath_ || spooledFileDesc_ == -1) return nullptr;
  std::shared_ptr<InputStream> body;
  std::shared_ptr<OutputStream> output;
  createBoundStreamPairPOutputStream(&body, &output);
  // The new pair is made before the old one is touched, so a failure here leaves the current
  // transfer as it was.
  if (!body) return nullptr;
  if (spooledOutputStream_) {
    spooledOutputStream_->setDelegate(nullptr);
    spooledOutputStream_->closeWithError(uploadError("replaced by a rewind", std::nullopt));
  }
  spooledOutputStream_ = std::move(output);
  return body;
}

void ZPInputStreamDiskSpoolingService::streamHandleEvent(const std::shared_ptr<platform::Stream>& stream,
                                                         StreamEvent event) {
  // After a rewind, late events of the replaced stream must not move the counters of the new one.
  if (!stream || stream.get() != spooledOutputStream_.get()) return;
  handleSpooledOutputStreamEvent(event);
}

void ZPInputStreamDiskSpoolingService::handleSpooledOutputStreamEvent(StreamEvent event) {
  if (const char* name = eventName(event)) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Stream event received: %s", name);
  }
  switch (event) {
    case platform::StreamEventOpenCompleted:
      // The open event comes again for each rewind, while the original is opened just once and
      // keeps its read position.
      if (originalInputStream_ && originalInputStream_->streamStatus() == platform::StreamStatusNotOpen) {
        originalInputStream_->open();
      }
      // Dropping a half-sent buffer loses nothing on a rewind, because its chunk was stored whole.
      // spooledFileSize_ is kept, as it decides whether the replay starts from disk: 0 on the
      // first pass, say 5000 after a rewind.
      lengthOfBufferedData_ = 0;
      numBufferedBytesWrittenToOutputStream_ = 0;
      totalNumBytesWrittenToOutputStream_ = 0;
      lengthOfDataReadFromDisk_ = 0;
      useDataFromDisk_ = spooledFileSize_ >= 1;
      return;
    case platform::StreamEventHasSpaceAvailable: {
      bool ok;
      // With 5000 bytes stored, the disk serves until 5000 have been written; the buffer is then
      // empty as well, and the next event goes on with the original stream.
      if (useDataFromDisk_ && spooledFileDesc_ != -1 && totalNumBytesWrittenToOutputStream_ < spooledFileSize_) {
        ok = transferDataFromDisk();
      } else {
        useDataFromDisk_ = false;
        ok = transferWithSpooling();
      }
      // A read error has already aborted with its own status and cause; the flag keeps this
      // general one from following it.
      if (!ok && !aborted_) abortTransferWithStatus("Network write error");
      return;
    }
    case platform::StreamEventErrorOccurred:
      abortTransferWithStatus("NSStreamEventErrorOccurred");
      return;
    // The normal finish clears the delegate before closing, so an end event that gets here counts
    // as a failure.
    case platform::StreamEventEndEncountered:
      abortTransferWithStatus(platform::format("NSStreamEventEndEncountered - Number of bytes transferred: %ld",
                                               totalNumBytesWrittenToOutputStream_));
      return;
    default:
      abortTransferWithStatus("Unknown");
      return;
  }
}

// Makes one write per call and keeps the rest for the next space event: of 100 buffered bytes with
// 60 accepted, the next call sends 40 from offset 60. A write of 0 counts as failure, like a
// negative one.
bool ZPInputStreamDiskSpoolingService::writeBufferedData() {
  if (numBufferedBytesWrittenToOutputStream_ >= lengthOfBufferedData_) return true;
  const long written = spooledOutputStream_->write(bufferedData_ + numBufferedBytesWrittenToOutputStream_,
                                                   static_cast<std::size_t>(lengthOfBufferedData_ -
                                                                            numBufferedBytesWrittenToOutputStream_));
  if (written < 1) {
    ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "Failed to write data to output stream");
    return false;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Wrote %d bytes of data from buffer to output stream", written);
  numBufferedBytesWrittenToOutputStream_ += written;
  totalNumBytesWrittenToOutputStream_ += written;
  return true;
}

bool ZPInputStreamDiskSpoolingService::transferWithSpooling() {
  if (!spooledOutputStream_) return false;
  bool newChunk = false;
  // A new chunk is read only when the previous one has gone out completely; otherwise its unsent
  // bytes would be overwritten.
  if (numBufferedBytesWrittenToOutputStream_ >= lengthOfBufferedData_) {
    // originalAtEnd_ outlives a rewind, so a replay that has used up the file finishes here
    // without reading the ended stream again.
    const long read = originalAtEnd_ || !originalInputStream_ ? 0 : originalInputStream_->read(bufferedData_, kBufferSize);
    if (read < 0) {
      // A host stream that fails has not given the whole body: the upload fails with it.
      std::optional<platform::Error> cause = originalInputStream_->streamError();
      ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Failed to read data from input stream: %@",
                                cause ? cause->description() : std::string("unknown error"));
      lengthOfBufferedData_ = 0;
      abortTransfer("Input stream read error", std::move(cause));
      return false;
    }
    if (read == 0) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_DEBUG, "Finished reading from input stream");
      originalAtEnd_ = true;
      lengthOfBufferedData_ = 0;
      numBufferedBytesWrittenToOutputStream_ = 0;
      // Closing without an error is what marks the body as complete for its reader. The spool file
      // stays open for a later rewind.
      spooledOutputStream_->setDelegate(nullptr);
      spooledOutputStream_->close();
      return true;
    }
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Transferred %d bytes of data from input stream to buffer", read);
    lengthOfBufferedData_ = read;
    numBufferedBytesWrittenToOutputStream_ = 0;
    newChunk = true;
  }
  if (!writeBufferedData()) return false;
  // The whole chunk is stored once, when it is read, even if only part of it was sent; later calls
  // that send the remainder leave newChunk false. With 4000 bytes stored, a chunk of 1000 goes to
  // offset 4000 and the size becomes 5000.
  if (newChunk && spooledFileDesc_ != -1) {
    if (securePwrite(spooledFileDesc_, bufferedData_, static_cast<std::size_t>(lengthOfBufferedData_),
                     static_cast<off_t>(spooledFileSize_)) != -1) {
      ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Wrote %d bytes of data from input stream to disk", lengthOfBufferedData_);
      spooledFileSize_ += lengthOfBufferedData_;
    } else {
      ZPLog::zpLogAtLevelMessage(ZPLOG_ERROR, "Failed to write data from input stream to disk. Will not cache stream data.");
      // Losing the file costs only the ability to rewind; the upload itself carries on from
      // memory. The size returns to 0 so that nothing counts on stored bytes.
      deleteSpooledData();
      spooledFileSize_ = 0;
    }
  }
  return true;
}

// The file has its own read offset, which runs ahead of the bytes sent while a buffer is partly
// written. The caller asks only while stored bytes are still owed, so an empty read is a failure
// and ends the upload.
bool ZPInputStreamDiskSpoolingService::transferDataFromDisk() {
  if (!spooledOutputStream_) return false;
  if (numBufferedBytesWrittenToOutputStream_ >= lengthOfBufferedData_) {
    const ssize_t read =
        securePread(spooledFileDesc_, bufferedData_, kBufferSize, static_cast<off_t>(lengthOfDataReadFromDisk_));
    if (read < 1) {
      ZPLog::zpLogAtLevelMessage(ZPLOG_WARNING, "No more data left to be read from disk");
      return false;
    }
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Transferred %d bytes of data from disk to buffer", read);
    lengthOfDataReadFromDisk_ += read;
    lengthOfBufferedData_ = read;
    numBufferedBytesWrittenToOutputStream_ = 0;
  }
  return writeBufferedData();
}

void ZPInputStreamDiskSpoolingService::abortTransferWithStatus(const std::string& status) {
  abortTransfer(status, std::nullopt);
}

void ZPInputStreamDiskSpoolingService::abortTransfer(const std::string& status, std::optional<platform::Error> cause) {
  aborted_ = true;
  ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "Upload stream closed with status: %@", status);
  if (spooledOutputStream_) {
    // Cleared first, so that the close raises no further event here. The reader gets an error
    // rather than a plain end and cannot take a cut-off body for a whole one.
    spooledOutputStream_->setDelegate(nullptr);
    spooledOutputStream_->closeWithError(uploadError(status, std::move(cause)));
  }
  // Closing the descriptor also rules out a rewind after an abort. The path is kept, and the
  // destructor removes the file.
  closeSpooledFile();
}

void ZPInputStreamDiskSpoolingService::deleteSpooledData() {
  closeSpooledFile();
  if (spooledFilePath_) ::unlink(spooledFilePath_->c_str());
  // With the path cleared, the destructor does not try to unlink the same name again.
  spooledFilePath_.reset();
}

void ZPInputStreamDiskSpoolingService::closeSpooledFile() {
  // Abort, deletion and the destructor can all come here for the same file. The -1 mark makes
  // repeats harmless; a second close could hit an unrelated file that had since been given the
  // same descriptor number.
  if (spooledFileDesc_ == -1) return;
  secureClose(spooledFileDesc_);
  spooledFileDesc_ = -1;
}

}  // namespace zephra
