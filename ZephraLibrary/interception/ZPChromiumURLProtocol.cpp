// The alternative-stack protocol: its class-side switches, the policy hand-over, the decision,
// loading through the stack and the stack's delegate operations.
#include "interception/ZPChromiumURLProtocol.h"

#include <string>
#include <vector>

#include "ZPConfigurationHooks.h"
#include "ZPCoreSeams.h"
#include "ZPLog.h"
#include "Zephra_impl.h"
#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/ZPCertTools.h"
#include "interception/ZPReadinessWait.h"
#include "interception/ZPTunnelingURLProtocol.h"
#include "interception/ZPURLProtocolHelper.h"
#include "platform/device/Device.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlloading/URLError.h"
#include "schema/Zephra.pb.h"

namespace zephra {

using platform::runtime::Class;
using platform::runtime::Object;

namespace {

// The enable flag belongs to the run of the app, so each simulated device starts with it off.
// Decisions read it on loading threads while the core writes it on the main thread.
struct EnableFlag {
  // Off until setEnable(true) is called.
  std::atomic<bool> value{false};
};
// The service is looked up through the current device on every call, so the flag read or written
// is the one of whichever device is current at that moment.
std::atomic<bool>& enableFlag() { return platform::device::Device::current().service<EnableFlag>().value; }

// The class is looked up by name on each call and never kept here. Callers must test the result,
// because the app may run without the stack.
std::shared_ptr<Class> stackClass() { return Class::named(nvstack::kConnectionClassName); }

// A new, initialised instance of one of the stack's classes; null when the class is absent or
// makes no objects.
std::shared_ptr<Object> makeStackObject(const std::shared_ptr<Class>& cls) {
  // Creation and initialisation are two steps: the init message goes out only when an object was
  // made, and a null class falls through to a null result. startLoading does not use this helper,
  // since a connection is initialised with a different message.
  auto object = cls ? cls->instantiate<Object>() : nullptr;
  if (object) platform::runtime::send<nvstack::InitSig>(*object, nvstack::kInit);
  return object;
}

// Gives log text in the form "<ClassName: address>", or "(null)" for a missing object, so callers
// need no test of their own.
std::string describeObject(const std::shared_ptr<Object>& object) {
  if (!object) return "(null)";
  return platform::format("<%@: %p>", object->objectClass()->name(), static_cast<const void*>(object.get()));
}

// A gateway configuration for the stack: the gateway's address and certificate, the policy's
// client identity, and the policy's header lines.
std::shared_ptr<Object> makeWardenConfig(const std::shared_ptr<Class>& cls, const PBZPTunnelingPolicy& policy,
                                         const PBZPTunnelingPolicy_PBWardenInfo& warden) {
  using namespace nvstack;
  using platform::runtime::send;
  // Without an instance there is nothing to fill in, so the null result goes back to setupPolicy.
  auto config = makeStackObject(cls);
  if (!config) return nullptr;
  // Host and port travel as one string: host "gw" with port 443 becomes "gw:443".
  send<SetStringSig>(*config, kSetHostAndPort,
                     platform::format("%@:%d", warden.externalHostname(), warden.externalPort()));
  // The identity and its password are read from the policy, not from the gateway entry, so all
  // gateways of one policy present the same client certificate.
  send<SetDataSig>(*config, kSetClientCert, policy.clientCert());
  send<SetStringSig>(*config, kSetClientCertPassword, policy.clientCertPassword());
  send<SetDataSig>(*config, kSetServerCert, warden.wardenCert());
  send<SetBoolSig>(*config, kSetAcceptSelfSignedServerCert, true);
  // Lines are applied in policy order. If one of the four known names appears twice, its setter is
  // called twice, the later line last.
  for (const auto& line : policy.headerLines()) {
    const std::string& name = line->headerKey();
    // Four header names have their own setter on the configuration. The comparison is exact,
    // including case, so a name that differs only in case is treated as an extra header.
    const char* setter = name == ZPChromiumURLProtocol::kUserNameHeader     ? kSetMUserId
                         : name == ZPChromiumURLProtocol::kBundleIdHeader   ? kSetMAppBundleId
                         : name == ZPChromiumURLProtocol::kDeviceUuidHeader ? kSetMDeviceId
                         : name == ZPChromiumURLProtocol::kConfigUuidHeader ? kSetConfigId
                                                                            : nullptr;
    // A null setter means the name is not one of the four, and the line is then passed on as a
    // name and value pair.
    if (setter != nullptr) {
      send<SetStringSig>(*config, setter, line->headerValue());
    } else {
      send<AddExtraHeaderAndValueSig>(*config, kAddExtraHeaderAndValue, name, line->headerValue());
    }
  }
  return config;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class side

const std::shared_ptr<Class>& ZPChromiumURLProtocol::runtimeClass() {
  // The static is initialised once, on the first call, even when several threads arrive together.
  // Defining the class is a side effect that installHooks relies on.
  static const auto cls = platform::URLProtocol::defineClass<ZPChromiumURLProtocol>(kClassName);
  return cls;
}

bool ZPChromiumURLProtocol::isEnabled() { return enableFlag().load(); }

// Takes effect at the next canInitWithRequest. A load that was already accepted goes on, since
// startLoading does not look at the flag.
void ZPChromiumURLProtocol::setEnable(bool enable) { enableFlag().store(enable); }

// Class-side messages of the stack are sent to its metaclass. With no stack present the call does
// nothing, and the level is not remembered for later.
void ZPChromiumURLProtocol::setLogLevel(int32_t level) {
  if (auto stack = stackClass()) {
    platform::runtime::invoke<nvstack::SetLogLevelSig>(*stack->metaclass(), nvstack::kSetLogLevel, level);
  }
}

void ZPChromiumURLProtocol::clearCookies() {
  if (auto stack = stackClass()) {
    platform::runtime::invoke<nvstack::ClearCookiesSig>(*stack->metaclass(), nvstack::kClearCookies);
  }
}

// Forwards the switch to the stack and keeps no copy. The cache decisions in startLoading and in
// the response operation depend on protocolCachingIsOn() instead.
void ZPChromiumURLProtocol::enableCache(bool enable) {
  if (auto stack = stackClass()) {
    platform::runtime::invoke<nvstack::EnableCacheSig>(*stack->metaclass(), nvstack::kEnableCache, enable);
  }
}

// Puts a rule's port into its pattern, right after the host part. With port 8443, "a.b/x" becomes
// "a.b:8443/x"; "a.b" has no slash, so the search result is cut to the text's length and the port
// is appended, giving "a.b:8443". A rule without a port, or with one below 1, keeps its pattern as
// it is.
std::string ZPChromiumURLProtocol::matchPatternForRule(const std::string& pattern, bool hasPort, int32_t port) {
  if (!hasPort || port < 1) return pattern;
  // The port belongs to the host part, the text before the first "/".
  const std::size_t hostEnd = std::min(pattern.find('/'), pattern.size());
  // No host text stands before the slash, as in "/x", or the pattern is empty, so there is nothing
  // the port could belong to.
  if (hostEnd == 0) return pattern;
  std::string out = pattern;
  out.insert(hostEnd, platform::format(":%d", port));
  return out;
}

// Replaces the stack's whole gateway set with the one in the policy. A null policy leaves the
// stack with no gateways.
void ZPChromiumURLProtocol::setupPolicy(const std::shared_ptr<const PBZPTunnelingPolicy>& policy) {
  using namespace nvstack;
  auto stack = stackClass();
  if (!stack) return;
  const auto& meta = *stack->metaclass();
  // Clearing comes before both the null test and the loop. Otherwise gateways missing from the new
  // policy would stay active beside the new ones.
  platform::runtime::invoke<RemoveAllWardensSig>(meta, kRemoveAllWardens);
  if (!policy) return;

  // Both classes are looked up once for the whole policy; an absent one shows up as a null object
  // further down.
  auto configClass = Class::named(kWardenConfigClassName);
  auto ruleClass = Class::named(kWardenRuleClassName);
  for (const auto& warden : policy->wardens()) {
    auto config = makeWardenConfig(configClass, *policy, *warden);
    std::vector<std::shared_ptr<Object>> rules;
    // Rules are joined to gateways by id. With gateways 1 and 2 and rules for 1, 1 and 3, gateway
    // 1 gets two rules, gateway 2 gets an empty list, and the rule for 3 is sent nowhere.
    for (const auto& rule : policy->rules()) {
      if (rule->wardenId() != warden->id()) continue;
      auto made = makeStackObject(ruleClass);
      // A rule object that could not be made is left out, and the remaining rules are still
      // collected.
      if (!made) continue;
      platform::runtime::send<SetStringSig>(*made, kSetService, rule->service());
      platform::runtime::send<SetStringSig>(*made, kSetMatchPattern,
                                            matchPatternForRule(rule->domainRegexPattern(), rule->hasPort(), rule->port()));
      rules.push_back(std::move(made));
    }
    // Sent once per gateway with its complete rule list, in policy order, even when that list is
    // empty.
    platform::runtime::invoke<CreateOrUpdateWardenAndRulesSig>(meta, kCreateOrUpdateWardenAndRules, config, rules);
  }
}

// Decides on the task's current request, which may differ from its original one after a redirect.
// A null task is refused.
bool ZPChromiumURLProtocol::canInitWithTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  return task && canInitWithRequest(task->currentRequest());
}

// The tests run from cheap to costly: null request, enable flag, readiness, and last the stack's
// own answer. A refusal leaves the request to other protocols or to normal loading.
bool ZPChromiumURLProtocol::canInitWithRequest(const std::shared_ptr<platform::URLRequest>& request) {
  static constexpr const char* op = "+[ZPChromiumURLProtocol canInitWithRequest:]";
  if (!request) return false;
  // Read once, so the logged value and the decision below agree even if another thread changes the
  // flag in between.
  const bool enabled = isEnabled();
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request URL: %@\nRequest header fields: %@\nbChromiumEnable=%d", op,
                            loggableURLText(request->url()), loggableHeaderDescription(request->allHTTPHeaderFields()),
                            enabled ? 1 : 0);
  // Returning here keeps requests from waiting for readiness while the alternative stack is
  // switched off.
  if (!enabled) return false;
  // Only background threads wait for the core, so the main thread is not blocked here. The wait's
  // outcome is not examined: in both cases the stack is asked next.
  if (!platform::RunLoop::isMainThread()) {
    auto core = Zephra_impl::sharedInstance();
    if (!core || !core->isReady()) waitForZephraReadiness(op);
  }
  // Once the flag is on, the stack has the final word. If its class is absent the answer is false,
  // so no request is claimed that startLoading could not load.
  auto stack = stackClass();
  return stack && platform::runtime::invoke<nvstack::CanHandleRequestSig>(*stack->metaclass(),
                                                                          nvstack::kCanHandleRequest, request);
}

// Hands back the same request object, null included; the call adds only a log line.
std::shared_ptr<platform::URLRequest> ZPChromiumURLProtocol::canonicalRequestForRequest(
    const std::shared_ptr<platform::URLRequest>& request) {
  if (request) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) Request: %@, URL: %@",
                              "+[ZPChromiumURLProtocol canonicalRequestForRequest:]", request->description(),
                              loggableURLText(request->url()));
  }
  return request;
}

