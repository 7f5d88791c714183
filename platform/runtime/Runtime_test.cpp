// Operation tables, inheritance, exchange and exchange back, class lookup by name, factories
// and associated objects.
#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/AssociatedObject.h"

namespace platform::runtime {
namespace {

// Exercises the operation tables from the outside: classes are defined by name, given lambdas
// under selectors, and called through invoke, send or a Method handle, so a result shows which
// table entry the call reached. Thing serves as the receiver, and the Describe bodies put its tag
// into their text, so "sub-hook(base:y)" spells out which bodies ran and how they nested.
// Exchanges are checked by calling the same selectors before and after, on superclasses and
// subclasses as well. The last test turns to values associated with an object under a key.
struct Thing {
  std::string tag;
};
using Describe = std::string(const Thing&);

// Each test uses its own class names: the registry lives for the process.

TEST(Runtime, CallsThroughTheTableAndInheritsEntries) {
  auto base = Class::define("RTBase1");
  base->addMethod<Describe>("describe", [](const Thing& t) { return "base:" + t.tag; });
  auto sub = Class::define("RTSub1", base);
  Thing t{"a"};
  // The subclass has no entry of its own yet, so the lookup climbs to the superclass;
  // definesMethod below tells an inherited entry from an own one.
  EXPECT_EQ(invoke<Describe>(*sub, "describe", t), "base:a");
  EXPECT_TRUE(sub->respondsToSelector("describe"));
  EXPECT_FALSE(sub->definesMethod("describe"));
  EXPECT_TRUE(sub->isSubclassOfClass(*base));
  EXPECT_FALSE(base->isSubclassOfClass(*sub));

  // Overriding in the subclass leaves the superclass alone; adding twice is refused.
  EXPECT_TRUE(sub->addMethod<Describe>("describe", [](const Thing& t) { return "sub:" + t.tag; }));
  // The refused body would return an empty string, so the "sub:a" below also proves that the first
  // override stayed in place.
  EXPECT_FALSE(sub->addMethod<Describe>("describe", [](const Thing&) { return std::string(); }));
  EXPECT_EQ(invoke<Describe>(*sub, "describe", t), "sub:a");
  EXPECT_EQ(invoke<Describe>(*base, "describe", t), "base:a");
}

TEST(Runtime, RefusesUnknownSelectorsAndWrongSignatures) {
  auto c = Class::define("RTCalls");
  c->addMethod<int(int)>("twice:", [](int x) { return 2 * x; });
  EXPECT_EQ(invoke<int(int)>(*c, "twice:", 4), 8);
  // A plain try block is used because the exception's name and reason are inspected, not just its
  // type.
  try {
    invoke<int(int)>(*c, "thrice:", 4);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_NE(e.reason().find("-[RTCalls thrice:]"), std::string::npos);
  }
  // Signatures are matched by exact type: int converts to long, but long(int) is still another
  // type than int(int), so the call is refused.
  EXPECT_THROW(invoke<long(int)>(*c, "twice:", 4), Exception);
}

TEST(Runtime, ExchangeSwapsAndASecondExchangeRestores) {
  auto c = Class::define("RTExchange");
  c->addMethod<Describe>("describe", [](const Thing& t) { return "own:" + t.tag; });
  // The replacement reaches the original through its own selector, as hooks do.
  c->addMethod<Describe>("nvzp_describe", [c](const Thing& t) {
    return "hooked(" + invoke<Describe>(*c, "nvzp_describe", t) + ")";
  });
  // The handle is made before the exchange and holds the selector, not the implementation, so the
  // same handle sees both exchanges.
  Method<Describe> describe(c, "describe");
  Thing t{"x"};

  // An empty optional means success. ASSERT ends the test on an error, because the hook called in
  // an unexchanged table would find itself under its own selector and recurse without end.
  ASSERT_FALSE(exchangeImplementations(*c, "describe", "nvzp_describe"));
  // "describe" now holds the hook; the hook calls "nvzp_describe", which now holds the original,
  // so "own:x" comes back wrapped as "hooked(own:x)".
  EXPECT_EQ(describe(t), "hooked(own:x)");
  EXPECT_EQ(invoke<Describe>(*c, "nvzp_describe", t), "own:x");

  ASSERT_FALSE(exchangeImplementations(*c, "describe", "nvzp_describe"));
  EXPECT_EQ(describe(t), "own:x");
}

TEST(Runtime, ExchangingAnInheritedOperationLeavesTheSuperclassAlone) {
  auto base = Class::define("RTInhBase");
  base->addMethod<Describe>("describe", [](const Thing& t) { return "base:" + t.tag; });
  auto sub = Class::define("RTInhSub", base);
  // The leaf is defined before the exchange and adds nothing, so it can show the hook only if
  // inherited entries are found at call time rather than copied at definition.
  auto leaf = Class::define("RTInhLeaf", sub);
  sub->addMethod<Describe>("nvzp_describe", [sub](const Thing& t) {
    return "sub-hook(" + invoke<Describe>(*sub, "nvzp_describe", t) + ")";
  });
  Thing t{"y"};

  ASSERT_FALSE(exchangeImplementations(*sub, "describe", "nvzp_describe"));
  // Before the exchange "describe" was only inherited here. Now the subclass owns both entries:
  // the hook under "describe" and a copy of the superclass's body under "nvzp_describe".
  EXPECT_TRUE(sub->definesMethod("describe"));
  EXPECT_EQ(invoke<Describe>(*sub, "describe", t), "sub-hook(base:y)");
  EXPECT_EQ(invoke<Describe>(*leaf, "describe", t), "sub-hook(base:y)");  // inherits the hook
  EXPECT_EQ(invoke<Describe>(*base, "describe", t), "base:y");
  EXPECT_FALSE(base->respondsToSelector("nvzp_describe"));
}

TEST(Runtime, FailedExchangeChangesNothing) {
  auto base = Class::define("RTFailBase");
  base->addMethod<Describe>("describe", [](const Thing& t) { return "base:" + t.tag; });
  auto sub = Class::define("RTFailSub", base);
  sub->addMethod<int(int)>("count:", [](int x) { return x; });
  Thing t{"z"};

  struct Case {
    const char* a;
    const char* b;
    int32_t code;
  } cases[] = {
      {"describe", "nvzp_missing", RuntimeErrorMethodNotFound},
      {"missing", "describe", RuntimeErrorMethodNotFound},
      {"describe", "count:", RuntimeErrorSignatureMismatch},
  };
  // The cases share one subclass, so a change left behind by an earlier case would also show in
  // the later ones. "describe" is inherited in each, which makes a copy taken before the checks
  // had finished visible through definesMethod.
  for (const auto& k : cases) {
    auto err = exchangeImplementations(*sub, k.a, k.b);
    ASSERT_TRUE(err) << k.a << " " << k.b;
    EXPECT_EQ(err->domain, kRuntimeErrorDomain);
    EXPECT_EQ(err->code, k.code);
    EXPECT_NE(err->description().find("RTFailSub"), std::string::npos);
    // The inherited entry was not copied into the subclass.
    EXPECT_FALSE(sub->definesMethod("describe"));
    EXPECT_FALSE(sub->respondsToSelector("nvzp_missing"));
    EXPECT_EQ(invoke<Describe>(*sub, "describe", t), "base:z");
    EXPECT_EQ(invoke<int(int)>(*sub, "count:", 3), 3);
  }
}

TEST(Runtime, ClassSideOperationsLiveOnTheMetaclass) {
  auto base = Class::define("RTMetaBase");
  auto sub = Class::define("RTMetaSub", base);
  base->metaclass()->addMethod<std::string()>("defaultThing", [] { return std::string("plain"); });
  base->metaclass()->addMethod<std::string()>("nvzpDefaultThing",
                                              [] { return std::string("hooked"); });
  EXPECT_TRUE(sub->metaclass()->respondsToSelector("defaultThing"));
  EXPECT_FALSE(sub->respondsToSelector("defaultThing"));
  EXPECT_TRUE(sub->metaclass()->isMetaclass());
  // The metaclasses form a chain parallel to the classes, which is how a class-side operation of
  // the superclass reaches the subclass.
  EXPECT_EQ(sub->metaclass()->superclass(), base->metaclass());

  ASSERT_FALSE(exchangeImplementations(*base->metaclass(), "defaultThing", "nvzpDefaultThing"));
  EXPECT_EQ(invoke<std::string()>(*sub->metaclass(), "defaultThing"), "hooked");
  // The same two selectors fail on the class itself, because its own table holds instance
  // operations and the two entries were added to the metaclass.
  auto err = exchangeImplementations(*base, "defaultThing", "nvzpDefaultThing");
  ASSERT_TRUE(err);  // not an instance operation
  EXPECT_NE(err->description().find("defaultThing"), std::string::npos);
}

TEST(Runtime, ClassesAreFoundByNameAndMadeByTheirFactory) {
  struct Application {
    virtual ~Application() = default;
    virtual std::string kind() const { return "app"; }
  };
  struct ManagedApplication : Application {
    std::string kind() const override { return "managed"; }
  };
  auto app = Class::define("RTApplication");
  auto managed = Class::define("RTManagedApplication", app);
  // The factory is stored under the base type Application, though it builds the derived type;
  // callers have to ask for exactly that base.
  managed->setFactory<Application>([] { return std::make_shared<ManagedApplication>(); });

  EXPECT_EQ(Class::named("RTManagedApplication"), managed);
  EXPECT_EQ(Class::named("RTNoSuchClass"), nullptr);
  EXPECT_EQ(Class::define("RTManagedApplication", app), managed);
  // Leaving out the superclass counts as naming a different one (null instead of app), so this
  // raises, while the identical definition above returned the existing record.
  EXPECT_THROW(Class::define("RTManagedApplication"), Exception);

  auto made = Class::named("RTManagedApplication")->instantiate<Application>();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->kind(), "managed");
  // The stored factory is matched by exact type, so asking for the derived type gives null even
  // though the object made would be one.
  EXPECT_EQ(managed->instantiate<ManagedApplication>(), nullptr);  // made for another type
  EXPECT_EQ(app->instantiate<Application>(), nullptr);              // no factory
}

TEST(Runtime, ObjectsKnownByNameOnlyAreMadeAndSentOperationsThroughTheirClass) {
  struct Counter : Object {
    using Object::Object;
    int value = 0;
  };
  using Add = void(Object&, int);
  auto cls = Class::define("RTCounter");
  std::weak_ptr<Class> weak = cls;  // a class that holds itself would never go
  // The class is locked when an instance is made, and the instance then holds it strongly through
  // Object.
  cls->setFactory<Object>([weak] { return std::make_shared<Counter>(weak.lock()); });
  // The downcast relies on the factory above making nothing but Counter objects for this class.
  cls->addMethod<Add>("add:", [](Object& self, int n) { static_cast<Counter&>(self).value += n; });
  cls->addMethod<int(Object&)>("value", [](Object& self) { return static_cast<Counter&>(self).value; });

  auto made = Class::named("RTCounter")->instantiate<Object>();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->objectClass(), cls);
  // send() puts the receiver in front of the arguments, so Add's Object& is filled in and only the
  // number is passed: 3 and then 4 give 7.
  send<Add>(*made, "add:", 3);
  send<Add>(*made, "add:", 4);
  EXPECT_EQ(send<int(Object&)>(*made, "value"), 7);
  EXPECT_TRUE(made->respondsToSelector("add:"));
  EXPECT_FALSE(made->respondsToSelector("subtract:"));
  EXPECT_THROW(send<void(Object&)>(*made, "subtract:"), Exception);

