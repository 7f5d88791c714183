// The built-in HTTP(S) loader: the protocol instance that loads a request no protocol class
// took. Used only through URLLoader (URLLoader.h); its runtime class is never registered.
//
// It reports to its URLLoader through the ordinary protocol-client messages, plus the few
// that only it has (BuiltInLoaderHost): a redirect comes with the 3xx body, a replayed stream
// body is asked for, and upload progress is told. Challenges it raises wait for the sender's
// answer: server trust and client certificates block the transfer's worker thread meanwhile;
// HTTP authentication is raised once the 401 or 407 response has been read whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/urlloading/HTTPTransport.h"
#include "platform/urlloading/URLLoader.h"
#include "platform/urlloading/URLProtocol.h"

namespace platform {

class BuiltInLoaderHost {
 public:
  virtual ~BuiltInLoaderHost() = default;
  virtual const URLLoaderConfiguration& loaderConfiguration() const = 0;
  virtual void builtInWasRedirected(const std::shared_ptr<URLRequest>& request,
                                    const std::shared_ptr<URLResponse>& response, const Data& body) = 0;
  virtual void builtInNeedNewBodyStream(const std::shared_ptr<URLRequest>& request,
                                        std::function<void(std::shared_ptr<InputStream>)> reply) = 0;
  virtual void builtInDidSendBodyData(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalExpected) = 0;
};

class BuiltInHTTPLoader : public URLProtocol {
 public:
  static const std::shared_ptr<runtime::Class>& runtimeClass();
  static bool canInitWithRequest(const std::shared_ptr<URLRequest>& request);

  // The request a server's redirect sends the load to: the Location resolved against the
  // current URL; 301 and 302 turn POST into GET, 303 turns every method but HEAD into GET
  // (dropping the body), 307 and 308 keep method and body. Credentials ("Authorization",
  // "Proxy-Authorization", "Cookie") and a "Host" set by the caller do not follow the
  // request to another origin. Null when the response is no usable redirect.
  static std::shared_ptr<MutableURLRequest> redirectRequest(const URLRequest& current, const HTTPURLResponse& response);

  void startLoading() override;
  void stopLoading() override;

  ~BuiltInHTTPLoader() override;

 private:
  class Attempt;
  friend class Attempt;

  BuiltInLoaderHost* host() const;
  void startAttempt(std::shared_ptr<HTTPBodySource> bodyStream);
  void finishFromCache(const std::shared_ptr<CachedURLResponse>& cached);
  void raiseHTTPChallenge(const std::shared_ptr<HTTPURLResponse>& response, Data body, bool proxy,
                          const std::string& method, std::optional<std::string> realm);
  void answerHTTPChallenge(URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential,
                           const std::shared_ptr<HTTPURLResponse>& response, const Data& body, bool proxy,
                           const std::string& method);
  void deliverResponse(const std::shared_ptr<HTTPURLResponse>& response, const Data& body);
  // Raises a challenge and waits for its answer (worker thread). Null disposition: stopped.
  std::optional<std::pair<URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>>> challengeAndWait(
      std::shared_ptr<URLProtectionSpace> space);
  bool isStopped() const;

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  bool stopped_ = false;
  std::shared_ptr<HTTPTransfer> transfer_;
  std::shared_ptr<ChallengeAnswer> pendingSender_;
  // HTTP authentication of this load: what the next attempt sends, and how often a
  // credential was already refused.
  std::optional<std::pair<std::string, std::string>> authorization_;
  std::shared_ptr<URLCredential> triedCredential_;
  int64_t refusedCredentials_ = 0;
  // The identity presented on the current connection, kept alive while TLS uses it.
  std::shared_ptr<URLCredential> clientCredential_;
};

}  // namespace platform
