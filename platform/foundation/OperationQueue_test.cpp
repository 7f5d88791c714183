/*
 * Runs operation queues on a test device and checks order, independence between queues, the main
 * queue and device shutdown. Blocks capture the test's locals by reference, so each test waits for
 * its queue, drains or clears the main loop, or shuts the device down before those locals go away.
 * Flags and counters shared with worker threads are atomic or are read only after such a wait.
 */
#include "platform/foundation/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "testing/device/DeviceFixture.h"

namespace {

using platform::OperationQueue;
using platform::RunLoop;

class OperationQueueTest : public testing_support::DeviceTest {};

TEST_F(OperationQueueTest, ASerialQueueRunsOneOperationAtATimeInOrder) {
  auto queue = OperationQueue::create("com.example.delegate");
  EXPECT_FALSE(queue->isMainQueue());
  EXPECT_EQ(queue->name(), "com.example.delegate");
  std::vector<int> order;  // unguarded on purpose: only one operation runs at a time
  std::atomic<int> inFlight{0};
  // Stays at 1 if no operation starts before the previous one has left; the short sleeps in every
  // twentieth block give an overlap time to show.
  std::atomic<int> mostInFlight{0};
  std::atomic<bool> sawItself{true};
  std::atomic<bool> offMain{true};
  for (int i = 0; i < 200; ++i) {
    queue->addOperationWithBlock([&, i] {
      int now = ++inFlight;
      mostInFlight = std::max(mostInFlight.load(), now);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      order.push_back(i);
      sawItself = sawItself && OperationQueue::currentQueue() == queue;
      offMain = offMain && !RunLoop::isMainThread();
      --inFlight;
    });
  }
  // Also makes reading `order` here valid: the last operation is counted off under the queue's
  // mutex, which this wait takes too.
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue->operationCount(), 0u);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(mostInFlight.load(), 1);
  EXPECT_TRUE(sawItself.load());
  EXPECT_TRUE(offMain.load());
}

TEST_F(OperationQueueTest, AQueueThatBlocksDoesNotHoldUpAnother) {
  auto a = OperationQueue::create();
  auto b = OperationQueue::create();
  std::promise<void> bRan;
  std::atomic<bool> aSawB{false};
  // Queue a blocks until b's operation has run. If both shared one worker, the wait would time out
  // after 5 seconds and aSawB would stay false.
  a->addOperationWithBlock([&] {
    aSawB = bRan.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  b->addOperationWithBlock([&] { bRan.set_value(); });
  a->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(aSawB.load());
}

TEST_F(OperationQueueTest, TheMainQueueRunsOnTheMainRunLoop) {
  auto main = OperationQueue::mainQueue();
  EXPECT_TRUE(main->isMainQueue());
  EXPECT_EQ(OperationQueue::currentQueue(), main) << "on the main thread";
  std::vector<int> ran;
  std::atomic<bool> queuedFromWorker{false};
  std::thread([&] {
    // A plain thread runs no operation and is not the main thread, so it has no current queue.
    EXPECT_EQ(OperationQueue::currentQueue(), nullptr);
    main->addOperationWithBlock([&] {
      EXPECT_TRUE(RunLoop::isMainThread());
      EXPECT_EQ(OperationQueue::currentQueue(), main);
      ran.push_back(1);
    });
    main->addOperationWithBlock([&] { ran.push_back(2); });
    queuedFromWorker = true;
  }).join();
  ASSERT_TRUE(queuedFromWorker.load());
  EXPECT_TRUE(ran.empty()) << "nothing runs until the main loop does";
  // Both blocks were counted when they were added, although the loop has run neither.
  EXPECT_EQ(main->operationCount(), 2u);
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(main->operationCount(), 0u);

  // Operations the main loop drops unrun (a test's teardown clears it) are no longer counted.
  main->addOperationWithBlock([&] { ran.push_back(3); });
  // Clearing destroys the block unrun, and with it the Finisher that it holds, which brings the
  // count back to 0.
  RunLoop::main().clear();
  EXPECT_EQ(main->operationCount(), 0u);
  main->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(OperationQueueTest, DeviceShutdownWaitsForTheRunningOperationAndDropsTheRest) {
  auto queue = OperationQueue::create();
  std::promise<void> started;
  std::atomic<bool> firstDone{false};
  std::atomic<int> later{0};
  queue->addOperationWithBlock([&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    firstDone = true;
  });
  queue->addOperationWithBlock([&] { ++later; });
  // Without this wait the shutdown could come before the worker takes the first operation, which
  // would then be dropped and leave firstDone false.
  started.get_future().wait();
  platform::device::Device::current().shutdown();
  EXPECT_TRUE(firstDone.load()) << "shutdown must join the worker";
  // The workers are stopped by now, so scheduling the queue drops this block at once.
  queue->addOperationWithBlock([&] { ++later; });
  queue->waitUntilAllOperationsAreFinished();  // dropped operations do not keep it waiting
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(queue->operationCount(), 0u);
}

}  // namespace
