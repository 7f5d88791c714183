// Byte streams: input streams over bytes in memory, over a file and over the reading end of a
// bound pair, and the writing end of a bound pair.
//
// A stream is opened, read or written, and closed. read() returns the number of bytes read,
// 0 at the end and -1 on an error (or on a stream that is not open); write() returns the number
// of bytes taken, which may be fewer than offered (a partial write), or -1.
//
// Events. A stream that is scheduled on a (run loop, mode) tells its delegate what happened,
// on that run loop and only while it runs that mode (or, for kCommonModes, one of the common
// modes). The delegate is held weakly; a stream without a delegate tells nobody. The rules:
// - OpenCompleted once, after open() succeeded;
// - HasBytesAvailable when there is something to read; after one has been delivered, the next
//   comes only once read() has been called and bytes are there again;
// - HasSpaceAvailable likewise for write(): the writing end of a bound pair gets it after open
//   and, once it has written, whenever the reader has drained space in the buffer;
// - EndEncountered and ErrorOccurred once each.
// Events that happen while the stream is not scheduled wait until it is. Events are coalesced:
// several "bytes available" in a row reach the delegate as one.
//
// Bound pairs. getBoundStreams() makes two connected ends with a buffer of a fixed size; what
// is written to the output end is read from the input end in order. The two ends may be used
// on different threads (the usual case: a producer scheduled on its run loop, a consumer
// reading on a worker thread). read() on the input end blocks until there is at least one
// byte, the end or an error; write() on the output end blocks while the buffer is full. close()
// on either end, from any thread, wakes a blocked read or write on the other thread.
// - The writer's close(): the reader reads what is left, then 0 (the end).
// - The writer's closeWithError(e): the reader's next read returns -1 and its streamError() is
//   e; bytes still in the buffer are dropped. This is how a producer fails an upload.
// - The reader's close() (or its destruction): the writer's writes fail with EPIPE and it gets
//   ErrorOccurred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoopSchedule.h"

namespace platform {

class RunLoop;
class InputStream;
class OutputStream;

enum StreamStatus : int32_t {
  StreamStatusNotOpen = 0,
  StreamStatusOpening = 1,
  StreamStatusOpen = 2,
  StreamStatusReading = 3,
  StreamStatusWriting = 4,
  StreamStatusAtEnd = 5,
  StreamStatusClosed = 6,
  StreamStatusError = 7,
};

enum StreamEvent : uint32_t {
  StreamEventNone = 0,
  StreamEventOpenCompleted = 1,
  StreamEventHasBytesAvailable = 2,
  StreamEventHasSpaceAvailable = 4,
  StreamEventErrorOccurred = 8,
  StreamEventEndEncountered = 16,
};

class Stream;

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // stream:handleEvent: — one event, on the run loop the stream is scheduled on.
  virtual void streamHandleEvent(const std::shared_ptr<Stream>& stream, StreamEvent event) = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opens a stream that is not open yet; a file that cannot be opened leaves the stream in
  // StreamStatusError with the system's error (and an ErrorOccurred event).
  void open();
  void close();
  StreamStatus streamStatus() const;
  std::optional<Error> streamError() const;

  // Held weakly: whoever sets the delegate keeps it alive. nullptr removes it.
  void setDelegate(const std::shared_ptr<StreamDelegate>& delegate);
  std::shared_ptr<StreamDelegate> delegate() const;

  // Events are delivered on `loop` while it runs `mode`. A stream may be scheduled in several
  // modes; each event is delivered once, in whichever runs first.
  void scheduleInRunLoop(RunLoop& loop, const std::string& mode);
  void removeFromRunLoop(RunLoop& loop, const std::string& mode);

  // A bound pair with a buffer of `bufferSize` bytes. Both ends are null when the size is 0.
  static void getBoundStreams(std::size_t bufferSize, std::shared_ptr<InputStream>* inputStream,
                              std::shared_ptr<OutputStream>* outputStream);