// ---------------------------------------------------------------------------------------------
// Loading

void ZPChromiumURLProtocol::initWithRequestCachedResponseClient(std::shared_ptr<platform::URLRequest> request,
                                                                std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                                                std::shared_ptr<platform::URLProtocolClient> client) {
  static constexpr const char* op = "-[ZPChromiumURLProtocol initWithRequest:cachedResponse:client:]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", op, request ? request->description() : "(null)");
  // A body stream is only noted in the log and does not change how the request is handled.
  if (request && request->HTTPBodyStream()) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "(%s) URL request uses http body stream", op);
  }
  // Must stay last: the moves leave the parameters empty, and the log lines above still read the
  // request.
  URLProtocol::initWithRequestCachedResponseClient(std::move(request), std::move(cachedResponse), std::move(client));
}

void ZPChromiumURLProtocol::startLoading() {
  static constexpr const char* op = "-[ZPChromiumURLProtocol startLoading]";
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Request: %@", op, request()->description());
  // The cache policy is changed on a copy, so request(), which the delegate operations and
  // stopLoading keep using, stays as it was received.
  auto copy = request()->mutableCopy();
  // With protocol caching off, local cache data is ignored whatever the caller asked for. With it
  // on, the request keeps its own policy.
  if (!protocolCachingIsOn()) copy->setCachePolicy(platform::NSURLRequestReloadIgnoringLocalCacheData);

  auto stack = stackClass();
  // Only allocated here. The init message is held back to the end of the method because it also
  // starts the load.
  auto made = stack ? stack->instantiate<Object>() : nullptr;
  if (!made) {
    // The stack took the request and is gone now: without an error the load would never end.
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) The alternative HTTP stack is not available to load %@", op,
                              loggableURLText(request()->url()));
    // Reported as an unsupported URL for the request's own address. No connection is stored, so a
    // later stopLoading has nothing to cancel.
    client()->URLProtocolDidFailWithError(*this, platform::URLLoadingError(platform::NSURLErrorUnsupportedURL, request()->url()));
    return;
  }
  {
    // Kept before the load starts: the stack may report (and be cancelled) at once.
    std::scoped_lock lock(mutex_);
    connection_ = made;
  }
  // The stack takes its delegate as a shared pointer to the delegate interface, so this object
  // must itself be owned by a shared_ptr; otherwise shared_from_this() throws.
  auto self = std::static_pointer_cast<ZPChromiumURLProtocol>(shared_from_this());
  // The final true asks for an immediate start, so delegate operations may run on the stack's
  // thread before this call returns. Nothing in this method may depend on running before them.
  platform::runtime::send<nvstack::InitWithRequestDelegateStartImmediatelySig>(
      *made, nvstack::kInitWithRequestDelegateStartImmediately, copy,
      std::static_pointer_cast<NVURLConnectionDelegate>(self), true);
}

