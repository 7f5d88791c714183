// A stand-in for the alternative HTTP stack: the runtime classes "NVURLConnection",
// "WardenConfig" and "WardenRule", registered by name as the library expects to find them
// (ZephraLibrary/interception/NVURLConnectionDelegate.h), with every operation recorded.
//
// It does no networking. canHandleRequest: answers YES for the URLs the test names; each load
// plays the script of its URL (responses, data, a failure, the end, redirects with or without a
// redirect response, authentication challenges, upload progress, a request for a new body
// stream) to its delegate on a thread of its own, one step after the other. A challenge step
// waits until the challenge is answered through its sender (or the load is cancelled); a load
// whose script runs out just stays open. After cancel no delegate operation begins, unless the
// stand-in was made to play on.
//
// install() registers the classes; uninstall() (or the destructor) cancels every load, joins
// their threads and takes the classes out of the runtime, which is how a test gets a process
// without the stack. One stand-in at a time; make it after the test's device and destroy it
// before the device goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/urlloading/HTTPHeaderFields.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLRequest.h"

namespace testing_support {

class AlternativeStackStandIn {
 public:
  // One step of a load's script.
  struct Step {
    enum Kind { Response, Data, Fail, Finish, Redirect, Challenge, UploadProgress, NeedNewBodyStream };
    Kind kind = Finish;
    int64_t status = 200;                 // Response, Redirect (its redirect response)
    platform::HTTPHeaderFields headers;   // Response
    std::string text;                     // Data: the bytes; Redirect: the new URL; Challenge: the method
    bool withRedirectResponse = true;     // Redirect
    int64_t previousFailureCount = 0;     // Challenge
    std::optional<platform::Error> error; // Fail
    int64_t counts[3] = {0, 0, 0};        // UploadProgress

    static Step response(int64_t status, platform::HTTPHeaderFields headers = {});
    static Step data(std::string bytes);
    static Step fail(platform::Error error);
    static Step finish();
    static Step redirect(std::string url, bool withRedirectResponse = true, int64_t status = 302);
    static Step challenge(std::string method, int64_t previousFailureCount = 0);
    static Step uploadProgress(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite);
    static Step needNewBodyStream();
  };

  // What a WardenConfig was given, setter by setter.
  struct WardenRecord {
    std::vector<std::string> setters;  // selectors in the order they were called
    std::string hostAndPort;
    platform::Data clientCert;
    std::string clientCertPassword;
    platform::Data serverCert;
    bool acceptSelfSignedServerCert = false;
    std::string userId, appBundleId, deviceId, configId;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
  };
  struct RuleRecord {
    std::string service;
    std::string matchPattern;
  };
  // One CreateOrUpdateWarden:andRules: in force; `config` is empty when the library passed none.
  struct Warden {
    std::optional<WardenRecord> config;
    std::vector<RuleRecord> rules;
  };

  // One NVURLConnection the library made, as the stand-in saw it.
  struct Load {
    std::shared_ptr<platform::MutableURLRequest> request;  // as handed to the initializer
    bool startImmediately = false;
    bool cancelled = false;
    bool scriptDone = false;
    // How each challenge was answered: "use-credential", "use-credential (none)", "cancel",
    // "default", "reject".
    std::vector<std::string> challengeAnswers;
    std::vector<std::shared_ptr<platform::URLCredential>> credentials;
    // The delegate's answers: the request it went on with after each redirect (null for none),
    // whether it uses credential storage (asked before the first challenge), and whether it gave
    // a new body stream.
    std::vector<std::shared_ptr<platform::URLRequest>> redirectAnswers;
    std::optional<bool> usesCredentialStorage;
    std::optional<bool> gaveNewBodyStream;
    // The delegate operations sent, by selector, and the threads they ran on.
    std::vector<std::string> delegateCalls;
    std::set<std::thread::id> threads;
  };

  struct Options {
    bool withWardenClasses = true;  // false: only "NVURLConnection" exists
    // true: a cancelled load plays the rest of its script all the same, as events a real stack
    // had already queued may still arrive; its delegate calls are recorded as usual.
    bool playsOnAfterCancel = false;
  };

  static std::unique_ptr<AlternativeStackStandIn> install(Options options);
  static std::unique_ptr<AlternativeStackStandIn> install() { return install(Options()); }
  ~AlternativeStackStandIn();
  void uninstall();

  // ---- Scripting ----
  void setHandledURLs(std::set<std::string> absoluteURLs);
  void setScript(const std::string& absoluteURL, std::vector<Step> steps);

  // ---- What the library did ----
  // Every call of the stack's table, in order: "setLogLevel: 5", "clearCookies", "enableCache: 1",
  // "RemoveAllWardens", "CreateOrUpdateWarden:andRules: <host and port> <n> rules",
  // "canHandleRequest: <URL>", "WardenConfig init", "WardenRule init",
  // "initWithRequest:delegate:startImmediately: <URL> <0|1>", "cancel <URL>".
  std::vector<std::string> calls() const;
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  void clearCalls();
  // The gateway set in force (emptied by RemoveAllWardens).
  std::vector<Warden> wardens() const;
  // Snapshots of every load so far, in the order they were made.
  std::vector<Load> loads() const;
  // Waits (real time) until `n` loads exist and each started one has ended: played its script
  // or been cancelled, its thread done with the delegate.
  bool waitForLoads(std::size_t n, double seconds = 10) const;

  struct State;
  explicit AlternativeStackStandIn(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
