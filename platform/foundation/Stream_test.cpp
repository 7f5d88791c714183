/*
 * Exercises streams over memory, files and bound pairs through their public interface, checking
 * return values, status and delegate events together. An event test typically attaches a Recorder,
 * schedules and opens the stream, then pumps the main run loop with runUntilIdle(), because
 * nothing reaches the Recorder until a loop has run. The bound-pair tests push known bytes into
 * one end and compare what comes out of the other, some with a second thread that produces, blocks
 * or drops its end. Those threads use the test's locals by reference, so they are joined, or their
 * result collected, before the locals go away.
 */
#include "platform/foundation/Stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::Data;
using platform::InputStream;
using platform::OutputStream;
using platform::RunLoop;
using platform::Stream;
using platform::StreamEvent;

// Capacity of the pairs made by makePair(). Tests rely on its size: a 40000-byte write must
// overflow it, and 300 bytes must fit.
constexpr std::size_t kBuffer = 32768;

// Records every event and hands it to an optional action.
class Recorder : public platform::StreamDelegate {
 public:
  void streamHandleEvent(const std::shared_ptr<Stream>& stream, StreamEvent event) override {
    // Recorded before the action runs, so an action that reads, writes or closes the stream finds
    // its own event already in the list.
    events.push_back(event);
    if (onEvent) onEvent(stream, event);
  }
  // Not locked: read it on the thread whose run loop delivers the events, or after that thread has
  // been joined.
  std::vector<StreamEvent> events;
  std::function<void(const std::shared_ptr<Stream>&, StreamEvent)> onEvent;
};

Data pattern(std::size_t n) {
  Data d(n);
  // 131 is odd, so the first term alone would repeat every 256 bytes; i / 251 shifts it so that a
  // lost or swapped block shows. Byte 0 is 0, while byte 256 is (33536 + 1) & 0xff = 1.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
  return d;
}

// Reads to the end; gives up (and fails the test) when nothing comes for ten seconds.
Data readAll(InputStream& in, std::size_t chunk = 1000) {
  Data out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    // Waiting with a limit comes first because read() on a bound pair would block without one. The
    // wait also succeeds at the end or on an error, which the read below then reports.
    if (!in.waitForBytesAvailable(10)) {
      ADD_FAILURE() << "the stream stalled after " << out.size() << " bytes";
      break;
    }
    long n = in.read(buf.data(), buf.size());
    // The end (0) and an error (-1) both leave the loop with the bytes so far, so a caller that
    // must tell them apart checks the stream's status.
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

void makePair(std::shared_ptr<InputStream>& in, std::shared_ptr<OutputStream>& out) {
  Stream::getBoundStreams(kBuffer, &in, &out);
  // A fatal assertion needs a function returning void, so the two ends come back through reference
  // parameters.
  ASSERT_TRUE(in && out);
}

class StreamTest : public testing_support::DeviceTest {};

TEST_F(StreamTest, ADataStreamReadsItsBytesThenEnds) {
  auto in = InputStream::inputStreamWithData(pattern(10));
  std::uint8_t buf[4];
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusNotOpen);
  EXPECT_EQ(in->read(buf, sizeof buf), -1) << "not open";
  in->open();
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusOpen);
  EXPECT_EQ(in->read(buf, 4), 4);
  EXPECT_EQ(in->read(buf, 4), 4);
  // Ten bytes through a 4-byte buffer come as 4, 4 and 2: a short count is not yet the end for the
  // caller.
  EXPECT_EQ(in->read(buf, 4), 2);
  // The read that took the last two bytes has already moved the status to AtEnd; no read returning
  // 0 was needed.
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusAtEnd);
  EXPECT_EQ(in->read(buf, 4), 0);
  in->close();
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusClosed);
  // Closing overrides the end: the same call that gave 0 a moment ago now gives -1.
  EXPECT_EQ(in->read(buf, 4), -1);
}

