// The alternative-stack stand-in: its three runtime classes, the record of every call, and the
// scripted loads on their own threads.
#include "testing/stack/AlternativeStackStandIn.h"

#include <chrono>
#include <map>

#include "interception/NVURLConnectionDelegate.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLResponse.h"

namespace testing_support {

using platform::runtime::Class;
using platform::runtime::Object;
using Step = AlternativeStackStandIn::Step;
namespace nv = zephra::nvstack;

// ---- Steps ----

Step Step::response(int64_t status, platform::HTTPHeaderFields headers) {
  Step s;
  s.kind = Response;
  s.status = status;
  s.headers = std::move(headers);
  return s;
}
// The text field changes meaning with the kind: body bytes here, the new URL for a redirect, the
// authentication method for a challenge. Each factory fills only what play() reads for its kind.
Step Step::data(std::string bytes) {
  Step s;
  s.kind = Data;
  s.text = std::move(bytes);
  return s;
}
Step Step::fail(platform::Error error) {
  Step s;
  s.kind = Fail;
  s.error = std::move(error);
  return s;
}
Step Step::finish() { return Step{}; }
// `url` must parse, since play() dereferences the result. `status` is used only when a redirect
// response is asked for.
Step Step::redirect(std::string url, bool withRedirectResponse, int64_t status) {
  Step s;
  s.kind = Redirect;
  s.text = std::move(url);
  s.withRedirectResponse = withRedirectResponse;
  s.status = status;
  return s;
}
Step Step::challenge(std::string method, int64_t previousFailureCount) {
  Step s;
  s.kind = Challenge;
  s.text = std::move(method);
  s.previousFailureCount = previousFailureCount;
  return s;
}
// The order is that of the delegate's arguments: uploadProgress(10, 30, 100) reports 10 bytes just
// sent, 30 so far and 100 expected.
Step Step::uploadProgress(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  Step s;
  s.kind = UploadProgress;
  s.counts[0] = bytesWritten;
  s.counts[1] = totalBytesWritten;
  s.counts[2] = totalBytesExpectedToWrite;
  return s;
}
Step Step::needNewBodyStream() {
  Step s;
  s.kind = NeedNewBodyStream;
  return s;
}

// ---- State ----

namespace {

// One load: its record, its script and its thread. `calls` is held while a delegate operation
// runs, so a cancel from another thread waits for that operation to end; it is recursive
// because the delegate may cancel from inside one.
struct LoadRun {
  // Guards the record, script, delegate and flags once the load is running. It is not recursive,
  // so it is let go before a delegate operation, which may cancel the load. Where both locks are
  // needed, `calls` is taken first.
  std::mutex mutex;
  std::condition_variable changed;
  AlternativeStackStandIn::Load record;
  std::vector<Step> steps;
  std::shared_ptr<zephra::NVURLConnectionDelegate> delegate;
  bool challengeAnswered = false;
  bool playsOnAfterCancel = false;
  std::recursive_mutex calls;
  // Joined by uninstall(), which is why State keeps the runs: a std::thread destroyed while
  // joinable ends the process.
  std::thread thread;
};

}  // namespace

struct AlternativeStackStandIn::State {
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> handled;
  std::map<std::string, std::vector<Step>> scripts;
  std::vector<Warden> wardens;
  std::vector<std::shared_ptr<LoadRun>> runs;
  bool withWardenClasses = true;
  bool playsOnAfterCancel = false;
  bool installed = false;

