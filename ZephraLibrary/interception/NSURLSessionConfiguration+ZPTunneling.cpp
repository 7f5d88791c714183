// The session-configuration hooks and the 0.5 s protocol check.
#include <algorithm>
#include <mutex>

#include "NSObject+NVZPSwizzle.h"
#include "ZPLog.h"
#include "ZPSystemVersion.h"
#include "interception/NSURLSessionConfiguration+ZPTunneling.h"
#include "platform/foundation/Exception.h"
#include "platform/runtime/Runtime.h"

namespace zephra {

namespace {

using platform::URLSessionConfiguration;
using ProtocolClasses = URLSessionConfiguration::ProtocolClasses;

// Puts the library's protocol classes at the head of default and ephemeral session configurations
// and checks shortly afterwards that they are still there. NSURLSessionConfigurationInit registers
// the replacements and exchanges them with the platform's methods; from then on a host call runs a
// replacement, which reaches the platform's code through the "nvzp" selector. The factory
// replacements set the classes through the exchanged setter and start a timer, whose action reads
// the list back. The method tables are the shared state, and the setter's entry there tells
// whether the hooks are in force.
constexpr const char* kDefaultFactory = "defaultSessionConfiguration";
constexpr const char* kEphemeralFactory = "ephemeralSessionConfiguration";
constexpr const char* kBackgroundFactory = "backgroundSessionConfiguration:";
constexpr const char* kBackgroundWithIdentifierFactory = "backgroundSessionConfigurationWithIdentifier:";
constexpr const char* kSetProtocolClasses = "setProtocolClasses:";
constexpr const char* kNvzpDefaultFactory = "nvzpDefaultSessionConfiguration";
constexpr const char* kNvzpEphemeralFactory = "nvzpEphemeralSessionConfiguration";
constexpr const char* kNvzpBackgroundFactory = "nvzpBackgroundSessionConfiguration:";
constexpr const char* kNvzpBackgroundWithIdentifierFactory = "nvzpBackgroundSessionConfigurationWithIdentifier:";
constexpr const char* kNvzpSetProtocolClasses = "nvzpSetProtocolClasses:";

constexpr double kProtocolCheckDelay = 0.5;

const platform::runtime::Class& metaclass() { return *URLSessionConfiguration::runtimeClass()->metaclass(); }

// The setter replacement as it is registered: while the class's "setProtocolClasses:" entry is
// this very implementation, the exchange is in force.
const platform::runtime::Implementation& setterReplacement() {
  // Built once and kept, so that the implementation registered in addReplacements is the one
  // NSURLSessionConfigurationHooksInForce compares with.
  static const auto imp = platform::runtime::Implementation::make<URLSessionConfiguration::SetProtocolClassesSig>(
      [](URLSessionConfiguration& self, const ProtocolClasses& classes) { nvzpSetProtocolClasses(self, classes); });
  return imp;
}

// The replacements join the class's tables once; exchanging moves them between selectors.
void addReplacements() {
  static std::once_flag once;
  // NSURLSessionConfigurationInit runs a second time to remove the hooks, and by then the "nvzp"
  // selectors hold the platform's implementations, so registration must not be repeated along with
  // the exchanges.
  std::call_once(once, [] {
    const auto& cls = URLSessionConfiguration::runtimeClass();
    auto meta = cls->metaclass();
    meta->addMethod<URLSessionConfiguration::FactorySig>(kNvzpDefaultFactory,
                                                         [] { return nvzpDefaultSessionConfiguration(); });
    meta->addMethod<URLSessionConfiguration::FactorySig>(kNvzpEphemeralFactory,
                                                         [] { return nvzpEphemeralSessionConfiguration(); });
    meta->addMethod<URLSessionConfiguration::BackgroundFactorySig>(
        kNvzpBackgroundFactory,
        [](const std::string& identifier) { return nvzpBackgroundSessionConfiguration(identifier); });
    meta->addMethod<URLSessionConfiguration::BackgroundFactorySig>(
        kNvzpBackgroundWithIdentifierFactory,
        [](const std::string& identifier) { return nvzpBackgroundSessionConfigurationWithIdentifier(identifier); });
    // The setter has an instance as its receiver, so it goes into the class's own table; the
    // factories above are class methods and go into the metaclass's.
    cls->addMethod(kNvzpSetProtocolClasses, setterReplacement());
  });
}

// The platform's factory behind a replacement's own selector, with the library's classes put in.
std::shared_ptr<URLSessionConfiguration> withLibraryClasses(const char* platformSelector) {
  // The callers pass an "nvzp" selector, which leads to the platform's factory only while the
  // exchange is in force. Without the exchange it would lead back to the replacement and recurse
  // without end.
  auto configuration = platform::runtime::invoke<URLSessionConfiguration::FactorySig>(metaclass(), platformSelector);
  // A null result goes back to the host as it is, with no classes set and no timer started.
  if (!configuration) return configuration;
  // Through the table, so the exchanged setter fixes the order.
  configuration->setProtocolClasses(ZPLibraryURLProtocolClasses());
  nvzpAddZPURLProtocolCheckWithConfiguration(configuration);
  return configuration;
}

// Starts no check: the configuration is given none of the library's classes here, so
// nvzpZPURLProtocolCheck would raise for it. `operation` serves only to name the factory in the
// log line.
std::shared_ptr<URLSessionConfiguration> untouchedBackground(const char* operation, const char* platformSelector,
                                                             const std::string& identifier) {
  ZPLog::zpLogAtLevelFormat(
      ZPLOG_ERROR, "%s: Zephra Tunneling and client-side certs do not work with Background Session.", operation);
  return platform::runtime::invoke<URLSessionConfiguration::BackgroundFactorySig>(metaclass(), platformSelector,
                                                                                  identifier);
}

bool lists(const ProtocolClasses& classes, const char* name) {
  auto cls = platform::runtime::Class::named(name);
  // Compares class objects, not names. A name with no class defined counts as not listed.
  return cls && std::find(classes.begin(), classes.end(), cls) != classes.end();
}

}  // namespace

ProtocolClasses ZPLibraryURLProtocolClasses() {
  ProtocolClasses classes;
  // This order is the one the configurations end up with. An undefined class leaves no gap:
  // without the tunnelling class the result is {chromium, cert}.
  for (const char* name :
       {kZPChromiumURLProtocolClassName, kZPTunnelingURLProtocolClassName, kZPCertURLProtocolClassName}) {
    if (auto cls = platform::runtime::Class::named(name)) classes.push_back(std::move(cls));
  }
  return classes;
}

void NSURLSessionConfigurationInit() {
  // The version is read on each call, so a call that removes the hooks must see the same version
  // as the one that installed them, or it would exchange a different set of selectors.
  if (!systemVersionIsAtLeast("7.0")) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "Skipping NSURLSessionConfiguration hooks.");
    return;
  }
  ZPLog::zpLogAtLevelFormat(ZPLOG_INFO, "Hooking NSURLSessionConfiguration factory methods.");
  addReplacements();
  // One try block covers the exchanges, so the first that throws skips those after it and the host
  // never sees the exception.
  try {
    const auto& cls = URLSessionConfiguration::runtimeClass();
    nvzpsw_swizzleClassMethodWithClassMethod(cls, kDefaultFactory, kNvzpDefaultFactory);
    nvzpsw_swizzleClassMethodWithClassMethod(cls, kEphemeralFactory, kNvzpEphemeralFactory);
    nvzpsw_swizzleClassMethodWithClassMethod(cls, kBackgroundFactory, kNvzpBackgroundFactory);
    if (systemVersionIsAtLeast("8.0")) {
      nvzpsw_swizzleClassMethodWithClassMethod(cls, kBackgroundWithIdentifierFactory,
                                               kNvzpBackgroundWithIdentifierFactory);
    }
    // The setter comes last. Since NSURLSessionConfigurationHooksInForce looks at this exchange
    // alone, finding it in force after an installation means that the factory exchanges before it
    // did not throw.
    if (cls->respondsToSelector(kSetProtocolClasses))
      nvzpsw_swizzleMethodWithMethod(cls, kSetProtocolClasses, kNvzpSetProtocolClasses);
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "%s: Caught %@: %@", "NSURLSessionConfigurationInit", e.name(), e.reason());
  }
}

