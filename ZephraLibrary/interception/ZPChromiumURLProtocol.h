// The alternative-stack protocol: the URL-loading protocol class "ZPChromiumURLProtocol", which,
// while switched on, hands whole requests to the alternative HTTP stack (NVURLConnectionDelegate.h)
// and relays the stack's report of each load to the loading system's client.
//
// Class side: the process's enable flag (off at launch; the core switches it from the app
// settings and from the host), the switches passed on to the stack (log level, cookies,
// caching), the tunnelling policy translated into the stack's gateway configurations and rules,
// and the decision: the flag, then on loading threads the bounded wait for the library's
// readiness, then the stack's own answer. The stack's classes are looked up by name every time;
// without them nothing is switched, no policy is handed over and no request is taken.
//
// Instance side: startLoading starts the stack's load of a copy of the request (cache data
// ignored while the library's caching is off), stopLoading cancels it. The stack calls the
// delegate operations on a thread of its own; each is passed straight to the client, except
// that a first client-certificate challenge for a URL a client-certificate rule covers is
// answered here, a 503 fails the request (the stack's load is then cancelled and nothing it
// still reports reaches the client), and a "redirect" without a redirect response, which the
// stack must never send, is logged and ignored rather than raised on the stack's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "interception/NVURLConnectionDelegate.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLSession.h"

namespace zephra {

class PBZPTunnelingPolicy;

class ZPChromiumURLProtocol : public platform::URLProtocol, public NVURLConnectionDelegate {
 public:
  static constexpr const char* kClassName = "ZPChromiumURLProtocol";

  // The identity header lines that have setters of their own on a gateway configuration.
  static constexpr const char* kUserNameHeader = "X-Norvale-App-UserName";
  static constexpr const char* kBundleIdHeader = "X-Norvale-App-BundleId";
  static constexpr const char* kDeviceUuidHeader = "X-Norvale-App-DeviceUuid";
  static constexpr const char* kConfigUuidHeader = "X-Norvale-App-ConfigUuid";

  // The runtime class (defined on first use).
  static const std::shared_ptr<platform::runtime::Class>& runtimeClass();

  // ---- Class side ----
  static bool isEnabled();
  static void setEnable(bool enable);
  static void setLogLevel(int32_t level);
  static void clearCookies();
  static void enableCache(bool enable);
  // Replaces the stack's whole gateway set with the policy's gateways and their rules.
  static void setupPolicy(const std::shared_ptr<const PBZPTunnelingPolicy>& policy);
  // A rule's pattern as the stack matches it: with ":<port>" after its first "/"-separated
  // part when the rule names a port of 1 or more and that part is not empty.
  static std::string matchPatternForRule(const std::string& pattern, bool hasPort, int32_t port);

  static bool canInitWithRequest(const std::shared_ptr<platform::URLRequest>& request);
  // The answer of canInitWithRequest for the task's current request.
  static bool canInitWithTask(const std::shared_ptr<platform::URLSessionTask>& task);
  static std::shared_ptr<platform::URLRequest> canonicalRequestForRequest(
      const std::shared_ptr<platform::URLRequest>& request);

  // ---- Instance side ----
  void initWithRequestCachedResponseClient(std::shared_ptr<platform::URLRequest> request,
                                           std::shared_ptr<platform::CachedURLResponse> cachedResponse,
                                           std::shared_ptr<platform::URLProtocolClient> client) override;
  void startLoading() override;
  void stopLoading() override;

  // ---- The stack's delegate ----
  bool respondsToSelector(std::string_view selector) const override;
  std::shared_ptr<platform::URLRequest> nvconnectionWillSendRequestRedirectResponse(
      const Connection& connection, const std::shared_ptr<platform::URLRequest>& request,
      const std::shared_ptr<platform::URLResponse>& redirectResponse) override;
  void nvconnectionDidReceiveResponse(const Connection& connection,
                                      const std::shared_ptr<platform::URLResponse>& response) override;
  void nvconnectionDidReceiveData(const Connection& connection, const platform::Data& data) override;
  void nvconnectionDidFailWithError(const Connection& connection, const platform::Error& error) override;
  void nvconnectionDidFinishLoading(const Connection& connection) override;
  bool nvconnectionShouldUseCredentialStorage(const Connection& connection) override;
  void nvconnectionWillSendRequestForAuthenticationChallenge(
      const Connection& connection, const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) override;
  void nvconnectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(const Connection& connection,
                                                                             int64_t bytesWritten,
                                                                             int64_t totalBytesWritten,
                                                                             int64_t totalBytesExpectedToWrite) override;
  std::shared_ptr<platform::InputStream> nvconnectionNeedNewBodyStream(
      const Connection& connection, const std::shared_ptr<platform::URLRequest>& request) override;
  // Answered (respondsToSelector) though the delegate protocol does not declare it.
  bool nvconnectionCanAuthenticateAgainstProtectionSpace(const Connection& connection,
                                                         const std::shared_ptr<platform::URLProtectionSpace>& space);

  // The stack's load, between startLoading and stopLoading.
  std::shared_ptr<platform::runtime::Object> connection() const;

  // Puts the class in the runtime and fills the hooks through which the core, the tunnelling
  // policy class and the log reach it: the core's enable, cookie and cache switches, the policy
  // hand-over and the log level. Done when the library is linked; tests that reset those hooks
  // call it again.
  static void installHooks();

 private:
  // Whether the stack's load is still to be reported: false once a 503 has failed the request
  // or the loading system has stopped this instance.
  bool relaying() const { return !relayEnded_.load(); }

  mutable std::mutex mutex_;
  std::shared_ptr<platform::runtime::Object> connection_;
  std::atomic<bool> relayEnded_{false};
};

}  // namespace zephra
