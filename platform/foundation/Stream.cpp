// Streams: the event machinery shared by every stream, streams over data and files, and bound
// pairs.
#include "platform/foundation/Stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

// Delivery order when several events are pending at once.
constexpr StreamEvent kEventOrder[] = {StreamEventOpenCompleted, StreamEventHasBytesAvailable,
                                       StreamEventHasSpaceAvailable, StreamEventErrorOccurred,
                                       StreamEventEndEncountered};
// Raised at most once in a stream's life; raisedOnce_ remembers which have been.
constexpr uint32_t kOnceEvents = StreamEventOpenCompleted | StreamEventErrorOccurred | StreamEventEndEncountered;
// Raised only while armed. Telling the delegate disarms the event and the next read or write arms
// it again, so a delegate that does nothing is not told the same thing over and over.
constexpr uint32_t kArmedEvents = StreamEventHasBytesAvailable | StreamEventHasSpaceAvailable;

Error posixError(int code) { return Error(NSPOSIXErrorDomain, code, {{NSLocalizedDescriptionKey, std::strerror(code)}}); }

// The negated test also turns NaN into zero. The cap of 1e9 seconds, about 31 years, is 1e18
// nanoseconds and fits a signed 64-bit count; a far larger wait would overflow it.
std::chrono::nanoseconds realDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::shared_ptr<std::recursive_mutex> lock) : lock_(std::move(lock)) {}

Stream::~Stream() = default;

// Works once: a stream that failed or was closed cannot be opened again.
void Stream::open() {
  std::scoped_lock lock(*lock_);
  if (status_ != StreamStatusNotOpen) return;
  status_ = StreamStatusOpening;
  std::optional<Error> error;
  if (!openLocked(&error)) {
    failLocked(error.value_or(posixError(EIO)));
    return;
  }
  if (status_ == StreamStatusOpening) status_ = StreamStatusOpen;
  raiseLocked(StreamEventOpenCompleted);
  afterOpenLocked();
}

void Stream::close() {
  std::scoped_lock lock(*lock_);
  if (status_ == StreamStatusClosed) return;
  // Set before closeLocked() runs, so that raiseLocked() drops whatever this stream would still
  // raise while it shuts down, and a read or write blocked in another thread finds Closed when it
  // wakes.
  status_ = StreamStatusClosed;
  pending_ = 0;
  closeLocked();
}

StreamStatus Stream::streamStatus() const {
  std::scoped_lock lock(*lock_);
  return status_;
}

std::optional<Error> Stream::streamError() const {
  std::scoped_lock lock(*lock_);
  return error_;
}

// The stream holds the delegate weakly, so the caller has to keep it alive.
void Stream::setDelegate(const std::shared_ptr<StreamDelegate>& delegate) {
  std::scoped_lock lock(*lock_);
  delegate_ = delegate;
}

std::shared_ptr<StreamDelegate> Stream::delegate() const {
  std::scoped_lock lock(*lock_);
  return delegate_.lock();
}

void Stream::scheduleInRunLoop(RunLoop& loop, const std::string& mode) {
  std::scoped_lock lock(*lock_);
  schedule_.add(loop, mode);
  // A delivery posted for the old modes may never run: post again for the new ones.
  deliveryPosted_ = false;
  // If the older block runs as well, the second of the two finds the events already taken.
  postDeliveryLocked();
}

// Blocks already queued are not withdrawn; deliver() checks the schedule when they run.
void Stream::removeFromRunLoop(RunLoop& loop, const std::string& mode) {
  std::scoped_lock lock(*lock_);
  schedule_.remove(loop, mode);
}

bool Stream::isOpenLocked() const {
  return status_ == StreamStatusOpen || status_ == StreamStatusReading || status_ == StreamStatusWriting;
}

// Events gather as bits in pending_ until a delivery takes them, so raising one that is already
// pending changes nothing.
void Stream::raiseLocked(StreamEvent event) {
  if (status_ == StreamStatusClosed) return;
  if ((event & kArmedEvents) != 0 && (armed_ & event) == 0) return;
  if ((event & kOnceEvents) != 0) {
    if ((raisedOnce_ & event) != 0) return;
    raisedOnce_ |= event;
  }
  pending_ |= event;
  postDeliveryLocked();
}