bool NSURLSessionConfigurationHooksInForce() {
  // Asks the live table rather than a flag, so the answer follows each exchange and its removal.
  // With no entry for the setter the result is false.
  auto current = URLSessionConfiguration::runtimeClass()->lookup(kSetProtocolClasses);
  return current && *current == setterReplacement();
}

std::shared_ptr<URLSessionConfiguration> nvzpDefaultSessionConfiguration() {
  return withLibraryClasses(kNvzpDefaultFactory);
}

std::shared_ptr<URLSessionConfiguration> nvzpEphemeralSessionConfiguration() {
  return withLibraryClasses(kNvzpEphemeralFactory);
}

std::shared_ptr<URLSessionConfiguration> nvzpBackgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
  return untouchedBackground(
      "+[NSURLSessionConfiguration(ZPTunneling) nvzpBackgroundSessionConfigurationWithIdentifier:]",
      kNvzpBackgroundWithIdentifierFactory, identifier);
}

std::shared_ptr<URLSessionConfiguration> nvzpBackgroundSessionConfiguration(const std::string& identifier) {
  return untouchedBackground("+[NSURLSessionConfiguration(ZPTunneling) nvzpBackgroundSessionConfiguration:]",
                             kNvzpBackgroundFactory, identifier);
}

void nvzpSetProtocolClasses(URLSessionConfiguration& self, const ProtocolClasses& classes) {
  const ProtocolClasses library = ZPLibraryURLProtocolClasses();
  ProtocolClasses ordered = library;
  // The search runs over `library`, not over `ordered`, so library classes in the host's list are
  // dropped wherever they stand, while host classes keep their order and their repeats. {cert, h2,
  // tunneling, h1, chromium, cert} becomes {chromium, tunneling, cert, h2, h1}, and an empty list
  // becomes the library's three.
  for (const auto& cls : classes) {
    if (std::find(library.begin(), library.end(), cls) == library.end()) ordered.push_back(cls);
  }
  // The exchanged selector leads to the platform's setter; going through kSetProtocolClasses would
  // enter this function again.
  platform::runtime::invoke<URLSessionConfiguration::SetProtocolClassesSig>(*URLSessionConfiguration::runtimeClass(),
                                                                            kNvzpSetProtocolClasses, self, ordered);
}

