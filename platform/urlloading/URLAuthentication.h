// Authentication: protection spaces, credentials, challenges and their senders.
//
// A challenge is answered once, through its sender: use a credential, continue without one,
// cancel, perform default handling, or reject the protection space. Senders made by the
// platform (ChallengeAnswer below) take the first answer and ignore every later one, so a
// protocol and its client can never both answer the same challenge.
//
// Descriptions never show a password, an identity's key or a trust's certificates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform {

namespace security {
class Certificate;
class Identity;
class Trust;
}  // namespace security

class URLResponse;

inline constexpr const char* NSURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* NSURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* NSURLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* NSURLAuthenticationMethodNTLM = "NSURLAuthenticationMethodNTLM";
inline constexpr const char* NSURLAuthenticationMethodNegotiate = "NSURLAuthenticationMethodNegotiate";
inline constexpr const char* NSURLAuthenticationMethodClientCertificate = "NSURLAuthenticationMethodClientCertificate";
inline constexpr const char* NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

inline constexpr const char* NSURLProtectionSpaceHTTP = "http";
inline constexpr const char* NSURLProtectionSpaceHTTPS = "https";
inline constexpr const char* NSURLProtectionSpaceHTTPProxy = "http";
inline constexpr const char* NSURLProtectionSpaceHTTPSProxy = "https";

// How a URL session's delegate answers a challenge through its completion handler.
enum URLSessionAuthChallengeDisposition : int32_t {
  NSURLSessionAuthChallengeUseCredential = 0,
  NSURLSessionAuthChallengePerformDefaultHandling = 1,
  NSURLSessionAuthChallengeCancelAuthenticationChallenge = 2,
  NSURLSessionAuthChallengeRejectProtectionSpace = 3,
};

enum URLCredentialPersistence : int32_t {
  NSURLCredentialPersistenceNone = 0,
  NSURLCredentialPersistenceForSession = 1,
  NSURLCredentialPersistencePermanent = 2,
};

class URLProtectionSpace {
 public:
  // A server's space. `protocol` is "http" or "https".
  URLProtectionSpace(std::string host, int64_t port, std::optional<std::string> protocol,
                     std::optional<std::string> realm, std::string authenticationMethod);
  // A proxy's space.
  static std::shared_ptr<URLProtectionSpace> proxySpace(std::string host, int64_t port, std::string proxyType,
                                                         std::optional<std::string> realm,
                                                         std::string authenticationMethod);

  const std::string& host() const { return host_; }
  int64_t port() const { return port_; }
  const std::optional<std::string>& protocol() const { return protocol_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  bool isProxy() const { return proxyType_.has_value(); }
  const std::optional<std::string>& proxyType() const { return proxyType_; }
  bool receivesCredentialSecurely() const;
  // The server's trust, for the server-trust method only.
  const std::shared_ptr<security::Trust>& serverTrust() const { return serverTrust_; }
  // The DER-encoded names of the certificate authorities the server accepts, for the
  // client-certificate method only.
  const std::optional<std::vector<Data>>& distinguishedNames() const { return distinguishedNames_; }

  void setServerTrust(std::shared_ptr<security::Trust> trust) { serverTrust_ = std::move(trust); }
  void setDistinguishedNames(std::vector<Data> names) { distinguishedNames_ = std::move(names); }

  std::string description() const;

 private:
  std::string host_;
  int64_t port_;
  std::optional<std::string> protocol_;
  std::optional<std::string> realm_;
  std::string method_;
  std::optional<std::string> proxyType_;
  std::shared_ptr<security::Trust> serverTrust_;
  std::optional<std::vector<Data>> distinguishedNames_;
};

class URLCredential {
 public:
  static std::shared_ptr<URLCredential> credentialWithUserPasswordPersistence(std::string user, std::string password,
                                                                             URLCredentialPersistence persistence);
  // Accepts a server's trust.
  static std::shared_ptr<URLCredential> credentialForTrust(std::shared_ptr<security::Trust> trust);
  // A client identity, with further certificates of its chain.
  static std::shared_ptr<URLCredential> credentialWithIdentityCertificatesPersistence(
      std::shared_ptr<const security::Identity> identity, std::vector<std::shared_ptr<const security::Certificate>> certificates,
      URLCredentialPersistence persistence);

  ~URLCredential();