TEST_F(StreamTest, EventsOfADataStreamArriveOnItsRunLoopInOrder) {
  // The empty stream covers the case where the end is reached without any bytes event.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}}) {
    SCOPED_TRACE(size);
    auto in = InputStream::inputStreamWithData(pattern(size));
    auto rec = std::make_shared<Recorder>();
    Data got;
    rec->onEvent = [&](const std::shared_ptr<Stream>&, StreamEvent e) {
      if (e != platform::StreamEventHasBytesAvailable) return;
      std::uint8_t buf[4];
      // One small read per event: it arms the next HasBytesAvailable, so the number of events
      // follows from the buffer size.
      long n = in->read(buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    };
    in->setDelegate(rec);
    in->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    in->open();
    EXPECT_TRUE(rec->events.empty()) << "events come on the run loop, not inside open()";
    RunLoop::main().runUntilIdle();
    std::vector<StreamEvent> want{platform::StreamEventOpenCompleted};
    // Rounds up to the number of 4-byte reads: size 10 gives 13 / 4 = 3 events, size 0 gives 3 / 4
    // = 0.
    for (std::size_t i = 0; i < (size + 3) / 4; ++i) want.push_back(platform::StreamEventHasBytesAvailable);
    want.push_back(platform::StreamEventEndEncountered);
    EXPECT_EQ(rec->events, want);
    EXPECT_EQ(got, pattern(size));
  }
}

TEST_F(StreamTest, AFileStreamReadsTheFileAndAMissingFileFailsAtOpen) {
  auto path = root_ / "body.bin";
  Data body = pattern(100000);
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before the input stream opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  auto in = InputStream::inputStreamWithFileAtPath(path);
  in->open();
  // Chunks of 4096 need at least 25 reads for 100000 bytes, the last one partial, so the file
  // position must carry over between reads.
  EXPECT_EQ(readAll(*in, 4096), body);
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusAtEnd);

  EXPECT_EQ(InputStream::inputStreamWithFileAtPath(""), nullptr);
  auto missing = InputStream::inputStreamWithFileAtPath(root_ / "missing.bin");
  auto rec = std::make_shared<Recorder>();
  missing->setDelegate(rec);
  missing->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  missing->open();
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(missing->streamStatus(), platform::StreamStatusError);
  ASSERT_TRUE(missing->streamError());
  EXPECT_EQ(missing->streamError()->domain, platform::NSPOSIXErrorDomain);
  EXPECT_EQ(missing->streamError()->code, ENOENT);
  std::uint8_t b;
  EXPECT_EQ(missing->read(&b, 1), -1);
  // A failed open raises no OpenCompleted, and the failing read above adds no second error event.
  EXPECT_EQ(rec->events, (std::vector<StreamEvent>{platform::StreamEventErrorOccurred}));
}