void ZPChromiumURLProtocol::stopLoading() {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Stopped Loading", "-[ZPChromiumURLProtocol stopLoading]");
  // Whatever the stack still has in flight does not reach a stopped client.
  relayEnded_ = true;
  // Drops the links from the request's record to the challenge, session and task, so that the
  // record does not keep them alive after the load.
  if (auto record = metadata(*request())) {
    record->setChallenge(nullptr);
    record->setSession(nullptr);
    if (auto task = record->task()) {
      // The mapping is removed while the task is still at hand, since the task is the key for the
      // removal.
      ZPURLProtocolHelper::removeMappingForTask(task);
      record->setTask(nullptr);
    }
  }
  std::shared_ptr<Object> cancelled;
  {
    std::scoped_lock lock(mutex_);
    // Moving the pointer out leaves connection_ null, so a second stopLoading finds nothing and
    // sends no further cancel.
    cancelled = std::move(connection_);
  }
  // Outside the lock: the stack may be inside one of this object's delegate operations.
  if (cancelled) platform::runtime::send<nvstack::CancelSig>(*cancelled, nvstack::kCancel);
}

// Returns a copy made under the lock. The caller's copy keeps the object alive even if stopLoading
// empties the member right afterwards.
std::shared_ptr<Object> ZPChromiumURLProtocol::connection() const {
  std::scoped_lock lock(mutex_);
  return connection_;
}

