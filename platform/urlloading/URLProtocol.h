// URL-loading protocols: the classes that may take a request and load it their own way, the
// registry that the loading system asks, and the client through which an instance reports.
//
// A protocol class is a runtime class (platform/runtime/Runtime.h) below "NSURLProtocol".
// runtime::Class records are the handles: they go into lists (the registry, a session
// configuration's protocol classes) that can be filtered and reordered by identity, and
// runtime::Class::named finds them by name. Define one from a C++ class P that derives from
// URLProtocol:
//
//   class MyProtocol : public platform::URLProtocol {
//    public:
//     static bool canInitWithRequest(const std::shared_ptr<URLRequest>& request);
//     // optional: static std::shared_ptr<URLRequest> canonicalRequestForRequest(const ...&);
//     // optional: static bool canInitWithTask(const std::shared_ptr<URLSessionTask>& task);
//     void startLoading() override;
//     void stopLoading() override;
//   };
//   static const auto cls = URLProtocol::defineClass<MyProtocol>("MyProtocol");
//   URLProtocol::registerClass(cls);
//
// defineClass puts P's class-side operations on the class's metaclass under their selectors
// ("canInitWithRequest:", "canonicalRequestForRequest:", "canInitWithTask:") and a factory
// that makes a P. The loading system always calls them through the table. "canInitWithTask:"
// exists only when P declares it (a session asks it when the class has it, and
// "canInitWithRequest:" with the task's current request otherwise).
//
// How a request is decided and loaded (see platform/urlloading/URLLoader.h for the core):
//   - The classes are asked in order: the registry's (the class registered last is asked
//     first) for a connection and the shared session, a session configuration's own list for
//     any other session. The first class whose canInitWithRequest answers YES takes the
//     request; canonicalRequestForRequest is then asked once. When no class takes it, the
//     built-in HTTP(S) loader loads it.
//   - The instance is made, initialised (initWithRequestCachedResponseClient) and started on
//     the device's URL-loading thread; its stopLoading runs there too, exactly once. Its
//     inner connections, scheduled on that thread's run loop, deliver their callbacks there.
//     Inner connections are decided through the same registry, which is how a request that a
//     protocol reissues reaches the next protocol or the network.
//   - The client messages may be sent from any thread. They are delivered in order; the
//     first end (finished, failed, or redirected) is the instance's only one and every later
//     message is dropped.
//
// Protocol properties (setPropertyForKeyInRequest) ride on a request and its copies and are
// never sent to a server.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Runtime.h"
#include "platform/urlloading/URLAuthentication.h"
#include "platform/urlloading/URLRequest.h"
#include "platform/urlloading/URLResponse.h"

namespace platform {

class URLProtocol;
class URLSessionTask;

// How an instance reports to the loading system.
class URLProtocolClient {
 public:
  virtual ~URLProtocolClient() = default;
  // Ends the instance's load: the host is asked whether to follow, and a followed redirect is
  // a new load with new decisions and a new instance.
  virtual void URLProtocolWasRedirectedToRequestRedirectResponse(URLProtocol& protocol,
                                                                 const std::shared_ptr<URLRequest>& request,
                                                                 const std::shared_ptr<URLResponse>& redirectResponse) = 0;
  virtual void URLProtocolDidReceiveResponseCacheStoragePolicy(URLProtocol& protocol,
                                                               const std::shared_ptr<URLResponse>& response,
                                                               URLCacheStoragePolicy policy) = 0;
  virtual void URLProtocolDidLoadData(URLProtocol& protocol, const Data& data) = 0;
  virtual void URLProtocolDidFinishLoading(URLProtocol& protocol) = 0;
  virtual void URLProtocolDidFailWithError(URLProtocol& protocol, const Error& error) = 0;
  // Hands a challenge to the host. A connection's delegate answers this very challenge
  // through its sender; a session's completion handler does not reach it.
  virtual void URLProtocolDidReceiveAuthenticationChallenge(URLProtocol& protocol,
                                                            const std::shared_ptr<URLAuthenticationChallenge>& challenge) = 0;
};

class URLProtocol : public std::enable_shared_from_this<URLProtocol> {
 public:
  using CanInitWithRequestSig = bool(const std::shared_ptr<URLRequest>& request);
  using CanInitWithTaskSig = bool(const std::shared_ptr<URLSessionTask>& task);
  using CanonicalRequestSig = std::shared_ptr<URLRequest>(const std::shared_ptr<URLRequest>& request);