 protected:
  // `lock` guards the stream's state; the two ends of a bound pair share one. It is recursive
  // because one end may drop the last reference to the other while holding it, and the other's
  // destructor then takes it again on the same thread. Nothing waits on it while it is held
  // more than once.
  explicit Stream(std::shared_ptr<std::recursive_mutex> lock);

  // Opens the underlying source with the lock held; a failure sets the error and returns false.
  virtual bool openLocked(std::optional<Error>* error) = 0;
  virtual void closeLocked() {}
  // Whether a HasBytesAvailable / HasSpaceAvailable event still holds at delivery time.
  virtual bool readyLocked(StreamEvent event) const = 0;
  // Called after OpenCompleted is raised: the events that hold right after opening.
  virtual void afterOpenLocked() = 0;

  // Raises an event (the lock held). HasBytesAvailable and HasSpaceAvailable are raised only
  // while armed; delivering one disarms it and rearmLocked() arms it again.
  void raiseLocked(StreamEvent event);
  void rearmLocked(StreamEvent event);
  // Moves the stream into StreamStatusError with `error` and raises ErrorOccurred.
  void failLocked(Error error);
  void reachEndLocked();
  bool isOpenLocked() const;

  std::shared_ptr<std::recursive_mutex> lock_;
  StreamStatus status_ = StreamStatusNotOpen;
  std::optional<Error> error_;

 private:
  void postDeliveryLocked();
  void deliver(const std::shared_ptr<RunLoop>& loop);

  std::weak_ptr<StreamDelegate> delegate_;
  RunLoopSchedule schedule_;
  uint32_t pending_ = 0;
  uint32_t armed_ = StreamEventHasBytesAvailable | StreamEventHasSpaceAvailable;
  uint32_t raisedOnce_ = 0;  // OpenCompleted, ErrorOccurred, EndEncountered: once each
  bool deliveryPosted_ = false;
};

class InputStream : public Stream {
 public:
  static std::shared_ptr<InputStream> inputStreamWithData(Data data);
  // Null for an empty path; a path that cannot be read fails at open().
  static std::shared_ptr<InputStream> inputStreamWithFileAtPath(const std::filesystem::path& path);

  // Up to `length` bytes into `buffer`: the count, 0 at the end, -1 on an error or when the
  // stream is not open. Blocks only on the reading end of a bound pair.
  long read(std::uint8_t* buffer, std::size_t length);
  // Whether there are bytes to read now.
  bool hasBytesAvailable() const;
  // Waits at most `seconds` of real time until read() would not block (bytes, the end, an
  // error, or the stream was closed). True when it would not block.
  bool waitForBytesAvailable(double seconds);

 protected:
  using Stream::Stream;
  // With the lock held (`lock` may be released while waiting): the count, 0 at the end, -1.
  virtual long readLocked(std::unique_lock<std::recursive_mutex>& lock, std::uint8_t* buffer, std::size_t length) = 0;
  virtual bool hasBytesLocked() const = 0;
  virtual bool atEndLocked() const = 0;
  virtual bool waitReadableLocked(std::unique_lock<std::recursive_mutex>& lock, double seconds);
  bool readyLocked(StreamEvent event) const override;
  void afterOpenLocked() override;
};

class OutputStream : public Stream {
 public:
  // Takes up to `length` bytes: the count (fewer when the buffer has less room), -1 on an
  // error or when the stream is not open. Blocks while a bound pair's buffer is full.
  long write(const std::uint8_t* buffer, std::size_t length);
  bool hasSpaceAvailable() const;
  // Closes the stream so that its reader sees `error` instead of an end.
  virtual void closeWithError(Error error);

 protected:
  using Stream::Stream;
  virtual long writeLocked(std::unique_lock<std::recursive_mutex>& lock, const std::uint8_t* buffer, std::size_t length) = 0;
  virtual bool hasSpaceLocked() const = 0;
  bool readyLocked(StreamEvent event) const override;
  void afterOpenLocked() override;
};

}  // namespace platform