// A producer on its own run-loop thread writes on space-available events; the consumer reads
// with blocking reads on this thread, as the transport does.
TEST_F(StreamTest, ABoundPairMovesAMebibyteInOrderAcrossTwoThreads) {
  // 1 << 20 is 1048576 bytes, 32 times the pair's buffer, so the producer has to wait for the
  // reader again and again.
  const Data body = pattern(1 << 20);
  std::shared_ptr<InputStream> in;
  std::shared_ptr<OutputStream> out;
  makePair(in, out);
  platform::RunLoopThread producer("producer");
  auto rec = std::make_shared<Recorder>();
  // A plain integer is enough because just the producer's thread touches it; the atomics below are
  // also read by the test's thread.
  std::size_t sent = 0;
  std::atomic<int> spaceEvents{0};
  std::atomic<long> largestWrite{0};
  std::atomic<bool> offThread{true};
  rec->onEvent = [&](const std::shared_ptr<Stream>&, StreamEvent e) {
    // Despite its name, this stays true while each event arrives on the producer's thread; one
    // stray event turns it false for good.
    offThread = offThread && producer.id() == std::this_thread::get_id();
    if (e != platform::StreamEventHasSpaceAvailable) return;
    ++spaceEvents;
    // Up to 50000 bytes are offered to a 32768-byte buffer, so partial writes are expected; sent
    // moves on by the count taken, not the count offered.
    long n = out->write(body.data() + sent, std::min<std::size_t>(body.size() - sent, 50000));
    ASSERT_GT(n, 0);
    largestWrite = std::max(largestWrite.load(), n);
    sent += static_cast<std::size_t>(n);
    // Closing is what gives the reader its end; without it readAll() would wait ten seconds and
    // fail the test.
    if (sent == body.size()) out->close();
  };
  // Set up on the producer's own thread, because RunLoop::current() must name that thread's loop.
  // The reader may open before this has run; it then waits for the first bytes.
  producer.runLoop()->perform([&] {
    out->setDelegate(rec);
    out->scheduleInRunLoop(RunLoop::current(), RunLoop::kDefaultMode);
    out->open();
  }, RunLoop::kDefaultMode);
  in->open();
  Data got = readAll(*in, 7000);
  // Joins the producer before the results are checked. It also has to happen before the scope
  // ends: rec and the counters are declared after producer, so they would be destroyed while its
  // thread could still use them.
  producer.stop();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "bytes lost or out of order";
  EXPECT_EQ(in->streamStatus(), platform::StreamStatusAtEnd);
  EXPECT_LE(largestWrite.load(), static_cast<long>(kBuffer));
  // No write can take more than 32768 bytes and each follows one space event, so 1048576 / 32768 =
  // 32 events is the minimum.
  EXPECT_GE(spaceEvents.load(), static_cast<int>(body.size() / kBuffer));
  EXPECT_TRUE(offThread.load()) << "events must arrive on the producer's run loop";
}

TEST_F(StreamTest, AFullBufferTakesPartOfAWriteAndSignalsSpaceOnceDrained) {
  std::shared_ptr<InputStream> in;
  std::shared_ptr<OutputStream> out;
  makePair(in, out);
  auto rec = std::make_shared<Recorder>();
  out->setDelegate(rec);
  out->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  in->open();
  out->open();
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(rec->events, (std::vector<StreamEvent>{platform::StreamEventOpenCompleted, platform::StreamEventHasSpaceAvailable}));

  const Data body = pattern(40000);
  // Takes 32768 of the 40000 bytes and returns instead of blocking for the other 7232. This write
  // also arms the next space event.
  EXPECT_EQ(out->write(body.data(), body.size()), static_cast<long>(kBuffer));
  EXPECT_FALSE(out->hasSpaceAvailable());
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(rec->events.size(), 2u) << "no space event while the buffer is full";

  std::vector<std::uint8_t> buf(10000);
  EXPECT_EQ(in->read(buf.data(), buf.size()), 10000);
  // A second read before the loop runs, to show that two drains are coalesced into one event.
  EXPECT_EQ(in->read(buf.data(), 100), 100);
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(rec->events.size(), 3u) << "one space event after the reader drained, however often it read";
  EXPECT_EQ(rec->events.back(), platform::StreamEventHasSpaceAvailable);
  // The two reads freed 10100 bytes, so the remaining 7232 fit in a single write.
  EXPECT_EQ(out->write(body.data() + kBuffer, body.size() - kBuffer), static_cast<long>(body.size() - kBuffer));
  out->close();
  Data rest = readAll(*in);
  // 22668 bytes left from the first write plus 7232 from the second make 29900, which is 40000 -
  // 10100.
  EXPECT_EQ(rest.size(), body.size() - 10100);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), body.begin() + 10100));
}