  // The runtime class "NSURLProtocol". Its class side answers NO to every request and gives
  // a request back unchanged as its canonical form.
  static const std::shared_ptr<runtime::Class>& runtimeClass();

  // Defines (or finds) the protocol class `name` backed by P (see the file comment).
  template <class P>
  static std::shared_ptr<runtime::Class> defineClass(const std::string& name);

  // ---- The registry of the device ----
  // Puts the class first; a class already registered moves to the front. False, and nothing
  // changes, for a class that is not a protocol class.
  static bool registerClass(const std::shared_ptr<runtime::Class>& cls);
  static void unregisterClass(const std::shared_ptr<runtime::Class>& cls);
  // The registered classes in the order they are asked.
  static std::vector<std::shared_ptr<runtime::Class>> registeredClasses();

  // ---- Class side, through the class's table ----
  static bool classCanInitWithRequest(const runtime::Class& cls, const std::shared_ptr<URLRequest>& request);
  // Whether the class has its own "canInitWithTask:".
  static bool classRespondsToCanInitWithTask(const runtime::Class& cls);
  static bool classCanInitWithTask(const runtime::Class& cls, const std::shared_ptr<URLSessionTask>& task);
  static std::shared_ptr<URLRequest> classCanonicalRequestForRequest(const runtime::Class& cls,
                                                                     const std::shared_ptr<URLRequest>& request);
  // The first class of `classes` that takes the request, or null (the built-in loader).
  static std::shared_ptr<runtime::Class> classForRequest(const std::shared_ptr<URLRequest>& request,
                                                         const std::vector<std::shared_ptr<runtime::Class>>& classes);
  // A new, uninitialised instance of the class; null when it has no protocol factory.
  static std::shared_ptr<URLProtocol> instantiate(const std::shared_ptr<runtime::Class>& cls);

  // ---- Protocol properties ----
  static std::optional<std::any> propertyForKeyInRequest(std::string_view key, const URLRequest& request);
  static void setPropertyForKeyInRequest(std::any value, std::string_view key, MutableURLRequest& request);
  static void removePropertyForKeyInRequest(std::string_view key, MutableURLRequest& request);

  // ---- Instance side ----
  virtual ~URLProtocol() = default;
  // Keeps the three; a subclass that overrides it calls it.
  virtual void initWithRequestCachedResponseClient(std::shared_ptr<URLRequest> request,
                                                   std::shared_ptr<CachedURLResponse> cachedResponse,
                                                   std::shared_ptr<URLProtocolClient> client);
  virtual void startLoading() = 0;
  virtual void stopLoading() = 0;

  const std::shared_ptr<URLRequest>& request() const { return request_; }
  const std::shared_ptr<CachedURLResponse>& cachedResponse() const { return cachedResponse_; }
  const std::shared_ptr<URLProtocolClient>& client() const { return client_; }
  // The class this instance was made from.
  const std::shared_ptr<runtime::Class>& protocolClass() const { return class_; }

  std::string description() const;

 private:
  std::shared_ptr<URLRequest> request_;
  std::shared_ptr<CachedURLResponse> cachedResponse_;
  std::shared_ptr<URLProtocolClient> client_;
  std::shared_ptr<runtime::Class> class_;
};

template <class P>
std::shared_ptr<runtime::Class> URLProtocol::defineClass(const std::string& name) {
  static_assert(std::is_base_of_v<URLProtocol, P>, "a protocol class derives from URLProtocol");
  auto cls = runtime::Class::define(name, runtimeClass());
  auto meta = cls->metaclass();
  meta->setMethod<CanInitWithRequestSig>("canInitWithRequest:",
                                         [](const std::shared_ptr<URLRequest>& r) { return P::canInitWithRequest(r); });
  if constexpr (requires(const std::shared_ptr<URLRequest>& r) { P::canonicalRequestForRequest(r); }) {
    meta->setMethod<CanonicalRequestSig>("canonicalRequestForRequest:", [](const std::shared_ptr<URLRequest>& r) {
      return P::canonicalRequestForRequest(r);
    });
  }
  if constexpr (requires(const std::shared_ptr<URLSessionTask>& t) { P::canInitWithTask(t); }) {
    meta->setMethod<CanInitWithTaskSig>("canInitWithTask:",
                                        [](const std::shared_ptr<URLSessionTask>& t) { return P::canInitWithTask(t); });
  }
  cls->setFactory<URLProtocol>([] { return std::static_pointer_cast<URLProtocol>(std::make_shared<P>()); });
  return cls;
}

}  // namespace platform
