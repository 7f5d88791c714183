// A stand-in for a pasteboard that always reaches the platform's own pasteboard operations, so
// that the library's own reads and writes (the app-interface bus's items, the secure copy
// item, a host's unfiltered pasteboard) never pass through the library's clipboard filter.
//
// Every operation is forwarded through forward(): it names the platform selector and its C++
// signature, and answers the empty value of the result type when the proxy holds no pasteboard
// (the Find pasteboard may not exist) or the class does not answer the selector. While the
// library has exchanged the pasteboard operations, the exchange record (ZPMethodSwizzleUtil)
// knows under which selector the platform's own operation can still be called; the proxy asks
// it on every call and calls that selector. Around every call it raises the calling
// thread's proxy flag, so that a replacement reached through the original selector (one the
// record does not know) hands the call straight to the platform.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "platform/uikit/UIPasteboard.h"

namespace zephra {

class ZPUIPasteboardProxy {
 public:
  static std::shared_ptr<ZPUIPasteboardProxy> proxyForPasteboard(const std::shared_ptr<platform::UIPasteboard>& pb);
  static std::shared_ptr<ZPUIPasteboardProxy> proxyForGeneralPasteboard();
  // Looked up by name without creating it, so the proxy may hold no pasteboard.
  static std::shared_ptr<ZPUIPasteboardProxy> proxyForFindPasteboard();

  explicit ZPUIPasteboardProxy(std::shared_ptr<platform::UIPasteboard> pasteboard);

  const std::shared_ptr<platform::UIPasteboard>& pasteboard() const { return pasteboard_; }

  // What -init gives: nothing, since a proxy is only made over a pasteboard.
  static std::shared_ptr<ZPUIPasteboardProxy> init() { return nullptr; }
  static std::shared_ptr<ZPUIPasteboardProxy> initWithPasteboard(std::shared_ptr<platform::UIPasteboard> pb) {
    return std::make_shared<ZPUIPasteboardProxy>(std::move(pb));
  }

  // The proxy flag of the calling thread: true only while a proxy is forwarding a call on it.
  static bool isInvokedByProxyOnCurrentThread();

  // Calls `selector` of the platform pasteboard class on the held pasteboard (through its
  // alternative while exchanged), with the thread's proxy flag raised; the empty value of R
  // without a pasteboard or when the class does not answer the selector.
  template <class Sig, class... A>
  typename std::function<Sig>::result_type forward(std::string_view selector, A&&... args) const {
    using R = typename std::function<Sig>::result_type;
    const auto& cls = platform::UIPasteboard::runtimeClass();
    const std::string target = alternativeSelector(*cls, selector);
    if (!pasteboard_ || !cls->respondsToSelector(target)) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    ProxyFlagScope flag;
    return platform::runtime::invoke<Sig>(*cls, target, *pasteboard_, std::forward<A>(args)...);
  }

  // The pasteboard operations, forwarded.
  using Sig = platform::UIPasteboard::Sig;
  using Items = platform::UIPasteboardItems;
  using Value = platform::UIPasteboardValue;
  using IndexSet = platform::IndexSet;

  std::string name() const { return pasteboard_ ? pasteboard_->name() : std::string(); }
  int64_t changeCount() const { return pasteboard_ ? pasteboard_->changeCount() : 0; }
  std::vector<std::string> pasteboardTypes() const {
    return pasteboard_ ? pasteboard_->pasteboardTypes() : std::vector<std::string>{};
  }
  std::optional<std::vector<std::vector<std::string>>> pasteboardTypesForItemSet(
      const std::optional<IndexSet>& set) const {
    return pasteboard_ ? pasteboard_->pasteboardTypesForItemSet(set) : std::nullopt;
  }