// Called after a successful read or write. What is still ready is announced at once: reading 4 of
// 10 buffered bytes raises the event again for the other 6.
void Stream::rearmLocked(StreamEvent event) {
  armed_ |= event;
  if (readyLocked(event)) raiseLocked(event);
}

// The first error stays; later ones, and errors after close(), are ignored.
void Stream::failLocked(Error error) {
  if (status_ == StreamStatusClosed || status_ == StreamStatusError) return;
  status_ = StreamStatusError;
  error_ = std::move(error);
  raiseLocked(StreamEventErrorOccurred);
}

void Stream::reachEndLocked() {
  if (!isOpenLocked()) return;
  status_ = StreamStatusAtEnd;
  raiseLocked(StreamEventEndEncountered);
}

void Stream::postDeliveryLocked() {
  if (pending_ == 0 || deliveryPosted_) return;
  // Weak, so a queued block does not keep a dropped stream alive.
  std::weak_ptr<Stream> weakSelf = weak_from_this();
  // Without a schedule the events wait until the stream is scheduled.
  deliveryPosted_ = schedule_.post([weakSelf](const std::shared_ptr<RunLoop>& loop) {
    if (auto self = weakSelf.lock()) self->deliver(loop);
  });
}

// Takes all pending events at once under the lock, then tells the delegate one by one without it,
// so that other threads can use the stream while the delegate works.
void Stream::deliver(const std::shared_ptr<RunLoop>& loop) {
  std::shared_ptr<StreamDelegate> delegate;
  uint32_t events = 0;
  {
    std::scoped_lock lock(*lock_);
    // Cleared before the early returns; otherwise later events would take a delivery for posted
    // and never queue one.
    deliveryPosted_ = false;
    // Unscheduled since the block was posted: the events wait for the next schedule.
    if (!schedule_.servedNowBy(*loop)) return;
    events = pending_;
    pending_ = 0;
    delegate = delegate_.lock();
    if (!delegate) return;  // nobody is told, and nothing is kept for later
  }
  // Keeps the stream alive if the delegate drops the last other reference during a call.
  std::shared_ptr<Stream> self = shared_from_this();
  for (StreamEvent e : kEventOrder) {
    if ((events & e) == 0) continue;
    {
      std::scoped_lock lock(*lock_);
      // Checked before each event, because the previous call may have closed the stream.
      if (status_ == StreamStatusClosed) return;
      if ((e & kArmedEvents) != 0) {
        // Read or written since it was raised: tell only what still holds.
        if (!readyLocked(e)) continue;
        // Disarmed before the call, so that a read or write inside it can arm the event again;
        // doing it afterwards would undo that.
        armed_ &= ~static_cast<uint32_t>(e);
      }
    }
    delegate->streamHandleEvent(self, e);
  }
}

// ---- InputStream ----

long InputStream::read(std::uint8_t* buffer, std::size_t length) {
  std::unique_lock lock(*lock_);
  // Tested before the open check, because AtEnd does not count as open: 0 means the end, while a
  // failed, closed or unopened stream gives -1.
  if (status_ == StreamStatusAtEnd) return 0;
  if (!isOpenLocked() || buffer == nullptr) return -1;
  if (length == 0) return 0;
  long n = readLocked(lock, buffer, length);
  // With bytes in memory, the read that takes the last byte also raises the end event. A file is
  // different: a 10-byte file read with a 10-byte buffer announces bytes once more, and only the
  // next read, which returns 0, finds the end.
  if (n > 0) rearmLocked(StreamEventHasBytesAvailable);
  if (n >= 0 && atEndLocked()) reachEndLocked();
  return n;
}

bool InputStream::hasBytesAvailable() const {
  std::scoped_lock lock(*lock_);
  return isOpenLocked() && hasBytesLocked();
}

bool InputStream::waitForBytesAvailable(double seconds) {
  std::unique_lock lock(*lock_);
  if (!isOpenLocked()) return true;  // read() answers at once
  return waitReadableLocked(lock, seconds);
}

bool InputStream::waitReadableLocked(std::unique_lock<std::recursive_mutex>&, double) { return true; }

bool InputStream::readyLocked(StreamEvent event) const {
  return event == StreamEventHasBytesAvailable && isOpenLocked() && hasBytesLocked();
}

