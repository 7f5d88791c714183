// The "sb_" replacements of the pasteboard operations, their installer and the policy queries.
#include "UIPasteboard+ZPSecurePasteboard.h"

#include <mutex>
#include <optional>

#include "NSObject+NVZPSwizzle.h"
#include "ZPLog.h"
#include "ZPSecureCopyItem.h"
#include "ZPUIPasteboardProxy.h"
#include "Zephra_impl.h"
#include "platform/foundation/Exception.h"
#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIPasteboard.h"

namespace zephra {

using platform::UIPasteboard;
using platform::UIPasteboardValue;

namespace {

using S = UIPasteboard::Sig;

// Builds the "sb_" replacements for the pasteboard operations and swaps them with the platform's
// by selector. Each replacement looks at the calling thread's proxy flag, at whether the
// pasteboard is the general one and at the current policy, then runs the secure variant, runs the
// platform's operation or, for a write, does nothing. Replacements have to be registered before
// the swap, and they reach the platform through their own "sb_" name, which holds the platform's
// code only while the swap is in force. The policy is read anew on each call, so a change takes
// effect without another swap.
std::string alternative(const char* selector) { return std::string("sb_") + selector; }

// An argument of nothing: an empty optional, or a value that holds none.
template <class T>
bool isNothing(const std::optional<T>& v) {
  return !v.has_value();
}
// Overload resolution prefers this plain function to the template for pasteboard values, so an
// optional that is filled with a null value also counts as nothing.
bool isNothing(const std::optional<UIPasteboardValue>& v) { return !v.has_value() || v->isNull(); }

bool routesToSecureItem(const UIPasteboard& pb) {
  const auto& utils = ZPSecureCopyUtils::instance();
  return pb.isGeneral() && !utils.isSelectorInvokedByZPPasteboardProxy() && utils.isPasteboardDataOnlyForZephraApps();
}

// Left undefined on purpose of the specialization below, which splits a function type into result
// and arguments; any other kind of type fails to compile.
template <class Sig>
struct Replacement;

// Readers: the secure variant on the general pasteboard under the managed-apps-only policy,
// else the platform's own operation (now under the "sb_" selector).
template <class R, class... A>
struct Replacement<R(UIPasteboard&, A...)> {
  using Sig = R(UIPasteboard&, A...);

  static void reader(platform::runtime::Class& cls, const char* selector, Sig* secure) {
    const std::string own = alternative(selector);
    // The name is captured by value because the lambda outlives this call. It is registered under
    // "sb_X" and also invokes "sb_X": that reaches the platform only once the entries are swapped,
    // and before that it would find the lambda itself.
    cls.addMethod<Sig>(own, [own, secure](UIPasteboard& pb, A... args) -> R {
      if (routesToSecureItem(pb)) return secure(pb, args...);
      return platform::runtime::invoke<Sig>(*UIPasteboard::runtimeClass(), own, pb, args...);
    });
  }

