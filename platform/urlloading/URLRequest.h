// URL requests: the immutable URLRequest and its mutable subclass MutableURLRequest.
//
// Requests are objects shared through std::shared_ptr, as the loading system hands the same
// request to protocols, connections and delegates. An immutable request has no setters; a
// MutableURLRequest adds them. copy() always gives an immutable request, mutableCopy() a
// mutable one; both keep every field (header fields and protocol properties included) and
// neither passes through the initializer below.
//
// Two operations are dispatched through the runtime (platform/runtime/Runtime.h), so that an
// exchange of either takes effect for every caller, the platform's own code included:
//   - "initWithURL:cachePolicy:timeoutInterval:" of class "NSURLRequest". Every constructor
//     below ends in it. The receiver is a freshly allocated request (alloc()), mutable or not,
//     and the operation returns the request to use, which need not be the receiver: a
//     replacement may hand back an immutable copy of a mutable result. Its C++ signature is
//     URLRequest::InitSig.
//   - "setAllHTTPHeaderFields:" of class "NSMutableURLRequest" (signature
//     MutableURLRequest::SetAllHeaderFieldsSig), called by setAllHTTPHeaderFields().
//
// Protocol properties (URLProtocol::setPropertyForKeyInRequest) travel with the request and
// its copies but are never sent. Header names and values with CR, LF or NUL are refused.
//
// A request may be read from any thread; a mutable request must not be changed while another
// thread reads it.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"
#include "platform/urlloading/HTTPHeaderFields.h"

namespace platform {

namespace runtime {
class Class;
}

class InputStream;
class MutableURLRequest;
class URLProtocol;

enum URLRequestCachePolicy : int32_t {
  NSURLRequestUseProtocolCachePolicy = 0,
  NSURLRequestReloadIgnoringLocalCacheData = 1,
};

// The time-out of a request made without one, in seconds.
inline constexpr double kURLRequestDefaultTimeoutInterval = 60.0;

// The URL's text without its user info ("https://host/..."), for descriptions and log lines:
// a user name or password written into a URL never shows.
std::string descriptionOfURL(const URL& url);

class URLRequest {
 public:
  using InitSig = std::shared_ptr<URLRequest>(const std::shared_ptr<URLRequest>& self, const URL& url,
                                              URLRequestCachePolicy cachePolicy, double timeoutInterval);

  // The runtime class "NSURLRequest", which holds the initializer.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // An empty, uninitialised request for the initializer to fill.
  static std::shared_ptr<URLRequest> alloc();
  // Runs "initWithURL:cachePolicy:timeoutInterval:" of the receiver's class through the table.
  static std::shared_ptr<URLRequest> initWithURLCachePolicyTimeoutInterval(
      const std::shared_ptr<URLRequest>& self, const URL& url, URLRequestCachePolicy cachePolicy,
      double timeoutInterval);

  // Convenience constructors; each ends in the initializer above.
  static std::shared_ptr<URLRequest> requestWithURL(const URL& url);
  static std::shared_ptr<URLRequest> requestWithURLCachePolicyTimeoutInterval(
      const URL& url, URLRequestCachePolicy cachePolicy, double timeoutInterval);

  virtual ~URLRequest() = default;

  // The runtime class of this object: "NSURLRequest" or "NSMutableURLRequest".
  virtual const std::shared_ptr<runtime::Class>& instanceClass() const;
  virtual bool isMutable() const { return false; }

  const URL& url() const { return url_; }
  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  double timeoutInterval() const { return timeoutInterval_; }
  const std::optional<URL>& mainDocumentURL() const { return mainDocumentURL_; }
  const std::string& HTTPMethod() const { return method_; }
  const std::optional<Data>& HTTPBody() const { return body_; }
  const std::shared_ptr<InputStream>& HTTPBodyStream() const { return bodyStream_; }
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  // Letter case of the name is ignored.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const { return headers_.value(name); }
  bool HTTPShouldHandleCookies() const { return shouldHandleCookies_; }
  bool HTTPShouldUsePipelining() const { return shouldUsePipelining_; }

  std::shared_ptr<URLRequest> copy() const;
  std::shared_ptr<MutableURLRequest> mutableCopy() const;

  // "<NSURLRequest> { URL: ... }" without any password or header value.
  std::string description() const;

 protected:
  URLRequest() = default;
  URLRequest(const URLRequest&) = default;
  URLRequest& operator=(const URLRequest&) = default;

  URL url_;
  URLRequestCachePolicy cachePolicy_ = NSURLRequestUseProtocolCachePolicy;
  double timeoutInterval_ = kURLRequestDefaultTimeoutInterval;
  std::optional<URL> mainDocumentURL_;
  std::string method_ = "GET";
  std::optional<Data> body_;
  std::shared_ptr<InputStream> bodyStream_;
  HTTPHeaderFields headers_;
  bool shouldHandleCookies_ = true;
  bool shouldUsePipelining_ = false;
  std::map<std::string, std::any, std::less<>> properties_;

 private:
  friend class URLProtocol;
  friend class MutableURLRequest;
};

class MutableURLRequest : public URLRequest {
 public:
  using SetAllHeaderFieldsSig = void(MutableURLRequest& self, const std::optional<HTTPHeaderFields>& fields);

  // The runtime class "NSMutableURLRequest" (subclass of "NSURLRequest").
  static const std::shared_ptr<runtime::Class>& runtimeClass();
  static std::shared_ptr<MutableURLRequest> alloc();

  // Convenience constructors; each ends in the (possibly exchanged) initializer. Should that
  // initializer hand back an immutable request, a mutable copy of it is returned.
  static std::shared_ptr<MutableURLRequest> requestWithURL(const URL& url);
  static std::shared_ptr<MutableURLRequest> requestWithURLCachePolicyTimeoutInterval(
      const URL& url, URLRequestCachePolicy cachePolicy, double timeoutInterval);

  const std::shared_ptr<runtime::Class>& instanceClass() const override;
  bool isMutable() const override { return true; }

  void setURL(const URL& url) { url_ = url; }
  void setCachePolicy(URLRequestCachePolicy p) { cachePolicy_ = p; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
  void setMainDocumentURL(std::optional<URL> url) { mainDocumentURL_ = std::move(url); }
  // A method is a non-empty token; anything else is refused (false) and the method stays.
  bool setHTTPMethod(std::string_view method);
  // Setting a body drops the body stream, and the other way round.
  void setHTTPBody(std::optional<Data> body);
  void setHTTPBodyStream(std::shared_ptr<InputStream> stream);
  // Sets, replaces or (with no value) removes one field. False when refused.
  bool setValueForHTTPHeaderField(const std::optional<std::string>& value, std::string_view name);
  bool addValueForHTTPHeaderField(std::string_view value, std::string_view name);
  // Replaces every field; nothing clears them. Dispatched through the runtime table.
  void setAllHTTPHeaderFields(const std::optional<HTTPHeaderFields>& fields);
  void setHTTPShouldHandleCookies(bool on) { shouldHandleCookies_ = on; }
  void setHTTPShouldUsePipelining(bool on) { shouldUsePipelining_ = on; }

  MutableURLRequest(const MutableURLRequest&) = default;
  MutableURLRequest& operator=(const MutableURLRequest&) = default;

 private:
  friend class URLRequest;
  MutableURLRequest() = default;
  explicit MutableURLRequest(const URLRequest& other) : URLRequest(other) {}
};

}  // namespace platform
