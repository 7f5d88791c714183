// Host-name resolution objects and the device's resolver thread.
#include "platform/urlloading/Host.h"

#include <netdb.h>

#include <cerrno>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/urlloading/HostTable.h"

namespace platform {

// ---- HostResolver ----

HostResolver::HostResolver(device::Device& device) : device_(device) {}

HostResolver::~HostResolver() { shutdown(); }

// The thread is created under the lock, so two first calls cannot start two threads. The queued
// closure holds a plain this, so the resolver must outlive its thread; the destructor's shutdown()
// sees to that.
bool HostResolver::submit(std::function<void(device::Device&)> work) {
  std::scoped_lock lock(mutex_);
  if (stopped_) return false;
  if (!thread_) thread_ = std::make_unique<RunLoopThread>("com.zephra.platform.host-resolution");
  thread_->runLoop()->perform([this, work = std::move(work)] { work(device_); }, RunLoop::kDefaultMode);
  return true;
}

void HostResolver::shutdown() {
  // The thread is moved out under the lock but stopped after it is released, so a submit() made
  // while the running work ends gets false instead of waiting. A second shutdown() finds no thread
  // and stops nothing.
  std::unique_ptr<RunLoopThread> thread;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (thread) thread->stop();
}

// ---- Host ----

Host::Host(std::string name) : name_(std::move(name)) {}

std::shared_ptr<Host> Host::createWithName(std::string_view name) {
  if (name.empty()) return nullptr;
  return std::make_shared<Host>(std::string(name));
}

void Host::setClient(ClientCallback client) {
  std::scoped_lock lock(mutex_);
  client_ = std::move(client);
}

void Host::scheduleWithRunLoop(RunLoop& loop, const std::string& mode) {
  std::scoped_lock lock(mutex_);
  schedule_.add(loop, mode);
  // An answer that came while nothing was scheduled is still pending, and this posts it; with none
  // pending it does nothing.
  postReportLocked();
}

void Host::unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) {
  std::scoped_lock lock(mutex_);
  schedule_.remove(loop, mode);
}

Host::Answer Host::resolve(device::Device& device, const std::string& name) {
  Answer answer;
  auto found = device.service<HostTable>().addressesForName(name);
  if (!found || found->empty()) {
    answer.error = StreamError{kStreamErrorDomainNetDB, EAI_NONAME};
    return answer;
  }
  std::vector<Data> list;
  for (const auto& a : *found) list.push_back(a.socketAddress());
  answer.addresses = std::move(list);
  return answer;
}

bool Host::startInfoResolution(HostInfoType type, StreamError* error) {
  auto fail = [&](StreamError e) {
    if (error != nullptr) *error = e;
    return false;
  };
  if (type != HostInfoAddresses) return fail(StreamError{kStreamErrorDomainPOSIX, EINVAL});
  std::uint64_t generation = 0;
  bool synchronous = false;
  {
    std::scoped_lock lock(mutex_);
    if (resolving_) return fail(StreamError{kStreamErrorDomainPOSIX, EALREADY});
    // Whether a client is set at this moment decides the path: only the path with a client uses
    // the resolver thread, resolving_ and a generation.
    synchronous = !client_;
    if (!synchronous) {
      resolving_ = true;
      generation = ++generation_;
    }
  }
  device::Device& device = device::Device::current();
  if (synchronous) {
    Answer answer = resolve(device, name_);
    std::scoped_lock lock(mutex_);
    // A failed answer carries no addresses, so it also clears those of an earlier success.
    addresses_ = answer.addresses;
    answerError_ = answer.error;
    if (answer.error.domain != 0) return fail(answer.error);
    return true;
  }
  // The work holds a weak reference and its own copy of the name, so a queued resolution does not
  // keep a released host alive.
  std::weak_ptr<Host> weakSelf = weak_from_this();
  std::string name = name_;
  bool queued = device.service<HostResolver>().submit([weakSelf, generation, name](device::Device& d) {
    Answer answer = resolve(d, name);
    if (auto self = weakSelf.lock()) self->finish(generation, std::move(answer));
  });
  if (!queued) {
    std::scoped_lock lock(mutex_);
    // Without this reset, every later start would fail with EALREADY.
    resolving_ = false;
    return fail(StreamError{kStreamErrorDomainPOSIX, ECANCELED});
  }
  return true;
}

void Host::cancelInfoResolution(HostInfoType type) {
  if (type != HostInfoAddresses) return;
  std::scoped_lock lock(mutex_);
  resolving_ = false;
  answerPending_ = false;
  // Clearing resolving_ is not enough when a new start follows. With start 1, cancel (2) and start
  // 3, the answer of 1 arrives while resolving_ is true, and only its number gives it away.
  ++generation_;
}

std::optional<std::vector<Data>> Host::addressing() const {
  std::scoped_lock lock(mutex_);
  return addresses_;
}

void Host::finish(std::uint64_t generation, Answer answer) {
  std::scoped_lock lock(mutex_);
  if (!resolving_ || generation != generation_) return;  // cancelled meanwhile
  resolving_ = false;
  addresses_ = std::move(answer.addresses);
  answerError_ = answer.error;
  answerPending_ = true;
  postReportLocked();
}

void Host::postReportLocked() {
  if (!answerPending_) return;
  std::weak_ptr<Host> weakSelf = weak_from_this();
  schedule_.post([weakSelf](const std::shared_ptr<RunLoop>& loop) {
    if (auto self = weakSelf.lock()) self->report(loop);
  });
}

void Host::report(const std::shared_ptr<RunLoop>& loop) {
  ClientCallback client;
  StreamError error;
  {
    std::scoped_lock lock(mutex_);
    // The host may have been unscheduled, cancelled or already reported since this was posted.
    // Whichever report passes first clears answerPending_, so the client hears one answer once.
    if (!answerPending_ || !schedule_.servedNowBy(*loop)) return;
    answerPending_ = false;
    client = client_;
    error = answerError_;
  }
  // The client runs from a copy and without the lock, because it may call setClient() or
  // unscheduleFromRunLoop(), which take the same non-recursive mutex.
  if (client) client(shared_from_this(), HostInfoAddresses, error);
}

}  // namespace platform
