// The class registry, the operation tables and the exchange primitive.
#include "platform/runtime/Runtime.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace platform::runtime {
namespace {

// The runtime's state is made on first use (so static initializers anywhere may define and
// exchange) and never destroyed (so late destructors may still call through the tables).
// One lock for every table: exchanges are rare and must see all tables at once.
std::shared_mutex& runtimeLock() {
  static auto* m = new std::shared_mutex();
  return *m;
}

std::map<std::string, std::shared_ptr<Class>, std::less<>>& registry() {
  static auto* classes = new std::map<std::string, std::shared_ptr<Class>, std::less<>>();
  return *classes;
}

// Metaclasses are owned here; a class only holds a weak link to its own.
std::vector<std::shared_ptr<Class>>& metaclasses() {
  static auto* metas = new std::vector<std::shared_ptr<Class>>();
  return *metas;
}

Error runtimeError(int32_t code, std::string text) {
  return Error(kRuntimeErrorDomain, code, {{NSLocalizedDescriptionKey, std::move(text)}});
}

}  // namespace

Class::Class(Private, std::string name, bool isMeta) : name_(std::move(name)), isMeta_(isMeta) {}

std::shared_ptr<Class> Class::define(const std::string& name,
                                     const std::shared_ptr<Class>& superclass) {
  if (superclass && superclass->isMetaclass()) {
    throw Exception("NSInvalidArgumentException",
                    "A class cannot have the metaclass of " + superclass->name() + " as superclass");
  }
  std::unique_lock g(runtimeLock());
  auto& classes = registry();
  if (auto it = classes.find(name); it != classes.end()) {
    if (it->second->superclass_.lock() != superclass) {
      throw Exception("NSInternalInconsistencyException",
                      "Class " + name + " is already defined with another superclass");
    }
    return it->second;
  }
  auto cls = std::make_shared<Class>(Private{}, name, false);
  auto meta = std::make_shared<Class>(Private{}, name, true);
  cls->self_ = cls;
  meta->self_ = meta;
  cls->meta_ = meta;
  meta->meta_ = meta;
  cls->superclass_ = superclass;
  if (superclass) meta->superclass_ = superclass->meta_.lock();
  classes.emplace(name, cls);
  metaclasses().push_back(meta);
  return cls;
}

std::shared_ptr<Class> Class::named(std::string_view name) {
  std::shared_lock g(runtimeLock());
  auto& classes = registry();
  auto it = classes.find(name);
  return it == classes.end() ? nullptr : it->second;
}

bool Class::undefine(std::string_view name) {
  std::shared_ptr<Class> removed;  // released after the lock: its operations' captures may call in
  std::unique_lock g(runtimeLock());
  auto& classes = registry();
  auto it = classes.find(name);
  if (it == classes.end()) return false;
  removed = std::move(it->second);
  classes.erase(it);
  g.unlock();
  return true;
}

std::shared_ptr<Class> Class::metaclass() const { return meta_.lock(); }

bool Class::isSubclassOfClass(const Class& other) const {
  std::shared_lock g(runtimeLock());
  for (const Class* c = this; c != nullptr;) {
    if (c == &other) return true;
    auto s = c->superclass_.lock();
    c = s.get();  // the registry keeps every class alive
  }
  return false;
}

bool Class::addMethod(std::string_view selector, Implementation imp) {
  std::unique_lock g(runtimeLock());
  return methods_.emplace(std::string(selector), std::move(imp)).second;
}

void Class::setMethod(std::string_view selector, Implementation imp) {
  std::optional<Implementation> replaced;  // released after the lock: its captures may call in
  std::unique_lock g(runtimeLock());
  auto [it, inserted] = methods_.emplace(std::string(selector), imp);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(imp);
  }
  g.unlock();
}

std::optional<Implementation> Class::lookupLocked(std::string_view selector) const {
  const std::string key(selector);
  for (const Class* c = this; c != nullptr;) {
    if (auto it = c->methods_.find(key); it != c->methods_.end()) return it->second;
    auto s = c->superclass_.lock();
    c = s.get();
  }
  return std::nullopt;
}

std::optional<Implementation> Class::lookup(std::string_view selector) const {
  std::shared_lock g(runtimeLock());
  return lookupLocked(selector);
}

bool Class::definesMethod(std::string_view selector) const {
  std::shared_lock g(runtimeLock());
  return methods_.count(std::string(selector)) != 0;
}

void Class::setFactoryAny(std::any factory) {
  std::unique_lock g(runtimeLock());
  factory_ = std::move(factory);
}

std::any Class::factoryAny() const {
  std::shared_lock g(runtimeLock());
  return factory_;
}

std::optional<Error> exchangeImplementations(Class& cls, std::string_view a, std::string_view b) {
  std::unique_lock g(runtimeLock());
  const char* side = cls.isMetaclass() ? "class method " : "method ";
  auto impA = cls.lookupLocked(a);
  if (!impA) {
    return runtimeError(RuntimeErrorMethodNotFound,
                        "Original " + std::string(side) + std::string(a) + " not found for class " +
                            cls.name());
  }
  auto impB = cls.lookupLocked(b);
  if (!impB) {
    return runtimeError(RuntimeErrorMethodNotFound,
                        "Alternate " + std::string(side) + std::string(b) +
                            " not found for class " + cls.name());
  }
  if (impA->signature() != impB->signature()) {
    return runtimeError(RuntimeErrorSignatureMismatch,
                        "Methods " + std::string(a) + " and " + std::string(b) + " of class " +
                            cls.name() + " have different signatures");
  }
  // Both are now the class's own entries (inherited ones copied in), then swapped.
  cls.methods_.insert_or_assign(std::string(a), *impB);
  cls.methods_.insert_or_assign(std::string(b), *impA);
  return std::nullopt;
}

}  // namespace platform::runtime
