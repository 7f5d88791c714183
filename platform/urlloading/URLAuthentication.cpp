// Protection spaces, credentials, challenges and the one-answer sender.
#include "platform/urlloading/URLAuthentication.h"

#include "platform/urlloading/URLResponse.h"

namespace platform {

// Builds the objects of an authentication round and carries the answer back to whoever asked. A
// challenge bundles a protection space, a proposed credential, the failure history and a sender.
// The answer methods of ChallengeAnswer each translate their message into a disposition with an
// optional credential, and all meet in answer(), which lets only the first through to the handler.
// A credential's kind is not stored: it follows from which fields its factory filled in, and
// description() reads it from there.
URLProtectionSpace::URLProtectionSpace(std::string host, int64_t port, std::optional<std::string> protocol,
                                       std::optional<std::string> realm, std::string authenticationMethod)
    : host_(std::move(host)), port_(port), protocol_(std::move(protocol)), realm_(std::move(realm)),
      method_(std::move(authenticationMethod)) {}

std::shared_ptr<URLProtectionSpace> URLProtectionSpace::proxySpace(std::string host, int64_t port,
                                                                   std::string proxyType,
                                                                   std::optional<std::string> realm,
                                                                   std::string authenticationMethod) {
  auto s = std::make_shared<URLProtectionSpace>(std::move(host), port, std::nullopt, std::move(realm),
                                                std::move(authenticationMethod));
  // isProxy() depends on this field alone, so it is what turns the space into a proxy's. The
  // protocol stays empty, and the proxy type takes its place when security is judged.
  s->proxyType_ = std::move(proxyType);
  return s;
}

// Only the Basic and Default methods depend on the connection; every other method returns true
// whatever the scheme. Basic with protocol "http" gives false and with "https" true, while Digest
// over "http" gives true. For a proxy the proxy type is compared instead, and a missing scheme
// counts as not secure.
bool URLProtectionSpace::receivesCredentialSecurely() const {
  if (method_ != NSURLAuthenticationMethodHTTPBasic && method_ != NSURLAuthenticationMethodDefault) return true;
  const auto& scheme = isProxy() ? proxyType_ : protocol_;
  return scheme && *scheme == "https";
}

std::string URLProtectionSpace::description() const {
  std::string s = "<NSURLProtectionSpace> { Host: " + host_ + ", Port: " + std::to_string(port_);
  if (protocol_) s += ", Protocol: " + *protocol_;
  if (proxyType_) s += ", Proxy Type: " + *proxyType_;
  if (realm_) s += ", Realm: " + *realm_;
  s += ", Method: " + method_;
  if (serverTrust_) s += ", Server Trust: present";
  return s + " }";
}

// The password is set even when it is an empty string, so hasPassword() is true for each
// credential made here.
std::shared_ptr<URLCredential> URLCredential::credentialWithUserPasswordPersistence(std::string user,
                                                                                   std::string password,
                                                                                   URLCredentialPersistence persistence) {
  auto c = std::make_shared<URLCredential>();
  c->user_ = std::move(user);
  c->password_ = std::move(password);
  c->persistence_ = persistence;
  return c;
}

std::shared_ptr<URLCredential> URLCredential::credentialForTrust(std::shared_ptr<security::Trust> trust) {
  auto c = std::make_shared<URLCredential>();
  c->trust_ = std::move(trust);
  // The caller has no say in the persistence of a trust credential: it is fixed to the session.
  c->persistence_ = NSURLCredentialPersistenceForSession;
  return c;
}

std::shared_ptr<URLCredential> URLCredential::credentialWithIdentityCertificatesPersistence(
    std::shared_ptr<const security::Identity> identity, std::vector<std::shared_ptr<const security::Certificate>> certificates,
    URLCredentialPersistence persistence) {
  auto c = std::make_shared<URLCredential>();
  c->identity_ = std::move(identity);
  c->certificates_ = std::move(certificates);
  c->persistence_ = persistence;
  return c;
}

URLCredential::~URLCredential() {
  // Overwrites the characters while the string still owns its buffer, since freeing memory does
  // not clear it. Copies that callers took from password() are not reached.
  if (password_) secureWipe(password_->data(), password_->size());
}

std::string URLCredential::description() const {
  // The order decides the kind: identity first, then trust, and anything left is described as a
  // user credential, with an empty name if no user was set.
  if (identity_) {
    return "<NSURLCredential> { identity, " + std::to_string(certificates_.size()) + " further certificates }";
  }
  if (trust_) return "<NSURLCredential> { server trust }";
  return "<NSURLCredential> { user: " + user_.value_or("") + (password_ ? ", has password" : "") + " }";
}

void ChallengeAnswer::answer(URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
  // exchange() returns the old value, so exactly one caller sees false and goes on, even when two
  // threads answer at once. That also means handler_ is touched by a single thread below.
  if (answered_.exchange(true)) return;
  // The handler is moved to a local before the call, so it survives even if the call releases this
  // sender. Clearing the member drops whatever the handler captured once the answer is done, which
  // matters if that leads back to the challenge holding this sender.
  Handler h = std::move(handler_);
  handler_ = nullptr;
  // With an empty handler the answer goes nowhere, yet isAnswered() still reports true.
  if (h) h(disposition, std::move(credential));
}

void ChallengeAnswer::useCredentialForAuthenticationChallenge(const std::shared_ptr<URLCredential>& credential,
                                                              const std::shared_ptr<URLAuthenticationChallenge>&) {
  // A null credential passed here has the same effect as continuing without one. The challenge
  // argument is ignored, because this sender serves one challenge only.
  answer(NSURLSessionAuthChallengeUseCredential, credential);
}

void ChallengeAnswer::continueWithoutCredentialForAuthenticationChallenge(
    const std::shared_ptr<URLAuthenticationChallenge>&) {
  answer(NSURLSessionAuthChallengeUseCredential, nullptr);
}

void ChallengeAnswer::cancelAuthenticationChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) {
  answer(NSURLSessionAuthChallengeCancelAuthenticationChallenge, nullptr);
}