TEST_F(StreamTest, HowTheWriterClosesDecidesWhatTheReaderSees) {
  {
    SCOPED_TRACE("plain close: the rest, then the end");
    std::shared_ptr<InputStream> in;
    std::shared_ptr<OutputStream> out;
    makePair(in, out);
    in->open();
    out->open();
    const Data body = pattern(300);
    ASSERT_EQ(out->write(body.data(), body.size()), 300);
    out->close();
    EXPECT_EQ(readAll(*in, 64), body);
    std::uint8_t b;
    EXPECT_EQ(in->read(&b, 1), 0);
    EXPECT_FALSE(in->streamError());
  }
  {
    SCOPED_TRACE("error close: -1 with the writer's error, at once");
    std::shared_ptr<InputStream> in;
    std::shared_ptr<OutputStream> out;
    makePair(in, out);
    auto rec = std::make_shared<Recorder>();
    in->setDelegate(rec);
    in->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    in->open();
    out->open();
    const Data body = pattern(300);
    ASSERT_EQ(out->write(body.data(), body.size()), 300);
    out->closeWithError(platform::Error("com.example.upload", 42));
    std::uint8_t b[64];
    // The 300 bytes written above are still buffered, yet the read fails at once: an error close
    // drops them.
    EXPECT_EQ(in->read(b, sizeof b), -1);
    EXPECT_EQ(in->streamStatus(), platform::StreamStatusError);
    ASSERT_TRUE(in->streamError());
    EXPECT_EQ(*in->streamError(), platform::Error("com.example.upload", 42));
    RunLoop::main().runUntilIdle();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(rec->events.empty());
    EXPECT_EQ(rec->events.back(), platform::StreamEventErrorOccurred);
    EXPECT_EQ(std::count(rec->events.begin(), rec->events.end(), platform::StreamEventEndEncountered), 0);
  }
  {
    SCOPED_TRACE("reader gone: the writer fails");
    std::shared_ptr<InputStream> in;
    std::shared_ptr<OutputStream> out;
    makePair(in, out);
    auto rec = std::make_shared<Recorder>();
    out->setDelegate(rec);
    out->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
    out->open();
    RunLoop::main().runUntilIdle();
    // The input end was not even opened here; its destruction alone must make the writer fail.
    in.reset();
    std::uint8_t b = 1;
    EXPECT_EQ(out->write(&b, 1), -1);
    ASSERT_TRUE(out->streamError());
    EXPECT_EQ(out->streamError()->code, EPIPE);
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(rec->events.back(), platform::StreamEventErrorOccurred);
  }
}

TEST_F(StreamTest, ABlockedReadWakesForBytesForACloseAndForAnErrorClose) {
  using namespace std::chrono_literals;
  std::uint8_t b[8];
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    std::shared_ptr<InputStream> in;
    std::shared_ptr<OutputStream> out;
    makePair(in, out);
    in->open();
    out->open();
    EXPECT_FALSE(in->waitForBytesAvailable(0.05)) << "nothing to read yet";
    // std::launch::async forces a real thread; a deferred call would not run until get() and
    // nothing would be blocked. Each branch below calls get(), so b is free again before the next
    // round.
    auto reading = std::async(std::launch::async, [&] { return in->read(b, sizeof b); });
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "read() must wait for a byte";
    if (how == 0) {
      std::uint8_t one = 7;
      // One byte is enough to wake a read that asked for eight.
      out->write(&one, 1);
      EXPECT_EQ(reading.get(), 1);
    } else if (how == 1) {
      in->close();  // another thread gives up on the body
      EXPECT_EQ(reading.get(), -1);
    } else {
      out->closeWithError(platform::Error("com.example.upload", 1));
      EXPECT_EQ(reading.get(), -1);
    }
  }
}

