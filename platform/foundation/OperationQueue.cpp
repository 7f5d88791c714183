// Serial operation queues over the main run loop and the device's worker threads.
#include "platform/foundation/OperationQueue.h"

#include <utility>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

namespace platform {
namespace {

thread_local std::weak_ptr<OperationQueue> tCurrentQueue;

// Sets currentQueue() for the length of one operation.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(std::weak_ptr<OperationQueue> q) : previous_(std::exchange(tCurrentQueue, std::move(q))) {}
  ~CurrentQueueScope() { tCurrentQueue = std::move(previous_); }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  std::weak_ptr<OperationQueue> previous_;
};

}  // namespace

// ---- OperationQueue ----

OperationQueue::Finisher::~Finisher() {
  std::unique_lock lock(queue.mutex_);
  queue.finishedOne(lock);
}

OperationQueue::OperationQueue(OperationQueueWorkers* workers, std::string name)
    : workers_(workers), name_(std::move(name)) {}

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
  static auto* q = new std::shared_ptr<OperationQueue>(std::make_shared<OperationQueue>(nullptr, "NSOperationQueue Main Queue"));
  return *q;
}

std::shared_ptr<OperationQueue> OperationQueue::currentQueue() {
  if (auto q = tCurrentQueue.lock()) return q;
  if (RunLoop::isMainThread()) return mainQueue();
  return nullptr;
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
  auto& workers = device::Device::current().service<OperationQueueWorkers>();
  return std::make_shared<OperationQueue>(&workers, std::move(name));
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  if (!block) return;
  if (isMainQueue()) {
    {
      std::scoped_lock lock(mutex_);
      ++outstanding_;
    }
    // Counted down when the run loop lets go of the block, whether it ran or the loop was
    // cleared, so that waiting for the queue never hangs on a dropped operation.
    auto done = std::make_shared<Finisher>(*this);
    std::weak_ptr<OperationQueue> weakSelf = weak_from_this();
    RunLoop::main().perform([weakSelf, done, block = std::move(block)] {
      CurrentQueueScope scope(weakSelf);
      block();
    }, RunLoop::kCommonModes);
    return;
  }
  bool needsWorker = false;
  {
    std::scoped_lock lock(mutex_);
    operations_.push_back(std::move(block));
    ++outstanding_;
    needsWorker = !scheduled_;
    scheduled_ = true;
  }
  if (needsWorker) workers_->schedule(shared_from_this());
}

bool OperationQueue::runOne() {
  std::function<void()> op;
  {
    std::scoped_lock lock(mutex_);
    if (operations_.empty()) {
      scheduled_ = false;
      return false;
    }
    op = std::move(operations_.front());
    operations_.pop_front();
  }
  {
    CurrentQueueScope scope(weak_from_this());
    op();
    op = nullptr;  // what the block holds goes with it, before the next one runs
  }
  std::unique_lock lock(mutex_);
  finishedOne(lock);
  if (operations_.empty()) {
    scheduled_ = false;
    return false;
  }
  return true;
}

void OperationQueue::dropAll() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mutex_);
  dropped.swap(operations_);
  outstanding_ -= dropped.size();
  scheduled_ = false;
  if (outstanding_ == 0) idle_.notify_all();
  lock.unlock();
}

void OperationQueue::finishedOne(std::unique_lock<std::mutex>&) {
  if (--outstanding_ == 0) idle_.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return outstanding_ == 0; });
}

std::size_t OperationQueue::operationCount() const {
  std::scoped_lock lock(mutex_);
  return outstanding_;
}

std::string OperationQueue::name() const {
  std::scoped_lock lock(mutex_);
  return name_;
}

void OperationQueue::setName(std::string name) {
  std::scoped_lock lock(mutex_);
  name_ = std::move(name);
}

// ---- OperationQueueWorkers ----

OperationQueueWorkers::~OperationQueueWorkers() { shutdown(); }

void OperationQueueWorkers::schedule(std::shared_ptr<OperationQueue> queue) {
  {
    std::scoped_lock lock(mutex_);
    if (!stopped_) {
      queues_.push_back(std::move(queue));
      // One thread for every queue with work: a queue never waits behind another's operation.
      if (idle_ < queues_.size()) threads_.emplace_back([this] { work(); });
      ready_.notify_one();
      return;
    }
  }
  queue->dropAll();
}

void OperationQueueWorkers::work() {
  Thread::currentThread()->setName("com.zephra.platform.operation-queue");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopped_ || !queues_.empty(); });
    --idle_;
    if (stopped_) return;
    std::shared_ptr<OperationQueue> queue = std::move(queues_.front());
    queues_.pop_front();
    lock.unlock();
    bool more = queue->runOne();
    lock.lock();
    if (!more) continue;
    if (stopped_) {
      lock.unlock();
      queue->dropAll();
      lock.lock();
      continue;
    }
    // Behind the other queues that wait, so that a busy queue does not starve them; this
    // thread takes the front one next, so only a further waiting queue needs a new thread.
    queues_.push_back(std::move(queue));
    if (idle_ + 1 < queues_.size()) threads_.emplace_back([this] { work(); });
  }
}

void OperationQueueWorkers::shutdown() {
  std::deque<std::shared_ptr<OperationQueue>> waiting;
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    waiting.swap(queues_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& q : waiting) q->dropAll();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace platform
