// The unfiltered pasteboard proxy: the alternative-method lookup and the thread's proxy flag.
#include "ZPUIPasteboardProxy.h"

#include <mutex>

namespace zephra {
namespace {

thread_local bool tInvokedByZPUIPasteboardProxy = false;

std::mutex& lookupMutex() {
  static std::mutex m;
  return m;
}

ZPUIPasteboardProxy::AlternativeMethodLookup& lookupSlot() {
  static ZPUIPasteboardProxy::AlternativeMethodLookup lookup;
  return lookup;
}

}  // namespace

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForPasteboard(
    const std::shared_ptr<platform::UIPasteboard>& pb) {
  return std::make_shared<ZPUIPasteboardProxy>(pb);
}

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForGeneralPasteboard() {
  return proxyForPasteboard(platform::UIPasteboard::generalPasteboard());
}

std::shared_ptr<ZPUIPasteboardProxy> ZPUIPasteboardProxy::proxyForFindPasteboard() {
  return proxyForPasteboard(platform::UIPasteboard::pasteboardWithNameCreate(platform::UIPasteboardNameFind, false));
}

ZPUIPasteboardProxy::ZPUIPasteboardProxy(std::shared_ptr<platform::UIPasteboard> pasteboard)
    : pasteboard_(std::move(pasteboard)) {}

void ZPUIPasteboardProxy::setAlternativeMethodLookup(AlternativeMethodLookup lookup) {
  std::scoped_lock lock(lookupMutex());
  lookupSlot() = std::move(lookup);
}

bool ZPUIPasteboardProxy::isInvokedByProxyOnCurrentThread() { return tInvokedByZPUIPasteboardProxy; }

std::string ZPUIPasteboardProxy::alternativeSelector(const std::string& className, std::string_view selector) {
  AlternativeMethodLookup lookup;
  {
    // Copied out, so the lookup runs without the lock and may itself use a proxy.
    std::scoped_lock lock(lookupMutex());
    lookup = lookupSlot();
  }
  if (lookup) {
    if (auto alternative = lookup(className, selector)) return *alternative;
  }
  return std::string(selector);
}

ZPUIPasteboardProxy::ProxyFlagScope::ProxyFlagScope() : previous(tInvokedByZPUIPasteboardProxy) {
  tInvokedByZPUIPasteboardProxy = true;
}

ZPUIPasteboardProxy::ProxyFlagScope::~ProxyFlagScope() { tInvokedByZPUIPasteboardProxy = previous; }

}  // namespace zephra