  // Taken out of the registry, the name is free; the old record still works for its holders.
  EXPECT_TRUE(Class::undefine("RTCounter"));
  EXPECT_FALSE(Class::undefine("RTCounter"));
  EXPECT_EQ(Class::named("RTCounter"), nullptr);
  // The object reaches its operations through the class it holds, not through the registry, so the
  // count goes on from 7 to 8.
  send<Add>(*made, "add:", 1);
  EXPECT_EQ(send<int(Object&)>(*made, "value"), 8);
  auto again = Class::define("RTCounter");
  EXPECT_NE(again, cls);
  EXPECT_FALSE(again->respondsToSelector("add:"));
  EXPECT_EQ(Class::named("RTCounter"), again);
}

TEST(Runtime, LookupsRunWhileOperationsAreExchanged) {
  auto c = Class::define("RTThreads");
  c->addMethod<int()>("a", [] { return 1; });
  c->addMethod<int()>("b", [] { return 2; });
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // The two lookups are separate, so an exchange may fall between them: the sum is 3
        // undisturbed, 2 when both reads find the first body and 4 when both find the second. Only
        // a sum outside that range would show a broken entry.
        int v = invoke<int()>(*c, "a") + invoke<int()>(*c, "b");
        if (v < 2 || v > 4) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(exchangeImplementations(*c, "a", "b"));
  // The readers use locals of this test by reference, so they are stopped and joined before those
  // locals are read for the last time and go away.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(invoke<int()>(*c, "a"), 1);  // an even number of exchanges
}