  // Takes the lock itself, so code that already holds `mutex` appends to `calls` directly.
  void record(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
};

namespace {

using State = AlternativeStackStandIn::State;

// Plain values that the setters fill. Registering a warden copies them, so later setter calls do
// not alter one already registered.
struct WardenConfigObject : Object {
  using Object::Object;
  AlternativeStackStandIn::WardenRecord record;
};

struct WardenRuleObject : Object {
  using Object::Object;
  AlternativeStackStandIn::RuleRecord record;
};

// `run` stays null until an init with a request has succeeded, and a cancel before then does
// nothing. shared_from_this() lets a playing thread keep its connection alive.
struct ConnectionObject : Object, std::enable_shared_from_this<ConnectionObject> {
  ConnectionObject(std::shared_ptr<Class> cls, std::weak_ptr<State> state) : Object(std::move(cls)), state(std::move(state)) {}
  std::weak_ptr<State> state;
  std::shared_ptr<LoadRun> run;
};

std::string describeAnswer(platform::URLSessionAuthChallengeDisposition d, const std::shared_ptr<platform::URLCredential>& c) {
  switch (d) {
    case platform::NSURLSessionAuthChallengeUseCredential:
      return c ? "use-credential" : "use-credential (none)";
    case platform::NSURLSessionAuthChallengePerformDefaultHandling:
      return "default";
    case platform::NSURLSessionAuthChallengeCancelAuthenticationChallenge:
      return "cancel";
    case platform::NSURLSessionAuthChallengeRejectProtectionSpace:
      return "reject";
  }
  return "unknown";
}

// Runs one delegate operation unless the load is cancelled; sent only when the delegate answers
// the selector. False once the load is cancelled.
template <class F>
bool deliver(LoadRun& run, std::string_view selector, F&& call) {
  // Held through the whole operation, so once a cancel from another thread returns, no operation
  // is running and, unless the load plays on, none will start.
  std::scoped_lock calls(run.calls);
  std::shared_ptr<zephra::NVURLConnectionDelegate> delegate;
  {
    std::scoped_lock lock(run.mutex);
    if (run.record.cancelled && !run.playsOnAfterCancel) return false;
    // The local copy keeps the delegate alive through the call, even if the delegate cancels
    // inside it and run.delegate is cleared.
    delegate = run.delegate;
  }
  if (!delegate) return false;
  if (!delegate->respondsToSelector(selector)) return true;
  {
    std::scoped_lock lock(run.mutex);
    run.record.delegateCalls.emplace_back(selector);
    run.record.threads.insert(std::this_thread::get_id());
  }
  // Called without run.mutex, as the delegate may cancel or answer a challenge from inside, and
  // both lock it.
  call(*delegate);
  return true;
}

void playChallenge(const std::shared_ptr<LoadRun>& shared, const zephra::NVURLConnectionDelegate::Connection& connection,
                   const Step& step) {
  LoadRun& run = *shared;
  const auto& url = run.record.request->url();
  auto space = std::make_shared<platform::URLProtectionSpace>(url.host().value_or(""), url.port().value_or(443),
                                                              url.scheme(), std::nullopt, step.text);
  // The challenge may be kept (and answered) after the load is gone.
  std::weak_ptr<LoadRun> weakRun = shared;
  auto sender = std::make_shared<platform::ChallengeAnswer>(
      [weakRun](platform::URLSessionAuthChallengeDisposition d, std::shared_ptr<platform::URLCredential> c) {
        auto runPtr = weakRun.lock();
        if (!runPtr) return;
        std::scoped_lock lock(runPtr->mutex);
        // Described before the credential is moved away. The two lists grow together, so one index
        // finds an answer and its credential.
        runPtr->record.challengeAnswers.push_back(describeAnswer(d, c));
        runPtr->record.credentials.push_back(std::move(c));
        runPtr->challengeAnswered = true;
        runPtr->changed.notify_all();
      });
  auto challenge = std::make_shared<platform::URLAuthenticationChallenge>(space, nullptr, step.previousFailureCount,
                                                                           nullptr, std::nullopt, sender);
  {
    std::scoped_lock lock(run.mutex);
    // Cleared before the challenge is sent: the delegate may answer inside the operation, and
    // clearing the flag afterwards would lose that answer and wait the full ten seconds.
    run.challengeAnswered = false;
  }
  deliver(run, zephra::kNVSelShouldUseCredentialStorage, [&](zephra::NVURLConnectionDelegate& d) {
    const bool uses = d.nvconnectionShouldUseCredentialStorage(connection);
    std::scoped_lock lock(run.mutex);
    run.record.usesCredentialStorage = uses;
  });
  if (!deliver(run, zephra::kNVSelWillSendRequestForChallenge, [&](zephra::NVURLConnectionDelegate& d) {
        d.nvconnectionWillSendRequestForAuthenticationChallenge(connection, challenge);
      })) {
    return;
  }
  // A real stack waits for the answer before it goes on.
  std::unique_lock lock(run.mutex);
  // `calls` is free by now, so a cancel from another thread can get in and end the wait. Without
  // an answer in ten seconds the script goes on.
  run.changed.wait_for(lock, std::chrono::seconds(10), [&] { return run.challengeAnswered || run.record.cancelled; });
}

// Runs on the load's own thread and takes one step at a time until the script runs out, the load
// is cancelled or a delivery is turned down. A Finish or Fail step does not end the loop, so steps
// after it are delivered too. A URL without a script has no steps: its load is marked done without
// a delegate call.
void play(const std::shared_ptr<LoadRun>& run, const std::shared_ptr<ConnectionObject>& self) {
  using D = zephra::NVURLConnectionDelegate;
  const zephra::NVURLConnectionDelegate::Connection connection = self;
  // Read without the lock: the request is set before the thread starts and is not changed
  // afterwards.
  const auto& request = run->record.request;
  for (std::size_t i = 0;; ++i) {
    Step step;
    {
      std::scoped_lock lock(run->mutex);
      if ((run->record.cancelled && !run->playsOnAfterCancel) || i >= run->steps.size()) break;
      step = run->steps[i];
    }
    bool going = true;
    switch (step.kind) {
      case Step::Response: {
        auto response = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
            request->url(), step.status, "HTTP/1.1", step.headers);
        going = deliver(*run, zephra::kNVSelDidReceiveResponse, [&](D& d) { d.nvconnectionDidReceiveResponse(connection, response); });
        break;
      }
      case Step::Data:
        going = deliver(*run, zephra::kNVSelDidReceiveData, [&](D& d) {
          d.nvconnectionDidReceiveData(connection, platform::Data(step.text.begin(), step.text.end()));
        });
        break;
      case Step::Fail:
        going = deliver(*run, zephra::kNVSelDidFailWithError, [&](D& d) { d.nvconnectionDidFailWithError(connection, *step.error); });
        break;
      case Step::Finish:
        going = deliver(*run, zephra::kNVSelDidFinishLoading, [&](D& d) { d.nvconnectionDidFinishLoading(connection); });
        break;
      case Step::Redirect: {
        auto next = platform::MutableURLRequest::requestWithURL(*platform::URL::URLWithString(step.text));
        // Stays null unless the step asks for it, so a script can play a server's redirect, with
        // the step's status and a Location field, or a changed request that no response caused.
        std::shared_ptr<platform::URLResponse> redirectResponse;
        if (step.withRedirectResponse) {
          platform::HTTPHeaderFields fields;
          fields.setValue("Location", step.text);
          redirectResponse = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(
              request->url(), step.status, "HTTP/1.1", fields);
        }
        going = deliver(*run, zephra::kNVSelWillSendRequest, [&](D& d) {
          // The answer is fetched before the lock is taken and is only recorded: later steps play
          // on, and later responses carry the first request's URL, whatever the delegate returned.
          auto answer = d.nvconnectionWillSendRequestRedirectResponse(connection, next, redirectResponse);
          std::scoped_lock lock(run->mutex);
          run->record.redirectAnswers.push_back(std::move(answer));
        });
        break;
      }
      case Step::Challenge:
        playChallenge(run, connection, step);
        break;
      case Step::UploadProgress:
        going = deliver(*run, zephra::kNVSelDidSendBodyData, [&](D& d) {
          d.nvconnectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(connection, step.counts[0], step.counts[1],
                                                                                  step.counts[2]);
        });
        break;
      case Step::NeedNewBodyStream:
        going = deliver(*run, zephra::kNVSelNeedNewBodyStream, [&](D& d) {
          const bool gave = d.nvconnectionNeedNewBodyStream(connection, request) != nullptr;
          std::scoped_lock lock(run->mutex);
          run->record.gaveNewBodyStream = gave;
        });
        break;
    }
    if (!going) break;
  }
  std::scoped_lock lock(run->mutex);
  // Set however the loop ended, cancelled loads included, since waitForLoads() waits for it.
  run->record.scriptDone = true;
  // A finished or failed load lets its delegate go, as a cancelled one does.
  run->delegate = nullptr;
}

// This text is the key to both the handled URLs and the scripts, and it must match exactly.
std::string urlText(const platform::URLRequest& r) { return r.url().absoluteString(); }

void defineWardenClasses(const std::weak_ptr<State>& weak) {
  using platform::runtime::Object;
  auto config = Class::define(nv::kWardenConfigClassName);
  // Weak because the class holds its factory, and a strong capture would make the class keep
  // itself alive.
  std::weak_ptr<Class> configClass = config;
  config->setFactory<Object>([configClass]() -> std::shared_ptr<Object> {
    auto cls = configClass.lock();
    return cls ? std::make_shared<WardenConfigObject>(cls) : nullptr;
  });
  config->setMethod<nv::InitSig>(nv::kInit, [weak](Object&) {
    if (auto s = weak.lock()) s->record("WardenConfig init");
  });
  // Defines a text setter for one field. The inner function outlives this call, so it captures the
  // selector and the member pointer by value. A call also adds its selector to `setters`, so order
  // and repeats can be seen while the field holds the last value.
  auto setString = [&](const char* selector, std::string AlternativeStackStandIn::WardenRecord::*field) {
    config->setMethod<nv::SetStringSig>(selector, [selector, field](Object& self, const std::string& v) {
      auto& r = static_cast<WardenConfigObject&>(self).record;
      r.setters.emplace_back(selector);
      r.*field = v;
    });
  };
  auto setData = [&](const char* selector, platform::Data AlternativeStackStandIn::WardenRecord::*field) {
    config->setMethod<nv::SetDataSig>(selector, [selector, field](Object& self, const platform::Data& v) {
      auto& r = static_cast<WardenConfigObject&>(self).record;
      r.setters.emplace_back(selector);
      r.*field = v;
    });
  };
  using R = AlternativeStackStandIn::WardenRecord;
  setString(nv::kSetHostAndPort, &R::hostAndPort);
  setData(nv::kSetClientCert, &R::clientCert);
  setString(nv::kSetClientCertPassword, &R::clientCertPassword);
  setData(nv::kSetServerCert, &R::serverCert);
  setString(nv::kSetMUserId, &R::userId);
  setString(nv::kSetMAppBundleId, &R::appBundleId);
  setString(nv::kSetMDeviceId, &R::deviceId);
  setString(nv::kSetConfigId, &R::configId);
  config->setMethod<nv::SetBoolSig>(nv::kSetAcceptSelfSignedServerCert, [](Object& self, bool v) {
    auto& r = static_cast<WardenConfigObject&>(self).record;
    r.setters.emplace_back(nv::kSetAcceptSelfSignedServerCert);
    r.acceptSelfSignedServerCert = v;
  });
  config->setMethod<nv::AddExtraHeaderAndValueSig>(
      nv::kAddExtraHeaderAndValue, [](Object& self, const std::string& name, const std::string& value) {
        auto& r = static_cast<WardenConfigObject&>(self).record;
        r.setters.emplace_back(nv::kAddExtraHeaderAndValue);
        r.extraHeaders.emplace_back(name, value);
      });

  auto rule = Class::define(nv::kWardenRuleClassName);
  std::weak_ptr<Class> ruleClass = rule;
  rule->setFactory<Object>([ruleClass]() -> std::shared_ptr<Object> {
    auto cls = ruleClass.lock();
    return cls ? std::make_shared<WardenRuleObject>(cls) : nullptr;
  });
  rule->setMethod<nv::InitSig>(nv::kInit, [weak](Object&) {
    if (auto s = weak.lock()) s->record("WardenRule init");
  });
  rule->setMethod<nv::SetStringSig>(nv::kSetService, [](Object& self, const std::string& v) {
    static_cast<WardenRuleObject&>(self).record.service = v;
  });
  rule->setMethod<nv::SetStringSig>(nv::kSetMatchPattern, [](Object& self, const std::string& v) {
    static_cast<WardenRuleObject&>(self).record.matchPattern = v;
  });
}

// Class methods go on the metaclass and take no receiver; init and cancel go on the class itself
// and get the connection they act on.
void defineConnectionClass(const std::weak_ptr<State>& weak) {
  auto cls = Class::define(nv::kConnectionClassName);
  auto meta = cls->metaclass();
  meta->setMethod<nv::SetLogLevelSig>(nv::kSetLogLevel, [weak](int32_t level) {
    if (auto s = weak.lock()) s->record("setLogLevel: " + std::to_string(level));
  });
  meta->setMethod<nv::ClearCookiesSig>(nv::kClearCookies, [weak] {
    if (auto s = weak.lock()) s->record("clearCookies");
  });
  meta->setMethod<nv::EnableCacheSig>(nv::kEnableCache, [weak](bool on) {
    if (auto s = weak.lock()) s->record(std::string("enableCache: ") + (on ? "1" : "0"));
  });
  meta->setMethod<nv::RemoveAllWardensSig>(nv::kRemoveAllWardens, [weak] {
    auto s = weak.lock();
    if (!s) return;
    // One lock covers the log entry and the change, so a reader cannot catch the list between the
    // two.
    std::scoped_lock lock(s->mutex);
    s->calls.emplace_back("RemoveAllWardens");
    s->wardens.clear();
  });
  meta->setMethod<nv::CreateOrUpdateWardenAndRulesSig>(
      nv::kCreateOrUpdateWardenAndRules,
      [weak](const std::shared_ptr<Object>& config, const std::vector<std::shared_ptr<Object>>& rules) {
        auto s = weak.lock();
        if (!s) return;
        AlternativeStackStandIn::Warden warden;
        if (auto* c = dynamic_cast<WardenConfigObject*>(config.get())) warden.config = c->record;
        for (const auto& r : rules) {
          if (auto* rule = dynamic_cast<WardenRuleObject*>(r.get())) warden.rules.push_back(rule->record);
        }
        std::scoped_lock lock(s->mutex);
        // Wardens are told apart by host and port: a second call with the same key replaces the
        // first one in place. Those without a usable config share the key "(null)".
        const std::string key = warden.config ? warden.config->hostAndPort : "(null)";
        // The count is of the rules passed, while only WardenRuleObject ones are kept: three rules
        // with one foreign object log "3 rules" and store two.
        s->calls.push_back("CreateOrUpdateWarden:andRules: " + key + " " + std::to_string(rules.size()) + " rules");
        for (auto& w : s->wardens) {
          if ((w.config ? w.config->hostAndPort : "(null)") == key) {
            w = std::move(warden);
            return;
          }
        }
        s->wardens.push_back(std::move(warden));
      });
  meta->setMethod<nv::CanHandleRequestSig>(nv::kCanHandleRequest,
                                           [weak](const std::shared_ptr<platform::URLRequest>& request) {
                                             auto s = weak.lock();
                                             if (!s || !request) return false;
                                             std::scoped_lock lock(s->mutex);
                                             s->calls.push_back("canHandleRequest: " + urlText(*request));
                                             return s->handled.count(urlText(*request)) > 0;
                                           });

  std::weak_ptr<Class> self = cls;
  cls->setFactory<Object>([self, weak]() -> std::shared_ptr<Object> {
    auto c = self.lock();
    return c ? std::make_shared<ConnectionObject>(c, weak) : nullptr;
  });
  cls->setMethod<nv::InitWithRequestDelegateStartImmediatelySig>(
      nv::kInitWithRequestDelegateStartImmediately,
      [](Object& receiver, const std::shared_ptr<platform::MutableURLRequest>& request,
         const std::shared_ptr<zephra::NVURLConnectionDelegate>& delegate, bool startImmediately) {
        auto& connection = static_cast<ConnectionObject&>(receiver);
        auto s = connection.state.lock();
        // Without a request or a state the connection gets no run, so it does not play and a
        // cancel on it is ignored.
        if (!s || !request) return;
        auto run = std::make_shared<LoadRun>();
        run->record.request = request;
        run->record.startImmediately = startImmediately;
        run->delegate = delegate;
        {
          std::scoped_lock lock(s->mutex);
          s->calls.push_back("initWithRequest:delegate:startImmediately: " + urlText(*request) + " " +
                             (startImmediately ? "1" : "0"));
          auto script = s->scripts.find(urlText(*request));
          // The script and the flag are copied, so a later setScript() affects only loads begun
          // after it.
          if (script != s->scripts.end()) run->steps = script->second;
          run->playsOnAfterCancel = s->playsOnAfterCancel;
          s->runs.push_back(run);
        }
        // Set before the thread starts, as the delegate's first operation may already cancel
        // through this connection.
        connection.run = run;
        if (startImmediately) {
          auto keep = connection.shared_from_this();
          run->thread = std::thread([run, keep] { play(run, keep); });
        }
      });
  cls->setMethod<nv::CancelSig>(nv::kCancel, [](Object& receiver) {
    auto& connection = static_cast<ConnectionObject&>(receiver);
    auto run = connection.run;
    if (!run) return;
    if (auto s = connection.state.lock()) s->record("cancel " + urlText(*run->record.request));
    std::scoped_lock calls(run->calls);
    std::scoped_lock lock(run->mutex);
    run->record.cancelled = true;
    // Playing on still needs the delegate, so it is let go only otherwise. The wake-up below ends
    // a challenge wait at once.
    if (!run->playsOnAfterCancel) run->delegate = nullptr;
    run->changed.notify_all();
  });
}

}  // namespace

// ---- The stand-in ----

AlternativeStackStandIn::AlternativeStackStandIn(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<AlternativeStackStandIn> AlternativeStackStandIn::install(Options options) {
  // Old definitions under these names go first, so an install without the warden classes leaves
  // none behind.
  for (const char* name : {nv::kConnectionClassName, nv::kWardenConfigClassName, nv::kWardenRuleClassName}) {
    Class::undefine(name);
  }
  auto state = std::make_shared<State>();
  state->withWardenClasses = options.withWardenClasses;
  state->playsOnAfterCancel = options.playsOnAfterCancel;
  state->installed = true;
  defineConnectionClass(state);
  if (options.withWardenClasses) defineWardenClasses(state);
  return std::make_unique<AlternativeStackStandIn>(std::move(state));
}

AlternativeStackStandIn::~AlternativeStackStandIn() { uninstall(); }

// Does its work once, so the destructor may follow an explicit call. It must not run on a load's
// own thread, which cannot join itself.
void AlternativeStackStandIn::uninstall() {
  std::vector<std::shared_ptr<LoadRun>> runs;
  {
    std::scoped_lock lock(state_->mutex);
    if (!state_->installed) return;
    state_->installed = false;
    // Copied so that the lock is free during the joins: a delegate that cancels on a load's thread
    // needs it to log the call.
    runs = state_->runs;
  }
  for (const char* name : {nv::kConnectionClassName, nv::kWardenConfigClassName, nv::kWardenRuleClassName}) {
    Class::undefine(name);
  }
  for (const auto& run : runs) {
    {
      std::scoped_lock lock(run->mutex);
      // Ends a challenge wait. A load that plays on after a cancel still goes through the rest of
      // its script, and the join waits for that.
      run->record.cancelled = true;
      run->changed.notify_all();
    }
    if (run->thread.joinable()) run->thread.join();
    std::scoped_lock lock(run->mutex);
    // Needed for loads not started immediately: play() did not run for them, so nothing else has
    // let the delegate go.
    run->delegate = nullptr;
  }
}

void AlternativeStackStandIn::setHandledURLs(std::set<std::string> absoluteURLs) {
  std::scoped_lock lock(state_->mutex);
  state_->handled = std::move(absoluteURLs);
}

void AlternativeStackStandIn::setScript(const std::string& absoluteURL, std::vector<Step> steps) {
  std::scoped_lock lock(state_->mutex);
  state_->scripts[absoluteURL] = std::move(steps);
}

std::vector<std::string> AlternativeStackStandIn::calls() const {
  std::scoped_lock lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> AlternativeStackStandIn::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& c : calls()) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// Empties the log alone; the wardens and loads stay as they are.
void AlternativeStackStandIn::clearCalls() {
  std::scoped_lock lock(state_->mutex);
  state_->calls.clear();
}

std::vector<AlternativeStackStandIn::Warden> AlternativeStackStandIn::wardens() const {
  std::scoped_lock lock(state_->mutex);
  return state_->wardens;
}

// Gives copies in the order the loads were begun. The list is copied first, so the state's lock is
// not held while waiting for a run's.
std::vector<AlternativeStackStandIn::Load> AlternativeStackStandIn::loads() const {
  std::vector<std::shared_ptr<LoadRun>> runs;
  {
    std::scoped_lock lock(state_->mutex);
    runs = state_->runs;
  }
  std::vector<Load> out;
  for (const auto& run : runs) {
    std::scoped_lock lock(run->mutex);
    out.push_back(run->record);
  }
  return out;
}

// Waits for every load begun so far, not just `n`: with n = 1 and two loads, the second must be
// done too. Loads not started immediately count as settled, since their script does not play. The
// loads are looked at before the deadline, so even zero seconds gives one look.
bool AlternativeStackStandIn::waitForLoads(std::size_t n, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto all = loads();
    bool settled = all.size() >= n;
    for (const auto& l : all) settled = settled && (l.scriptDone || !l.startImmediately);
    if (settled) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