// An empty in-memory source goes straight to its end, without a bytes event.
void InputStream::afterOpenLocked() {
  if (!isOpenLocked()) return;
  if (atEndLocked()) {
    reachEndLocked();
  } else if (hasBytesLocked()) {
    raiseLocked(StreamEventHasBytesAvailable);
  }
}

// ---- OutputStream ----

long OutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  std::unique_lock lock(*lock_);
  if (!isOpenLocked() || buffer == nullptr) return -1;
  if (length == 0) return 0;
  long n = writeLocked(lock, buffer, length);
  if (n >= 0) rearmLocked(StreamEventHasSpaceAvailable);
  return n;
}

bool OutputStream::hasSpaceAvailable() const {
  std::scoped_lock lock(*lock_);
  return isOpenLocked() && hasSpaceLocked();
}

// The base version drops the error; a bound writer passes it on to its reader.
void OutputStream::closeWithError(Error) { close(); }

bool OutputStream::readyLocked(StreamEvent event) const {
  return event == StreamEventHasSpaceAvailable && isOpenLocked() && hasSpaceLocked();
}

void OutputStream::afterOpenLocked() {
  if (isOpenLocked() && hasSpaceLocked()) raiseLocked(StreamEventHasSpaceAvailable);
}

// ---- Bytes in memory ----

namespace {

class DataInputStream final : public InputStream {
 public:
  explicit DataInputStream(Data data) : InputStream(std::make_shared<std::recursive_mutex>()), data_(std::move(data)) {}

 protected:
  bool openLocked(std::optional<Error>*) override { return true; }
  long readLocked(std::unique_lock<std::recursive_mutex>&, std::uint8_t* buffer, std::size_t length) override {
    std::size_t n = std::min(length, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }
  bool hasBytesLocked() const override { return offset_ < data_.size(); }
  bool atEndLocked() const override { return offset_ >= data_.size(); }

 private:
  Data data_;
  std::size_t offset_ = 0;
};

// ---- A file ----

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::filesystem::path path)
      : InputStream(std::make_shared<std::recursive_mutex>()), path_(std::move(path)) {}
  ~FileInputStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  bool openLocked(std::optional<Error>* error) override {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      Error e = posixError(errno);
      e.userInfo[NSFilePathErrorKey] = path_.string();
      *error = std::move(e);
      return false;
    }
    return true;
  }
  void closeLocked() override {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // file.
    fd_ = -1;
  }
  long readLocked(std::unique_lock<std::recursive_mutex>&, std::uint8_t* buffer, std::size_t length) override {
    ssize_t n;
    // A signal can interrupt the call before any byte is read; that is no failure, so it is tried
    // again.
    do {
      n = ::read(fd_, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failLocked(posixError(errno));
      return -1;
    }
    if (n == 0) atEnd_ = true;
    return static_cast<long>(n);
  }
  // A regular file always has bytes to read until a read finds its end.
  bool hasBytesLocked() const override { return !atEnd_; }
  bool atEndLocked() const override { return atEnd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool atEnd_ = false;
};

// ---- Bound pairs ----

class BoundInputStream;
class BoundOutputStream;

// What the two ends share; guarded by their common lock.
struct BoundPair {
  // The capacity must not be zero, since put() and take() compute remainders by it;
  // getBoundStreams() refuses zero.
  explicit BoundPair(std::size_t capacity) : ring(capacity) {}

  std::size_t size() const { return used; }
  std::size_t space() const { return ring.size() - used; }
  // The caller keeps `n` within space(). A copy that reaches the end of the ring goes on at its
  // start: with 8 bytes, head 6 and used 1, putting 3 writes 1 byte at index 7 and 2 from index 0
  // on.
  void put(const std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      std::size_t tail = (head + used) % ring.size();
      std::size_t run = std::min(n - done, ring.size() - tail);
      std::memcpy(ring.data() + tail, p + done, run);
      used += run;
      done += run;
    }
  }
  // The caller keeps `n` within size(). With 8 bytes and head 6, taking 3 copies 2 from index 6
  // and 1 from index 0, and leaves head at 1.
  void take(std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      std::size_t run = std::min(n - done, ring.size() - head);
      std::memcpy(p + done, ring.data() + head, run);
      head = (head + run) % ring.size();
      used -= run;
      done += run;
    }
  }

  Data ring;
  std::size_t head = 0;
  std::size_t used = 0;
  bool writerClosed = false;
  bool readerClosed = false;
  std::optional<Error> writerError;
  // The _any variant is needed because the lock is a recursive mutex. A wait gives up one level of
  // it, so the waiting call must hold it just once, or the other end could not get in.
  std::condition_variable_any changed;  // bytes, space or a close
  // Weak, because each stream owns the pair and strong pointers back would form a cycle.
  std::weak_ptr<BoundInputStream> reader;
  std::weak_ptr<BoundOutputStream> writer;
};