// ---------------------------------------------------------------------------------------------
// The stack's delegate operations (on the stack's thread)

bool ZPChromiumURLProtocol::respondsToSelector(std::string_view selector) const {
  // Lists by name the delegate operations this class answers to. A newly added operation needs its
  // selector here as well, or the class will report that it does not support it.
  return selector == kNVSelWillSendRequest || selector == kNVSelDidReceiveResponse ||
         selector == kNVSelDidReceiveData || selector == kNVSelDidFailWithError ||
         selector == kNVSelDidFinishLoading || selector == kNVSelShouldUseCredentialStorage ||
         selector == kNVSelWillSendRequestForChallenge || selector == kNVSelDidSendBodyData ||
         selector == kNVSelNeedNewBodyStream || selector == kNVSelCanAuthenticateAgainstProtectionSpace;
}

// Tells the client about a redirect and returns the stack's proposed request unchanged on every
// path, so the client's notice does not alter what the stack loads next.
std::shared_ptr<platform::URLRequest> ZPChromiumURLProtocol::nvconnectionWillSendRequestRedirectResponse(
    const Connection&, const std::shared_ptr<platform::URLRequest>& request,
    const std::shared_ptr<platform::URLResponse>& redirectResponse) {
  static constexpr const char* op = "-[ZPChromiumURLProtocol nvconnection:willSendRequest:redirectResponse:]";
  if (!redirectResponse) {
    // Not a redirect: the stack breaks its contract. Raising here would end the process on the
    // stack's thread, so the stack goes on with its request and the client hears nothing.
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "(%s) redirect response cannot be NULL. Request: %@", op,
                              request ? request->description() : "(null)");
    return request;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Redirect request received. Request: %@, Redirect Response: %@", op,
                            request ? request->description() : "(null)", redirectResponse->description());
  // A stopped load, or a redirect without a request, is not reported, but the request is still
  // returned below.
  if (request && relaying()) client()->URLProtocolWasRedirectedToRequestRedirectResponse(*this, request, redirectResponse);
  return request;
}