  // Writers: the tested argument is the first one. A write through a proxy always reaches the
  // platform, so that the library's own items are written whatever the policy.
  static void writer(platform::runtime::Class& cls, const char* selector, Sig* secure, bool passesNothing) {
    const std::string own = alternative(selector);
    cls.addMethod<Sig>(own, [own, secure, passesNothing](UIPasteboard& pb, A... args) {
      const auto& utils = ZPSecureCopyUtils::instance();
      // Captures by reference, which holds because it is called only before the enclosing lambda
      // returns.
      auto platformOp = [&] { platform::runtime::invoke<Sig>(*UIPasteboard::runtimeClass(), own, pb, args...); };
      // The order of these tests matters. The proxy comes first so that it overrides the policy,
      // and an argument of nothing comes next so that clearing works even when writes are refused.
      // For a string on the general pasteboard, unauthorized then stops at the return, whitelist
      // goes to the secure variant and authorized falls through to the platform.
      if (utils.isSelectorInvokedByZPPasteboardProxy()) return platformOp();
      // The flag is tested at run time, so isNothing must compile for the first argument of every
      // writer signature, even where the flag is false.
      if (passesNothing && isNothing(std::get<0>(std::forward_as_tuple(args...)))) return platformOp();
      if (pb.isGeneral() && !utils.allowsPasteboard()) return;
      if (pb.isGeneral() && utils.isPasteboardDataOnlyForZephraApps()) return secure(pb, args...);
      platformOp();
    });
  }
};

template <class Sig>
void reader(platform::runtime::Class& cls, const char* selector, Sig* secure) {
  Replacement<Sig>::reader(cls, selector, secure);
}
template <class Sig>
void writer(platform::runtime::Class& cls, const char* selector, Sig* secure, bool passesNothing = true) {
  Replacement<Sig>::writer(cls, selector, secure, passesNothing);
}

// The replacements exist from first use on, exchanged or not.
void addReplacements() {
  static std::once_flag once;
  // Once swapped, the "sb_" names hold the platform's operations, so registering again on a later
  // call must not happen: it would aim at the very entries the replacements depend on.
  std::call_once(once, [] {
    auto& c = *UIPasteboard::runtimeClass();
    // The one writer with passesNothing off: an empty argument here meets the policy tests like
    // any other. For the remaining writers only the first argument is tested, so
    // setData:forPasteboardType: looks at the data and not at the type.
    writer<S::addItems>(c, "addItems:", zpSecureAddItems, false);
    reader<S::color>(c, "color", zpSecureColor);
    reader<S::colors>(c, "colors", zpSecureColors);
    reader<S::containsPasteboardTypes>(c, "containsPasteboardTypes:", zpSecureContainsPasteboardTypes);
    reader<S::containsPasteboardTypesInItemSet>(c, "containsPasteboardTypes:inItemSet:",
                                                zpSecureContainsPasteboardTypesInItemSet);
    reader<S::dataForPasteboardType>(c, "dataForPasteboardType:", zpSecureDataForPasteboardType);
    reader<S::dataForPasteboardTypeInItemSet>(c, "dataForPasteboardType:inItemSet:",
                                              zpSecureDataForPasteboardTypeInItemSet);
    reader<S::image>(c, "image", zpSecureImage);
    reader<S::images>(c, "images", zpSecureImages);
    reader<S::itemSetWithPasteboardTypes>(c, "itemSetWithPasteboardTypes:", zpSecureItemSetWithPasteboardTypes);
    reader<S::items>(c, "items", zpSecureItems);
    reader<S::numberOfItems>(c, "numberOfItems", zpSecureNumberOfItems);
    writer<S::setColor>(c, "setColor:", setZpSecureColor);
    writer<S::setColors>(c, "setColors:", setZpSecureColors);
    writer<S::setDataForPasteboardType>(c, "setData:forPasteboardType:", zpSecureSetDataForPasteboardType);
    writer<S::setImage>(c, "setImage:", setZpSecureImage);
    writer<S::setImages>(c, "setImages:", setZpSecureImages);
    writer<S::setItems>(c, "setItems:", setZpSecureItems);
    writer<S::setString>(c, "setString:", setZpSecureString);
    writer<S::setStrings>(c, "setStrings:", setZpSecureStrings);
    writer<S::setURL>(c, "setURL:", setZpSecureURL);
    writer<S::setURLs>(c, "setURLs:", setZpSecureURLs);
    writer<S::setValueForPasteboardType>(c, "setValue:forPasteboardType:", zpSecureSetValueForPasteboardType);
    reader<S::string>(c, "string", zpSecureString);
    reader<S::strings>(c, "strings", zpSecureStrings);
    reader<S::URL>(c, "URL", zpSecureURL);
    reader<S::URLs>(c, "URLs", zpSecureURLs);
    reader<S::valueForPasteboardType>(c, "valueForPasteboardType:", zpSecureValueForPasteboardType);
    reader<S::valuesForPasteboardTypeInItemSet>(c, "valuesForPasteboardType:inItemSet:",
                                                zpSecureValuesForPasteboardTypeInItemSet);
  });
}

// The pasteboard policy of a ready core; nothing before readiness or without a core.
std::optional<ZPPasteboardPolicy> readyPolicy() {
  auto core = Zephra_impl::sharedInstance();
  // Having no policy differs from an unauthorized one only inside this function: both queries
  // below answer false for either, so general writes are dropped while reads go to the platform.
  if (!core || !core->isReady()) return std::nullopt;
  try {
    return core->pasteboardPolicy();
  } catch (const platform::Exception&) {
    return std::nullopt;  // the guard raised: the core stopped between the two reads
  }
}

}  // namespace

ZPSecureCopyUtils& ZPSecureCopyUtils::instance() {
  static ZPSecureCopyUtils utils;
  return utils;
}

bool ZPSecureCopyUtils::allowsPasteboard() const {
  auto policy = readyPolicy();
  // Whitelist counts as allowed here; the writer needs that to get past its refusal and reach the
  // test for the secure item.
  return policy && (*policy == ZPPASTEBOARDPOLICY_AUTHORIZED || *policy == ZPPASTEBOARDPOLICY_WHITELIST);
}

bool ZPSecureCopyUtils::isPasteboardDataOnlyForZephraApps() const {
  auto policy = readyPolicy();
  return policy && *policy == ZPPASTEBOARDPOLICY_WHITELIST;
}

bool ZPSecureCopyUtils::isSelectorInvokedByZPPasteboardProxy() const {
  return ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread();
}

const std::vector<std::string>& ZPPasteboardExchangedSelectors() {
  // The library exchanges every operation the platform makes exchangeable.
  return platform::UIPasteboard::exchangeableSelectors();
}

void UIPasteboardMethodSwizzleInit(platform::PropertyList::Dictionary* swizzledMethods) {
  // Has to precede the loop, which looks up both names of each pair.
  addReplacements();
  ZPLog::zpLogAtLevelFormat(ZPLOG_DEBUG, "Swizzling methods of UIPasteboard");
  try {
    platform::PropertyList::Dictionary entry;
    for (const auto& selector : ZPPasteboardExchangedSelectors()) {
      const std::string alt = alternative(selector.c_str());
      nvzpsw_swizzleMethodWithMethod(UIPasteboard::runtimeClass(), selector, alt);
      entry.emplace(selector, platform::PropertyList(alt));
    }
    // The entry is attached only after the whole loop has succeeded; an exception discards it with
    // the scope and leaves the caller's dictionary as it was.
    if (swizzledMethods != nullptr) (*swizzledMethods)["UIPasteboard"] = platform::PropertyList(std::move(entry));
  } catch (const platform::Exception& e) {
    ZPLog::zpLogAtLevelFormat(ZPLOG_ERROR, "%s: Caught %@: %@", "UIPasteboardMethodSwizzleInit", e.name(), e.reason());
  }
}

}  // namespace zephra