class BoundInputStream final : public InputStream {
 public:
  BoundInputStream(std::shared_ptr<std::recursive_mutex> lock, std::shared_ptr<BoundPair> pair)
      : InputStream(std::move(lock)), pair_(std::move(pair)) {}
  ~BoundInputStream() override {
    std::scoped_lock lock(*lock_);
    readerGoneLocked();
  }

  // The writer's side of the pair changed: bytes arrived, or it closed.
  void writerChangedLocked();

 protected:
  bool openLocked(std::optional<Error>*) override { return true; }
  void afterOpenLocked() override {
    // A writer that failed before this end was opened could not tell it then:
    // writerChangedLocked() skips a stream that is not open.
    if (pair_->writerError) {
      failLocked(*pair_->writerError);
      return;
    }
    InputStream::afterOpenLocked();
  }
  void closeLocked() override { readerGoneLocked(); }
  long readLocked(std::unique_lock<std::recursive_mutex>& lock, std::uint8_t* buffer, std::size_t length) override;
  bool hasBytesLocked() const override { return pair_->size() > 0 && !pair_->writerError; }
  bool atEndLocked() const override { return pair_->size() == 0 && pair_->writerClosed && !pair_->writerError; }
  // True when a read would not block, which includes a closed or failed stream; false when the
  // time ran out.
  bool waitReadableLocked(std::unique_lock<std::recursive_mutex>& lock, double seconds) override {
    return pair_->changed.wait_for(lock, realDuration(seconds), [&] { return !blocksLocked(); });
  }

 private:
  bool blocksLocked() const { return isOpenLocked() && pair_->size() == 0 && !pair_->writerClosed; }
  void readerGoneLocked();

  std::shared_ptr<BoundPair> pair_;
};

class BoundOutputStream final : public OutputStream {
 public:
  BoundOutputStream(std::shared_ptr<std::recursive_mutex> lock, std::shared_ptr<BoundPair> pair)
      : OutputStream(std::move(lock)), pair_(std::move(pair)) {}
  ~BoundOutputStream() override {
    // Dropping the writer ends the body as a close would.
    std::scoped_lock lock(*lock_);
    writerGoneLocked(nullptr);
  }

  void closeWithError(Error error) override {
    std::scoped_lock lock(*lock_);
    if (status_ == StreamStatusClosed) return;
    // Set here instead of through close(), which would tell the reader of a normal end.
    status_ = StreamStatusClosed;
    writerGoneLocked(&error);
  }

  // The reader drained space, or went away.
  void readerChangedLocked() {
    if (!isOpenLocked()) return;
    if (pair_->readerClosed) {
      failLocked(posixError(EPIPE));
    } else {
      raiseLocked(StreamEventHasSpaceAvailable);
    }
  }

 protected:
  bool openLocked(std::optional<Error>* error) override {
    if (pair_->readerClosed) {
      *error = posixError(EPIPE);
      return false;
    }
    return true;
  }
  void closeLocked() override { writerGoneLocked(nullptr); }
  long writeLocked(std::unique_lock<std::recursive_mutex>& lock, const std::uint8_t* buffer, std::size_t length) override {
    // Marks the write as under way; a close or a failure from another thread replaces it and so
    // ends the wait.
    status_ = StreamStatusWriting;
    // A full ring blocks until another thread reads or closes, so a thread that serves both ends
    // should write only when hasSpaceAvailable().
    pair_->changed.wait(lock, [&] { return pair_->space() > 0 || pair_->readerClosed || status_ != StreamStatusWriting; });
    if (status_ == StreamStatusWriting) status_ = StreamStatusOpen;
    if (!isOpenLocked()) return -1;  // closed by another thread meanwhile
    if (pair_->readerClosed) {
      failLocked(posixError(EPIPE));
      return -1;
    }
    // Takes what fits and leaves the rest to the caller: with 3 bytes free, a write of 10 returns
    // 3.
    std::size_t n = std::min(length, pair_->space());
    pair_->put(buffer, n);
    pair_->changed.notify_all();
    // If this turns out to be the last reference, the reader's destructor runs here and takes the
    // lock again, which the recursive mutex allows.
    if (auto reader = pair_->reader.lock()) reader->writerChangedLocked();
    return static_cast<long>(n);
  }
  bool hasSpaceLocked() const override { return pair_->space() > 0 && !pair_->readerClosed; }