  const std::optional<std::string>& user() const { return user_; }
  // The password; never put it into a log line.
  const std::optional<std::string>& password() const { return password_; }
  bool hasPassword() const { return password_.has_value(); }
  const std::shared_ptr<const security::Identity>& identity() const { return identity_; }
  const std::vector<std::shared_ptr<const security::Certificate>>& certificates() const { return certificates_; }
  const std::shared_ptr<security::Trust>& trust() const { return trust_; }
  URLCredentialPersistence persistence() const { return persistence_; }

  // Names the kind and the user, never the password or key.
  std::string description() const;

  URLCredential() = default;

 private:
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::shared_ptr<const security::Identity> identity_;
  std::vector<std::shared_ptr<const security::Certificate>> certificates_;
  std::shared_ptr<security::Trust> trust_;
  URLCredentialPersistence persistence_ = NSURLCredentialPersistenceNone;
};

class URLAuthenticationChallenge;

// The answers to a challenge. The first three are required; the last two are optional and
// announced through respondsToSelector ("performDefaultHandlingForAuthenticationChallenge:",
// "rejectProtectionSpaceAndContinueWithChallenge:").
class URLAuthenticationChallengeSender {
 public:
  virtual ~URLAuthenticationChallengeSender() = default;
  virtual void useCredentialForAuthenticationChallenge(const std::shared_ptr<URLCredential>& credential,
                                                       const std::shared_ptr<URLAuthenticationChallenge>& challenge) = 0;
  virtual void continueWithoutCredentialForAuthenticationChallenge(
      const std::shared_ptr<URLAuthenticationChallenge>& challenge) = 0;
  virtual void cancelAuthenticationChallenge(const std::shared_ptr<URLAuthenticationChallenge>& challenge) = 0;
  virtual void performDefaultHandlingForAuthenticationChallenge(
      const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}
  virtual void rejectProtectionSpaceAndContinueWithChallenge(
      const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}
  virtual bool respondsToSelector(std::string_view selector) const { return false; }
};

// A sender that takes one answer and hands it to a function; later answers are ignored. The
// platform's own challenges use it.
class ChallengeAnswer : public URLAuthenticationChallengeSender {
 public:
  using Handler = std::function<void(URLSessionAuthChallengeDisposition, std::shared_ptr<URLCredential>)>;
  explicit ChallengeAnswer(Handler handler) : handler_(std::move(handler)) {}

  void useCredentialForAuthenticationChallenge(const std::shared_ptr<URLCredential>& credential,
                                               const std::shared_ptr<URLAuthenticationChallenge>&) override;
  void continueWithoutCredentialForAuthenticationChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) override;
  void cancelAuthenticationChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) override;
  void performDefaultHandlingForAuthenticationChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) override;
  void rejectProtectionSpaceAndContinueWithChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) override;
  bool respondsToSelector(std::string_view selector) const override;

  // Answers with a session disposition. "Continue without credential" is use-credential
  // with none.
  void answer(URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential);
  bool isAnswered() const { return answered_.load(); }

 private:
  std::atomic<bool> answered_{false};
  Handler handler_;
};

class URLAuthenticationChallenge {
 public:
  URLAuthenticationChallenge(std::shared_ptr<URLProtectionSpace> protectionSpace,
                             std::shared_ptr<URLCredential> proposedCredential, int64_t previousFailureCount,
                             std::shared_ptr<URLResponse> failureResponse, std::optional<Error> error,
                             std::shared_ptr<URLAuthenticationChallengeSender> sender);
  // The same challenge with another sender (how a protocol hands its inner challenge on).
  static std::shared_ptr<URLAuthenticationChallenge> initWithAuthenticationChallengeSender(
      const URLAuthenticationChallenge& challenge, std::shared_ptr<URLAuthenticationChallengeSender> sender);

  const std::shared_ptr<URLProtectionSpace>& protectionSpace() const { return space_; }
  const std::shared_ptr<URLCredential>& proposedCredential() const { return proposed_; }
  int64_t previousFailureCount() const { return failures_; }
  const std::shared_ptr<URLResponse>& failureResponse() const { return failureResponse_; }
  const std::optional<Error>& error() const { return error_; }
  const std::shared_ptr<URLAuthenticationChallengeSender>& sender() const { return sender_; }

  std::string description() const;

 private:
  std::shared_ptr<URLProtectionSpace> space_;
  std::shared_ptr<URLCredential> proposed_;
  int64_t failures_;
  std::shared_ptr<URLResponse> failureResponse_;
  std::optional<Error> error_;
  std::shared_ptr<URLAuthenticationChallengeSender> sender_;
};

}  // namespace platform
