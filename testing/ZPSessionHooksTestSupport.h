// Test support for the session hooks and the session-delegate proxy: the exchanges installed for
// one scope, stand-ins for library protocol classes that a program does not define, a challenge
// sender that records its answers, and a protocol that hands a challenge to its client the way
// the library's protocols do (stored in the request's metadata record first).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "interception/NSURLRequest+ZPURLRequestMetadata.h"
#include "interception/NSURLSession+ZPURLProtocol.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLProtocol.h"
#include "platform/urlloading/URLResponse.h"

namespace zephra::session_hooks_test {

// The configuration and session exchanges, in force for the object's lifetime.
class InstalledHooks {
 public:
  InstalledHooks() {
    NSURLSessionConfigurationInit();
    NSURLSessionInit();
  }
  // The same calls again exchange everything back, as the core's stop does.
  ~InstalledHooks() {
    NSURLSessionConfigurationInit();
    NSURLSessionInit();
  }
  InstalledHooks(const InstalledHooks&) = delete;
  InstalledHooks& operator=(const InstalledHooks&) = delete;
};

// A protocol that declines every request: it stands in for a library protocol class that this
// program does not define, so that the classes can be found by name.
class DecliningProtocol : public platform::URLProtocol {
 public:
  static bool canInitWithRequest(const std::shared_ptr<platform::URLRequest>&) { return false; }
  void startLoading() override {}
  void stopLoading() override {}
};

// The three library protocol classes, found by name, stand-ins made for the missing ones.
inline platform::URLSessionConfiguration::ProtocolClasses libraryProtocolClasses() {
  platform::URLSessionConfiguration::ProtocolClasses classes;
  for (const char* name :
       {kZPChromiumURLProtocolClassName, kZPTunnelingURLProtocolClassName, kZPCertURLProtocolClassName}) {
    auto cls = platform::runtime::Class::named(name);
    if (!cls) cls = platform::URLProtocol::defineClass<DecliningProtocol>(name);
    classes.push_back(cls);
  }
  return classes;
}

// A host's own protocol class, declining every request.
inline std::shared_ptr<platform::runtime::Class> hostProtocolClass(const std::string& name) {
  return platform::URLProtocol::defineClass<DecliningProtocol>(name);
}

// Records every answer as a line: "use <user>" ("use" without a credential), "continue",
// "cancel", "default", "reject". Answers the two optional messages unless `optionalAnswers` is
// off. `onAnswer` runs after each answer is recorded.
class RecordingSender : public platform::URLAuthenticationChallengeSender {
 public:
  explicit RecordingSender(bool optionalAnswers = true) : optionalAnswers_(optionalAnswers) {}

  std::function<void(const std::string&)> onAnswer;

  void useCredentialForAuthenticationChallenge(const std::shared_ptr<platform::URLCredential>& credential,
                                               const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {
    record(credential && credential->user() ? "use " + *credential->user() : std::string("use"));
  }
  void continueWithoutCredentialForAuthenticationChallenge(
      const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {
    record("continue");
  }
  void cancelAuthenticationChallenge(const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {
    record("cancel");
  }
  void performDefaultHandlingForAuthenticationChallenge(
      const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {
    record("default");
  }
  void rejectProtectionSpaceAndContinueWithChallenge(
      const std::shared_ptr<platform::URLAuthenticationChallenge>&) override {
    record("reject");
  }
  bool respondsToSelector(std::string_view selector) const override {
    return optionalAnswers_ && (selector == "performDefaultHandlingForAuthenticationChallenge:" ||
                                selector == "rejectProtectionSpaceAndContinueWithChallenge:");
  }

  std::vector<std::string> answers() const {
    std::scoped_lock lock(mutex_);
    return answers_;
  }

 private:
  void record(const std::string& answer) {
    {
      std::scoped_lock lock(mutex_);
      answers_.push_back(answer);
    }
    if (onAnswer) onAnswer(answer);
  }

  const bool optionalAnswers_;
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
};

// A challenge of `method` for `host`, answered through `sender`.
inline std::shared_ptr<platform::URLAuthenticationChallenge> makeChallenge(
    const std::string& method, const std::shared_ptr<platform::URLAuthenticationChallengeSender>& sender,
    const std::string& host = "scripted.test") {
  auto space =
      std::make_shared<platform::URLProtectionSpace>(host, 443, platform::NSURLProtectionSpaceHTTPS, "realm", method);
  return std::make_shared<platform::URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, sender);
}

// Takes every request for "scripted.test". Its load raises a challenge of the method named by the
// URL's last path component ("/NSURLAuthenticationMethodHTTPBasic"), stores it in the request's
// metadata record and hands it to its client, as the library's protocols do. The challenge's
// sender ends the load: a 200 response whose body is the answer's line.
class ScriptedChallengeProtocol : public platform::URLProtocol {
 public:
  static constexpr const char* kClassName = "ZPTestScriptedChallengeProtocol";

  static const std::shared_ptr<platform::runtime::Class>& runtimeClass() {
    static const auto cls = platform::URLProtocol::defineClass<ScriptedChallengeProtocol>(kClassName);
    return cls;
  }
  static bool canInitWithRequest(const std::shared_ptr<platform::URLRequest>& request) {
    return request->url().host() == "scripted.test";
  }

  // The sender of the last challenge raised, in any test.
  static std::shared_ptr<RecordingSender> lastSender() {
    std::scoped_lock lock(lastMutex());
    return last();
  }

  void startLoading() override {
    auto sender = std::make_shared<RecordingSender>();
    std::weak_ptr<platform::URLProtocol> weakSelf = shared_from_this();
    auto client = this->client();
    const platform::URL url = request()->url();
    sender->onAnswer = [weakSelf, client, url](const std::string& answer) {
      auto self = weakSelf.lock();
      if (!self) return;
      auto response = platform::HTTPURLResponse::initWithURLStatusCodeHTTPVersionHeaderFields(url, 200, "HTTP/1.1", {});
      client->URLProtocolDidReceiveResponseCacheStoragePolicy(*self, response, platform::NSURLCacheStorageNotAllowed);
      client->URLProtocolDidLoadData(*self, platform::Data(answer.begin(), answer.end()));
      client->URLProtocolDidFinishLoading(*self);
    };
    {
      std::scoped_lock lock(lastMutex());
      last() = sender;
    }
    const std::string path = url.path();
    auto challenge = makeChallenge(path.substr(path.rfind('/') + 1), sender);
    if (auto record = metadata(*request())) record->setChallenge(challenge);
    client->URLProtocolDidReceiveAuthenticationChallenge(*this, challenge);
  }
  void stopLoading() override {}

 private:
  static std::mutex& lastMutex() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<RecordingSender>& last() {
    static std::shared_ptr<RecordingSender> s;
    return s;
  }
};

}  // namespace zephra::session_hooks_test
