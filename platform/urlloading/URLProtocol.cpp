// The protocol base class, its class side and the device's registry.
#include "platform/urlloading/URLProtocol.h"

#include <algorithm>
#include <mutex>

#include "platform/device/Device.h"

namespace platform {
namespace {

// The device's registered classes, the one asked first at the front.
struct ProtocolRegistry {
  // Held only while the list is read or changed, not while a class is asked about a request, so a
  // class may register or unregister others from its own canInitWithRequest.
  std::mutex mutex;
  std::vector<std::shared_ptr<runtime::Class>> classes;
};

ProtocolRegistry& registry() { return device::Device::current().service<ProtocolRegistry>(); }

}  // namespace

// Made once, on first use; the initialisation of a function's static is thread-safe. The two
// methods on its metaclass are the defaults for classes below it, so a protocol without its own
// canonicalRequestForRequest gets the request back unchanged.
const std::shared_ptr<runtime::Class>& URLProtocol::runtimeClass() {
  static const auto cls = [] {
    auto c = runtime::Class::define("NSURLProtocol");
    auto meta = c->metaclass();
    meta->addMethod<CanInitWithRequestSig>("canInitWithRequest:", [](const std::shared_ptr<URLRequest>&) { return false; });
    meta->addMethod<CanonicalRequestSig>("canonicalRequestForRequest:",
                                         [](const std::shared_ptr<URLRequest>& r) { return r; });
    return c;
  }();
  return cls;
}

bool URLProtocol::registerClass(const std::shared_ptr<runtime::Class>& cls) {
  // The base class needs a test of its own because it takes no request and is only there to be
  // derived from.
  if (!cls || cls->isMetaclass() || cls.get() == runtimeClass().get() || !cls->isSubclassOfClass(*runtimeClass())) {
    return false;
  }
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  // Removing first keeps each class in the list once at most. With the order B, A, registering A
  // again gives A, B.
  std::erase(r.classes, cls);
  r.classes.insert(r.classes.begin(), cls);
  return true;
}

void URLProtocol::unregisterClass(const std::shared_ptr<runtime::Class>& cls) {
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  std::erase(r.classes, cls);
}

std::vector<std::shared_ptr<runtime::Class>> URLProtocol::registeredClasses() {
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  // Returns a copy, so the caller can go through it without the lock, and later changes to the
  // registry do not affect a decision under way.
  return r.classes;
}

bool URLProtocol::classCanInitWithRequest(const runtime::Class& cls, const std::shared_ptr<URLRequest>& request) {
  return runtime::invoke<CanInitWithRequestSig>(*cls.metaclass(), "canInitWithRequest:", request);
}

bool URLProtocol::classRespondsToCanInitWithTask(const runtime::Class& cls) {
  // The base class does not define this selector, so unlike "canInitWithRequest:" there is no
  // default to fall back on. Ask this before calling classCanInitWithTask.
  return cls.metaclass()->respondsToSelector("canInitWithTask:");
}

bool URLProtocol::classCanInitWithTask(const runtime::Class& cls, const std::shared_ptr<URLSessionTask>& task) {
  return runtime::invoke<CanInitWithTaskSig>(*cls.metaclass(), "canInitWithTask:", task);
}

std::shared_ptr<URLRequest> URLProtocol::classCanonicalRequestForRequest(const runtime::Class& cls,
                                                                         const std::shared_ptr<URLRequest>& request) {
  auto canonical = runtime::invoke<CanonicalRequestSig>(*cls.metaclass(), "canonicalRequestForRequest:", request);
  // A class that answers null does not lose the request: the original one is used.
  return canonical ? canonical : request;
}

std::shared_ptr<runtime::Class> URLProtocol::classForRequest(const std::shared_ptr<URLRequest>& request,
                                                             const std::vector<std::shared_ptr<runtime::Class>>& classes) {
  if (!request) return nullptr;
  for (const auto& cls : classes) {
    // The first YES wins and later classes are not asked, so the order of the list decides. Null
    // entries are skipped.
    if (cls && classCanInitWithRequest(*cls, request)) return cls;
  }
  return nullptr;
}

std::shared_ptr<URLProtocol> URLProtocol::instantiate(const std::shared_ptr<runtime::Class>& cls) {
  if (!cls) return nullptr;
  auto p = cls->instantiate<URLProtocol>();
  // The class is recorded here alone. An instance made in another way has a null protocolClass and
  // describes itself as "NSURLProtocol".
  if (p) p->class_ = cls;
  return p;
}

std::optional<std::any> URLProtocol::propertyForKeyInRequest(std::string_view key, const URLRequest& request) {
  auto it = request.properties_.find(key);
  // A missing key gives nullopt, which differs from a key stored with an empty std::any.
  if (it == request.properties_.end()) return std::nullopt;
  return it->second;
}

void URLProtocol::setPropertyForKeyInRequest(std::any value, std::string_view key, MutableURLRequest& request) {
  // Replaces the value of a key that is already there.
  request.properties_.insert_or_assign(std::string(key), std::move(value));
}

void URLProtocol::removePropertyForKeyInRequest(std::string_view key, MutableURLRequest& request) {
  auto it = request.properties_.find(key);
  if (it != request.properties_.end()) request.properties_.erase(it);
}

void URLProtocol::initWithRequestCachedResponseClient(std::shared_ptr<URLRequest> request,
                                                      std::shared_ptr<CachedURLResponse> cachedResponse,
                                                      std::shared_ptr<URLProtocolClient> client) {
  request_ = std::move(request);
  cachedResponse_ = std::move(cachedResponse);
  // The instance now shares ownership of its client, which in URLLoader owns the instance in turn;
  // runStop there lets go of the instance to undo this.
  client_ = std::move(client);
}

std::string URLProtocol::description() const {
  return "<" + (class_ ? class_->name() : std::string("NSURLProtocol")) + "> { " +
         (request_ ? request_->description() : std::string("(null)")) + " }";
}

}  // namespace platform