TEST(AssociatedObject, LivesWithItsObjectAndIsTypeChecked) {
  auto owner = std::make_shared<Thing>(Thing{"owner"});
  auto value = std::make_shared<int>(7);
  setAssociatedObject(owner, "kSelfProxyVarKey", value);
  EXPECT_EQ(getAssociatedObject<std::shared_ptr<int>>(owner, "kSelfProxyVarKey"), value);
  // The key exists but holds another type, so the read comes back empty instead of reinterpreting
  // the value.
  EXPECT_FALSE(getAssociatedObject<std::string>(owner, "kSelfProxyVarKey"));
  EXPECT_FALSE(getAssociatedObject<std::shared_ptr<int>>(owner, "otherKey"));

  auto other = std::make_shared<Thing>(Thing{"other"});
  EXPECT_FALSE(getAssociatedObject<std::shared_ptr<int>>(other, "kSelfProxyVarKey"));

  // Storing an empty std::any takes the association away.
  setAssociatedObject(owner, "kSelfProxyVarKey", std::any());
  EXPECT_FALSE(getAssociatedObject<std::shared_ptr<int>>(owner, "kSelfProxyVarKey"));

  // Values of destroyed objects are released once the table is swept.
  std::weak_ptr<int> watched;
  {
    auto shortLived = std::make_shared<Thing>();
    auto v = std::make_shared<int>(1);
    // Once the block ends, both the owner and the local pointer are gone, so only the table could
    // still keep the value alive.
    watched = v;
    setAssociatedObject(shortLived, "k", v);
  }
  // Nothing asks for a sweep explicitly; these stores are the only use of the table before the
  // check, so the value has to be released by the time they end.
  for (int i = 0; i < 64; ++i) {
    auto filler = std::make_shared<Thing>();
    setAssociatedObject(filler, "k", i);
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace platform::runtime