void ZPChromiumURLProtocol::nvconnectionDidReceiveResponse(const Connection&,
                                                           const std::shared_ptr<platform::URLResponse>& response) {
  static constexpr const char* op = "-[ZPChromiumURLProtocol nvconnection:didReceiveResponse:]";
  // The cast gives null for a response that is not HTTP. Such a response skips the 503 case and is
  // passed on with storage not allowed.
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received response from %@\nResponse header fields: %@", op,
                            request()->description(), http ? http->allHeaderFields().description() : "(null)");
  if (!response || !relaying()) return;
  // A 503 response is turned into a load failure, so the client receives an error instead of the
  // response and its body. Other status codes go through as ordinary responses.
  if (http && http->statusCode() == 503) {
    // The error's domain is the request's host, or empty text when the URL has none, and its code
    // is 503. Code that examines this error must not expect the URL loading error domain.
    platform::Error error(request()->url().host().value_or(""), 503,
                          {{platform::NSLocalizedDescriptionKey, localizedProtocolText("Failed to load URL (Error code: 503)")}});
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@", op, error.description());
    // Set before the client is told, because the error must be the last thing it hears: data or a
    // finish still arriving from the stack is then held back.
    relayEnded_ = true;
    client()->URLProtocolDidFailWithError(*this, error);
    // Fetched after the client call, which may itself have led to stopLoading; in that case the
    // pointer is null and no second cancel is sent. connection() has released the lock by the time
    // the message goes out.
    std::shared_ptr<Object> load = connection();
    if (load) platform::runtime::send<nvstack::CancelSig>(*load, nvstack::kCancel);
    return;
  }
  // Storage is refused by default. Only an HTTP response with protocol caching on gets a policy
  // worked out from the request and the response.
  platform::URLCacheStoragePolicy policy = platform::NSURLCacheStorageNotAllowed;
  if (http && protocolCachingIsOn()) policy = storagePolicyForResponse(*request(), *http);
  client()->URLProtocolDidReceiveResponseCacheStoragePolicy(*this, response, policy);
}

// Each block is passed on as it arrives, with no buffering here. Blocks that come after a stop or
// a 503 are logged and dropped.
void ZPChromiumURLProtocol::nvconnectionDidReceiveData(const Connection&, const platform::Data& data) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Received data", "-[ZPChromiumURLProtocol nvconnection:didReceiveData:]");
  if (relaying()) client()->URLProtocolDidLoadData(*this, data);
}

// Passes the stack's error on unchanged, unless the load was stopped or has already failed with
// the 503 error, which would give the client a second ending.
void ZPChromiumURLProtocol::nvconnectionDidFailWithError(const Connection&, const platform::Error& error) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Failed with error: %@",
                            "-[ZPChromiumURLProtocol nvconnection:didFailWithError:]", error.description());
  if (relaying()) client()->URLProtocolDidFailWithError(*this, error);
}

void ZPChromiumURLProtocol::nvconnectionDidFinishLoading(const Connection&) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Finished loading", "-[ZPChromiumURLProtocol nvconnectionDidFinishLoading:]");
  // After a 503 the client already has its error, so a finish that still arrives is not relayed.
  if (relaying()) client()->URLProtocolDidFinishLoading(*this);
}

// Accepts every protection space, a missing one too; the space is read only for the log. How a
// challenge is really answered is decided in the challenge operation below.
bool ZPChromiumURLProtocol::nvconnectionCanAuthenticateAgainstProtectionSpace(
    const Connection&, const std::shared_ptr<platform::URLProtectionSpace>& space) {
  if (space) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Auth Method: %@\nHost: %@, Port: %d\nIs Proxy: %d Proxy Type: %@",
                              "-[ZPChromiumURLProtocol nvconnection:canAuthenticateAgainstProtectionSpace:]",
                              space->authenticationMethod(), space->host(), space->port(), space->isProxy() ? 1 : 0,
                              space->proxyType());
  }
  return true;
}

