// A small object runtime for the platform's classes: classes known by name, per-class tables
// of operations keyed by selector, and the exchange of two operations' implementations.
//
// Selectors are written as the platform writes them: "setAllHTTPHeaderFields:",
// "initWithURL:cachePolicy:timeoutInterval:". An operation is a type-erased callable; the
// caller names its C++ signature, and a call with any other signature is refused.
//
// How a platform class takes part:
//   1. It makes its class record inside a function-local static, and adds its exchangeable
//      operations there, so that a load-time exchange from any translation unit finds them:
//        const std::shared_ptr<runtime::Class>& MutableURLRequest::runtimeClass() {
//          static const auto cls = [] {
//            auto c = runtime::Class::define("NSMutableURLRequest", URLRequest::runtimeClass());
//            c->addMethod<void(MutableURLRequest&, const HeaderFields&)>(
//                "setAllHTTPHeaderFields:",
//                [](MutableURLRequest& self, const HeaderFields& f) { self.storeAllFields(f); });
//            return c;
//          }();
//          return cls;
//        }
//      Instance operations take the receiver as their first argument; class operations are
//      added to the metaclass (`cls->metaclass()`) and take none.
//   2. Everywhere it performs such an operation, platform code calls it through the table of
//      the receiver's own class (a subclass's table inherits the superclass's entries):
//        void MutableURLRequest::setAllHTTPHeaderFields(const HeaderFields& f) {
//          runtime::invoke<void(MutableURLRequest&, const HeaderFields&)>(
//              *runtimeClass(), "setAllHTTPHeaderFields:", *this, f);
//        }
//      or keeps a `runtime::Method<Sig>` handle, which looks the entry up on every call. Only
//      the registered body (storeAllFields above) does the work; calling it from anywhere
//      else would bypass an exchange.
//   3. A hook adds its replacement under its own selector ("setAllHTTPHeaderFields_nvzp:"),
//      with the same signature, then exchanges the two. Inside the replacement, a call of its
//      own selector reaches the platform's original.
//
// Exchange: exchangeImplementations(cls, a, b) swaps the entries of a and b in cls's table. An
// entry that cls inherits but does not define is first copied into cls, so the superclass keeps
// its own. A second exchange of the same pair swaps them back. A missing selector, or two
// operations of different signatures, gives an error and leaves every table unchanged.
//
// Objects known by name only: a caller that finds a class with Class::named and does not know
// its C++ type makes instances with the class's factory for runtime::Object (below) and sends
// them instance operations with send(), which go through the table of the object's own class.
// Their signatures name the receiver as `Object&`.
//
// Threads: lookups and calls may run on any thread (a shared lock is held only while an entry
// is copied out, never during the call). Definitions and exchanges take the lock exclusively.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"

namespace platform::runtime {

inline constexpr const char* kRuntimeErrorDomain = "RuntimeErrorDomain";
enum RuntimeErrorCode : int32_t {
  RuntimeErrorMethodNotFound = 1,
  RuntimeErrorSignatureMismatch = 2,
};

// One implementation of an operation: a callable of a fixed C++ signature, type-erased.
class Implementation {
 public:
  template <class Sig>
  static Implementation make(std::function<Sig> fn) {
    Implementation i;
    i.fn_ = std::make_shared<const std::function<Sig>>(std::move(fn));
    i.type_ = std::type_index(typeid(Sig));
    return i;
  }

  // The callable when it has exactly the signature Sig, else null.
  template <class Sig>
  const std::function<Sig>* as() const {
    if (type_ != std::type_index(typeid(Sig))) return nullptr;
    return static_cast<const std::function<Sig>*>(fn_.get());
  }

  std::type_index signature() const { return type_; }
  // Two implementations are the same when they are the same stored callable.
  bool operator==(const Implementation& o) const { return fn_ == o.fn_; }

 private:
  Implementation() = default;
  std::shared_ptr<const void> fn_;
  std::type_index type_ = std::type_index(typeid(void));
};

class Class {
 public:
  // Finds the class of that name or makes it (with its metaclass). Defining a known name again
  // with another superclass raises "NSInternalInconsistencyException".
  static std::shared_ptr<Class> define(const std::string& name,
                                       const std::shared_ptr<Class>& superclass = nullptr);
  // The class registered under that name, or null (the platform's class-from-string).
  static std::shared_ptr<Class> named(std::string_view name);
  // Takes the class of that name out of the registry: named() no longer finds it and define()
  // makes a new class under the name. Whoever holds the old record keeps it, operations
  // included. False when no class has the name.
  static bool undefine(std::string_view name);

  const std::string& name() const { return name_; }
  std::shared_ptr<Class> superclass() const { return superclass_.lock(); }
  bool isMetaclass() const { return isMeta_; }
  // The class-side table; a metaclass's metaclass is itself.
  std::shared_ptr<Class> metaclass() const;
  // True for this class and every subclass of it.
  bool isSubclassOfClass(const Class& other) const;

