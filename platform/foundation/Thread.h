// Thread objects: the name and number of a thread, for log lines ("%@" prints a thread), and a
// thread that runs its own run loop.
//
// The main thread (the one RunLoop::isMainThread() names) is number 1 and named "main"; every
// other thread gets the next number the first time it asks for its Thread object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class RunLoop;

class Thread {
 public:
  // The calling thread's object (the main thread's while it is the main thread).
  static std::shared_ptr<Thread> currentThread();
  static bool isMainThread();

  // True for the object of the thread that is the main thread now.
  bool isMain() const;
  int number() const { return number_; }
  std::string name() const;
  void setName(std::string name);
  // "<Thread: 0x...>{number = 2, name = (null)}", the form log lines print.
  std::string description() const;

  Thread(int number, std::string name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  const int number_;
  mutable std::mutex mutex_;
  std::string name_;
};

// A thread that runs its run loop in the default mode until stop(): loader and resolver
// threads are made of these. The owner (a per-device service) stops and joins it at shutdown;
// the destructor does so too.
class RunLoopThread {
 public:
  // Starts the thread; returns once its run loop exists.
  explicit RunLoopThread(std::string name);
  ~RunLoopThread();
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;

  // The thread's run loop: post into it with perform(fn, mode).
  const std::shared_ptr<RunLoop>& runLoop() const { return loop_; }
  std::thread::id id() const { return thread_.get_id(); }
  // Ends the run (what is still queued is dropped) and joins the thread. Safe to call more
  // than once; must not be called on the thread itself.
  void stop();

 private:
  std::shared_ptr<RunLoop> loop_;
  std::atomic<bool> stopping_{false};
  std::mutex joinMutex_;
  std::thread thread_;
};

}  // namespace platform