// Tells the stack not to consult the shared credential storage on its own.
bool ZPChromiumURLProtocol::nvconnectionShouldUseCredentialStorage(const Connection&) { return false; }

// Answers a first client certificate challenge from ZPCertTools when it has a credential for the
// URL, and passes other challenges to the host.
void ZPChromiumURLProtocol::nvconnectionWillSendRequestForAuthenticationChallenge(
    const Connection&, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
  if (!challenge) return;
  const auto& space = challenge->protectionSpace();
  const std::string method = space ? space->authenticationMethod() : std::string();
  ZPLog::zpLogAtLevelFormat(ZPLOG_VERBOSE, "(%s) Auth method: %@, Previous Failure Count: %d",
                            "-[ZPChromiumURLProtocol nvconnection:willSendRequestForAuthenticationChallenge:]", method,
                            challenge->previousFailureCount());
  if (!relaying()) return;
  // The stored identity is offered once. If the server rejects it, the challenge returns with a
  // failure count of 1 and goes to the host, which avoids repeating the same failing answer. A
  // challenge without a sender also goes to the host, as there is nobody to give the credential
  // to.
  if (challenge->previousFailureCount() == 0 && method == platform::NSURLAuthenticationMethodClientCertificate &&
      challenge->sender()) {
    // The lookup uses the URL of the original request, not the challenge's host. Finding no
    // credential is not an error: control falls through to the host.
    if (auto credential = ZPCertTools::sharedInstance()->credentialForURLRequest(request()->url())) {
      challenge->sender()->useCredentialForAuthenticationChallenge(credential, challenge);
      return;
    }
  }
  // The host answers it; the session-delegate proxy finds it here to answer it at its sender.
  handChallengeToClient(*this, *request(), challenge);
}

void ZPChromiumURLProtocol::nvconnectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(
    const Connection&, int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  ZPLog::zpLogAtLevelFormat(
      ZPLOG_VERBOSE, "(%s) Bytes written: %d, Total bytes written: %d, Total bytes expected to write: %d",
      "-[ZPChromiumURLProtocol nvconnection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:]", bytesWritten,
      totalBytesWritten, totalBytesExpectedToWrite);
  // Upload progress is reported by way of the request instead of the client, and stops once the
  // load has ended.
  if (relaying()) reportUploadProgress(request(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

// Supplies no replacement stream: a call is only logged as a warning, and null is returned.
std::shared_ptr<platform::InputStream> ZPChromiumURLProtocol::nvconnectionNeedNewBodyStream(
    const Connection& connection, const std::shared_ptr<platform::URLRequest>& request) {
  ZPLog::zpLogAtLevelFormat(ZPLOG_WARNING, "(%s) needNewBodyStream should not get called: Request: %@ for connection: %@",
                            "-[ZPChromiumURLProtocol nvconnection:needNewBodyStream:]",
                            request ? request->description() : "(null)", describeObject(connection));
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hooks

void ZPChromiumURLProtocol::installHooks() {
  // Called for its side effect, so that the protocol class is defined before any hook can lead to
  // it.
  runtimeClass();
  // Connects the core's switches to the class-side methods above, so the core reaches them through
  // function objects.
  ZPCoreSeams::update([](ZPCoreSeams& seams) {
    seams.chromiumProtocolSetEnable = [](bool enable) { setEnable(enable); };
    seams.chromiumProtocolIsEnabled = [] { return isEnabled(); };
    seams.chromiumProtocolClearCookies = [] { clearCookies(); };
    seams.chromiumProtocolEnableCache = [](bool enable) { enableCache(enable); };
  });
  // Works on a copy of the current hooks, changes one entry and installs the result, which keeps
  // hooks set by others. Starting from an empty set would drop them.
  auto hooks = ZPConfigurationHooks::current();
  hooks.alternativeStackSetupPolicy = [](const std::shared_ptr<const PBZPTunnelingPolicy>& policy) {
    setupPolicy(policy);
  };
  ZPConfigurationHooks::install(std::move(hooks));
  // The log passes its level as unsigned while the stack takes a signed one, so it is converted
  // here.
  ZPLog::setAlternativeStackLogLevelHook([](uint32_t level) { setLogLevel(static_cast<int32_t>(level)); });
}

}  // namespace zephra