  void addItems(const std::optional<Items>& items) const { forward<Sig::addItems>("addItems:", items); }
  std::shared_ptr<platform::UIColor> color() const { return forward<Sig::color>("color"); }
  std::optional<std::vector<std::shared_ptr<platform::UIColor>>> colors() const {
    return forward<Sig::colors>("colors");
  }
  bool containsPasteboardTypes(const std::vector<std::string>& types) const {
    return forward<Sig::containsPasteboardTypes>("containsPasteboardTypes:", types);
  }
  bool containsPasteboardTypesInItemSet(const std::vector<std::string>& types,
                                        const std::optional<IndexSet>& set) const {
    return forward<Sig::containsPasteboardTypesInItemSet>("containsPasteboardTypes:inItemSet:", types, set);
  }
  std::optional<platform::Data> dataForPasteboardType(const std::string& type) const {
    return forward<Sig::dataForPasteboardType>("dataForPasteboardType:", type);
  }
  std::optional<std::vector<platform::Data>> dataForPasteboardTypeInItemSet(const std::string& type,
                                                                            const std::optional<IndexSet>& set) const {
    return forward<Sig::dataForPasteboardTypeInItemSet>("dataForPasteboardType:inItemSet:", type, set);
  }
  std::shared_ptr<platform::UIImage> image() const { return forward<Sig::image>("image"); }
  std::optional<std::vector<std::shared_ptr<platform::UIImage>>> images() const {
    return forward<Sig::images>("images");
  }
  std::optional<IndexSet> itemSetWithPasteboardTypes(const std::vector<std::string>& types) const {
    return forward<Sig::itemSetWithPasteboardTypes>("itemSetWithPasteboardTypes:", types);
  }
  Items items() const { return forward<Sig::items>("items"); }
  int64_t numberOfItems() const { return forward<Sig::numberOfItems>("numberOfItems"); }
  void setColor(const std::optional<Value>& v) const { forward<Sig::setColor>("setColor:", v); }
  void setColors(const std::optional<std::vector<Value>>& v) const { forward<Sig::setColors>("setColors:", v); }
  void setDataForPasteboardType(const std::optional<platform::Data>& data, const std::string& type) const {
    forward<Sig::setDataForPasteboardType>("setData:forPasteboardType:", data, type);
  }
  void setImage(const std::optional<Value>& v) const { forward<Sig::setImage>("setImage:", v); }
  void setImages(const std::optional<std::vector<Value>>& v) const { forward<Sig::setImages>("setImages:", v); }
  void setItems(const std::optional<Items>& items) const { forward<Sig::setItems>("setItems:", items); }
  void setString(const std::optional<Value>& v) const { forward<Sig::setString>("setString:", v); }
  void setStrings(const std::optional<std::vector<Value>>& v) const { forward<Sig::setStrings>("setStrings:", v); }
  void setURL(const std::optional<Value>& v) const { forward<Sig::setURL>("setURL:", v); }
  void setURLs(const std::optional<std::vector<Value>>& v) const { forward<Sig::setURLs>("setURLs:", v); }
  void setValueForPasteboardType(const std::optional<Value>& v, const std::string& type) const {
    forward<Sig::setValueForPasteboardType>("setValue:forPasteboardType:", v, type);
  }
  std::optional<std::string> string() const { return forward<Sig::string>("string"); }
  std::optional<std::vector<std::string>> strings() const { return forward<Sig::strings>("strings"); }
  std::optional<platform::URL> URL() const { return forward<Sig::URL>("URL"); }
  std::optional<std::vector<platform::URL>> URLs() const { return forward<Sig::URLs>("URLs"); }
  std::optional<Value> valueForPasteboardType(const std::string& type) const {
    return forward<Sig::valueForPasteboardType>("valueForPasteboardType:", type);
  }
  std::optional<std::vector<Value>> valuesForPasteboardTypeInItemSet(const std::string& type,
                                                                     const std::optional<IndexSet>& set) const {
    return forward<Sig::valuesForPasteboardTypeInItemSet>("valuesForPasteboardType:inItemSet:", type, set);
  }

 private:
  // Raises the thread's proxy flag for its lifetime, also when the call ends by an exception;
  // a nested forward leaves it raised for the outer one.
  struct ProxyFlagScope {
    ProxyFlagScope();
    ~ProxyFlagScope();
    ProxyFlagScope(const ProxyFlagScope&) = delete;
    ProxyFlagScope& operator=(const ProxyFlagScope&) = delete;
    bool previous;
  };
  static std::string alternativeSelector(const platform::runtime::Class& cls, std::string_view selector);

  std::shared_ptr<platform::UIPasteboard> pasteboard_;
};

}  // namespace zephra