  // Adds an operation that this class does not define itself (an inherited one may be
  // overridden); false, and nothing changes, when the class already defines it.
  bool addMethod(std::string_view selector, Implementation imp);
  template <class Sig, class F>
  bool addMethod(std::string_view selector, F&& fn) {
    return addMethod(selector, Implementation::make<Sig>(std::function<Sig>(std::forward<F>(fn))));
  }
  // Adds or replaces this class's own entry.
  void setMethod(std::string_view selector, Implementation imp);
  template <class Sig, class F>
  void setMethod(std::string_view selector, F&& fn) {
    setMethod(selector, Implementation::make<Sig>(std::function<Sig>(std::forward<F>(fn))));
  }

  // The entry for the selector, this class's own or the nearest superclass's.
  std::optional<Implementation> lookup(std::string_view selector) const;
  // Whether this class's own table holds the selector (inherited entries do not count).
  bool definesMethod(std::string_view selector) const;
  // For a class: whether its instances respond. For a metaclass: whether the class responds.
  bool respondsToSelector(std::string_view selector) const { return lookup(selector).has_value(); }

  // The class's factory (the platform's alloc/init by name), made for a base type T: the
  // principal class of an application, a delegate class, a class found by name.
  template <class T, class F>
  void setFactory(F&& make) {
    setFactoryAny(std::function<std::shared_ptr<T>()>(std::forward<F>(make)));
  }
  // A new instance as T, or null when the class has no factory made for T.
  template <class T>
  std::shared_ptr<T> instantiate() const {
    std::any f = factoryAny();
    auto* fn = std::any_cast<std::function<std::shared_ptr<T>()>>(&f);
    return fn != nullptr && *fn ? (*fn)() : nullptr;
  }

  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

 private:
  struct Private {};

 public:
  Class(Private, std::string name, bool isMeta);

 private:
  friend std::optional<Error> exchangeImplementations(Class& cls, std::string_view a,
                                                      std::string_view b);
  std::optional<Implementation> lookupLocked(std::string_view selector) const;
  void setFactoryAny(std::any factory);
  std::any factoryAny() const;

  std::string name_;
  bool isMeta_;
  std::weak_ptr<Class> superclass_;  // classes live in the registry for the process
  std::weak_ptr<Class> meta_;
  std::weak_ptr<Class> self_;
  std::unordered_map<std::string, Implementation> methods_;
  std::any factory_;
};

// Swaps the implementations of two operations of cls (see the file comment). Nothing changes
// when an error is returned.
std::optional<Error> exchangeImplementations(Class& cls, std::string_view a, std::string_view b);

// The implementation of an operation with the signature Sig. Raises
// "NSInvalidArgumentException" when cls does not respond to the selector or when the stored
// operation has another signature.
template <class Sig>
std::function<Sig> implementation(const Class& cls, std::string_view selector) {
  auto imp = cls.lookup(selector);
  const std::string prefix = std::string(cls.isMetaclass() ? "+[" : "-[") + cls.name() + " " +
                             std::string(selector) + "]";
  if (!imp) throw Exception("NSInvalidArgumentException", prefix + ": unrecognized selector");
  const std::function<Sig>* fn = imp->template as<Sig>();
  if (fn == nullptr) {
    throw Exception("NSInvalidArgumentException", prefix + ": called with a wrong signature");
  }
  return *fn;
}

// Calls the operation through cls's table, so the current (possibly exchanged) entry runs.
template <class Sig, class... A>
typename std::function<Sig>::result_type invoke(const Class& cls, std::string_view selector,
                                                A&&... args) {
  return implementation<Sig>(cls, selector)(std::forward<A>(args)...);
}

// An instance of a runtime class that knows its class, for objects whose users reach them by
// selector only. The class's factory gives it its class.
class Object {
 public:
  explicit Object(std::shared_ptr<Class> cls) : class_(std::move(cls)) {}
  virtual ~Object() = default;
  const std::shared_ptr<Class>& objectClass() const { return class_; }
  bool respondsToSelector(std::string_view selector) const { return class_->respondsToSelector(selector); }

 private:
  std::shared_ptr<Class> class_;
};

// Sends an instance operation to the object through its class's table; Sig takes the receiver
// first, as `Object&`. Raises as invoke() does.
template <class Sig, class... A>
typename std::function<Sig>::result_type send(Object& receiver, std::string_view selector, A&&... args) {
  return invoke<Sig>(*receiver.objectClass(), selector, receiver, std::forward<A>(args)...);
}

// A typed handle on one operation of one class; every call looks the entry up again.
template <class Sig>
class Method;
template <class R, class... A>
class Method<R(A...)> {
 public:
  Method(std::shared_ptr<Class> cls, std::string selector)
      : cls_(std::move(cls)), selector_(std::move(selector)) {}
  template <class... B>
  R operator()(B&&... args) const {
    return invoke<R(A...)>(*cls_, selector_, std::forward<B>(args)...);
  }
  bool exists() const { return cls_->respondsToSelector(selector_); }
  const std::string& selector() const { return selector_; }

 private:
  std::shared_ptr<Class> cls_;
  std::string selector_;
};

}  // namespace platform::runtime
