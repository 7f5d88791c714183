// Thread objects and run-loop threads.
#include "platform/foundation/Thread.h"

#include <future>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

// Starts at 2 because the main thread's object is number 1.
std::atomic<int> gNextNumber{2};

const std::shared_ptr<Thread>& mainThreadObject() {
  // The pointer is deliberately not deleted, so the object stays usable during static destruction.
  static auto* t = new std::shared_ptr<Thread>(std::make_shared<Thread>(1, "main"));
  return *t;
}

}  // namespace

Thread::Thread(int number, std::string name) : number_(number), name_(std::move(name)) {}

std::shared_ptr<Thread> Thread::currentThread() {
  if (RunLoop::isMainThread()) return mainThreadObject();
  thread_local std::shared_ptr<Thread> self;
  // Created on a thread's first call and kept for that thread, so later calls return the same
  // object and number.
  if (!self) self = std::make_shared<Thread>(gNextNumber.fetch_add(1), "");
  return self;
}

bool Thread::isMainThread() { return RunLoop::isMainThread(); }

// Asks about this object, not about the calling thread.
bool Thread::isMain() const { return this == mainThreadObject().get(); }

std::string Thread::name() const {
  std::scoped_lock lock(mutex_);
  return name_;
}

void Thread::setName(std::string name) {
  std::scoped_lock lock(mutex_);
  name_ = std::move(name);
}

std::string Thread::description() const {
  std::string n = name();
  return format("<Thread: %p>{number = %d, name = %@}", static_cast<const void*>(this), number_,
                n.empty() ? std::string("(null)") : n);
}

RunLoopThread::RunLoopThread(std::string name) {
  std::promise<std::shared_ptr<RunLoop>> made;
  auto ready = made.get_future();
  thread_ = std::thread([this, name = std::move(name), made = std::move(made)]() mutable {
    Thread::currentThread()->setName(name);
    RunLoop& loop = RunLoop::current();
    // Hands over the loop from inside the new thread, because RunLoop::current() belongs to its
    // caller.
    made.set_value(loop.shared_from_this());
    while (!stopping_.load()) loop.runMode(RunLoop::kDefaultMode, Clock::kDistantFuture, false);
    // Release what the dropped blocks hold on this thread, not on whoever drops the loop last.
    loop.clear();
  });
  // Blocks until the thread has made its loop, so loop_ is set when the constructor returns.
  loop_ = ready.get();
}

RunLoopThread::~RunLoopThread() { stop(); }

void RunLoopThread::stop() {
  std::scoped_lock lock(joinMutex_);
  // Set before the loop is stopped, so that the thread sees it when runMode() returns and does not
  // start another pass.
  stopping_ = true;
  loop_->stop();
  // A repeated call finds the thread no longer joinable. Call this from another thread, since a
  // thread cannot join itself.
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
