// Operation queues: serial queues of blocks, as the delegates of URL sessions are called on.
//
// A queue from create() runs one operation at a time, in the order they were added, on the
// device's worker threads; queues do not wait for each other (an operation that blocks holds
// up its own queue only). mainQueue() runs its operations on the main run loop, in the common
// modes, so they run when a test drains the main loop or the host app runs it. Inside an
// operation, currentQueue() is the queue that runs it.
//
// The worker threads belong to the device (a DeviceService): shutting the device down waits
// for the operations that are running and drops the ones still queued, as well as any added
// later, so that no operation of one device runs into the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/Device.h"

namespace platform {

class OperationQueueWorkers;

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  // The queue of the main thread.
  static std::shared_ptr<OperationQueue> mainQueue();
  // The queue running the calling operation; the main queue on the main thread; else null.
  static std::shared_ptr<OperationQueue> currentQueue();
  // A new serial queue on the current device's worker threads.
  static std::shared_ptr<OperationQueue> create(std::string name = "");

  void addOperationWithBlock(std::function<void()> block);
  // Waits until every operation added so far has run (or was dropped by a device shutdown).
  // Not from inside one of the queue's own operations, nor for the main queue on the main
  // thread: both would wait for ever.
  void waitUntilAllOperationsAreFinished();
  // Operations added and not yet finished.
  std::size_t operationCount() const;

  bool isMainQueue() const { return workers_ == nullptr; }
  // Every queue here is serial.
  int maxConcurrentOperationCount() const { return 1; }
  std::string name() const;
  void setName(std::string name);

  // Use mainQueue() or create().
  OperationQueue(OperationQueueWorkers* workers, std::string name);
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

 private:
  friend class OperationQueueWorkers;
  struct Finisher {
    explicit Finisher(OperationQueue& q) : queue(q) {}
    ~Finisher();
    OperationQueue& queue;
  };
  // Runs the oldest operation; true when more are waiting (the queue stays scheduled).
  bool runOne();
  // Forgets every queued operation (the device shut down).
  void dropAll();
  void finishedOne(std::unique_lock<std::mutex>& lock);

  // The device's workers, which live as long as the process (devices are never destroyed);
  // null for the main queue.
  OperationQueueWorkers* const workers_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> operations_;
  std::size_t outstanding_ = 0;
  bool scheduled_ = false;  // waiting for or held by a worker
  std::string name_;
};

// The device's worker threads for operation queues. Threads are started as queues need them
// (one per queue with work at most), so a blocked queue never stalls another.
class OperationQueueWorkers : public device::DeviceService {
 public:
  OperationQueueWorkers() = default;
  ~OperationQueueWorkers() override;

  void shutdown() override;

 private:
  friend class OperationQueue;
  // A queue that has work and was not scheduled yet.
  void schedule(std::shared_ptr<OperationQueue> queue);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<OperationQueue>> queues_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace platform
