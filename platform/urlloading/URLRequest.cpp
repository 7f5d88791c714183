// Requests, their runtime classes and their text forms.
#include "platform/urlloading/URLRequest.h"

#include <algorithm>

#include "platform/runtime/Runtime.h"

namespace platform {

// Builds, copies and edits URL requests, and sends two of the operations through runtime method
// tables so that a replacement takes effect for all callers. Creation runs from a convenience
// constructor through alloc() to the table's initializer, whose result may be a different object
// from the one allocated. Copies bypass that path and duplicate the fields directly. Setters on
// the mutable class keep body and body stream exclusive and leave header checks to the header
// collection. Descriptions use a form of the URL with the user info cut out.
std::string descriptionOfURL(const URL& url) {
  const std::string& text = url.absoluteString();
  std::size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  std::size_t at = text.rfind('@', end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

// ---- URLRequest ----

const std::shared_ptr<runtime::Class>& URLRequest::runtimeClass() {
  // Built once, on first use; initialisation of a function's static is thread-safe, so concurrent
  // first callers get the same class.
  static const auto cls = [] {
    auto c = runtime::Class::define("NSURLRequest");
    c->addMethod<InitSig>("initWithURL:cachePolicy:timeoutInterval:",
                          [](const std::shared_ptr<URLRequest>& self, const URL& url, URLRequestCachePolicy policy,
                             double timeout) -> std::shared_ptr<URLRequest> {
                            if (!self) return nullptr;
                            // Fills three fields. Method, headers, body and the rest keep the
                            // defaults from the member initialisers.
                            self->url_ = url;
                            self->cachePolicy_ = policy;
                            self->timeoutInterval_ = timeout;
                            return self;
                          });
    return c;
  }();
  return cls;
}

const std::shared_ptr<runtime::Class>& URLRequest::instanceClass() const { return runtimeClass(); }

// Uses new directly because the constructor is protected and std::make_shared could not call it.
std::shared_ptr<URLRequest> URLRequest::alloc() { return std::shared_ptr<URLRequest>(new URLRequest()); }

std::shared_ptr<URLRequest> URLRequest::initWithURLCachePolicyTimeoutInterval(const std::shared_ptr<URLRequest>& self,
                                                                              const URL& url,
                                                                              URLRequestCachePolicy cachePolicy,
                                                                              double timeoutInterval) {
  if (!self) return nullptr;
  // Looks the method up from the receiver's own class. A mutable receiver starts at
  // "NSMutableURLRequest", which adds no initializer, and so gets the one inherited from
  // "NSURLRequest".
  return runtime::invoke<InitSig>(*self->instanceClass(), "initWithURL:cachePolicy:timeoutInterval:", self, url,
                                  cachePolicy, timeoutInterval);
}

std::shared_ptr<URLRequest> URLRequest::requestWithURL(const URL& url) {
  return requestWithURLCachePolicyTimeoutInterval(url, NSURLRequestUseProtocolCachePolicy,
                                                  kURLRequestDefaultTimeoutInterval);
}

std::shared_ptr<URLRequest> URLRequest::requestWithURLCachePolicyTimeoutInterval(const URL& url,
                                                                                 URLRequestCachePolicy cachePolicy,
                                                                                 double timeoutInterval) {
  return initWithURLCachePolicyTimeoutInterval(alloc(), url, cachePolicy, timeoutInterval);
}

// Copies just the URLRequest part, so the result is immutable even when called on a mutable
// request. A body stream is held by shared pointer, so the copy refers to the same stream object.
std::shared_ptr<URLRequest> URLRequest::copy() const { return std::shared_ptr<URLRequest>(new URLRequest(*this)); }

std::shared_ptr<MutableURLRequest> URLRequest::mutableCopy() const {
  return std::shared_ptr<MutableURLRequest>(new MutableURLRequest(*this));
}

std::string URLRequest::description() const {
  return "<" + instanceClass()->name() + "> { URL: " + descriptionOfURL(url_) + " }";
}

// ---- MutableURLRequest ----

const std::shared_ptr<runtime::Class>& MutableURLRequest::runtimeClass() {
  static const auto cls = [] {
    // The parent's runtimeClass() is evaluated first, so the superclass exists before the subclass
    // is defined.
    auto c = runtime::Class::define("NSMutableURLRequest", URLRequest::runtimeClass());
    c->addMethod<SetAllHeaderFieldsSig>(
        "setAllHTTPHeaderFields:", [](MutableURLRequest& self, const std::optional<HTTPHeaderFields>& fields) {
          // Clearing comes first, so fields missing from the new set do not survive. With no value
          // the request ends up without headers.
          self.headers_ = HTTPHeaderFields();
          if (fields) self.headers_.merge(*fields);
        });
    return c;
  }();
  return cls;
}

const std::shared_ptr<runtime::Class>& MutableURLRequest::instanceClass() const { return runtimeClass(); }

std::shared_ptr<MutableURLRequest> MutableURLRequest::alloc() {
  return std::shared_ptr<MutableURLRequest>(new MutableURLRequest());
}

std::shared_ptr<MutableURLRequest> MutableURLRequest::requestWithURL(const URL& url) {
  return requestWithURLCachePolicyTimeoutInterval(url, NSURLRequestUseProtocolCachePolicy,
                                                  kURLRequestDefaultTimeoutInterval);
}

std::shared_ptr<MutableURLRequest> MutableURLRequest::requestWithURLCachePolicyTimeoutInterval(
    const URL& url, URLRequestCachePolicy cachePolicy, double timeoutInterval) {
  // A replaced initializer can return null, a mutable request or an immutable one. Null is passed
  // on, a mutable result is used as it is, and an immutable one is copied into a mutable request.
  auto made = URLRequest::initWithURLCachePolicyTimeoutInterval(alloc(), url, cachePolicy, timeoutInterval);
  if (!made) return nullptr;
  if (auto m = std::dynamic_pointer_cast<MutableURLRequest>(made)) return m;
  return made->mutableCopy();
}

bool MutableURLRequest::setHTTPMethod(std::string_view method) {
  // Methods and header names share the token syntax, so one check serves both. Letter case is kept
  // as given.
  if (!isValidHTTPHeaderName(method)) return false;
  method_ = std::string(method);
  return true;
}

void MutableURLRequest::setHTTPBody(std::optional<Data> body) {
  body_ = std::move(body);
  // Dropped even when the new body is empty of a value, so setting no body leaves the request with
  // neither form.
  bodyStream_.reset();
}

void MutableURLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  bodyStream_ = std::move(stream);
  body_.reset();
}

bool MutableURLRequest::setValueForHTTPHeaderField(const std::optional<std::string>& value, std::string_view name) {
  // Removal reports success whether or not the field was present.
  if (!value) {
    headers_.remove(name);
    return true;
  }
  return headers_.setValue(name, *value);
}

bool MutableURLRequest::addValueForHTTPHeaderField(std::string_view value, std::string_view name) {
  return headers_.addValue(name, value);
}

void MutableURLRequest::setAllHTTPHeaderFields(const std::optional<HTTPHeaderFields>& fields) {
  // Goes through the table instead of assigning headers_ here, so that an exchanged implementation
  // sees this call too.
  runtime::invoke<SetAllHeaderFieldsSig>(*instanceClass(), "setAllHTTPHeaderFields:", *this, fields);
}

}  // namespace platform