// Each end reaches the other under the pair's lock; when both ends are dropped at once on two
// threads, one end's destructor may run inside the other's. That must neither deadlock nor
// crash.
TEST_F(StreamTest, BothEndsDroppedAtOnceOnTwoThreads) {
  // The three loops must run the same number of rounds, or a barrier would wait for a thread that
  // has left.
  constexpr int kRounds = 5000;
  std::shared_ptr<InputStream> in;
  std::shared_ptr<OutputStream> out;
  // Both threads wait here until the next pair is made, drop their end, and wait again.
  std::barrier start(3), done(3);
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      std::uint8_t b = 1;
      // The result is ignored because it depends on the race: the reader may or may not be gone
      // already.
      out->write(&b, 1);
      out.reset();
      done.arrive_and_wait();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      in.reset();
      done.arrive_and_wait();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The shared pointers have no lock of their own. This thread assigns them between done and the
    // next start, while both workers are parked, and the barriers order those accesses.
    makePair(in, out);
    in->open();
    out->open();
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  writer.join();
  reader.join();
}

TEST_F(StreamTest, EventsGoOnlyToAScheduledStreamWithALiveDelegateInItsMode) {
  const std::string kPrivate = "com.example.synchronous";
  auto in = InputStream::inputStreamWithData(pattern(1));
  auto rec = std::make_shared<Recorder>();
  in->setDelegate(rec);
  in->open();
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(rec->events.empty()) << "not scheduled";

  in->scheduleInRunLoop(RunLoop::main(), kPrivate);
  RunLoop::main().runUntilIdle(RunLoop::kDefaultMode);
  EXPECT_TRUE(rec->events.empty()) << "scheduled in a private mode only";
  RunLoop::main().runUntilIdle(kPrivate);
  // There is no EndEncountered yet because the single byte has not been read. The events raised
  // before scheduling were kept, not lost.
  EXPECT_EQ(rec->events, (std::vector<StreamEvent>{platform::StreamEventOpenCompleted, platform::StreamEventHasBytesAvailable}));

  // A released delegate, and one set to nothing, get nothing.
  std::uint8_t b;
  rec->events.clear();
  // Taking the only byte reaches the end, so an event is now due. It must reach neither rec, which
  // is replaced next, nor the delegate released after that.
  in->read(&b, 1);
  auto released = std::make_shared<Recorder>();
  in->setDelegate(released);
  std::weak_ptr<Recorder> gone = released;
  released.reset();
  RunLoop::main().runUntilIdle(kPrivate);
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(rec->events.empty());

  auto other = InputStream::inputStreamWithData(pattern(1));
  other->setDelegate(rec);
  other->setDelegate(nullptr);
  other->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  other->open();
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(rec->events.empty());

  // Removed from its run loop before the events ran: they wait for the next schedule.
  auto third = InputStream::inputStreamWithData(pattern(1));
  third->setDelegate(rec);
  third->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  third->open();
  // Comes after open(), so the events have already been raised and a delivery may be under way to
  // the loop; it must not reach the delegate.
  third->removeFromRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  RunLoop::main().runUntilIdle();
  EXPECT_TRUE(rec->events.empty());
  third->scheduleInRunLoop(RunLoop::main(), RunLoop::kCommonModes);
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(rec->events, (std::vector<StreamEvent>{platform::StreamEventOpenCompleted, platform::StreamEventHasBytesAvailable}));

  // Scheduled in two modes: each event once, in whichever runs first.
  rec->events.clear();
  auto fourth = InputStream::inputStreamWithData(pattern(1));
  fourth->setDelegate(rec);
  fourth->scheduleInRunLoop(RunLoop::main(), RunLoop::kDefaultMode);
  fourth->scheduleInRunLoop(RunLoop::main(), kPrivate);
  fourth->open();
  RunLoop::main().runUntilIdle(kPrivate);
  // The second mode runs after the first has delivered the events, so a repeat would show up as
  // extra entries.
  RunLoop::main().runUntilIdle(RunLoop::kDefaultMode);
  EXPECT_EQ(rec->events, (std::vector<StreamEvent>{platform::StreamEventOpenCompleted, platform::StreamEventHasBytesAvailable}));
}

}  // namespace