 private:
  // `error` is null for a writer that simply went away (a close, or the stream's end).
  void writerGoneLocked(Error* error) {
    // A close and the destructor both come here and only the first counts, so an error from
    // closeWithError() is not replaced by a normal end.
    if (pair_->writerClosed) return;
    pair_->writerClosed = true;
    if (error) {
      pair_->writerError = std::move(*error);
      pair_->used = 0;  // what the reader has not read yet is not part of a failed body
    }
    pair_->changed.notify_all();
    if (auto reader = pair_->reader.lock()) reader->writerChangedLocked();
  }

  std::shared_ptr<BoundPair> pair_;
};

// A writer that closes with bytes unread only causes a bytes event; the end follows from read()
// once the ring is empty.
void BoundInputStream::writerChangedLocked() {
  if (!isOpenLocked()) return;
  if (pair_->writerError) {
    failLocked(*pair_->writerError);
  } else if (atEndLocked()) {
    reachEndLocked();
  } else {
    raiseLocked(StreamEventHasBytesAvailable);
  }
}

long BoundInputStream::readLocked(std::unique_lock<std::recursive_mutex>& lock, std::uint8_t* buffer, std::size_t length) {
  status_ = StreamStatusReading;
  pair_->changed.wait(lock, [&] { return status_ != StreamStatusReading || !blocksLocked(); });
  if (status_ == StreamStatusReading) status_ = StreamStatusOpen;
  // The writer may have closed during the wait, and writerChangedLocked() has then moved the
  // status: AtEnd gives 0, Error or Closed gives -1.
  if (!isOpenLocked()) return status_ == StreamStatusAtEnd ? 0 : -1;
  if (pair_->writerError) {
    failLocked(*pair_->writerError);
    return -1;
  }
  std::size_t n = std::min(length, pair_->size());
  if (n == 0) return 0;  // the writer closed and everything was read
  pair_->take(buffer, n);
  pair_->changed.notify_all();
  if (auto writer = pair_->writer.lock()) writer->readerChangedLocked();
  return static_cast<long>(n);
}

void BoundInputStream::readerGoneLocked() {
  if (pair_->readerClosed) return;
  pair_->readerClosed = true;
  // Unread bytes are dropped; an open writer, even one blocked on a full ring, fails with EPIPE.
  pair_->used = 0;
  pair_->changed.notify_all();
  if (auto writer = pair_->writer.lock()) writer->readerChangedLocked();
}

}  // namespace

std::shared_ptr<InputStream> InputStream::inputStreamWithData(Data data) {
  return std::make_shared<DataInputStream>(std::move(data));
}

std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(const std::filesystem::path& path) {
  // Only an empty path gives null; a missing file is reported by open().
  if (path.empty()) return nullptr;
  return std::make_shared<FileInputStream>(path);
}

void Stream::getBoundStreams(std::size_t bufferSize, std::shared_ptr<InputStream>* inputStream,
                             std::shared_ptr<OutputStream>* outputStream) {
  if (inputStream != nullptr) inputStream->reset();
  if (outputStream != nullptr) outputStream->reset();
  if (bufferSize == 0 || inputStream == nullptr || outputStream == nullptr) return;
  // One lock for both ends, because each end changes the other's status while holding it.
  auto lock = std::make_shared<std::recursive_mutex>();
  auto pair = std::make_shared<BoundPair>(bufferSize);
  auto reader = std::make_shared<BoundInputStream>(lock, pair);
  auto writer = std::make_shared<BoundOutputStream>(lock, pair);
  {
    std::scoped_lock guard(*lock);
    pair->reader = reader;
    pair->writer = writer;
  }
  *inputStream = std::move(reader);
  *outputStream = std::move(writer);
}

}  // namespace platform