void nvzpAddZPURLProtocolCheckWithConfiguration(const std::shared_ptr<URLSessionConfiguration>& configuration) {
  const ZPSessionConfigurationSet target{configuration};
  // The action is handed its own timer, which exists only once the action does.
  auto self = std::make_shared<std::weak_ptr<platform::Timer>>();
  *self = platform::Timer::scheduledTimer(kProtocolCheckDelay, false, [target, self] {
    // The action holds its timer weakly, because a strong pointer would have the timer and its own
    // action keep each other alive. If the timer is already gone, the check is skipped.
    if (auto timer = self->lock()) nvzpZPURLProtocolCheck(target, *timer);
  });
}

void nvzpZPURLProtocolCheck(const ZPSessionConfigurationSet& set, platform::Timer& timer) {
  // Once the library has removed its exchanges, the host owns its configurations' classes again.
  if (set.empty() || !NSURLSessionConfigurationHooksInForce()) {
    timer.invalidate();
    return;
  }
  const auto& configuration = *set.begin();
  // A null configuration is treated as one with no classes, so it raises for the first class.
  const ProtocolClasses classes = configuration ? configuration->protocolClasses() : ProtocolClasses{};
  // Only presence is tested, not position: {h1, tunneling, chromium} passes this test and the next
  // and raises for the certificate class.
  if (!lists(classes, kZPChromiumURLProtocolClassName)) {
    // The tests compare the exception's name and reason in full, so the text here and there must
    // change together.
    throw platform::Exception(
        "Zephra Chromium Tunneling Protocol Registration",
        "Zephra chromiium Tunneling protocol removed from NSURLSessionConfiguration.protocolClasses by "
        "the user. Please read Zephra for iOS SDK App Developers Guide.");
  }
  if (!lists(classes, kZPTunnelingURLProtocolClassName)) {
    throw platform::Exception(
        "Zephra Tunneling Protocol Registration",
        "Zephra Tunneling protocol removed from NSURLSessionConfiguration.protocolClasses by the user. "
        "Please read Zephra for iOS SDK App Developers Guide.");
  }
  if (!lists(classes, kZPCertURLProtocolClassName)) {
    throw platform::Exception(
        "Zephra Cert Protocol Registration",
        "Zephra Cert protocol removed from NSURLSessionConfiguration.protocolClasses by the user. "
        "Please read Zephra for iOS SDK App Developers Guide.");
  }
  // Reached only when all three classes are present. A raise above leaves without this call, and
  // the timer still does not fire again because it was scheduled as non-repeating.
  timer.invalidate();
}

}  // namespace zephra