void ChallengeAnswer::performDefaultHandlingForAuthenticationChallenge(
    const std::shared_ptr<URLAuthenticationChallenge>&) {
  answer(NSURLSessionAuthChallengePerformDefaultHandling, nullptr);
}

void ChallengeAnswer::rejectProtectionSpaceAndContinueWithChallenge(const std::shared_ptr<URLAuthenticationChallenge>&) {
  answer(NSURLSessionAuthChallengeRejectProtectionSpace, nullptr);
}

// Announces just the two optional answers. The required ones are not listed, so asking for
// "cancelAuthenticationChallenge:" gives false although the method works.
bool ChallengeAnswer::respondsToSelector(std::string_view selector) const {
  return selector == "performDefaultHandlingForAuthenticationChallenge:" ||
         selector == "rejectProtectionSpaceAndContinueWithChallenge:";
}

URLAuthenticationChallenge::URLAuthenticationChallenge(std::shared_ptr<URLProtectionSpace> protectionSpace,
                                                       std::shared_ptr<URLCredential> proposedCredential,
                                                       int64_t previousFailureCount,
                                                       std::shared_ptr<URLResponse> failureResponse,
                                                       std::optional<Error> error,
                                                       std::shared_ptr<URLAuthenticationChallengeSender> sender)
    : space_(std::move(protectionSpace)), proposed_(std::move(proposedCredential)), failures_(previousFailureCount),
      failureResponse_(std::move(failureResponse)), error_(std::move(error)), sender_(std::move(sender)) {}

std::shared_ptr<URLAuthenticationChallenge> URLAuthenticationChallenge::initWithAuthenticationChallengeSender(
    const URLAuthenticationChallenge& c, std::shared_ptr<URLAuthenticationChallengeSender> sender) {
  // The new challenge shares the space, credential and failure response with the old one, and only
  // the sender differs. Answering through the new sender leaves the old one unanswered unless the
  // new sender passes the answer on.
  return std::make_shared<URLAuthenticationChallenge>(c.space_, c.proposed_, c.failures_, c.failureResponse_, c.error_,
                                                      std::move(sender));
}

std::string URLAuthenticationChallenge::description() const {
  // A challenge without a space prints "(null)". The proposed credential is shown through its own
  // description, which keeps the password out of the text.
  return "<NSURLAuthenticationChallenge> { " + (space_ ? space_->description() : std::string("(null)")) +
         ", Previous Failure Count: " + std::to_string(failures_) +
         (proposed_ ? ", Proposed Credential: " + proposed_->description() : std::string()) + " }";
}

}  // namespace platform
